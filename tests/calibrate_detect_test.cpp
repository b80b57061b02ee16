// Boards and corner detection: the option parsers, the corner layout, the
// classic stereo pairs, rendered views against their truth, the pair rules
// and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "board.hpp"
#include "detect.hpp"
#include "input_error.hpp"
#include "sim/board_render.hpp"
#include "support/test_data.hpp"

namespace {

using torvane_calibrate::Board;
using torvane_calibrate::BoardKind;
using torvane_calibrate::Detection;
using torvane_calibrate::ImagePair;
using torvane_calibrate::PairDetection;
using torvane_depth::InputError;

Board Chessboard() {
  Board b;
  b.kind = BoardKind::kChessboard;
  b.size = cv::Size(9, 6);
  b.square = 0.03;
  return b;
}

// Even rows: OpenCV 4.6 lays these out with a black square at the top left
// and a white one at the bottom left.
Board Charuco() {
  Board b;
  b.kind = BoardKind::kCharuco;
  b.size = cv::Size(8, 6);
  b.square = 0.04;
  b.marker = 0.03;
  b.dictionary = "DICT_4X4_50";
  return b;
}

Board Circles() {
  Board b;
  b.kind = BoardKind::kCircles;
  b.size = cv::Size(7, 5);
  b.square = 0.04;
  return b;
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const InputError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BoardOptions, ParsesGoodValues) {
  EXPECT_EQ(torvane_calibrate::ParseBoardKind("chessboard"), BoardKind::kChessboard);
  EXPECT_EQ(torvane_calibrate::ParseBoardKind("charuco"), BoardKind::kCharuco);
  EXPECT_EQ(torvane_calibrate::ParseBoardKind("circles"), BoardKind::kCircles);
  EXPECT_EQ(torvane_calibrate::ParseBoardSize("9x6"), cv::Size(9, 6));
  EXPECT_EQ(torvane_calibrate::ParseBoardSize("2x12"), cv::Size(2, 12));
  EXPECT_EQ(torvane_calibrate::DictionaryId("DICT_4X4_50"), cv::aruco::DICT_4X4_50);
  EXPECT_EQ(torvane_calibrate::DictionaryId("DICT_ARUCO_ORIGINAL"), cv::aruco::DICT_ARUCO_ORIGINAL);
  EXPECT_EQ(torvane_calibrate::DictionaryId("DICT_APRILTAG_36h11"), cv::aruco::DICT_APRILTAG_36h11);
  for (const Board& b : {Chessboard(), Charuco(), Circles()}) EXPECT_NO_THROW(CheckBoard(b));
  Board largest = Charuco();
  largest.size = cv::Size(10, 10);  // exactly the dictionary's 50 markers
  EXPECT_NO_THROW(CheckBoard(largest));
}

TEST(BoardOptions, RefusesBadValuesNamingTheOption) {
  const auto with = [](Board b, auto change) {
    change(b);
    return b;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* why;
    std::function<void()> call;
    const char* says;
  } cases[] = {
      {"unknown kind", [] { torvane_calibrate::ParseBoardKind("ChArUco"); }, "--board"},
      {"empty kind", [] { torvane_calibrate::ParseBoardKind(""); }, "--board"},
      {"one number", [] { torvane_calibrate::ParseBoardSize("9"); }, "--size"},
      {"no rows", [] { torvane_calibrate::ParseBoardSize("9x"); }, "--size"},
      {"no columns", [] { torvane_calibrate::ParseBoardSize("x6"); }, "--size"},
      {"three numbers", [] { torvane_calibrate::ParseBoardSize("9x6x2"); }, "--size"},
      {"negative", [] { torvane_calibrate::ParseBoardSize("-9x6"); }, "--size"},
      {"blank inside", [] { torvane_calibrate::ParseBoardSize("9x 6"); }, "--size"},
      {"too small", [] { torvane_calibrate::ParseBoardSize("1x6"); }, "--size"},
      {"overflowing", [] { torvane_calibrate::ParseBoardSize("99999999999x6"); }, "--size"},
      {"unknown dictionary", [] { torvane_calibrate::DictionaryId("DICT_4X4_51"); }, "DICT_4X4_50"},
      {"lower-case dictionary", [] { torvane_calibrate::DictionaryId("dict_4x4_50"); },
       "--dictionary"},
      {"ChArUco of 2 rows",
       [&] { CheckBoard(with(Charuco(), [](Board& b) { b.size = cv::Size(5, 2); })); }, "--size"},
      {"chessboard 2 corners wide",
       [&] { CheckBoard(with(Chessboard(), [](Board& b) { b.size = cv::Size(2, 5); })); },
       "--size"},
      {"huge board",
       [&] { CheckBoard(with(Chessboard(), [](Board& b) { b.size = cv::Size(5000, 6); })); },
       "--size"},
      {"no square", [&] { CheckBoard(with(Chessboard(), [](Board& b) { b.square = 0; })); },
       "--square"},
      {"negative square", [&] { CheckBoard(with(Circles(), [](Board& b) { b.square = -0.04; })); },
       "--square"},
      {"square not a number",
       [&] { CheckBoard(with(Chessboard(), [&](Board& b) { b.square = nan; })); }, "--square"},
      {"infinite square",
       [&] { CheckBoard(with(Chessboard(), [&](Board& b) { b.square = inf; })); }, "--square"},
      {"no marker", [&] { CheckBoard(with(Charuco(), [](Board& b) { b.marker = 0; })); },
       "--marker"},
      {"marker as big as the square",
       [&] { CheckBoard(with(Charuco(), [](Board& b) { b.marker = b.square; })); }, "--marker"},
      {"marker bigger than the square",
       [&] { CheckBoard(with(Charuco(), [](Board& b) { b.marker = 0.05; })); }, "--marker"},
      {"unknown dictionary of a board",
       [&] { CheckBoard(with(Charuco(), [](Board& b) { b.dictionary = "DICT_9X9_50"; })); },
       "--dictionary"},
      {"a bad board to detect",
       [&] { Detect(with(Charuco(), [](Board& b) { b.marker = 0.05; }), cv::Mat(8, 8, CV_8UC1)); },
       "--marker"},
      {"a bad board to detect in pairs",
       [&] { DetectPairs(with(Chessboard(), [](Board& b) { b.square = 0; }), {}); }, "--square"},
      {"more markers than the dictionary",
       [&] { CheckBoard(with(Charuco(), [](Board& b) { b.size = cv::Size(11, 10); })); },
       "DICT_4X4_50 holds 50 markers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_NE(MessageOf(c.call).find(c.says), std::string::npos) << MessageOf(c.call);
  }
}

TEST(BoardCorners, CharucoCornersAreOpenCvs) {
  for (const cv::Size size : {cv::Size(8, 6), cv::Size(5, 7), cv::Size(3, 3), cv::Size(12, 9)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    Board b = Charuco();
    b.size = size;
    b.square = 0.0375;
    b.marker = 0.0271;
    b.dictionary = "DICT_5X5_100";
    const cv::Ptr<cv::aruco::CharucoBoard> reference = cv::aruco::CharucoBoard::create(
        size.width, size.height, static_cast<float>(b.square), static_cast<float>(b.marker),
        cv::aruco::getPredefinedDictionary(cv::aruco::DICT_5X5_100));
    EXPECT_EQ(b.Grid(), cv::Size(size.width - 1, size.height - 1));
    const std::vector<cv::Point3f> corners = b.Corners();
    ASSERT_EQ(corners.size(), reference->chessboardCorners.size());
    for (std::size_t i = 0; i < corners.size(); ++i)
      EXPECT_EQ(corners[i], reference->chessboardCorners[i]) << "corner " << i;
  }
}

TEST(BoardCorners, GridCornersAreRowMajor) {
  for (const Board& b : {Chessboard(), Circles()}) {
    const std::vector<cv::Point3f> corners = b.Corners();
    ASSERT_EQ(b.Grid(), b.size);
    ASSERT_EQ(corners.size(), static_cast<std::size_t>(b.size.area()));
    const int id = 2 * b.size.width + 3;  // row 2, column 3
    EXPECT_FLOAT_EQ(corners[id].x, static_cast<float>(3 * b.square));
    EXPECT_FLOAT_EQ(corners[id].y, static_cast<float>(2 * b.square));
    EXPECT_EQ(corners[id].z, 0.f);
  }
}

// The classic pairs: every board found, and the ids of the left and right
// images name the same corners. The raw rows of a corner differ by about
// 12 px between the cameras and the board's disparity is 100-160 px, while
// the opposite end of the grid lies hundreds of pixels away. Rectified with
// the rig's own calibration, the rows of the corners agree to a quarter of
// a pixel (a window of half a square, or the fixed 11x11, gives 0.79 and
// 0.35 px).
TEST(DetectClassicPairs, FindsEveryBoardWithTheSameIdsInBothCameras) {
  TORVANE_REQUIRE_DATA("stereo-chessboard");
  Board board = Chessboard();
  board.square = 0.025;
  std::vector<ImagePair> pairs;
  for (const char* n :
       {"01", "02", "03", "04", "05", "06", "07", "08", "09", "11", "12", "13", "14"}) {
    const std::string dir = torvane_test::DataPath("stereo-chessboard");
    pairs.push_back({n, cv::imread(dir + "/left" + n + ".jpg", cv::IMREAD_GRAYSCALE),
                     cv::imread(dir + "/right" + n + ".jpg", cv::IMREAD_GRAYSCALE)});
    ASSERT_FALSE(pairs.back().left.empty() || pairs.back().right.empty()) << n;
  }
  const std::vector<PairDetection> found = DetectPairs(board, pairs, 3);
  ASSERT_EQ(found.size(), pairs.size());

  const std::string calibration =
      torvane_test::DataPath("stereo-chessboard") + "/calib_by_parker-int64/";
  cv::FileStorage intrinsics(calibration + "intrinsics.yml", cv::FileStorage::READ);
  cv::FileStorage extrinsics(calibration + "extrinsics.yml", cv::FileStorage::READ);
  ASSERT_TRUE(intrinsics.isOpened() && extrinsics.isOpened());
  cv::Mat M1, D1, M2, D2, R, T, R1, R2, P1, P2, Q;
  intrinsics["M1"] >> M1;
  intrinsics["D1"] >> D1;
  intrinsics["M2"] >> M2;
  intrinsics["D2"] >> D2;
  extrinsics["R"] >> R;
  extrinsics["T"] >> T;
  cv::stereoRectify(M1, D1, M2, D2, pairs[0].left.size(), R, T, R1, R2, P1, P2, Q,
                    cv::CALIB_ZERO_DISPARITY, 0);
  double squares = 0;
  int count = 0;
  for (const PairDetection& p : found) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(p.Usable()) << p.left.problem << " / " << p.right.problem;
    ASSERT_EQ(p.left.ids.size(), 54u);
    ASSERT_EQ(p.right.ids, p.left.ids);
    for (int id : {0, 8, 45, 53}) {
      SCOPED_TRACE("corner " + std::to_string(id));
      const cv::Point2f d = p.left.points[id] - p.right.points[id];
      EXPECT_LT(std::abs(d.y), 30);
      EXPECT_GT(d.x, 50);
      EXPECT_LT(d.x, 250);
    }
    std::vector<cv::Point2f> left, right;
    cv::undistortPoints(p.left.points, left, M1, D1, R1, P1);
    cv::undistortPoints(p.right.points, right, M2, D2, R2, P2);
    for (std::size_t i = 0; i < left.size(); ++i, ++count)
      squares += (left[i].y - right[i].y) * (left[i].y - right[i].y);
  }
  EXPECT_LT(std::sqrt(squares / count), 0.27);
}

struct Errors {
  double sum = 0, sum_x = 0, sum_y = 0, most = 0;
  int count = 0;
  void Add(cv::Point2f found, cv::Point2d truth) {
    const cv::Point2d e = cv::Point2d(found) - truth;
    sum += std::hypot(e.x, e.y);
    most = std::max(most, std::hypot(e.x, e.y));
    sum_x += e.x;
    sum_y += e.y;
    ++count;
  }
  double Mean() const { return sum / count; }
};

// Compares a detection with the truth by id: every id is a visible corner.
void Compare(const Detection& d, const std::vector<cv::Point2d>& truth,
             const std::vector<bool>& visible, Errors& errors) {
  ASSERT_EQ(d.ids.size(), d.points.size());
  for (std::size_t i = 0; i < d.ids.size(); ++i) {
    ASSERT_GE(d.ids[i], 0);
    ASSERT_LT(static_cast<std::size_t>(d.ids[i]), truth.size());
    if (i > 0) {
      ASSERT_LT(d.ids[i - 1], d.ids[i]);
    }
    EXPECT_TRUE(visible[d.ids[i]]) << "id " << d.ids[i];
    errors.Add(d.points[i], truth[d.ids[i]]);
  }
}

std::vector<ImagePair> PairsOf(const std::vector<torvane_sim::BoardView>& views) {
  std::vector<ImagePair> pairs;
  for (const torvane_sim::BoardView& v : views) pairs.push_back({v.name, v.left, v.right});
  return pairs;
}

// Each kind of board, rendered through the distorted rig, against the true
// corner positions in both cameras: on average, without bias, and no corner
// a pixel off (a grid found with a row shifted by one circle, as
// cv::findCirclesGrid returns for the 22nd circles view, is refused).
// ChArUco's fourth view is partial, and two more see the board at a grazing
// angle, where the markers come close to the corners. A view may be missed
// where the board is hardly in one camera, never answered wrongly.
TEST(DetectRenders, EachBoardKindAgainstTruth) {
  const torvane_sim::BoardRig rig = torvane_sim::BoardRig::Default();
  const torvane_sim::RenderSettings settings;
  struct Case {
    const char* name;
    Board board;
    int views;
    std::vector<int> steep;  // further poses of BoardPoses, seen at a grazing angle
    double mean, bias;       // px
  } cases[] = {
      {"chessboard", Chessboard(), 3, {}, 0.05, 0.02},
      {"charuco", Charuco(), 4, {66, 89}, 0.1, 0.03},
      {"circles", Circles(), 22, {}, 0.2, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<torvane_sim::BoardView> views =
        torvane_sim::RenderViews(c.board, rig, c.views, 0, settings);
    if (!c.steep.empty()) {
      const std::vector<torvane_sim::BoardPose> poses =
          torvane_sim::BoardPoses(c.board, rig, c.steep.back() + 1, settings.seed);
      for (int i : c.steep) {
        views.push_back(torvane_sim::RenderView(c.board, rig, poses[i], settings));
        views.back().name = "pose " + std::to_string(i);
      }
    }
    const std::vector<PairDetection> found = DetectPairs(c.board, PairsOf(views), 2);
    Errors errors;
    bool partial = false;
    int usable = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
      SCOPED_TRACE(views[i].name);
      if (!found[i].Usable()) continue;
      ++usable;
      Compare(found[i].left, views[i].truth_left, views[i].visible_left, errors);
      Compare(found[i].right, views[i].truth_right, views[i].visible_right, errors);
      partial = partial || found[i].left.ids.size() < c.board.Corners().size();
    }
    EXPECT_GE(usable, c.views == 22 ? 20 : static_cast<int>(views.size()));
    EXPECT_EQ(partial, c.board.kind == BoardKind::kCharuco);
    EXPECT_LT(errors.most, 1.0);
    EXPECT_LT(errors.Mean(), c.mean);
    EXPECT_LT(std::abs(errors.sum_x / errors.count), c.bias);
    EXPECT_LT(std::abs(errors.sum_y / errors.count), c.bias);
  }
}

std::string Describe(const std::vector<PairDetection>& found) {
  std::string text;
  for (const PairDetection& p : found)
    for (const Detection* d : {&p.left, &p.right}) {
      text += p.name + (d->found ? " found:" : " not found:") + d->problem;
      for (std::size_t i = 0; i < d->ids.size(); ++i)
        text += " " + std::to_string(d->ids[i]) + "@" + std::to_string(d->points[i].x) + "," +
                std::to_string(d->points[i].y);
      text += "\n";
    }
  return text;
}

// The same detections, to the last bit, for any number of threads and
// whatever OpenCV's own thread count is.
TEST(DetectPairs, SameResultOnAnyThreadCount) {
  const torvane_sim::BoardRig rig = torvane_sim::BoardRig::Default();
  torvane_sim::RenderSettings settings;
  settings.supersample = 2;
  for (const Board& board : {Chessboard(), Charuco()}) {
    const std::vector<ImagePair> pairs =
        PairsOf(torvane_sim::RenderViews(board, rig, 4, 0, settings));
    const std::string one = Describe(DetectPairs(board, pairs, 1));
    EXPECT_EQ(Describe(DetectPairs(board, pairs, 3)), one);
    EXPECT_EQ(Describe(DetectPairs(board, pairs, 0)), one);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const std::string serial = Describe(DetectPairs(board, pairs, 2));
    cv::setNumThreads(threads);
    EXPECT_EQ(serial, one);
  }
}

TEST(DetectPairs, ListsWhatEachCameraMissed) {
  const torvane_sim::BoardRig rig = torvane_sim::BoardRig::Default();
  torvane_sim::RenderSettings settings;
  settings.supersample = 2;

  // A camera that sees no board.
  const Board chessboard = Chessboard();
  const torvane_sim::BoardView view = torvane_sim::RenderViews(chessboard, rig, 1, 0, settings)[0];
  const cv::Mat blank(view.left.size(), CV_8UC1, cv::Scalar(128));
  std::vector<PairDetection> found =
      DetectPairs(chessboard, {{"blank", view.left, blank}, {"empty", cv::Mat(), view.right}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].Usable());
  EXPECT_TRUE(found[0].left.found);
  EXPECT_EQ(found[0].right.problem, "no chessboard of 9x6 inner corners found");
  EXPECT_FALSE(found[1].Usable());
  EXPECT_EQ(found[1].left.problem, "empty image");

  // BGR images are taken as grey; other pixel types are refused by name.
  cv::Mat colour;
  cv::cvtColor(view.left, colour, cv::COLOR_GRAY2BGR);
  EXPECT_TRUE(Detect(chessboard, colour).found);
  cv::Mat deep;
  view.left.convertTo(deep, CV_16U);
  EXPECT_NE(MessageOf([&] {
              DetectPairs(chessboard, {{"deep", view.left, deep}});
            }).find("the right image of deep"),
            std::string::npos);

  // ChArUco: each camera sees one side of the board, and only one column of
  // corners is seen by both.
  const Board charuco = Charuco();
  const torvane_sim::BoardView whole = torvane_sim::RenderViews(charuco, rig, 1, 0, settings)[0];
  const cv::Size grid = charuco.Grid();
  const auto column_x = [&](int column) {
    double x = 0;
    for (int row = 0; row < grid.height; ++row) x += whole.truth_left[row * grid.width + column].x;
    return x / grid.height;
  };
  // The left image keeps columns 0..3 of corners, the right 3..6.
  const double cut_left = (column_x(3) + column_x(4)) / 2;
  const double cut_right = (column_x(2) + column_x(3)) / 2;
  cv::Mat left = whole.left.clone(), right = whole.left.clone();
  left.colRange(static_cast<int>(cut_left), left.cols).setTo(128);
  right.colRange(0, static_cast<int>(cut_right)).setTo(128);
  const Detection alone_left = Detect(charuco, left), alone_right = Detect(charuco, right);
  ASSERT_TRUE(alone_left.found) << alone_left.problem;
  ASSERT_TRUE(alone_right.found) << alone_right.problem;
  found = DetectPairs(charuco, {{"halves", left, right}});
  EXPECT_FALSE(found[0].Usable());
  const std::string problem = found[0].left.problem;
  EXPECT_EQ(problem.rfind("too few corners seen by both cameras (", 0), 0u) << problem;
  EXPECT_EQ(found[0].right.problem, problem);
  EXPECT_EQ(found[0].left.ids, alone_left.ids);  // what each camera saw stays
}

}  // namespace
