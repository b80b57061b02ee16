#include "sim/board_render.hpp"

namespace torvane_sim {}  // namespace torvane_sim
