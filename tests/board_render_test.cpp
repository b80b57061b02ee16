/*
 * Checks rendered stereo views of calibration boards against independent answers: the corner
 * positions reported as truth are compared with what OpenCV's detectors find in the images, or
 * with cv::projectPoints. Detected grids are first put in the order of the truth, then their
 * residuals are pooled over views and cameras, so that limits can be set on the mean error and on
 * a common shift. Further tests look at how the poses cover the images, at pixels the lens model
 * cannot reach, at repeatability across thread counts and at the views made bad on purpose.
 */
#include "sim/board_render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

using torvane_calibrate::Board;
using torvane_calibrate::BoardKind;
using torvane_sim::BoardPose;
using torvane_sim::BoardRig;
using torvane_sim::BoardView;
using torvane_sim::RenderSettings;
using torvane_sim::ViewKind;

// square and marker share one length unit, and marker stays 0 for boards without markers. Fields
// not set here, such as the dictionary, keep Board's defaults.
Board MakeBoard(BoardKind kind, cv::Size size, double square = 0.04, double marker = 0) {
  Board board;
  board.kind = kind;
  board.size = size;
  board.square = square;
  board.marker = marker;
  return board;
}

// With noise off, a difference from the truth comes from the rendering or the detector. The other
// settings keep their defaults until a test changes them.
RenderSettings Clean() {
  RenderSettings settings;
  settings.noise_sigma = 0;
  return settings;
}

// Distances between found points and the truth of their ids, summed so that
// several views make one figure.
struct Agreement {
  double sum = 0, largest = 0;
  // Signed, unlike sum: errors of +0.1 and -0.1 px in x give a mean of 0.1 but a bias of 0, while
  // a shifted render gives both.
  cv::Point2d offset;
  int count = 0;
  void Add(const cv::Point2f& found, const cv::Point2d& truth) {
    const cv::Point2d d = cv::Point2d(found) - truth;
    sum += std::hypot(d.x, d.y);
    largest = std::max(largest, std::hypot(d.x, d.y));
    offset += d;
    ++count;
  }
  double Mean() const { return count ? sum / count : 0; }
  cv::Point2d Bias() const { return count ? offset / count : cv::Point2d(); }
};

// A grid detector may report the grid from either end; puts it in id order.
void OrderLikeTruth(std::vector<cv::Point2f>& found, const std::vector<cv::Point2d>& truth) {
  // found must not be empty. Reversing the whole list is the same as turning the grid by half a
  // turn: row r, column c becomes row height-1-r, column width-1-c.
  if (cv::norm(cv::Point2d(found.front()) - truth.front()) >
      cv::norm(cv::Point2d(found.front()) - truth.back()))
    std::reverse(found.begin(), found.end());
}

// Half the smallest distance between neighbouring true corners, within
// 2..15 px: a sub-pixel window that fits the board's size in the image.
int WindowFor(const std::vector<cv::Point2d>& truth, cv::Size grid) {
  double smallest = 1e9;
  // Looking only right and down visits each neighbouring pair once.
  for (int r = 0; r < grid.height; ++r)
    for (int c = 0; c < grid.width; ++c) {
      const cv::Point2d& p = truth[r * grid.width + c];
      if (c + 1 < grid.width)
        smallest = std::min(smallest, cv::norm(p - truth[r * grid.width + c + 1]));
      if (r + 1 < grid.height)
        smallest = std::min(smallest, cv::norm(p - truth[(r + 1) * grid.width + c]));
    }
  // cornerSubPix takes half the window's side, so this reaches about halfway to the nearest corner
  // and keeps that corner out. A spacing of 24.6 px gives 12, 3 px is raised to 2, and 40 px is
  // held at 15.
  return std::max(2, std::min(15, static_cast<int>(smallest / 2)));
}

// Variance of the Laplacian, which falls as edges soften. It also depends on the scene, so compare
// it only between images of the same view. The CV_64F output keeps the negative responses.
double Sharpness(const cv::Mat& image) {
  cv::Mat laplacian;
  cv::Laplacian(image, laplacian, CV_64F);
  cv::Scalar mean, deviation;
  cv::meanStdDev(laplacian, mean, deviation);
  return deviation[0] * deviation[0];
}

