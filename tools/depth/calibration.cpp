#include "calibration.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "images.hpp"
#include "outputs.hpp"

namespace torvane_depth {

namespace {

std::string MatShape(const cv::Mat& m) {
  std::string s = std::to_string(m.rows) + "x" + std::to_string(m.cols);
  if (m.channels() > 1) s += "x" + std::to_string(m.channels());
  return s;
}

// The matrix as doubles in one row, or empty when it holds anything but
// finite numbers.
std::vector<double> FiniteValues(const cv::Mat& m) {
  cv::Mat d;
  m.reshape(1, 1).convertTo(d, CV_64F);
  std::vector<double> values(d.begin<double>(), d.end<double>());
  for (double v : values)
    if (!std::isfinite(v)) return {};
  return values;
}

// What makes a calibration field unusable for rectification, or "".
std::string Unusable(const std::string& name, const cv::Mat& m) {
  if (m.empty()) return "has no matrix " + name;
  if (m.channels() != 1 || m.dims != 2)
    return "holds " + name + " with " + std::to_string(m.channels()) + " channels";
  const std::vector<double> v = FiniteValues(m);
  if (v.empty()) return "holds " + name + " with values that are not finite numbers";
  const size_t n = v.size();
  if (name[0] == 'M') {
    if (m.rows != 3 || m.cols != 3)
      return "holds " + name + " as a " + MatShape(m) + " matrix, not the 3x3 camera matrix";
    if (!(v[0] > 0 && v[4] > 0))
      return "holds " + name + " with a focal length that is not positive";
  } else if (name[0] == 'D') {
    if ((m.rows != 1 && m.cols != 1) || (n != 4 && n != 5 && n != 8 && n != 12 && n != 14))
      return "holds " + name + " as a " + MatShape(m) +
             " matrix, not a row of 4, 5, 8, 12 or 14 distortion coefficients";
  } else if (name == "R") {
    if (!(m.rows == 3 && m.cols == 3) && n != 3)
      return "holds R as a " + MatShape(m) + " matrix, not a 3x3 rotation or a 3x1 rotation vector";
  } else if (name == "T") {
    if (n != 3) return "holds T as a " + MatShape(m) + " matrix, not a 3x1 translation";
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) return "holds a zero baseline T";
  }
  return "";
}

}  // namespace

torvane::CalibrationParameters LoadCalibration(const Options& options) {
  torvane::CalibrationParameters calib;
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
    throw;
  } catch (const std::exception& e) {
    throw InputError("cannot parse calibration file " + names + ": " + e.what());
  }

  const struct {
    const char* name;
    const cv::Mat& m;
    bool intrinsic;
  } fields[] = {{"M1", calib.M1, true}, {"D1", calib.D1, true}, {"M2", calib.M2, true},
                {"D2", calib.D2, true}, {"R", calib.R, false},  {"T", calib.T, false}};
  for (const auto& f : fields) {
    const std::string why = Unusable(f.name, f.m);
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
  const double cx = options.cx >= 0 ? options.cx : (size.width - 1) / 2.0;
  const double cy = options.cy >= 0 ? options.cy : (size.height - 1) / 2.0;
  const cv::Mat m = (cv::Mat_<double>(3, 3) << f, 0, cx, 0, f, cy, 0, 0, 1);
  return torvane::CalibrationParameters(m.clone(), cv::Mat::zeros(1, 5, CV_64F), m.clone(),
                                        cv::Mat::zeros(1, 5, CV_64F), cv::Mat::eye(3, 3, CV_64F),
                                        (cv::Mat_<double>(3, 1) << -options.baseline, 0, 0));
}

}  // namespace torvane_depth
