#include "kernels.hpp"
#ifdef TORVANE_STEREO_AVX2
namespace torvane {
namespace detail {
namespace stereo {
void PixelCostAvx512(const CostRow& row, int16_t* cost) { PixelCostAvx2(row, cost); }
void HorizontalSumsAvx512(const int16_t* cost, int columns, int d, int r, int16_t* out) {
  HorizontalSumsAvx2(cost, columns, d, r, out);
}
void FirstCostAvx512(const int16_t* const* rows, int count, int n, int16_t p2, int16_t scale,
                     int16_t* out) {
  FirstCostAvx2(rows, count, n, p2, scale, out);
}
}  // namespace stereo
}  // namespace detail
}  // namespace torvane
#endif
