// Stereo calibration side by side: OpenCV's stereo sample procedure
// (findChessboardCorners, an 11x11 cornerSubPix, initCameraMatrix2D for
// both cameras, stereoCalibrate with the sample's flags, stereoRectify) and
// ours (DetectPairs + Calibrate with default Settings), in one run, on
//   (a) OpenCV's classic chessboard pairs, against the data's independent
//       calibration;
//   (b) the dreameer 320x240 pairs, against theirs;
//   (c) boards rendered through a known rig (20 good views), against its
//       truth;
//   (d) the same with bad views mixed in;
// and the time of 100 rendered pairs. Images are decoded before the clock
// starts for both procedures.
//
// Figures: RMS reprojection error (OpenCV's convention), the rectified
// epipolar error (RMS of the row difference of corner pairs) on each
// procedure's own corners and on common corners (the sample's corners for
// real data, the true corners for renderings), relative errors of focal
// lengths, principal points and baseline, the rotation's error, for ours the
// share of parameters whose truth lies within 3 sigma, and wall time.
//
// Usage: torvane_calibrate_bench [--cases classic,dreameer,rendered,bad,speed]
//                                [--speed-views N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "detect.hpp"
#include "sim/board_render.hpp"
#include "solve.hpp"
#include "torvane/calibration_parameters.hpp"

namespace {

using torvane_calibrate::Board;
using torvane_calibrate::BoardKind;
using torvane_calibrate::ImagePair;

// Marks a figure that was not computed. Figure prints it as a dash, and comparisons with it are
// false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The matrix code below reads elements with at<double>, which needs CV_64F whatever depth the
// calibration was stored in.
cv::Mat Double(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_64F);
  return out;
}

cv::Mat RotationMatrix(const cv::Mat& r) {
  // Three elements are read as a Rodrigues vector; anything else is taken to be a 3x3 matrix
  // already and only converted.
  if (r.total() != 3) return Double(r);
  cv::Mat R;
  cv::Rodrigues(Double(r), R);
  return R;
}

// What a result is measured against.
struct Reference {
  std::string what;  // "independent calibration", "rig truth"
  cv::Mat M1, D1, M2, D2, R, T;
  // Setting this also turns on the 3 sigma check and makes the rendered corners the common ones.
  bool truth = false;  // every parameter known (renderings)
};

// Corner pairs to judge a calibration's rectification with.
struct CornerPairs {
  // Indexed together: left[v][i] and right[v][i] are the same board corner seen in view v.
  std::vector<std::vector<cv::Point2f>> left, right;
};

struct Case {
  std::string name;
  Board board;
  cv::Size size;
  std::vector<ImagePair> pairs;  // grey images
  Reference reference;
  // Stays false when a real case's calibration files do not load; the case still runs, with dashes
  // in the error columns.
  bool have_reference = false;
  CornerPairs truth_corners;  // renderings: the good views' true corners
};

// One table row and the lines printed under the table rows. Figures start as NaN, so a procedure
// that gives up early shows dashes and not zeros that would read as perfect results.
struct Outcome {
  std::string procedure;
  int used = 0, total = 0;
  double rms = kNaN, rms_left = kNaN, rms_right = kNaN;
  double epipolar_own = kNaN, epipolar_common = kNaN;
  // All in percent except rotation, which is in degrees. For fx to cy it is the worse of the two
  // cameras.
  double fx = kNaN, fy = kNaN, cx = kNaN, cy = kNaN, baseline = kNaN, rotation = kNaN;
  double within_3_sigma = kNaN;
  int sigma_checked = 0;
  double seconds = kNaN, detect_seconds = kNaN;  // whole procedure, and its detection
  std::string notes;
  std::string signed_errors;  // each camera's relative errors, signed, %
  torvane::CalibrationParameters calibration;
  CornerPairs corners;  // the corners the procedure used
};

