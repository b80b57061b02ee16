#include "board.hpp"

namespace torvane_calibrate {}  // namespace torvane_calibrate
