#include "report.hpp"

namespace torvane_calibrate {}  // namespace torvane_calibrate