// RMS of y_left - y_right of every corner pair after rectification with
// `c` (stereoRectify, CALIB_ZERO_DISPARITY, alpha 1).
double EpipolarRms(const torvane::CalibrationParameters& c, cv::Size size,
                   const CornerPairs& pairs) {
  // A procedure that failed leaves M1 empty, and stereoRectify cannot run on that.
  if (c.M1.empty() || pairs.left.empty()) return kNaN;
  cv::Mat R1, R2, P1, P2, Q;
  // Rectification is derived again from the calibration alone, so every calibration passed in is
  // judged with the same settings. T may be stored as a row or a column; the reshape makes it the
  // column expected here.
  cv::stereoRectify(Double(c.M1), Double(c.D1), Double(c.M2), Double(c.D2), size,
                    RotationMatrix(c.R), Double(c.T).reshape(1, 3), R1, R2, P1, P2, Q,
                    cv::CALIB_ZERO_DISPARITY, 1, size);
  double sum = 0;
  long count = 0;
  for (std::size_t v = 0; v < pairs.left.size(); ++v) {
    if (pairs.left[v].empty()) continue;
    std::vector<cv::Point2f> l, r;
    // Passing R1 and P1 makes undistortPoints return pixel positions in the rectified image
    // instead of normalised coordinates, so the row difference below is in pixels.
    cv::undistortPoints(pairs.left[v], l, Double(c.M1), Double(c.D1), R1, P1);
    cv::undistortPoints(pairs.right[v], r, Double(c.M2), Double(c.D2), R2, P2);
    for (std::size_t i = 0; i < l.size(); ++i) {
      const double d = l[i].y - r[i].y;
      sum += d * d;
      ++count;
    }
  }
  // The mean is over corners, not views. Two corners with row differences of 0.3 and -0.4 give
  // sqrt((0.09 + 0.16) / 2), about 0.354.
  return count ? std::sqrt(sum / count) : kNaN;
}

// Relative and angular errors of `c` against the reference.
void Compare(const torvane::CalibrationParameters& c, const Reference& ref, Outcome& out) {
  if (c.M1.empty() || ref.M1.empty()) return;
  // M holds the measured camera matrices and N the reference ones; index 0 is left and 1 is right.
  const cv::Mat M[2] = {Double(c.M1), Double(c.M2)}, N[2] = {Double(ref.M1), Double(ref.M2)};
  // Returns the larger absolute error of the two cameras in percent. With a reference of 1000, a
  // left value of 1005 and a right value of 990 give 0.5 and 1, so the result is 1.
  auto worst = [&](int row, int column) {
    double e = 0;
    for (int k = 0; k < 2; ++k)
      e = std::max(e, std::abs(M[k].at<double>(row, column) / N[k].at<double>(row, column) - 1));
    return 100 * e;
  };
  char text[256];
  auto relative = [&](int k, int row, int column) {
    return 100 * (M[k].at<double>(row, column) / N[k].at<double>(row, column) - 1);
  };
  std::snprintf(text, sizeof text,
                "fx %+.3f %+.3f  fy %+.3f %+.3f  cx %+.3f %+.3f  cy %+.3f %+.3f (%%, left right)",
                relative(0, 0, 0), relative(1, 0, 0), relative(0, 1, 1), relative(1, 1, 1),
                relative(0, 0, 2), relative(1, 0, 2), relative(0, 1, 2), relative(1, 1, 2));
  out.signed_errors = text;
  out.fx = worst(0, 0);
  out.fy = worst(1, 1);
  out.cx = worst(0, 2);
  out.cy = worst(1, 2);
  const double b = cv::norm(Double(c.T)), b_ref = cv::norm(Double(ref.T));
  // Only the lengths of the translations are compared, so a difference in direction does not show
  // here. Both must be in the same unit.
  out.baseline = 100 * std::abs(b / b_ref - 1);
  // The product is the rotation left over between the two results, the identity when they agree.
  // Rodrigues turns it into an axis scaled by the angle, so its norm is the angle in radians:
  // 0.001 becomes about 0.057 degrees.
  cv::Mat difference = RotationMatrix(c.R) * RotationMatrix(ref.R).t(), axis;
  cv::Rodrigues(difference, axis);
  out.rotation = cv::norm(axis) * 180 / CV_PI;
}

