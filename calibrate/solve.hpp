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
  // As OpenCV's flags of the same names: the principal points stay at the
  // image centre; fx / fy stays 1; p1 = p2 = 0; both cameras share fx and fy.
  bool fix_principal_point = false;
  bool fix_aspect_ratio = false;
  bool zero_tangent = false;
  bool same_focal = false;
  // A corner is far off when its residual in either image is more than
  // `corner_outlier` times the RMS (the median of the views' RMS, which
  // outliers do not move) and over 1 px. A view is dropped when a quarter
  // of its corners are far off, or when the RMS of its other corners in
  // either image is more than `view_outlier` times the median of the
  // views' (and over 0.5 px); its other far corners are dropped singly.
  // Both factors above 1.
  double view_outlier = 3;
  double corner_outlier = 5;
  std::vector<double> ranges{1, 2, 5};  // metres, for the expected depth error
  double disparity_sigma = 0.25;        // px: the matcher's disparity error assumed
  // The solve's per-view work: 1 on the calling thread alone; otherwise
  // through cv::parallel_for_, whose thread count cv::setNumThreads
  // governs. The result is the same for any count.
  int threads = 0;
};

// One view in the result.
struct ViewReport {
  std::string name;
  bool used = false;
  std::string reason;  // why not used: "board not found in the left image", "outlier: ..."
  // RMS px at the result (an outlier view's with its own best pose); -1
  // when not computed (the board not found).
  double error_left = -1, error_right = -1;
  int corners = 0;          // common corners used
  int corners_dropped = 0;  // single corners dropped as outliers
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
  // px: RMS of y_left - y_right of every used corner pair, each point
  // through cv::undistortPoints with R1 P1 (R2 P2), iterated to 1e-12.
  double epipolar_rms = 0;
  std::vector<ViewReport> views;            // in input order
  double baseline = 0, baseline_sigma = 0;  // metres (|T|)
  // One standard deviation of each parameter, from the joint solve's
  // Jacobian J at the optimum (both cameras' intrinsics, R, T and every
  // view's board pose; covariance s^2 (J'J)^-1 with s^2 the residuals' sum
  // of squares over their count less the unknowns): "fx_1" "fy_1" "cx_1"
  // "cy_1" "k1_1" "k2_1" "p1_1" "p2_1" "k3_1" ... (the model's terms in
  // OpenCV's order: k4 k5 k6 s1 s2 s3 s4 taux tauy; "_1" left, "_2"
  // right), px or unitless; "rx" "ry" "rz", R's rotation vector, degrees;
  // "tx" "ty" "tz", metres. A parameter the settings fix has 0; with
  // `same_focal` both cameras show the shared focal length's.
  std::map<std::string, double> sigmas;
  // Metres: the mean distance between row and column neighbours among the
  // corners triangulated with P1 P2 (a mean per view, then over views);
  // NaN when no view has neighbours.
  double square_measured = 0;
  double coverage_left = 0, coverage_right = 0;  // share of a 10x10 grid with used corners
  // Split-half cross-validation: the used views in input order, even and
  // odd places, each half solved alone; the largest distance, over image
  // points every 40 px of the left image, between the two halves' rectified
  // positions of a point (cv::undistortPoints with each half's M1 D1 R1 P1).
  // NaN with fewer than 6 used views.
  double cross_validation_px = 0;
  // What the uncertainty predicts for it: the largest, over the same
  // points, one-sigma length of the difference, sqrt(trace(G (C_a + C_b)
  // G')), with C_a and C_b the two halves' covariances and G the rectified
  // position's derivatives by the parameters (central differences at the
  // full result).
  double cross_validation_predicted_px = 0;
  // Range Z (m, as Settings::ranges) and one sigma of the depth there (m):
  // with f the rectified focal length of the images torvane-depth matches
  // (cv::stereoRectify with alpha 0, as its depth map sets up; not the
  // alpha 1 of P1 here), B = baseline, sigma_d = Settings::disparity_sigma,
  //   sqrt((Z^2 / (f B) sigma_d)^2 + Z^2 ((sigma_B / B)^2 + (sigma_f / f)^2)),
  // the matcher's share and the calibration's (sigma_f / f taken as the
  // left camera's sigma of fx over fx).
  std::vector<std::pair<double, double>> depth_error;
  std::vector<std::string> warnings;  // coverage and the like, sentences
  // For the pictures: corners used and dropped (single ones and those of
  // outlier views), and the residual (observed minus projected) of each
  // used corner, per camera.
  std::vector<cv::Point2f> used_left, used_right, dropped_left, dropped_right;
  std::vector<cv::Point2f> residual_left, residual_right;  // one per used corner
};

// Calibrates from the pairs' detections (views the board was not found in,
// with fewer than 6 common corners or with all of them on one line, are
// listed with the reason). Object points are board.Corners() by id; only
// ids seen in both images count.
//
// The first guess: each camera alone with cv::calibrateCamera (up to 16
// views spread over the set, less those that camera alone cannot fit;
// k1 k2 p1 p2, then k3; further terms start at 0), the views' poses by
// cv::solvePnP, R and T the median of the views' relative poses. Then the
// joint problem, cv::stereoCalibrate's (both cameras' intrinsics refined
// with R, T and every view's pose; the model's terms and the fixing options
// as its flags mean them), solved by Levenberg-Marquardt with the poses
// eliminated per view, so that a step costs time linear in the views.
// Outliers (see Settings) are looked for first at the guess, then with the
// intrinsics held, then with everything free; each drop is followed by a
// new solve, and dropped views that the final result fits come back once.
//
// Throws InputError when 2 usable views or fewer remain, when the two
// cameras come out at one place (a baseline not ten sigmas from zero: the
// same images given for both), or the settings are bad. Deterministic: the same bytes for the same
// input, on any thread count. Thread-safe: calls share nothing.
Result Calibrate(const Board& board, const std::vector<PairDetection>& pairs, cv::Size image_size,
                 const Settings& settings);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_SOLVE_HPP
