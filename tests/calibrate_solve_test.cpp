// The stereo solve on detections made from a known rig: the truth
// recovered within its uncertainty, bad views and corners dropped with their
// reasons, too few views refused, the result the same on every run, and the
// report with every figure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "input_error.hpp"
#include "report.hpp"
#include "sim/board_render.hpp"
#include "solve.hpp"
#include "support/test_data.hpp"

namespace {

using torvane_calibrate::Board;
using torvane_calibrate::BoardKind;
using torvane_calibrate::Calibrate;
using torvane_calibrate::PairDetection;
using torvane_calibrate::Result;
using torvane_calibrate::Settings;

// The tests below take its 54 corners as lying row by row, nine to a row, so that corner row * 9 +
// col sits at that row and column. They write this grid out in plain numbers (54 corners a view,
// 27 for three rows, 9 to 17 for the second row), so a change of size here must be carried into
// them.
Board Chessboard() {
  Board board;
  board.kind = BoardKind::kChessboard;
  board.size = cv::Size(9, 6);
  board.square = 0.04;
  return board;
}

// The generator comes in by reference and moves on by two draws for each corner, x before y. The
// noise of a view therefore depends on every call made before it, and a change in the order of
// calls changes all later detections.
std::vector<cv::Point2f> Project(const std::vector<cv::Point3f>& corners, const cv::Vec3d& rvec,
                                 const cv::Vec3d& tvec, const cv::Mat& M, const cv::Mat& D,
                                 cv::RNG& rng, double noise) {
  std::vector<cv::Point2f> points;
  cv::projectPoints(corners, rvec, tvec, M, D, points);
  for (auto& p : points) {
    p.x += static_cast<float>(rng.gaussian(noise));
    p.y += static_cast<float>(rng.gaussian(noise));
  }
  return points;
}

// Detections of `count` views of the board through the rig, with Gaussian
// noise of `noise` px on each coordinate. `mismatched` views show the right
// camera the board in another view's pose.
std::vector<PairDetection> Detections(const Board& board, const torvane_sim::BoardRig& rig,
                                      int count, double noise,
                                      const std::vector<int>& mismatched = {}) {
  // One pose for each view, made before the loop because a mismatched view borrows the pose of
  // another one.
  const std::vector<torvane_sim::BoardPose> poses = torvane_sim::BoardPoses(board, rig, count, 7);
  const std::vector<cv::Point3f> corners = board.Corners();
  // The fixed seed gives the same noise on each call, so the limits in the tests are checked
  // against the same numbers on every run.
  cv::RNG rng(12345);
  std::vector<PairDetection> pairs;
  for (int v = 0; v < count; ++v) {
    PairDetection pair;
    // Names count from 1 but the tests index from 0: pairs[4] is called view005.
    pair.name = cv::format("view%03d", v + 1);
    const torvane_sim::BoardPose& pose = poses[v];
    const bool wrong = std::find(mismatched.begin(), mismatched.end(), v) != mismatched.end();
    // A mismatched view takes the right pose from half the list further on, wrapping round: of 20
    // views, view 4 borrows pose 14 and view 13 borrows pose 3. From two views up this is a pose
    // with another index.
    const torvane_sim::BoardPose& right_pose = wrong ? poses[(v + count / 2) % count] : pose;
    // composeRT takes rotations as vectors, so the rig's matrix is converted first. The result
    // chains board to left camera with left to right camera, which puts the board in the right
    // camera's frame.
    cv::Mat rig_r;
    cv::Rodrigues(rig.R, rig_r);
    cv::Vec3d rr, tr;
    cv::composeRT(right_pose.rvec, right_pose.tvec, rig_r, rig.T, rr, tr);
    pair.left.points = Project(corners, pose.rvec, pose.tvec, rig.M1, rig.D1, rng, noise);
    pair.right.points = Project(corners, rr, tr, rig.M2, rig.D2, rng, noise);
    // Each id is the index of its corner on the board, and ids[i] belongs to points[i]. The two
    // lists must stay equally long and in step when a test cuts or edits them.
    for (int i = 0; i < static_cast<int>(corners.size()); ++i) {
      pair.left.ids.push_back(i);
      pair.right.ids.push_back(i);
    }
    pair.left.found = pair.right.found = true;
    pairs.push_back(pair);
  }
  return pairs;
}

// The truth and the result side by side, with the result's sigma.
struct Compared {
  // All three figures share one unit: pixels for the camera matrix, degrees for the rotation, the
  // unit of the board's square for the translation, none for the distortion terms.
  std::string name;
  double truth, value, sigma;
};

// Gives 24 rows: for each camera four entries of its matrix and five distortion terms, then three
// rotations and three translations. The sigmas are looked up with at(), so a name the solve does
// not report throws instead of passing as zero.
std::vector<Compared> Compare(const Result& r, const torvane_sim::BoardRig& rig) {
  std::vector<Compared> out;
  const cv::Mat* M[2] = {&rig.M1, &rig.M2};
  const cv::Mat* D[2] = {&rig.D1, &rig.D2};
  const cv::Mat* got_M[2] = {&r.calibration.M1, &r.calibration.M2};
  const cv::Mat* got_D[2] = {&r.calibration.D1, &r.calibration.D2};
  const char* names[4] = {"fx", "fy", "cx", "cy"};
  // Row and column of fx, fy, cx and cy in the 3 x 3 camera matrix, in the order of the names
  // above.
  const int at[4][2] = {{0, 0}, {1, 1}, {0, 2}, {1, 2}};
  // OpenCV's order of the first five distortion coefficients; the tangential p1 and p2 stand
  // before k3, at indexes 2 and 3.
  const char* terms[5] = {"k1", "k2", "p1", "p2", "k3"};
  for (int c = 0; c < 2; ++c) {
    const std::string suffix = c ? "_2" : "_1";
    for (int i = 0; i < 4; ++i)
      out.push_back({names[i] + suffix, M[c]->at<double>(at[i][0], at[i][1]),
                     got_M[c]->at<double>(at[i][0], at[i][1]), r.sigmas.at(names[i] + suffix)});
    for (int i = 0; i < 5; ++i)
      out.push_back({terms[i] + suffix, D[c]->at<double>(i), got_D[c]->at<double>(i),
                     r.sigmas.at(terms[i] + suffix)});
  }
  // Rotations are compared as vectors, since the nine entries of a matrix are not independent and
  // have no sigma of their own.
  cv::Mat truth_r, got_r;
  cv::Rodrigues(rig.R, truth_r);
  cv::Rodrigues(r.calibration.R, got_r);
  const char* rot[3] = {"rx", "ry", "rz"};
  const char* tra[3] = {"tx", "ty", "tz"};
  for (int i = 0; i < 3; ++i) {
    // Truth and value are turned from radians into degrees, while the sigma is used as it comes,
    // so the sigmas of rx, ry and rz have to be in degrees already.
    out.push_back({rot[i], truth_r.at<double>(i) * 180 / CV_PI, got_r.at<double>(i) * 180 / CV_PI,
                   r.sigmas.at(rot[i])});
    out.push_back(
        {tra[i], rig.T.at<double>(i), r.calibration.T.at<double>(i), r.sigmas.at(tra[i])});
  }
  return out;
}

// The length of the translation between the cameras, in the unit of the board's square.
double Baseline(const torvane_sim::BoardRig& rig) { return cv::norm(rig.T); }

TEST(CalibrateSolve, RecoversTheRigWithinItsUncertainty) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  const auto pairs = Detections(board, rig, 20, 0.1);
  const Result r = Calibrate(board, pairs, rig.size, Settings());

