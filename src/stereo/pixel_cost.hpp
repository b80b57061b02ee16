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

/// The block's horizontal sums of one row's pixel costs: out[x] = sum of
/// cost[x - r .. x + r], columns clamped to [0, columns).
void HorizontalSums(const int16_t* cost, int columns, int d, int r, int16_t* out);

/// The block cost of a row: out = p2 + the sum of `count` rows of horizontal
/// sums.
void VerticalSum(const int16_t* const* rows, int count, int n, int16_t p2, int16_t* out);

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_PIXEL_COST_HPP
