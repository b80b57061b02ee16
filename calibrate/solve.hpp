// The stereo calibration from board detections: each camera alone, then
// both together, with outliers dropped, and the figures that tell whether
// to trust the result.
#ifndef TORVANE_CALIBRATE_SOLVE_HPP
#define TORVANE_CALIBRATE_SOLVE_HPP

#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "board.hpp"
#include "detect.hpp"
#include "torvane/calibration_parameters.hpp"

namespace torvane_calibrate {

struct Settings {
  int model = 5;  // distortion terms: 5, 8 (rational), 12 (thin prism), 14 (tilted)
  bool fix_principal_point = false;
  bool fix_aspect_ratio = false;
  bool zero_tangent = false;
  bool same_focal = false;
  // A view is dropped when its RMS error in either camera is more than
  // `view_outlier` times the median of the views' (and over 0.5 px); a
  // corner when its residual is more than `corner_outlier` times the RMS
  // (and over 1 px).
  double view_outlier = 3;
  double corner_outlier = 5;
  std::vector<double> ranges{1, 2, 5};  // metres, for the expected depth error
  double disparity_sigma = 0.25;        // px: the matcher's disparity error assumed
  int threads = 0;                      // 0: one per core
};

// One view in the result.
struct ViewReport {
  std::string name;
  bool used = false;
  std::string reason;  // why not used: "board not found in the left image", "outlier: ..."
  double error_left = -1, error_right = -1;  // RMS px at the result; -1 when not computed
  int corners = 0;                           // common corners used
  int corners_dropped = 0;                   // single corners dropped as outliers
};

struct Result {
  cv::Size image_size;
  torvane::CalibrationParameters calibration;  // M1 D1 M2 D2 R T, CV_64F; right = R * left + T
  // cv::stereoRectify(..., CALIB_ZERO_DISPARITY, alpha 1) with the result,
  // as the extrinsics file holds them.
  cv::Mat R1, R2, P1, P2, Q;
  // RMS reprojection errors, px, as OpenCV reports them: the square root of
  // the mean over all corners of the squared 2-D distance (both cameras'
  // corners for `rms`).
  double rms = 0, rms_left = 0, rms_right = 0;
  double epipolar_rms = 0;        // px: RMS of y_left - y_right of every corner pair, rectified
  std::vector<ViewReport> views;  // in input order
  double baseline = 0, baseline_sigma = 0;  // metres (|T|)
  // One standard deviation of each parameter, from the joint solve's
  // Jacobian at the optimum: "fx1" "fy1" "cx1" "cy1" "k1_1" ... (the model's
  // terms, "_1" left and "_2" right), "rx" "ry" "rz" (degrees), "tx" "ty" "tz"
  // (metres).
  std::map<std::string, double> sigmas;
  double square_measured = 0;  // metres: mean neighbouring-corner distance, triangulated
  double coverage_left = 0, coverage_right = 0;  // share of a 10x10 grid with corners
  double cross_validation_px = 0;                // largest difference of the two halves' rectified
                                                 // projections over the image
  double cross_validation_predicted_px = 0;      // what the uncertainty predicts for it
  std::vector<std::pair<double, double>> depth_error;  // range m, 1-sigma depth error m
  std::vector<std::string> warnings;                   // coverage and the like, sentences
  // For the pictures: corners used and dropped, and the residual (observed
  // minus projected) of each used corner, per camera.
  std::vector<cv::Point2f> used_left, used_right, dropped_left, dropped_right;
  std::vector<cv::Point2f> residual_left, residual_right;  // one per used corner
};

// Calibrates from the pairs' detections (views the board was not found in
// are listed with the reason). Throws InputError when 2 usable views or
// fewer remain, or the settings are bad. Deterministic: the same bytes for
// the same input, on any thread count.
Result Calibrate(const Board& board, const std::vector<PairDetection>& pairs, cv::Size image_size,
                 const Settings& settings);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_SOLVE_HPP
