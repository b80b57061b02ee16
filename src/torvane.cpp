// Printed names of the kit's enumerations.
#include "torvane/torvane.hpp"

#include <iterator>

namespace {

using namespace torvane;

// One name table per enumeration, indexed by value, end marker last.
constexpr const char* kErrorCodeNames[] = {
    "SUCCESS",
    "ERROR_FAILURE",
    "ERROR_FILE_OPEN_FAILED",
    "ERROR_CAMERA_OPEN_FAILED",
    "ERROR_CAMERA_NOT_OPENED",
    "ERROR_CAMERA_GRAB_FAILED",
    "ERROR_CAMERA_RETRIEVE_FAILED",
    "ERROR_CAMERA_RETRIEVE_NOT_READY",
    "ERROR_FEATURE_NOT_ACTIVATED",
    "ERROR_LAST",
};
constexpr const char* kModeNames[] = {"MODE_AUTO_DETECT", "MODE_CPU", "MODE_GPU", "MODE_LAST"};
constexpr const char* kViewNames[] = {
    "VIEW_LEFT",
    "VIEW_RIGHT",
    "VIEW_LEFT_UNRECTIFIED",
    "VIEW_RIGHT_UNRECTIFIED",
    "VIEW_DEPTH_MAP",
    "VIEW_DEPTH_MAP_UNNORMALIZED",
    "VIEW_POINT_CLOUD",
    "VIEW_LAST",
};
constexpr const char* kProcessNames[] = {"PROC_GRAB", "PROC_RECTIFY", "PROC_DEPTH_MAP",
                                         "PROC_POINT_CLOUD", "PROC_LAST"};
constexpr const char* kGravityNames[] = {"TOP_LEFT", "TOP_RIGHT", "BOTTOM_LEFT", "BOTTOM_RIGHT",
                                         "GRAVITY_LAST"};

// `PrintName` indexes by value, so a table must reach its end marker: ten error names require
// ERROR_LAST to be 9. Only the count is checked here; two names in swapped order would still
// compile and print wrongly.
static_assert(std::size(kErrorCodeNames) == ERROR_LAST + 1, "one name per ErrorCode");
static_assert(std::size(kModeNames) == MODE_LAST + 1, "one name per Mode");
static_assert(std::size(kViewNames) == VIEW_LAST + 1, "one name per View");
static_assert(std::size(kProcessNames) == PROC_LAST + 1, "one name per Process");
static_assert(std::size(kGravityNames) == GRAVITY_LAST + 1, "one name per Gravity");

// `N` is deduced from the table passed in, so the bound follows the table without a separate size
// argument.
template <typename Enum, std::size_t N>
std::ostream& PrintName(std::ostream& os, Enum value, const char* const (&names)[N]) {
  const int index = static_cast<int>(value);
  // Both ends are tested before the lookup, since a cast can give an enumeration a value outside
  // its table. For Mode, 3 prints MODE_LAST, while 4 and -1 print UNKNOWN.
  return os << (index >= 0 && index < static_cast<int>(N) ? names[index] : "UNKNOWN");
}

}  // namespace

// These enumerations convert implicitly to int, so without an overload of its own a value would be
// streamed as a number. The table passed must be the one for the argument's type: `PrintName`
// accepts any pairing.
std::ostream& operator<<(std::ostream& os, const torvane::ErrorCode& code) {
  return PrintName(os, code, kErrorCodeNames);
}

std::ostream& operator<<(std::ostream& os, const torvane::Mode& mode) {
  return PrintName(os, mode, kModeNames);
}

std::ostream& operator<<(std::ostream& os, const torvane::View& view) {
  return PrintName(os, view, kViewNames);
}

std::ostream& operator<<(std::ostream& os, const torvane::Process& process) {
  return PrintName(os, process, kProcessNames);
}

std::ostream& operator<<(std::ostream& os, const torvane::Gravity& gravity) {
  return PrintName(os, gravity, kGravityNames);
}
