// Reprojection of a disparity map to 3-D points.
#include "point_cloud.hpp"

#include <opencv2/calib3d.hpp>

namespace torvane {
namespace detail {

void ReprojectTo3D(const cv::Mat& disparity, cv::Mat& cloud, const cv::Matx44d& q) {
  cv::reprojectImageTo3D(disparity, cloud, q, true, -1);
}

}  // namespace detail
}  // namespace torvane
