// The image-size record.
#include "torvane/resolution.hpp"

namespace torvane {

Resolution::Resolution(const int& width, const int& height) : width(width), height(height) {}

Resolution::~Resolution() = default;

// Both sides are converted before the multiplication, so the product wraps modulo 2^32 and never
// overflows a signed int. A 50000 by 50000 size gives 2500000000, beyond a 32-bit int, while 65536
// by 65536 gives 0.
std::uint32_t Resolution::Area() const {
  return static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height);
}

bool Resolution::operator==(const Resolution& other) const {
  return width == other.width && height == other.height;
}

bool Resolution::operator!=(const Resolution& other) const { return !(*this == other); }

}  // namespace torvane

std::ostream& operator<<(std::ostream& os, const torvane::Resolution& resolution) {
  return os << "width: " << resolution.width << ", height: " << resolution.height;
}