// Size and type are compared first because cv::norm throws on arrays that differ in them; the
// short circuit turns that into a plain false.
bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(BoardRender, ChessboardTruthAgreesWithDetection) {
  const Board board = MakeBoard(BoardKind::kChessboard, cv::Size(9, 6));
  const BoardRig rig = BoardRig::Default();
  Agreement agreement;
  for (const BoardPose& pose : torvane_sim::BoardPoses(board, rig, 6, 7)) {
    const BoardView view = torvane_sim::RenderView(board, rig, pose, Clean());
    for (int camera = 0; camera < 2; ++camera) {
      SCOPED_TRACE(camera == 0 ? "left" : "right");
      const cv::Mat& image = camera == 0 ? view.left : view.right;
      const std::vector<cv::Point2d>& truth = camera == 0 ? view.truth_left : view.truth_right;
      std::vector<cv::Point2f> found;
      // Fatal on failure, since the steps below index found and truth together and need the full
      // grid of 54 corners.
      ASSERT_TRUE(cv::findChessboardCorners(
          image, board.size, found, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE));
      const int window = WindowFor(truth, board.Grid());
      // The detector's corners are too coarse for the limits below, so they are refined in place,
      // until a step is under 1e-6 px or after 100 iterations.
      cv::cornerSubPix(
          image, found, cv::Size(window, window), cv::Size(-1, -1),
          cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6));
      OrderLikeTruth(found, truth);
      for (std::size_t i = 0; i < found.size(); ++i) agreement.Add(found[i], truth[i]);
    }
  }
  // cornerSubPix's own error is a few hundredths of a pixel per corner; a
  // render off by a fraction of a pixel would show as a common offset.
  EXPECT_LT(agreement.Mean(), 0.05);
  EXPECT_LT(agreement.largest, 0.25);
  // Six poses, two cameras and 54 corners pool 648 residuals. Scattered errors largely cancel in
  // the signed average, which allows a far tighter limit than the one on a single corner.
  EXPECT_LT(std::abs(agreement.Bias().x), 0.01);
  EXPECT_LT(std::abs(agreement.Bias().y), 0.01);
}

TEST(BoardRender, CirclesTruthAgreesWithDetection) {
  // Nearly square-on, where a blob's centroid is the projected centre.
  const Board board = MakeBoard(BoardKind::kCircles, cv::Size(7, 5));
  const BoardRig rig = BoardRig::Default();
  // Each pose is a rotation vector in radians and a translation in the board's length unit. The
  // rotations are about 8 and 9 degrees in all.
  const BoardPose poses[] = {{cv::Vec3d(0.05, -0.08, 0.1), cv::Vec3d(-0.12, -0.08, 0.55)},
                             {cv::Vec3d(-0.1, 0.12, -0.05), cv::Vec3d(0.02, 0.0, 0.7)}};
  Agreement agreement;
  for (const BoardPose& pose : poses) {
    const BoardView view = torvane_sim::RenderView(board, rig, pose, Clean());
    for (int camera = 0; camera < 2; ++camera) {
      SCOPED_TRACE(camera == 0 ? "left" : "right");
      const std::vector<cv::Point2d>& truth = camera == 0 ? view.truth_left : view.truth_right;
      std::vector<cv::Point2f> found;
      // The centres are compared as the detector returns them, with no sub-pixel step:
      // cornerSubPix looks for corners, not blobs.
      ASSERT_TRUE(cv::findCirclesGrid(camera == 0 ? view.left : view.right, board.size, found,
                                      cv::CALIB_CB_SYMMETRIC_GRID));
      OrderLikeTruth(found, truth);
      for (std::size_t i = 0; i < found.size(); ++i) agreement.Add(found[i], truth[i]);
    }
  }
  EXPECT_LT(agreement.Mean(), 0.05);
  EXPECT_LT(std::abs(agreement.Bias().x), 0.02);
  EXPECT_LT(std::abs(agreement.Bias().y), 0.02);
}