  int within = 0;
  const std::vector<Compared> compared = Compare(r, rig);
  for (const Compared& c : compared) {
    SCOPED_TRACE(c.name);
    // A sigma of 0 marks a parameter that was held fixed, as the test of the fixing options shows.
    // Under the default settings all 24 are free, so each needs a positive one.
    ASSERT_TRUE(std::isfinite(c.sigma) && c.sigma > 0) << c.sigma;
    within += std::abs(c.value - c.truth) <= 3 * c.sigma;
  }
  // With 24 rows the limit is 21.6, so at least 22 must lie within three sigma. This leaves room
  // for two strays without hiding a sigma that is far too small.
  EXPECT_GE(within, 0.9 * compared.size()) << within << " of " << compared.size();
  EXPECT_NEAR(r.baseline, Baseline(rig), 0.002 * Baseline(rig));
  EXPECT_GT(r.baseline_sigma, 0);
  // Noise of 0.1 px on each coordinate: a 2-D RMS of about 0.14 px.
  EXPECT_NEAR(r.rms, 0.1 * std::sqrt(2.0), 0.02);
  EXPECT_NEAR(r.rms_left, r.rms, 0.02);
  EXPECT_NEAR(r.rms_right, r.rms, 0.02);
  EXPECT_LT(r.epipolar_rms, 0.2);
  EXPECT_NEAR(r.square_measured, board.square, 0.003 * board.square);
  // With clean input no view and no corner may be dropped, so a rejection rule that is too strict
  // fails here. The error limits lie on both sides of the expected 0.14 px.
  for (const auto& v : r.views) {
    EXPECT_TRUE(v.used) << v.name << ": " << v.reason;
    EXPECT_EQ(v.corners, 54);
    EXPECT_EQ(v.corners_dropped, 0);
    EXPECT_GT(v.error_left, 0.05);
    EXPECT_LT(v.error_left, 0.3);
  }
  EXPECT_GT(r.coverage_left, 0.5);
  EXPECT_GT(r.coverage_right, 0.5);
  // All 1080 corners are listed, and each used corner in the right image has its residual.
  EXPECT_EQ(r.used_left.size(), 20u * 54);
  EXPECT_EQ(r.residual_right.size(), r.used_right.size());
  // The two halves differ by about what the uncertainty says.
  EXPECT_TRUE(std::isfinite(r.cross_validation_px));
  EXPECT_GT(r.cross_validation_predicted_px, 0);
  // The limits are wide on both sides: a difference far above the prediction means sigmas that are
  // too small, one far below it means sigmas that are too large.
  EXPECT_LT(r.cross_validation_px, 5 * r.cross_validation_predicted_px);
  EXPECT_GT(r.cross_validation_px, 0.1 * r.cross_validation_predicted_px);
  // The depth error grows with the range, at least as the square from the
  // disparity error, at the focal length of the images torvane-depth
  // matches (rectified with alpha 0).
  ASSERT_EQ(r.depth_error.size(), 3u);
  cv::Mat r1, r2, p1, p2, q;
  const torvane::CalibrationParameters& c = r.calibration;
  // The solve's own calibration is rectified again here because the depth check needs the focal
  // length after rectification, which is not the fx of M1. Only p1 is read from the outputs.
  cv::stereoRectify(c.M1, c.D1, c.M2, c.D2, rig.size, c.R, c.T, r1, r2, p1, p2, q,
                    cv::CALIB_ZERO_DISPARITY, 0, rig.size);
  const double f = p1.at<double>(0, 0);
  // Depth is z = f * b / d, so an error e in the disparity d moves it by about z * z / (f * b) *
  // e. Here e is 0.25 px, and the factor 0.999 allows for rounding. Other sources of error can
  // only add to this floor.
  for (const auto& [z, error] : r.depth_error)
    EXPECT_GE(error, z * z / (f * r.baseline) * 0.25 * 0.999) << z;
  EXPECT_LT(r.depth_error[0].second, r.depth_error[2].second);
  // The result rectifies: rows of the rectified cameras agree.
  EXPECT_NEAR(r.P1.at<double>(1, 2), r.P2.at<double>(1, 2), 1e-9);
}

