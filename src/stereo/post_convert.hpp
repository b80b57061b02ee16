// The depth map's conversions of a finished disparity map, on OpenCV's
// thread pool.
#ifndef TORVANE_SRC_STEREO_POST_CONVERT_HPP
#define TORVANE_SRC_STEREO_POST_CONVERT_HPP

#include <opencv2/core.hpp>

namespace torvane {
namespace detail {
namespace stereo {

/// Fixed point with four fractional bits to whole pixels plus one, in place:
/// `disp.convertTo(disp, CV_16S, 1.0 / 16.0, 1.0)` bit for bit (halves to
/// even), over stripes of rows on `cv::getNumThreads()` threads. `disp` is
/// CV_16SC1 and two-dimensional; allocates nothing. The result does not
/// depend on the thread count.
void ShiftDisparity(cv::Mat& disp);

/// `cv::normalize(src, dst, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray())`
/// bit for bit: the smallest value of the whole map to 0, the largest to 255.
/// A non-empty two-dimensional CV_16SC1 `src` is scanned and converted over
/// stripes of rows on `cv::getNumThreads()` threads, without allocating when
/// `dst` already has the size and type CV_8UC1; anything else goes to
/// `cv::normalize` itself, errors included. `dst` may be `src`.
void NormalizeDisparity(const cv::Mat& src, cv::Mat& dst);

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_POST_CONVERT_HPP
