// The calibration of torvane-depth: read, checked, and used to set up a
// depth-map object.
#ifndef TORVANE_TOOLS_DEPTH_CALIBRATION_HPP
#define TORVANE_TOOLS_DEPTH_CALIBRATION_HPP

#include <opencv2/core.hpp>

#include "options.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/depthmap.hpp"

namespace torvane_depth {

// Reads the calibration the options name and checks that its matrices are
// present and usable; throws InputError with a sentence naming the file.
torvane::CalibrationParameters LoadCalibration(const Options& options);

// The calibration of a rig whose pairs are rectified already: two equal
// cameras (focal length, principal point; the image centre unless given),
// no distortion, the right camera `baseline` to the right. Set up with it, a
// depth map's point cloud is in the baseline's unit.
torvane::CalibrationParameters RectifiedRig(const Options& options, const cv::Size& size);

// Sets up `object` for `size`, turning OpenCV's error into InputError.
void SetUp(torvane::DepthMap& object, const torvane::CalibrationParameters& calib,
           const cv::Size& size, const Options& options);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_CALIBRATION_HPP
