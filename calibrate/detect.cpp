#include "detect.hpp"

namespace torvane_calibrate {}  // namespace torvane_calibrate
