// Reprojection of a disparity map to 3-D points on all cores.
#ifndef TORVANE_SRC_POINT_CLOUD_HPP
#define TORVANE_SRC_POINT_CLOUD_HPP

#include <opencv2/core.hpp>

namespace torvane {
namespace detail {

/// Same as `cv::reprojectImageTo3D(disparity, cloud, q, true, -1)`, bit for
/// bit, split over `cv::parallel_for_`. `cloud` is reused when it already has
/// the right size and type.
void ReprojectTo3D(const cv::Mat& disparity, cv::Mat& cloud, const cv::Matx44d& q);

}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_POINT_CLOUD_HPP
