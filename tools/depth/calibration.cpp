/*
 * Gets a calibration from files or from command-line numbers and sets up a depth map with it.
 * LoadCalibration reads and checks files, while RectifiedRig builds matrices for pairs that need
 * no rectifying; either result can go to SetUp, which passes it to InitParams with the image size.
 * OpenCV's exceptions from loading and set-up become InputError, worded after the files or options
 * the numbers came from.
 */
#include "calibration.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "calibration_check.hpp"
#include "images.hpp"
#include "outputs.hpp"

namespace torvane_depth {

torvane::CalibrationParameters LoadCalibration(const Options& options) {
  torvane::CalibrationParameters calib;
  // The one-file form wins if both forms are given.
  const bool one_file = !options.calib.empty();
  std::string names;
  try {
    torvane::ErrorCode code;
    if (one_file) {
      CheckReadable(options.calib, "calibration file");
      names = options.calib;
      code = calib.Load(options.calib);
    } else {
      CheckReadable(options.intrinsics, "intrinsics file");
      CheckReadable(options.extrinsics, "extrinsics file");
      names = options.intrinsics + " and " + options.extrinsics;
      code = calib.Load(options.intrinsics, options.extrinsics);
    }
    if (code != torvane::SUCCESS) throw InputError("cannot open calibration file " + names);
  } catch (const cv::Exception& e) {
    // The library's message names the file: "cannot parse <path>: <reason>".
    throw InputError(ExceptionText(e));
  } catch (const InputError&) {
    // Keeps the message of an InputError thrown inside the try, such as the one for a failed load;
    // the handler below would otherwise wrap any that derives from std::exception.
    throw;
  } catch (const std::exception& e) {
    throw InputError("cannot parse calibration file " + names + ": " + e.what());
  }

  // The entries refer to the matrices in calib without copying them. The flag tells which of two
  // files to blame: a bad T names the extrinsics file.
  const struct {
    const char* name;
    const cv::Mat& m;
    bool intrinsic;
  } fields[] = {{"M1", calib.M1, true}, {"D1", calib.D1, true}, {"M2", calib.M2, true},
                {"D2", calib.D2, true}, {"R", calib.R, false},  {"T", calib.T, false}};
  for (const auto& f : fields) {
    // An empty answer means the matrix is usable; the first bad one, in table order, ends the
    // load.
    const std::string why = UnusableCalibrationField(f.name, f.m);
    if (why.empty()) continue;
    const std::string file = one_file      ? "calibration file " + options.calib
                             : f.intrinsic ? "intrinsics file " + options.intrinsics
                                           : "extrinsics file " + options.extrinsics;
    throw InputError(file + " " + why);
  }
  return calib;
}

void SetUp(torvane::DepthMap& object, const torvane::CalibrationParameters& calib,
           const cv::Size& size, const Options& options) {
  try {
    object.InitParams(calib, size);
  } catch (const cv::Exception& e) {
    // The rectified case is tested first because its matrices come from options, with no file to
    // name.
    const std::string file = options.rectified        ? "--focal and --baseline"
                             : !options.calib.empty() ? "calibration file " + options.calib
                                                      : "calibration files " + options.intrinsics +
                                                            " and " + options.extrinsics;
    throw InputError("the " + file + " cannot rectify images of " + SizeText(size) + ": " +
                     ExceptionText(e));
  }
}

torvane::CalibrationParameters RectifiedRig(const Options& options, const cv::Size& size) {
  const double f = options.focal;
  // Negative means not given, so 0 is a valid centre. Pixel centres lie on whole numbers: a width
  // of 640 gives 319.5, midway between columns 319 and 320.
  const double cx = options.cx >= 0 ? options.cx : (size.width - 1) / 2.0;
  const double cy = options.cy >= 0 ? options.cy : (size.height - 1) / 2.0;
  const cv::Mat m = (cv::Mat_<double>(3, 3) << f, 0, cx, 0, f, cy, 0, 0, 1);
  // Copies of a cv::Mat share their data, so each camera gets its own clone. T maps left-camera
  // coordinates to right ones, hence the minus: with a baseline of 0.12, a point at x = 0 on the
  // left is at x = -0.12 on the right.
  return torvane::CalibrationParameters(m.clone(), cv::Mat::zeros(1, 5, CV_64F), m.clone(),
                                        cv::Mat::zeros(1, 5, CV_64F), cv::Mat::eye(3, 3, CV_64F),
                                        (cv::Mat_<double>(3, 1) << -options.baseline, 0, 0));
}

}  // namespace torvane_depth