TEST(BoardRender, CharucoIdsAndCornersAgreeWithDetection) {
  // Odd and even numbers of rows, which OpenCV 4.6 lays out differently; the
  // poses include views cut by the image's edge.
  for (const cv::Size squares : {cv::Size(5, 7), cv::Size(8, 6)}) {
    SCOPED_TRACE(std::to_string(squares.width) + "x" + std::to_string(squares.height));
    // size counts squares here, not inner corners: 5x7 squares have 4x6 = 24 corners. The
    // dictionary is left at Board's default, which has to agree with the DICT_4X4_50 of the
    // reference board below.
    const Board board = MakeBoard(BoardKind::kCharuco, squares, 0.04, 0.03);
    const BoardRig rig = BoardRig::Default();
    const cv::Ptr<cv::aruco::CharucoBoard> charuco =
        cv::aruco::CharucoBoard::create(squares.width, squares.height, 0.04f, 0.03f,
                                        cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50));
    Agreement agreement;
    int partial = 0;
    for (const BoardPose& pose : torvane_sim::BoardPoses(board, rig, 4, 3)) {
      const BoardView view = torvane_sim::RenderView(board, rig, pose, Clean());
      // Set by either camera but counted once per pose, so a board cut in both images is still one
      // partial view.
      bool cut = false;
      for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera == 0 ? "left" : "right");
        const cv::Mat& image = camera == 0 ? view.left : view.right;
        const std::vector<bool>& seen = camera == 0 ? view.visible_left : view.visible_right;
        const std::vector<cv::Point2d>& truth = camera == 0 ? view.truth_left : view.truth_right;
        const int visible = static_cast<int>(std::count(seen.begin(), seen.end(), true));
        if (visible < static_cast<int>(seen.size())) cut = true;
        std::vector<std::vector<cv::Point2f>> markers;
        std::vector<int> marker_ids, ids;
        std::vector<cv::Point2f> corners;
        cv::aruco::detectMarkers(image, charuco->dictionary, markers, marker_ids);
        // With no corner in the image there is nothing to compare, and the assertion that markers
        // were found would not be fair.
        if (visible == 0) continue;
        ASSERT_FALSE(marker_ids.empty());
        cv::aruco::interpolateCornersCharuco(markers, marker_ids, image, charuco, corners, ids);
        // A corner is interpolated from the markers around it, so some visible ones may be missed
        // near a cut. Of 35 visible corners at least 17 must be found.
        EXPECT_GE(static_cast<int>(ids.size()), visible / 2);
        cv::cornerSubPix(
            image, corners, cv::Size(5, 5), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6));
        for (std::size_t i = 0; i < ids.size(); ++i) {
          // ids index the truth directly, so no reordering is needed. Refinement moves the points
          // but keeps their order, so corners[i] still belongs to ids[i]. A reported corner that
          // the truth calls invisible ends the test.
          ASSERT_TRUE(seen[ids[i]]) << "corner " << ids[i];
          agreement.Add(corners[i], truth[ids[i]]);
        }
      }
      if (cut) ++partial;
    }
    // Exactly one of the four poses must be cut by an edge, which ties this check to the seed
    // given to BoardPoses.
    EXPECT_EQ(partial, 1);
    EXPECT_LT(agreement.Mean(), 0.1);
    EXPECT_LT(std::abs(agreement.Bias().x), 0.03);
    EXPECT_LT(std::abs(agreement.Bias().y), 0.03);
  }
}

TEST(BoardRender, PosesFillBothImagesWithWholeBoards) {
  const Board board = MakeBoard(BoardKind::kChessboard, cv::Size(9, 6));
  const BoardRig rig = BoardRig::Default(cv::Size(640, 360));
  RenderSettings settings = Clean();
  // Only the truth and the poses are examined here, not the pixels, so the images can be rendered
  // coarsely.
  settings.supersample = 1;
  const std::vector<BoardView> views = torvane_sim::RenderViews(board, rig, 18, 0, settings);
  ASSERT_EQ(views.size(), 18u);
  // Which of a 4x4 grid of image cells the corners reach, per camera.
  bool reached[2][4][4] = {};
  double narrowest = 1, widest = 0, steepest = 0;
  for (const BoardView& view : views) {
    SCOPED_TRACE(view.name);
    for (int camera = 0; camera < 2; ++camera) {
      const std::vector<bool>& visible = camera == 0 ? view.visible_left : view.visible_right;
      const std::vector<cv::Point2d>& truth = camera == 0 ? view.truth_left : view.truth_right;
      EXPECT_TRUE(std::all_of(visible.begin(), visible.end(), [](bool v) { return v; }));
      double left = 1e9, right = -1e9;
      for (const cv::Point2d& p : truth) {
        // Scales a position to a cell from 0 to 3, which holds only for corners inside the image:
        // x = 500 in a width of 640 gives 3.125, so column 3.
        reached[camera][static_cast<int>(p.y * 4 / rig.size.height)]
               [static_cast<int>(p.x * 4 / rig.size.width)] = true;
        left = std::min(left, p.x);
        right = std::max(right, p.x);
      }
      // The corners span 8 of the board's 10 squares.
      const double share = (right - left) * 10 / 8 / rig.size.width;
      narrowest = std::min(narrowest, share);
      widest = std::max(widest, share);
    }
    cv::Matx33d R;
    cv::Rodrigues(view.pose.rvec, R);
    // R(2, 2) is the cosine between the board's normal and the optical axis; the absolute value
    // ignores which way the normal points. A value of 0.9 is a tilt of about 25.8 degrees.
    steepest = std::max(steepest, std::acos(std::abs(R(2, 2))) * 180 / CV_PI);
  }
  for (int camera = 0; camera < 2; ++camera)
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 4; ++column)
        EXPECT_TRUE(reached[camera][row][column])
            << "camera " << camera << " cell " << column << "," << row;
  // The views must vary in size and tilt: some board under 0.3 of the width, some over 0.45, none
  // reaching 0.8, and some tilt above 25 degrees.
  EXPECT_LT(narrowest, 0.3);
  EXPECT_GT(widest, 0.45);
  EXPECT_LT(widest, 0.8);
  EXPECT_GT(steepest, 25);
}

