/*
 * Judges one calibration matrix by its field name and returns the first objection as a phrase, or
 * an empty string. The general checks run first, for an empty, multi-channel or non-finite matrix,
 * so that the checks by name need only look at shape and value.
 */
#include "calibration_check.hpp"

#include <cmath>
#include <vector>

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

}  // namespace

std::string UnusableCalibrationField(const std::string& name, const cv::Mat& m) {
  if (m.empty()) return "has no matrix " + name;
  if (m.channels() != 1 || m.dims != 2)
    return "holds " + name + " with " + std::to_string(m.channels()) + " channels";
  // An empty matrix was refused above, so an empty vector here can only mean a NaN or an infinity.
  const std::vector<double> v = FiniteValues(m);
  if (v.empty()) return "holds " + name + " with values that are not finite numbers";
  const size_t n = v.size();
  if (name[0] == 'M') {
    if (m.rows != 3 || m.cols != 3)
      return "holds " + name + " as a " + MatShape(m) + " matrix, not the 3x3 camera matrix";
    // The values lie in row order: in a 3x3 matrix index 0 is row 0, column 0 and index 4 is row
    // 1, column 1, the two focal lengths.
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

}  // namespace torvane_depth
