// Post-filtering of the raw disparities: a 3x3 median, then the removal of
// small regions of similar disparity ("speckles").
#ifndef TORVANE_SRC_STEREO_POST_FILTER_HPP
#define TORVANE_SRC_STEREO_POST_FILTER_HPP

#include <cstdint>
#include <opencv2/core.hpp>

namespace torvane {
namespace detail {
namespace stereo {

/// 3x3 median of a CV_16S map with the edge pixels repeated, into `dst` (same
/// size and type, not `src`), over `stripes` stripes of rows run by
/// `cv::parallel_for_`: what `cv::medianBlur(src, dst, 3)` gives. Allocates
/// nothing.
void Median3x3(const cv::Mat& src, cv::Mat& dst, int stripes);

/// Sets every 4-connected region of at most `max_size` pixels whose
/// neighbours differ by at most `max_diff` (pixels equal to `new_value`
/// belong to none) to `new_value`, in place in a CV_16S map: what
/// `cv::filterSpeckles` does, over `stripes` stripes of rows. A region is a
/// connected component, so labelling the stripes apart and joining them at
/// their borders gives the same regions as OpenCV's flood fill; the result
/// does not depend on `stripes`. `buffer` is working memory kept by the
/// caller between calls (16 bytes a pixel, of which only what the map's runs
/// need is touched); it is reallocated only when too small.
void FilterSpeckles(cv::Mat& disp, int new_value, int max_size, int max_diff, int stripes,
                    cv::Mat& buffer);

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_POST_FILTER_HPP