TEST(BoardRender, LensWhoseImageCornersNoRayReaches) {
  // Rational distortion so strong that the image's corners lie beyond the
  // model's one-to-one range, and the right camera on the left.
  BoardRig rig;
  rig.size = cv::Size(640, 480);
  rig.M1 = (cv::Mat_<double>(3, 3) << 420, 0, 330, 0, 421, 235, 0, 0, 1);
  rig.M2 = (cv::Mat_<double>(3, 3) << 430, 0, 310, 0, 429, 250, 0, 0, 1);
  rig.D1 = (cv::Mat_<double>(1, 8) << -0.35, 0.12, 0.001, 0.0005, -0.02, 0.05, 0.01, 0.001);
  rig.D2 = rig.D1.clone();
  // A rotation vector instead of a 3x3 matrix, of about 2 degrees.
  rig.R = (cv::Mat_<double>(3, 1) << 0.01, 0.03, -0.02);
  // T maps left coordinates to right ones, so a positive x places the right camera to the left of
  // the left one.
  rig.T = (cv::Mat_<double>(3, 1) << 0.2, 0.01, -0.005);
  const Board board = MakeBoard(BoardKind::kChessboard, cv::Size(7, 5), 0.05);
  RenderSettings settings = Clean();
  // With blur off as well as noise, the background pixels below can be compared with an exact
  // value.
  settings.blur_sigma = 0;
  const std::vector<BoardView> views = torvane_sim::RenderViews(board, rig, 9, 0, settings);
  for (const BoardView& view : views) {
    SCOPED_TRACE(view.name);
    EXPECT_TRUE(
        std::all_of(view.visible_left.begin(), view.visible_left.end(), [](bool v) { return v; }));
    EXPECT_TRUE(std::all_of(view.visible_right.begin(), view.visible_right.end(),
                            [](bool v) { return v; }));
    // No ray reaches these pixels, so they must hold the plain grey 128 and no stray piece of the
    // board. Opposite corners are sampled in the two cameras.
    EXPECT_EQ(view.left.at<unsigned char>(0, 0), 128);
    EXPECT_EQ(view.right.at<unsigned char>(rig.size.height - 1, rig.size.width - 1), 128);
  }
  std::vector<cv::Point2f> found;
  ASSERT_TRUE(cv::findChessboardCorners(views[0].left, board.size, found));
  cv::cornerSubPix(views[0].left, found, cv::Size(5, 5), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6));
  OrderLikeTruth(found, views[0].truth_left);
  Agreement agreement;
  for (std::size_t i = 0; i < found.size(); ++i) agreement.Add(found[i], views[0].truth_left[i]);
  EXPECT_LT(agreement.Mean(), 0.1);
}

TEST(BoardRender, SameViewsForSameArgumentsOnAnyThreadCount) {
  const Board board = MakeBoard(BoardKind::kChessboard, cv::Size(7, 5), 0.05);
  const BoardRig rig = BoardRig::Default(cv::Size(480, 320));
  // Not Clean(): the noise has to be on for the seed to make a difference.
  RenderSettings settings;
  settings.supersample = 2;
  settings.seed = 11;
  const std::vector<BoardView> first = torvane_sim::RenderViews(board, rig, 3, 2, settings);
  const int threads = cv::getNumThreads();
  // The thread count is global to OpenCV, so it is put back after the second render and later
  // tests run as before.
  cv::setNumThreads(1);
  const std::vector<BoardView> second = torvane_sim::RenderViews(board, rig, 3, 2, settings);
  cv::setNumThreads(threads);
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 5u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].name);
    // Names count from 1, with the bad views numbered among the good: three good and two bad give
    // view001 to view005.
    EXPECT_EQ(first[i].name, "view00" + std::to_string(i + 1));
    EXPECT_EQ(first[i].name, second[i].name);
    EXPECT_EQ(first[i].kind, second[i].kind);
    EXPECT_TRUE(SameBytes(first[i].left, second[i].left));
    EXPECT_TRUE(SameBytes(first[i].right, second[i].right));
    EXPECT_EQ(first[i].truth_right, second[i].truth_right);
  }
  // Another seed gives other noise.
  settings.seed = 12;
  const std::vector<BoardView> other = torvane_sim::RenderViews(board, rig, 3, 2, settings);
  EXPECT_FALSE(SameBytes(first[0].left, other[0].left));
}