// ---------------------------------------------------------------------------
// OpenCV's stereo sample, step for step (without its file reading and
// drawing): a view is kept when both images give the board.

Outcome SampleProcedure(const Case& c) {
  Outcome out;
  out.procedure = "opencv sample";
  out.total = static_cast<int>(c.pairs.size());
  const auto start = std::chrono::steady_clock::now();
  const int max_scale = 2;
  for (const ImagePair& pair : c.pairs) {
    std::vector<cv::Point2f> corners[2];
    bool both = true;
    for (int k = 0; k < 2 && both; ++k) {
      const cv::Mat& image = k == 0 ? pair.left : pair.right;
      bool found = false;
      // The doubled image is tried only when the board is not found at the original size.
      for (int scale = 1; scale <= max_scale; ++scale) {
        cv::Mat scaled;
        if (scale == 1)
          scaled = image;
        else
          cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR_EXACT);
        found =
            cv::findChessboardCorners(scaled, c.board.size, corners[k],
                                      cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
        if (found) {
          // Brings corners found in the doubled image back to original pixels, so x = 300 becomes
          // 150. The cv::Mat is only a header over the vector's data, so scaling it changes the
          // vector itself.
          if (scale > 1) cv::Mat(corners[k]) *= 1. / scale;
          break;
        }
      }
      // A board missed in the left image ends the pair here, without a search of the right one.
      if (!found) {
        both = false;
        break;
      }
      // Refinement runs on the original image even when the board was found in the doubled one,
      // which is why the corners are scaled back first. The window is a half size, so 11 means
      // 23x23 pixels; (-1, -1) means no excluded zone in the middle.
      cv::cornerSubPix(image, corners[k], cv::Size(11, 11), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
    }
    if (!both) continue;
    // Both sides are appended together, and only for complete pairs, so the two lists keep equal
    // lengths and matching indices.
    out.corners.left.push_back(corners[0]);
    out.corners.right.push_back(corners[1]);
  }
  out.used = static_cast<int>(out.corners.left.size());
  out.detect_seconds = Seconds(start);
  // The time is still recorded, but the calibration stays empty, which makes EpipolarRms return
  // NaN and Compare return at once.
  if (out.used < 2) {
    out.seconds = Seconds(start);
    out.notes = "too few views";
    return out;
  }
  // Board points lie in the plane z = 0, row by row, the order in which findChessboardCorners
  // returns corners. On a board 9 corners wide with squares of 0.04, corner 10 is i = 1, j = 1, at
  // (0.04, 0.04, 0).
  std::vector<cv::Point3f> board;
  for (int i = 0; i < c.board.size.height; ++i)
    for (int j = 0; j < c.board.size.width; ++j)
      board.emplace_back(static_cast<float>(j * c.board.square),
                         static_cast<float>(i * c.board.square), 0.f);
  const std::vector<std::vector<cv::Point3f>> objects(out.used, board);
  // An aspect ratio of 0 lets fx and fy be estimated independently. These matrices are the
  // starting point that CALIB_USE_INTRINSIC_GUESS requires below.
  cv::Mat M1 = cv::initCameraMatrix2D(objects, out.corners.left, c.size, 0);
  cv::Mat M2 = cv::initCameraMatrix2D(objects, out.corners.right, c.size, 0);
  cv::Mat D1, D2, R, T, E, F, per_view;
  // Of the distortion terms only k1, k2 and k6 are free: the rational model adds k4 to k6, of
  // which two are fixed along with k3, and the tangential terms are held at zero. Both cameras
  // share their focal lengths. The return value is the overall RMS.
  out.rms = cv::stereoCalibrate(
      objects, out.corners.left, out.corners.right, M1, D1, M2, D2, c.size, R, T, E, F, per_view,
      cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_USE_INTRINSIC_GUESS |
          cv::CALIB_SAME_FOCAL_LENGTH | cv::CALIB_RATIONAL_MODEL | cv::CALIB_FIX_K3 |
          cv::CALIB_FIX_K4 | cv::CALIB_FIX_K5,
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-5));
  cv::Mat R1, R2, P1, P2, Q;
  // The outputs are not read afterwards; the call is here so that its time counts as part of the
  // procedure.
  cv::stereoRectify(M1, D1, M2, D2, c.size, R, T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 1,
                    c.size);
  // The clock stops before the figures are worked out, so the cost of judging the result is not
  // charged to the procedure.
  out.seconds = Seconds(start);
  // Each camera's RMS from the per-view RMS errors (all views have the
  // same number of corners).
  double sum[2] = {0, 0};
  // per_view has one row per view, with the left camera's error in column 0 and the right one's in
  // column 1. The errors are squared before averaging because they are already roots.
  for (int v = 0; v < per_view.rows; ++v)
    for (int k = 0; k < 2; ++k) sum[k] += std::pow(per_view.at<double>(v, k), 2);
  out.rms_left = std::sqrt(sum[0] / per_view.rows);
  out.rms_right = std::sqrt(sum[1] / per_view.rows);
  out.calibration = torvane::CalibrationParameters(M1, D1, M2, D2, R, T);
  out.epipolar_own = EpipolarRms(out.calibration, c.size, out.corners);
  return out;
}

