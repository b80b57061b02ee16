#include "kernels.hpp"
#ifdef TORVANE_STEREO_AVX2
namespace torvane {
namespace detail {
namespace stereo {
bool RivalledAvx512(const int16_t* s, int d, int best, int limit) {
  return RivalledAvx2(s, d, best, limit);
}
}  // namespace stereo
}  // namespace detail
}  // namespace torvane
#endif
