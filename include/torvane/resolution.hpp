// An image size in pixels.
#ifndef TORVANE_RESOLUTION_HPP
#define TORVANE_RESOLUTION_HPP

#include <cstdint>
#include <ostream>

#include "torvane/export.hpp"

namespace torvane {

/// An image width and height in pixels. Any values, zero and negative
/// included, are stored, compared and printed unchanged.
class TORVANE_EXPORT Resolution {
 public:
  Resolution(const int& width, const int& height);
  ~Resolution();

  /// `width` times `height` in unsigned 32-bit arithmetic: the true product
  /// modulo 2^32, so a product beyond 32 bits wraps (and a negative side is
  /// taken as its two's-complement value) instead of overflowing.
  std::uint32_t Area() const;

  /// Equal widths and equal heights.
  bool operator==(const Resolution& other) const;
  /// Exactly the negation of `operator==`.
  bool operator!=(const Resolution& other) const;

  int width;   ///< Width in pixels.
  int height;  ///< Height in pixels.
};

}  // namespace torvane

/// Writes "width: <width>, height: <height>" as the stream writes ints. No newline.
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::Resolution& resolution);

#endif  // TORVANE_RESOLUTION_HPP