TEST(CalibrateSolve, ModelsOfMoreTermsFitTheSameRig) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  const auto pairs = Detections(board, rig, 16, 0.1);
  for (int model : {8, 12, 14}) {
    SCOPED_TRACE(model);
    Settings settings;
    settings.model = model;
    const Result r = Calibrate(board, pairs, rig.size, settings);
    EXPECT_EQ(r.calibration.D1.total(), static_cast<size_t>(model));
    EXPECT_NEAR(r.rms, 0.1 * std::sqrt(2.0), 0.03);
    EXPECT_NEAR(r.baseline, Baseline(rig), 0.005 * Baseline(rig));
    // The right camera's extra terms must have sigmas too: k6 comes with the models of 8 and 12
    // terms, the tilt term tauy only with the one of 14.
    EXPECT_EQ(r.sigmas.count(model == 14 ? "tauy_2" : "k6_2"), 1u);
  }
}

// All four options are on at once, so this also checks that they work together. A held parameter
// keeps its entry in the sigmas, with the value 0.
TEST(CalibrateSolve, FixingOptionsHoldTheirParameters) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  const auto pairs = Detections(board, rig, 12, 0.1);
  Settings settings;
  settings.zero_tangent = true;
  settings.fix_aspect_ratio = true;
  settings.same_focal = true;
  settings.fix_principal_point = true;
  const Result r = Calibrate(board, pairs, rig.size, settings);
  const auto& M1 = r.calibration.M1;
  const auto& M2 = r.calibration.M2;
  // Index 2 is p1 and index 3 is p2. They are compared exactly, because a held term must stay at
  // zero and not merely come out small.
  EXPECT_EQ(r.calibration.D1.at<double>(2), 0);
  EXPECT_EQ(r.calibration.D2.at<double>(3), 0);
  EXPECT_EQ(r.sigmas.at("p1_1"), 0);
  EXPECT_EQ(r.sigmas.at("cy_2"), 0);
  // Pixel centres lie on whole numbers, so the middle of an image is (width - 1) / 2: for a width
  // of 640 that is 319.5, not 320.
  EXPECT_EQ(M1.at<double>(0, 2), (rig.size.width - 1) / 2.0);
  EXPECT_EQ(M2.at<double>(1, 2), (rig.size.height - 1) / 2.0);
  EXPECT_NEAR(M1.at<double>(0, 0), M1.at<double>(1, 1), 1e-6);
  EXPECT_NEAR(M1.at<double>(0, 0), M2.at<double>(0, 0), 1e-6);
  // One focal length serves both cameras, so its uncertainty has to be the same under both names,
  // and still above 0 because it is estimated.
  EXPECT_DOUBLE_EQ(r.sigmas.at("fx_1"), r.sigmas.at("fx_2"));
  EXPECT_GT(r.sigmas.at("fx_1"), 0);
}