// ---------------------------------------------------------------------------
// Ours.

double SigmaOf(const torvane_calibrate::Result& r, const std::string& name, int camera) {
  // Tries the name with an underscore first, then without: "fx_1", then "fx1". When neither is
  // present, the NaN returned makes CheckSigmas leave the parameter out.
  const std::string keys[] = {name + "_" + std::to_string(camera), name + std::to_string(camera)};
  for (const std::string& key : keys) {
    const auto it = r.sigmas.find(key);
    if (it != r.sigmas.end()) return it->second;
  }
  return kNaN;
}

// The share of the parameters whose true value lies within 3 sigma of the
// result: intrinsics, distortion terms (truth zero beyond the rig's), the
// rotation vector's components and the translation.
void CheckSigmas(const torvane_calibrate::Result& r, const Reference& ref, Outcome& out) {
  int checked = 0, within = 0;
  auto check = [&](double value, double truth, double sigma) {
    // A parameter without a usable sigma is left out of the total, so it counts neither for nor
    // against the share.
    if (!std::isfinite(sigma) || !std::isfinite(value)) return;
    ++checked;
    // For a value of 501.2, a truth of 500 and a sigma of 0.5, the distance 1.2 is at most 1.5, so
    // it counts as within.
    if (std::abs(value - truth) <= 3 * sigma) ++within;
  };
  // Follows the order of OpenCV's distortion vector, where p1 and p2 come before k3; the loop
  // below picks names by position.
  static const char* const kTerms[12] = {"k1", "k2", "p1", "p2", "k3", "k4",
                                         "k5", "k6", "s1", "s2", "s3", "s4"};
  const torvane::CalibrationParameters& c = r.calibration;
  // Cameras are numbered from 1 to match the suffixes SigmaOf looks up: 1 is left and 2 is right.
  for (int k = 1; k <= 2; ++k) {
    const cv::Mat M = Double(k == 1 ? c.M1 : c.M2), N = Double(k == 1 ? ref.M1 : ref.M2);
    // Reshaped to a single row, so cols is the number of terms whether the vector was stored as a
    // row or a column.
    const cv::Mat D = Double(k == 1 ? c.D1 : c.D2).reshape(1, 1);
    const cv::Mat E = Double(k == 1 ? ref.D1 : ref.D2).reshape(1, 1);
    check(M.at<double>(0, 0), N.at<double>(0, 0), SigmaOf(r, "fx", k));
    check(M.at<double>(1, 1), N.at<double>(1, 1), SigmaOf(r, "fy", k));
    check(M.at<double>(0, 2), N.at<double>(0, 2), SigmaOf(r, "cx", k));
    check(M.at<double>(1, 2), N.at<double>(1, 2), SigmaOf(r, "cy", k));
    // Terms missing from the reference are compared with zero: if it has 5 terms, k4 at index 5 is
    // checked against 0. Terms past the twelfth have no name in the table and are skipped.
    for (int i = 0; i < D.cols && i < 12; ++i)
      check(D.at<double>(i), i < E.cols ? E.at<double>(i) : 0, SigmaOf(r, kTerms[i], k));
  }
  cv::Mat rvec, rvec_ref;
  cv::Rodrigues(RotationMatrix(c.R), rvec);
  cv::Rodrigues(RotationMatrix(ref.R), rvec_ref);
  const char* const rotation[3] = {"rx", "ry", "rz"};
  const char* const translation[3] = {"tx", "ty", "tz"};
  const cv::Mat T = Double(c.T).reshape(1, 3), T_ref = Double(ref.T).reshape(1, 3);
  // Rotation components are converted from radians to degrees before the check, while translations
  // are compared in their own unit.
  for (int i = 0; i < 3; ++i) {
    const auto s = r.sigmas.find(rotation[i]);
    if (s != r.sigmas.end())
      check(rvec.at<double>(i) * 180 / CV_PI, rvec_ref.at<double>(i) * 180 / CV_PI, s->second);
    const auto t = r.sigmas.find(translation[i]);
    if (t != r.sigmas.end()) check(T.at<double>(i), T_ref.at<double>(i), t->second);
  }
  out.sigma_checked = checked;
  // With nothing to check, the share is NaN, not 0, which would read as every parameter being out.
  out.within_3_sigma = checked ? 100.0 * within / checked : kNaN;
}

