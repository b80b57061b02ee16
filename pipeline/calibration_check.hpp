// The checks torvane-depth applies to a calibration before it sets up a
// depth map with it, shared with the Python module's distributed runs.
#ifndef TORVANE_PIPELINE_CALIBRATION_CHECK_HPP
#define TORVANE_PIPELINE_CALIBRATION_CHECK_HPP

#include <opencv2/core.hpp>
#include <string>

namespace torvane_depth {

// What makes the calibration field `name` (M1, D1, M2, D2, R or T) holding
// `m` unusable for rectification, as a phrase that follows the file's name
// ("holds T as a 2x1 matrix, ..."), or "" when it is usable.
std::string UnusableCalibrationField(const std::string& name, const cv::Mat& m);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_CALIBRATION_CHECK_HPP