TEST(CalibrateSolve, DropsBadViewsAndCornersWithTheirReasons) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  // Views 4 and 13 show the right camera another pose. The edits below each touch a different
  // view, so every reason can be checked on its own.
  auto pairs = Detections(board, rig, 20, 0.1, {4, 13});
  // Corners 5 px off in one view's right image.
  for (int i : {3, 20, 40}) pairs[8].right.points[i] += cv::Point2f(5, -1);
  // A view of the board seen through a mirror in the left camera: its
  // corners in mirrored order.
  {
    auto& points = pairs[6].left.points;
    // The copy is needed because each row is reversed in place: column 0 takes the point of column
    // 8, and column 8 must still find the old column 0. The ids stay as they were, which is what
    // makes the board look mirrored.
    const std::vector<cv::Point2f> copy = points;
    for (int row = 0; row < 6; ++row)
      for (int col = 0; col < 9; ++col) points[row * 9 + col] = copy[row * 9 + 8 - col];
  }
  // A view the left camera missed.
  pairs[16].left = torvane_calibrate::Detection();
  pairs[16].left.problem = "no board found";
  // Only the flag is cleared and the points stay, so the solve has to go by found and not by
  // whether there are corners.
  pairs[18].left.found = pairs[18].right.found = false;
  pairs[18].left.problem = "no board found";
  pairs[18].right.problem = "too few markers";
  // Partial views, as ChArUco gives them: ids seen in one image only do not
  // count; too few common corners, or all in one row, leave the view out.
  auto keep_left = [&pairs](int view, int from, int to) {
    auto& d = pairs[view].left;
    d.ids.assign(d.ids.begin() + from, d.ids.begin() + to);
    d.points.assign(d.points.begin() + from, d.points.begin() + to);
  };
  // Three whole rows, 27 corners: enough to keep the view, though the right image still shows all
  // 54.
  keep_left(10, 0, 27);
  // The second row alone: nine corners pass the minimum of six, so it is their lying on one line
  // that leaves the view out.
  keep_left(11, 9, 18);
  keep_left(12, 0, 5);

  // The result holds an entry for every view given, left out or not, at the same index as in
  // pairs.
  const Result r = Calibrate(board, pairs, rig.size, Settings());
  // Views whose right image shows another pose, and the mirrored board
  // (the board seen from its back): each image alone fits a pose of its
  // own, the two together none.
  for (int v : {4, 6, 13}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(r.views[v].used);
    // rfind with start 0 can match only at the beginning, so this tests for a prefix and leaves
    // the rest of the reason, with its figures, open.
    EXPECT_EQ(
        r.views[v].reason.rfind("outlier: the two images show the board in different poses", 0), 0u)
        << r.views[v].reason;
  }
  EXPECT_FALSE(r.views[16].used);
  EXPECT_EQ(r.views[16].reason, "board not found in the left image: no board found");
  EXPECT_EQ(r.views[18].reason,
            "board not found in either image: left: no board found; right: too few markers");
  // Three bad corners cost the view only those corners: 54 - 3 = 51 remain and the view still
  // counts.
  EXPECT_TRUE(r.views[8].used);
  EXPECT_EQ(r.views[8].corners_dropped, 3);
  EXPECT_EQ(r.views[8].corners, 51);
  EXPECT_TRUE(r.views[10].used);
  EXPECT_EQ(r.views[10].corners, 27);
  EXPECT_EQ(r.views[11].reason, "the corners seen in both images lie on one line");
  EXPECT_EQ(r.views[12].reason, "only 5 corners seen in both images; at least 6 are needed");
  int used = 0;
  for (const auto& v : r.views) used += v.used;
  // Of 20 views seven are out: 4, 6 and 13 as outliers, 16 and 18 without a board, 11 and 12 for
  // their corners.
  EXPECT_EQ(used, 13);
  EXPECT_NEAR(r.baseline, Baseline(rig), 0.002 * Baseline(rig));
  EXPECT_NEAR(r.rms, 0.1 * std::sqrt(2.0), 0.02);
  // The three corners of view 8 and all 54 of each of the three outlier views, 165 together. Views
  // left out before the solve, for want of a board or of corners, add nothing.
  EXPECT_EQ(r.dropped_left.size(), 3u + 3 * 54);
}