// Times detection and calibration together, then copies the figures from the result. Comparison
// with the reference and the error on common corners are left to RunCase, as for the sample.
Outcome OurProcedure(const Case& c) {
  Outcome out;
  out.procedure = "ours";
  out.total = static_cast<int>(c.pairs.size());
  const auto start = std::chrono::steady_clock::now();
  torvane_calibrate::Result result;
  std::vector<torvane_calibrate::PairDetection> detections;
  // An exception turns into a note on this case's row, with the time spent so far, and the
  // remaining cases still run. If Calibrate is what throws, the detection time is already
  // recorded.
  try {
    detections = torvane_calibrate::DetectPairs(c.board, c.pairs);
    out.detect_seconds = Seconds(start);
    result =
        torvane_calibrate::Calibrate(c.board, detections, c.size, torvane_calibrate::Settings());
  } catch (const std::exception& e) {
    out.seconds = Seconds(start);
    out.notes = std::string("failed: ") + e.what();
    return out;
  }
  out.seconds = Seconds(start);
  out.rms = result.rms;
  out.rms_left = result.rms_left;
  out.rms_right = result.rms_right;
  // Taken from the result and not from EpipolarRms. The outcome's own corner lists stay empty
  // here, and RunCase does not read them.
  out.epipolar_own = result.epipolar_rms;
  out.calibration = result.calibration;
  for (const torvane_calibrate::ViewReport& v : result.views) {
    if (v.used) {
      ++out.used;
    } else {
      // Rejected views are listed with their reasons, joined by semicolons, and do not count as
      // used.
      if (!out.notes.empty()) out.notes += "; ";
      out.notes += v.name + ": " + v.reason;
    }
  }
  // Only with known truth: an independent calibration has errors of its own, which these sigmas do
  // not cover.
  if (c.reference.truth) CheckSigmas(result, c.reference, out);
  return out;
}