TEST(BoardRender, BadViewsAreWhatTheySay) {
  const Board board = MakeBoard(BoardKind::kChessboard, cv::Size(9, 6));
  const BoardRig rig = BoardRig::Default();
  const std::vector<BoardView> views = torvane_sim::RenderViews(board, rig, 4, 2, Clean());
  ASSERT_EQ(views.size(), 6u);
  // The bad ones among the good, not at either end.
  EXPECT_EQ(views.front().kind, ViewKind::kGood);
  EXPECT_EQ(views.back().kind, ViewKind::kGood);
  int mismatched = 0, blurred = 0;
  const std::vector<cv::Point3f> board_corners = board.Corners();
  // Widened to double so that projectPoints also answers in double. Near 300 px, neighbouring
  // floats are about 3e-5 px apart, too coarse for the 1e-6 limit.
  const std::vector<cv::Point3d> corners(board_corners.begin(), board_corners.end());
  for (const BoardView& view : views) {
    SCOPED_TRACE(view.name);
    // The right camera as the rig has it: right = R * left + T.
    cv::Mat rig_rvec, rvec, tvec;
    cv::Rodrigues(rig.R, rig_rvec);
    // composeRT applies the board-to-left pose first and the rig's motion second, giving the
    // board's pose in the right camera. It takes rotation vectors, hence the Rodrigues call before
    // it.
    cv::composeRT(cv::Mat(view.pose.rvec), cv::Mat(view.pose.tvec), rig_rvec, rig.T, rvec, tvec);
    std::vector<cv::Point2d> left, right;
    cv::projectPoints(corners, view.pose.rvec, view.pose.tvec, rig.M1, rig.D1, left);
    cv::projectPoints(corners, rvec, tvec, rig.M2, rig.D2, right);
    double left_gap = 0, right_gap = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
      // The largest gap is kept, so one misplaced corner is enough to break the 1e-6 limit.
      left_gap = std::max(left_gap, cv::norm(left[i] - view.truth_left[i]));
      right_gap = std::max(right_gap, cv::norm(right[i] - view.truth_right[i]));
    }
    // Holds for every kind of view: view.pose always describes the left image, and a mismatched
    // pair departs from the rig only on the right.
    EXPECT_LT(left_gap, 1e-6);
    if (view.kind == ViewKind::kMismatched) {
      ++mismatched;
      EXPECT_GT(right_gap, 10);
      // The right image shows the board where its own truth says.
      std::vector<cv::Point2f> found;
      ASSERT_TRUE(cv::findChessboardCorners(view.right, board.size, found));
      cv::cornerSubPix(view.right, found, cv::Size(5, 5), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-4));
      OrderLikeTruth(found, view.truth_right);
      Agreement agreement;
      for (std::size_t i = 0; i < found.size(); ++i) agreement.Add(found[i], view.truth_right[i]);
      EXPECT_LT(agreement.Mean(), 0.1);
    } else {
      EXPECT_LT(right_gap, 1e-6);
    }
    if (view.kind == ViewKind::kBlurred) {
      ++blurred;
      // The same pose rendered without the defect is the reference, so the scene is equal and only
      // the blur differs. A quarter of the variance means the Laplacian's deviation is at least
      // halved.
      const BoardView sharp = torvane_sim::RenderView(board, rig, view.pose, Clean());
      EXPECT_LT(Sharpness(view.left), Sharpness(sharp.left) / 4);
      EXPECT_LT(Sharpness(view.right), Sharpness(sharp.right) / 4);
    }
  }
  // The two bad views requested must be one of each kind.
  EXPECT_EQ(mismatched, 1);
  EXPECT_EQ(blurred, 1);
}

}  // namespace