TEST(CalibrateSolve, RefusesTooFewViewsAndBadSettings) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  const auto pairs = Detections(board, rig, 4, 0.1);
  // Views 1 and 3 each lose one camera. A view counts only when both images show the board, so two
  // of the four remain.
  auto missing = pairs;
  missing[1].right.found = false;
  missing[3].left.found = false;
  auto off_board = pairs;
  // The ids of this board run from 0 to 53.
  off_board[2].left.ids[5] = 999;
  // The same images given for both cameras.
  auto same = Detections(board, rig, 8, 0.1);
  // Both cameras then see each board at the same pose, which puts them at one place with no
  // baseline. Eight views are given so that the number of views is not what gets refused.
  for (PairDetection& p : same) p.right = p.left;
  Settings bad_model, bad_range, bad_outlier;
  bad_model.model = 6;
  bad_range.ranges = {1, -2};
  bad_outlier.view_outlier = 0.5;
  struct Case {
    const char* what;
    std::vector<PairDetection> pairs;
    Settings settings;
    const char* message;
  } cases[] = {
      {"two views", {pairs[0], pairs[1]}, Settings(), "only 2 views show the board"},
      {"two found", missing, Settings(), "only 2 views show the board"},
      {"none", {}, Settings(), "only 0 views"},
      {"id off the board", off_board, Settings(), "corner id 999, which is not on the board"},
      {"one camera twice", same, Settings(), "the two cameras come out at one place"},
      {"model", pairs, bad_model, "--model"},
      {"ranges", pairs, bad_range, "--ranges"},
      {"outlier factor", pairs, bad_outlier, "outlier factor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call has to throw. If it returns, the next line records the failure; an exception of
    // another type is not caught here and fails the test as well.
    try {
      Calibrate(board, c.pairs, rig.size, c.settings);
      ADD_FAILURE() << "no error";
    } catch (const torvane_depth::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(CalibrateSolve, TheSameBytesOnEveryRunAndThreadCount) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  // View 5 is mismatched, so dropping an outlier is part of what must come out the same on any
  // thread count.
  const auto pairs = Detections(board, rig, 10, 0.1, {5});
  // OpenCV's thread count belongs to the whole process, so it is saved here and put back before
  // the second run and for the tests that follow.
  const int threads = cv::getNumThreads();
  Settings one;
  one.threads = 1;
  cv::setNumThreads(1);
  const std::string a =
      torvane_calibrate::ReportJson(Calibrate(board, pairs, rig.size, one), board);
  cv::setNumThreads(threads);
  const std::string b =
      torvane_calibrate::ReportJson(Calibrate(board, pairs, rig.size, Settings()), board);
  // Comparing the report's text covers every figure it prints at once, to the last digit printed.
  EXPECT_EQ(a, b);
}

TEST(CalibrateReport, WritesEveryFigureAndPicture) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  auto pairs = Detections(board, rig, 8, 0.1);
  pairs[2].name = "odd \"name\"\x01\xff";
  pairs[2].right.found = false;
  Result r = Calibrate(board, pairs, rig.size, Settings());
  // Set by hand after the solve, to have a figure that is not a number. JSON cannot hold NaN, so
  // the report must write null.
  r.square_measured = std::nan("");
  const std::string json = torvane_calibrate::ReportJson(r, board);
  for (const char* key : {"rms",
                          "rms_left",
                          "rms_right",
                          "epipolar_rms",
                          "views",
                          "name",
                          "used",
                          "reason",
                          "error_left",
                          "error_right",
                          "baseline",
                          "baseline_sigma",
                          "sigmas",
                          "fx_1",
                          "tz",
                          "square",
                          "square_measured",
                          "coverage_left",
                          "coverage_right",
                          "cross_validation_px",
                          "cross_validation_predicted_px",
                          "depth_error",
                          "range",
                          "error",
                          "warnings",
                          "image_size"})
    EXPECT_NE(json.find(std::string("\"") + key + "\": "), std::string::npos) << key;
  EXPECT_NE(json.find("\"square_measured\": null"), std::string::npos);
  EXPECT_NE(json.find("\"odd \\\"name\\\"\\u0001\\ufffd\""), std::string::npos) << json;
  // Searches the whole text, so no view name in this test may contain these three letters.
  EXPECT_EQ(json.find("nan"), std::string::npos);
  EXPECT_NE(json.find("\"error_left\": null"), std::string::npos);

  const std::string summary = torvane_calibrate::Summary(r, board);
  EXPECT_NE(summary.find("RMS"), std::string::npos);
  EXPECT_NE(summary.find("board not found in the right image"), std::string::npos);

  // The process id keeps test processes running side by side apart. Neither folder of the path
  // exists yet, so WriteReport has to create both.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("calibrate_report_" + std::to_string(::getpid())) / "nested";
  torvane_calibrate::WriteReport(dir.string(), r, board);
  std::ifstream in(dir / "report.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), json);
  for (const char* name :
       {"corners_left.png", "corners_right.png", "residuals_left.png", "residuals_right.png"}) {
    // imread gives an empty image for a file that is missing or unreadable, and the size check
    // then fails.
    const cv::Mat image = cv::imread((dir / name).string());
    EXPECT_EQ(image.size(), rig.size) << name;
  }
  // A file where the folder should be.
  EXPECT_THROW(torvane_calibrate::WriteReport((dir / "report.json").string(), r, board),
               torvane_depth::InputError);
  // Removes the folder above "nested" too, so nothing stays in the temporary directory.
  std::filesystem::remove_all(dir.parent_path());
}

// Rendered views of the board through the rig, with a view from another
// pose and a blurred one among them: the corners found, the bad view
// dropped, the rig recovered.
TEST(CalibrateSolve, CalibratesRenderedViews) {
  const Board board = Chessboard();
  const auto rig = torvane_sim::BoardRig::Default();
  torvane_sim::RenderSettings render;
  const auto views = torvane_sim::RenderViews(board, rig, 12, 2, render);
  std::vector<torvane_calibrate::ImagePair> images;
  for (const auto& v : views) images.push_back({v.name, v.left, v.right});
  // Images, detections and the result's views keep one order, so index v means the same view in
  // all of them below.
  const auto pairs = torvane_calibrate::DetectPairs(board, images);
  const Result r = Calibrate(board, pairs, rig.size, Settings());
  for (size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE(views[v].name);
    // A view of neither kind, such as a blurred one, may be used or dropped; both outcomes pass.
    if (views[v].kind == torvane_sim::ViewKind::kGood) {
      EXPECT_TRUE(r.views[v].used);
    } else if (views[v].kind == torvane_sim::ViewKind::kMismatched) {
      EXPECT_FALSE(r.views[v].used);
      EXPECT_EQ(r.views[v].reason.rfind("outlier: ", 0), 0u) << r.views[v].reason;
    }
  }
  EXPECT_LT(r.rms, 0.15);
  EXPECT_NEAR(r.baseline, Baseline(rig), 0.002 * Baseline(rig));
  for (const char* name : {"fx_1", "fy_1", "fx_2", "fy_2"}) {
    SCOPED_TRACE(name);
    // The name picks the entry: in "fy_2" the last character chooses the right camera and the
    // second the y axis, so M2 is read at (1, 1).
    const cv::Mat& M = name[3] == '1' ? rig.M1 : rig.M2;
    const cv::Mat& got = name[3] == '1' ? r.calibration.M1 : r.calibration.M2;
    const int axis = name[1] == 'x' ? 0 : 1;
    EXPECT_NEAR(got.at<double>(axis, axis), M.at<double>(axis, axis),
                0.002 * M.at<double>(axis, axis));
  }
}

// OpenCV's classic pairs, against the calibrations others made of them
// (their model: rational, the sample's flags; square 1).
TEST(CalibrateSolve, CalibratesTheClassicPairs) {
  TORVANE_REQUIRE_DATA("stereo-chessboard");
  const std::string dir = torvane_test::DataPath("stereo-chessboard");
  Board board = Chessboard();
  // With a square of 1 the translation comes out in squares, as in the reference, so the two
  // baselines compare without scaling.
  board.square = 1;
  std::vector<torvane_calibrate::ImagePair> images;
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14}) {
    const std::string name = cv::format("%02d", i);
    images.push_back({name, cv::imread(dir + "/left" + name + ".jpg", cv::IMREAD_GRAYSCALE),
                      cv::imread(dir + "/right" + name + ".jpg", cv::IMREAD_GRAYSCALE)});
    // imread does not throw on a missing file but returns an empty image; stopping here names the
    // pair instead of failing later in the detection.
    ASSERT_FALSE(images.back().left.empty() || images.back().right.empty()) << name;
  }
  const auto pairs = torvane_calibrate::DetectPairs(board, images);
  torvane::CalibrationParameters theirs;
  ASSERT_EQ(theirs.Load(dir + "/calib_by_parker-int64/intrinsics.yml",
                        dir + "/calib_by_parker-int64/extrinsics.yml"),
            torvane::SUCCESS);
  const Result r = Calibrate(board, pairs, cv::Size(640, 480), Settings());
  EXPECT_LT(r.rms, 0.4);
  EXPECT_LT(r.epipolar_rms, 0.4);
  // Their fy is fx times the ratio of a first guess, held fixed; ours,
  // free, comes out as fx to 0.1 %.
  EXPECT_NEAR(r.calibration.M1.at<double>(0, 0), theirs.M1.at<double>(0, 0),
              0.01 * theirs.M1.at<double>(0, 0));
  EXPECT_NEAR(r.calibration.M2.at<double>(0, 0), theirs.M2.at<double>(0, 0),
              0.01 * theirs.M2.at<double>(0, 0));
  EXPECT_NEAR(r.baseline, cv::norm(theirs.T), 0.01 * cv::norm(theirs.T));
  // The corners measured back in three dimensions must lie one unit apart, to 1 %.
  EXPECT_NEAR(r.square_measured, 1, 0.01);
  // The boards never reach the left image's left edge.
  EXPECT_GT(r.coverage_left, 0.4);
  // The upper limit matters as well: a higher figure would mean that the empty left edge is being
  // counted as covered.
  EXPECT_LT(r.coverage_left, 0.7);
  // Stops the test when there are no warnings, since the next check reads the first one.
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0].rfind("no corners were seen in the left image near its top-left", 0), 0u)
      << r.warnings[0];
}

}  // namespace