// ---------------------------------------------------------------------------
// The cases.

cv::Mat ReadGrey(const std::string& path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
  // Goes to stderr to keep the table on stdout intact. The empty image is still returned, and
  // RealCase tests for it.
  if (image.empty()) std::fprintf(stderr, "cannot read %s\n", path.c_str());
  return image;
}

// Brings everything to double, with R as a matrix and T as a column. On false the reference may be
// partly filled, so callers go by the returned flag.
bool LoadReference(const std::string& folder, Reference& ref) {
  torvane::CalibrationParameters p;
  if (p.Load(folder + "/intrinsics.yml", folder + "/extrinsics.yml") != torvane::SUCCESS)
    return false;
  ref.M1 = Double(p.M1);
  ref.D1 = Double(p.D1);
  ref.M2 = Double(p.M2);
  ref.D2 = Double(p.D2);
  ref.R = RotationMatrix(p.R);
  ref.T = Double(p.T).reshape(1, 3);
  ref.what = "independent calibration";
  return !ref.M1.empty() && !ref.T.empty();
}

// Pairs named by an OpenCV image list (left, right, left, right, ...).
bool RealCase(const std::string& name, const std::string& folder, const std::string& reference,
              cv::Size board_size, Case& c) {
  c.name = name;
  c.board.kind = BoardKind::kChessboard;
  c.board.size = board_size;
  // One square is the unit of length, so the sample's translation comes out in squares.
  c.board.square = 1.0;
  cv::FileStorage list(folder + "/stereo_calib.xml", cv::FileStorage::READ);
  if (!list.isOpened()) return false;
  std::vector<std::string> files;
  for (const cv::FileNode& n : list["imagelist"]) files.push_back(static_cast<std::string>(n));
  // An odd name at the end has no partner and is dropped: five names give two pairs.
  for (std::size_t i = 0; i + 1 < files.size(); i += 2) {
    ImagePair pair;
    pair.name = files[i].substr(0, files[i].rfind('.'));
    pair.left = ReadGrey(folder + "/" + files[i]);
    pair.right = ReadGrey(folder + "/" + files[i + 1]);
    // One unreadable image gives up the whole case, so the figures never come from a silently
    // smaller set.
    if (pair.left.empty() || pair.right.empty()) return false;
    // Overwritten by each pair, so the last one decides. The calibration takes one size for all
    // views, so the images must agree.
    c.size = pair.left.size();
    c.pairs.push_back(pair);
  }
  // A missing reference does not fail the case; only the comparison with it is lost.
  c.have_reference = LoadReference(reference, c.reference);
  return !c.pairs.empty();
}

Board RenderedBoard() {
  Board board;
  board.kind = BoardKind::kChessboard;
  // Counts inner corners, as findChessboardCorners expects, not squares.
  board.size = cv::Size(9, 6);
  board.square = 0.04;
  return board;
}

// Good and bad views alike are handed to both procedures, while only the good views supply true
// corners. A bad view can therefore change the common epipolar error only through the calibration
// it leads to.
Case RenderedCase(const std::string& name, int good, int bad, unsigned seed) {
  Case c;
  c.name = name;
  c.board = RenderedBoard();
  const torvane_sim::BoardRig rig = torvane_sim::BoardRig::Default();
  c.size = rig.size;
  torvane_sim::RenderSettings settings;
  settings.seed = seed;
  for (const torvane_sim::BoardView& view :
       torvane_sim::RenderViews(c.board, rig, good, bad, settings)) {
    c.pairs.push_back({view.name, view.left, view.right});
    if (view.kind != torvane_sim::ViewKind::kGood) continue;
    c.truth_corners.left.emplace_back(view.truth_left.begin(), view.truth_left.end());
    c.truth_corners.right.emplace_back(view.truth_right.begin(), view.truth_right.end());
  }
  // The final true marks every parameter as known, which selects the true corners and the sigma
  // check in RunCase and OurProcedure.
  c.reference = {"rig truth", rig.M1, rig.D1, rig.M2, rig.D2, RotationMatrix(rig.R), rig.T, true};
  c.have_reference = true;
  return c;
}

