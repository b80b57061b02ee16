// Pixel cost and block sums: the matching cost of every pixel and disparity
// of a row, summed over the block.
#ifndef TORVANE_SRC_STEREO_PIXEL_COST_HPP
#define TORVANE_SRC_STEREO_PIXEL_COST_HPP

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

#include "kernels.hpp"

namespace torvane {
namespace detail {
namespace stereo {

/// Room after each prepared plane for the widest vector load past its end,
/// and a plane's bytes in the scratch of a row `width` wide.
constexpr int kPlanePad = 64;
inline int PlaneBytes(int width) { return (width + kPlanePad + 63) & ~63; }

/// A gradient clipped to [-ftzero, ftzero] and offset by ftzero, as a byte
/// (wrapping where ftzero is 128 or more).
inline uint8_t ClipGradient(int v, int ftzero) {
  return static_cast<uint8_t>((v < -ftzero ? -ftzero : v > ftzero ? ftzero : v) + ftzero);
}

/// Bytes of scratch that PrepareRow needs for images `width` wide with
/// `channels` channels.
size_t CostRowScratch(int width, int channels);

/// Prepares row `y` of both 8-bit images (1 or 3 channels) for the pixel
/// cost: the gradient planes are the clipped horizontal Sobel response,
/// (2 * row + rows above and below), offset by `ftzero`; the first and last
/// column of every plane hold the clip of 0. Fills `row`'s plane pointers,
/// which point into `scratch`.
void PrepareCostRow(const cv::Mat& left, const cv::Mat& right, int y, int ftzero, uint8_t* scratch,
                    CostRow& row);

#ifdef TORVANE_STEREO_AVX2
/// PrepareCostRow in AVX2, for CPUs that have it: for 8-bit images with 1 or
/// 3 channels, any width of at least 1 and any `ftzero` of at least 0, the
/// same bytes in `scratch` (CostRowScratch(width, channels) bytes, owned by
/// the caller) and the same fields of `row`. Keeps no state: calls on
/// separate scratch may run at once.
void PrepareCostRowAvx2(const cv::Mat& left, const cv::Mat& right, int y, int ftzero,
                        uint8_t* scratch, CostRow& row);
/// PrepareCostRowAvx2 on 64 columns at a time, for CPUs with AVX-512 BW and
/// VL; the same bytes and fields.
void PrepareCostRowAvx512(const cv::Mat& left, const cv::Mat& right, int y, int ftzero,
                          uint8_t* scratch, CostRow& row);
#endif

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_PIXEL_COST_HPP