// ---------------------------------------------------------------------------
// Printing.

std::string Figure(double value, int decimals) {
  // Covers NaN and infinity, so a missing figure keeps its column.
  if (!std::isfinite(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The column widths repeat those in PrintRow; change both together or the table loses its
// alignment.
void PrintHeader() {
  std::printf("%-30s %-14s %7s %7s %7s %7s %8s %8s %7s %7s %7s %7s %8s %8s %7s %8s\n", "case",
              "procedure", "views", "rms", "rms_l", "rms_r", "epi_own", "epi_com", "fx_%", "fy_%",
              "cx_%", "cy_%", "base_%", "rot_deg", "3sig_%", "time_s");
}

void PrintRow(const std::string& name, const Outcome& o) {
  const std::string views = std::to_string(o.used) + "/" + std::to_string(o.total);
  std::printf("%-30s %-14s %7s %7s %7s %7s %8s %8s %7s %7s %7s %7s %8s %8s %7s %8s\n", name.c_str(),
              o.procedure.c_str(), views.c_str(), Figure(o.rms, 4).c_str(),
              Figure(o.rms_left, 4).c_str(), Figure(o.rms_right, 4).c_str(),
              Figure(o.epipolar_own, 4).c_str(), Figure(o.epipolar_common, 4).c_str(),
              Figure(o.fx, 3).c_str(), Figure(o.fy, 3).c_str(), Figure(o.cx, 3).c_str(),
              Figure(o.cy, 3).c_str(), Figure(o.baseline, 3).c_str(), Figure(o.rotation, 4).c_str(),
              Figure(o.within_3_sigma, 1).c_str(), Figure(o.seconds, 3).c_str());
  // Cases can take long, so each row is pushed out at once, even when stdout is a file or pipe.
  std::fflush(stdout);
}

void RunCase(const Case& c) {
  std::fprintf(stderr, "%s: %zu pairs\n", c.name.c_str(), c.pairs.size());
  // Elements of a braced list are evaluated left to right, so the sample runs first and the two
  // never overlap in time. The code below relies on index 0 being the sample and 1 ours.
  Outcome outcomes[2] = {SampleProcedure(c), OurProcedure(c)};
  // Common corners: the true ones for renderings, else the sample's.
  const CornerPairs& common = c.reference.truth ? c.truth_corners : outcomes[0].corners;
  for (Outcome& o : outcomes) {
    // Both calibrations are judged on the same points here, so neither gains from its own choice
    // of corners. If the sample found no board in real data, the list is empty and the figure is a
    // dash.
    o.epipolar_common = EpipolarRms(o.calibration, c.size, common);
    if (c.have_reference) Compare(o.calibration, c.reference, o);
    PrintRow(c.name, o);
  }
  // Gives the independent calibration a row of its own, showing what error it leaves on the same
  // corners. It used no views, so that column reads 0/0.
  if (c.have_reference && !c.reference.truth) {
    Outcome ref;
    ref.procedure = "reference";
    ref.calibration = torvane::CalibrationParameters(c.reference.M1, c.reference.D1, c.reference.M2,
                                                     c.reference.D2, c.reference.R, c.reference.T);
    ref.epipolar_common = EpipolarRms(ref.calibration, c.size, common);
    PrintRow(c.name, ref);
  }
  // The ratio is the sample's time over ours: 6 s against 0.5 s prints 12.0.
  if (outcomes[1].seconds > 0)
    std::printf(
        "  time: ours %.3f s (detection %.3f s), the sample's %.3f s (detection %.3f s): %.1f "
        "times faster\n",
        outcomes[1].seconds, outcomes[1].detect_seconds, outcomes[0].seconds,
        outcomes[0].detect_seconds, outcomes[0].seconds / outcomes[1].seconds);
  // The signs show whether the two cameras err in the same direction, which the table's largest
  // absolute error hides.
  for (const Outcome& o : outcomes)
    if (!o.signed_errors.empty())
      std::printf("  %s against the %s: %s\n", o.procedure.c_str(), c.reference.what.c_str(),
                  o.signed_errors.c_str());
  for (const Outcome& o : outcomes)
    if (!o.notes.empty()) std::printf("  %s: %s\n", o.procedure.c_str(), o.notes.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int speed_views = 100;
  std::string cases = "classic,dreameer,rendered,bad,speed";
  for (int i = 1; i < argc; ++i) {
    // An option given last, without its value, falls through to the usage message and exit code 2.
    if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc) {
      cases = argv[++i];
    } else if (std::strcmp(argv[i], "--speed-views") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and the speed case is then skipped.
      speed_views = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--cases classic,dreameer,rendered,bad,speed] [--speed-views N]\n",
                   argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* name) {
    // Commas are put around both the list and the name so that only whole names match: "class" is
    // not found in ",classic,bad,". Unknown names in the list are ignored.
    return ("," + cases + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  std::printf("stereo calibration: OpenCV's stereo sample procedure beside ours\n");
  std::printf("threads: %d (OpenCV), %u cores; OpenCV %s\n", cv::getNumThreads(),
              std::thread::hardware_concurrency(), CV_VERSION);
  std::printf(
      "rms: OpenCV's convention (sqrt of the mean squared 2-D error over both cameras' corners);\n"
      "epi_own: rectified row error on the procedure's own corners; epi_com: on common corners\n"
      "(the sample's for real data, the true ones for renderings); fx..base: largest relative\n"
      "error of the two cameras, %%; rot_deg: angle of R against the reference; 3sig_%%: share of\n"
      "parameters whose truth lies within 3 sigma (renderings, ours).\n\n");
  PrintHeader();

  const std::string data = TORVANE_DATA_DIR;
  if (wanted("classic")) {
    Case c;
    if (RealCase("classic pairs 9x6 640x480", data + "/stereo-chessboard",
                 data + "/stereo-chessboard/calib_by_parker-int64", cv::Size(9, 6), c))
      RunCase(c);
    else
      std::printf("classic pairs: data not found in %s\n", data.c_str());
  }
  if (wanted("dreameer")) {
    // The image list and the reference calibration are read from this one folder, unlike the
    // classic case.
    const std::string folder = data + "/raw-pairs-with-calibration/dreameer-opencv33-320x240";
    Case c;
    if (RealCase("dreameer 7x5 320x240", folder, folder, cv::Size(7, 5), c))
      RunCase(c);
    else
      std::printf("dreameer pairs: data not found in %s\n", data.c_str());
  }
  if (wanted("rendered")) {
    RunCase(RenderedCase("rendered 20 good 1280x720", 20, 0, 1));
    RunCase(RenderedCase("rendered 20 good (seed 2)", 20, 0, 2));
  }
  if (wanted("bad")) {
    // Seeds 1 and 2 again, as in the cases without bad views.
    RunCase(RenderedCase("rendered 20 good + 3 bad", 20, 3, 1));
    RunCase(RenderedCase("rendered 20 good + 4 bad (s2)", 20, 4, 2));
  }
  // A count of zero or less would leave nothing to render, so the case is skipped.
  if (wanted("speed") && speed_views > 0) {
    const Case c = RenderedCase("speed: " + std::to_string(speed_views) + " rendered pairs",
                                speed_views, 0, 3);
    RunCase(c);
  }
  return 0;
}
