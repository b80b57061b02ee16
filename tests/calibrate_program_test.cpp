// torvane-calibrate run as a separate process: OpenCV's classic chessboard
// pairs and a video of rendered boards calibrated into files that Load reads
// back, the same bytes on any thread count, bad input refused with one
// sentence; and the live capture's measures of a view.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "coverage.hpp"
#include "sim/board_render.hpp"
#include "support/test_data.hpp"
#include "torvane/calibration_parameters.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using torvane_calibrate::Board;
using torvane_calibrate::Detection;
using torvane_calibrate_tool::Coverage;
using torvane_calibrate_tool::ViewMeasures;

constexpr char kPairs[] = "stereo-chessboard";

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args`, its stdout and stderr kept in `dir`.
Outcome RunProgram(std::vector<std::string> args, const fs::path& dir) {
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  args.insert(args.begin(), TORVANE_CALIBRATE_EXE);
  std::vector<char*> argv;
  for (std::string& w : args) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  if (spawned != 0) return o;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = Bytes(out);
  o.err = Bytes(err);
  return o;
}

// The last line of a text that ends in a newline.
std::string LastLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return text;
  const size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

double Baseline(const cv::Mat& T) { return cv::norm(T); }

class CalibrateProgram : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::TempDir()) / "calibrate_program_test" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // The classic pairs in two folders, as the program takes them: links to
  // leftNN.jpg in left/, to rightNN.jpg in right/ under the same names.
  void LinkPairs(const std::vector<std::string>& numbers) {
    const fs::path data = torvane_test::DataPath(kPairs);
    fs::create_directories(dir_ / "left");
    fs::create_directories(dir_ / "right");
    for (const std::string& n : numbers) {
      fs::create_symlink(data / ("left" + n + ".jpg"), dir_ / "left" / (n + ".jpg"));
      fs::create_symlink(data / ("right" + n + ".jpg"), dir_ / "right" / (n + ".jpg"));
    }
  }

  std::vector<std::string> Folders() const {
    return {"--left-dir", (dir_ / "left").string(), "--right-dir", (dir_ / "right").string()};
  }

  static std::vector<std::string> Classic() {
    return {"01", "02", "03", "04", "05", "06", "07", "08", "09", "11", "12", "13", "14"};
  }

  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  fs::path dir_;
};

// Every output form from one run: the one-file form, the two-file form with
// its rectification, a compressed JSON file and the report. Each reads back
// with Load to the same calibration, near the independent one in the data
// folder (its translation in squares), and a run on one thread writes the
// same bytes.
TEST_F(CalibrateProgram, ClassicPairsGiveFilesThatLoadReads) {
  TORVANE_REQUIRE_DATA(kPairs);
  LinkPairs(Classic());
  const std::vector<std::string> board{"--size", "9x6", "--square", "0.025"};
  const Outcome run = RunProgram(
      Join(Join(Folders(), board),
           {"--out", (dir_ / "calib.yml").string(), "--intrinsics",
            (dir_ / "intrinsics.xml").string(), "--extrinsics",
            (dir_ / "extrinsics.json.gz").string(), "--report", (dir_ / "report").string()}),
      dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("RMS"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("of 13 pairs"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "report" / "report.json"));

  torvane::CalibrationParameters one, two, reference;
  ASSERT_EQ(one.Load((dir_ / "calib.yml").string()), torvane::SUCCESS);
  ASSERT_EQ(two.Load((dir_ / "intrinsics.xml").string(), (dir_ / "extrinsics.json.gz").string()),
            torvane::SUCCESS);
  const fs::path independent = fs::path(torvane_test::DataPath(kPairs)) / "calib_by_parker-int64";
  ASSERT_EQ(reference.Load((independent / "intrinsics.yml").string(),
                           (independent / "extrinsics.yml").string()),
            torvane::SUCCESS);
  for (const cv::Mat* m : {&one.M1, &one.D1, &one.M2, &one.D2, &one.R, &one.T})
    ASSERT_FALSE(m->empty());
  EXPECT_EQ(one.D1.total(), 5u);
  EXPECT_EQ(cv::norm(one.M1, two.M1, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(one.D2, two.D2, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(one.T, two.T, cv::NORM_INF), 0);
  EXPECT_NEAR(one.M1.at<double>(0, 0), reference.M1.at<double>(0, 0),
              0.02 * reference.M1.at<double>(0, 0));
  EXPECT_NEAR(one.M2.at<double>(1, 1), reference.M2.at<double>(1, 1),
              0.02 * reference.M2.at<double>(1, 1));
  EXPECT_NEAR(Baseline(one.T), 0.025 * Baseline(reference.T), 0.02 * 0.025 * Baseline(reference.T));
  EXPECT_LT(one.T.at<double>(0), 0);  // the right camera on the right

  // The rectification beside R and T, as the stereo sample writes it.
  cv::FileStorage extrinsics((dir_ / "extrinsics.json.gz").string(), cv::FileStorage::READ);
  ASSERT_TRUE(extrinsics.isOpened());
  for (const char* key : {"R1", "R2", "P1", "P2", "Q"}) {
    cv::Mat m;
    extrinsics[key] >> m;
    EXPECT_FALSE(m.empty()) << key;
  }
  EXPECT_EQ(Bytes(dir_ / "intrinsics.xml").rfind("<?xml", 0), 0u);

  const Outcome single = RunProgram(
      Join(Join(Folders(), board), {"--jobs", "1", "--out", (dir_ / "single.yml").string()}), dir_);
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(Bytes(dir_ / "single.yml"), Bytes(dir_ / "calib.yml"));
}

// A side-by-side video of boards rendered through a known rig, each pose
// held for two frames: --frames 2 takes one frame of each, and the baseline
// comes out as the rig's.
TEST_F(CalibrateProgram, VideoFramesAreTakenEveryKthAndCalibrate) {
  Board board;
  board.size = cv::Size(9, 6);
  board.square = 0.025;
  const torvane_sim::BoardRig rig = torvane_sim::BoardRig::Default(cv::Size(480, 270));
  const std::vector<torvane_sim::BoardView> views =
      torvane_sim::RenderViews(board, rig, 12, 0, torvane_sim::RenderSettings());
  const fs::path video = dir_ / "boards.avi";
  {
    cv::VideoWriter writer(video.string(), cv::CAP_OPENCV_MJPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(960, 270));
    ASSERT_TRUE(writer.isOpened());
    cv::Mat both, colour;
    for (const torvane_sim::BoardView& v : views) {
      cv::hconcat(v.left, v.right, both);
      cv::cvtColor(both, colour, cv::COLOR_GRAY2BGR);
      writer.write(colour);
      writer.write(colour);
    }
  }
  const Outcome run = RunProgram({"--video", video.string(), "--frames", "2", "--size", "9x6",
                                  "--square", "0.025", "--out", (dir_ / "calib.json").string()},
                                 dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("of 12 pairs"), std::string::npos) << run.err;
  torvane::CalibrationParameters calib;
  ASSERT_EQ(calib.Load((dir_ / "calib.json").string()), torvane::SUCCESS);
  EXPECT_NEAR(Baseline(calib.T), Baseline(rig.T), 0.01 * Baseline(rig.T));
}

// Each bad input ends the program with status 2, its last line on stderr one
// sentence that names the fault, and no output written. Lines before it can
// only be progress.
TEST_F(CalibrateProgram, BadInputIsRefusedWithOneSentence) {
  TORVANE_REQUIRE_DATA(kPairs);
  LinkPairs({"01", "02"});
  const fs::path data = torvane_test::DataPath(kPairs);
  // Folders of flat grey images (no board), of different lengths, and with a
  // file that is no image.
  for (const char* sub :
       {"flat/left", "flat/right", "uneven/left", "uneven/right", "bad/left", "bad/right"})
    fs::create_directories(dir_ / sub);
  const cv::Mat grey(480, 640, CV_8UC1, cv::Scalar(128));
  for (int i = 0; i < 3; ++i) {
    const std::string name = "0" + std::to_string(i) + ".png";
    for (const char* sub : {"flat/left", "flat/right", "uneven/left"})
      cv::imwrite((dir_ / sub / name).string(), grey);
    if (i < 2) cv::imwrite((dir_ / "uneven/right" / name).string(), grey);
    fs::create_symlink(data / "left01.jpg", dir_ / "bad/left" / name);
    fs::create_symlink(data / "right01.jpg", dir_ / "bad/right" / name);
  }
  fs::remove(dir_ / "bad/right/01.png");
  std::ofstream(dir_ / "bad/right/01.png") << "not an image";

  auto dirs = [&](const std::string& sub) {
    return std::vector<std::string>{"--left-dir", (dir_ / sub / "left").string(), "--right-dir",
                                    (dir_ / sub / "right").string()};
  };
  const std::vector<std::string> board{"--size", "9x6", "--square", "0.025"};
  const std::string out = (dir_ / "calib.yml").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* phrase;
  };
  const std::vector<Case> cases = {
      {"no board in any pair", Join(Join(dirs("flat"), board), {"--out", out}), "found in none"},
      {"two views only", Join(Join(Folders(), board), {"--out", out}), "at least 3"},
      {"images over --max-pixels",
       Join(Join(Folders(), board), {"--max-pixels", "1000", "--out", out}), "more than the 1000"},
      {"folders of different lengths", Join(Join(dirs("uneven"), board), {"--out", out}),
       "holds 3 files but right folder"},
      {"a file that is no image", Join(Join(dirs("bad"), board), {"--out", out}), "01.png"},
      {"size without a cross", Join(dirs("flat"), {"--size", "9", "--square", "1", "--out", out}),
       "--size"},
      {"size too small", Join(dirs("flat"), {"--size", "1x6", "--square", "1", "--out", out}),
       "--size"},
      {"no size", Join(dirs("flat"), {"--square", "0.025", "--out", out}), "--size"},
      {"no square", Join(dirs("flat"), {"--size", "9x6", "--out", out}), "--square"},
      {"negative square", Join(dirs("flat"), {"--size", "9x6", "--square", "-1", "--out", out}),
       "--square"},
      {"no output", Join(dirs("flat"), board), "no output"},
      {"no input", Join(board, {"--out", out}), "no input"},
      {"a left folder alone",
       Join(board, {"--left-dir", (dir_ / "flat/left").string(), "--out", out}), "--right-dir"},
      {"intrinsics alone",
       Join(Join(dirs("flat"), board), {"--intrinsics", (dir_ / "i.yml").string()}),
       "--extrinsics"},
      {"an unknown board", Join(Join(dirs("flat"), board), {"--board", "hexagons", "--out", out}),
       "--board"},
      {"a ChArUco board without a marker",
       Join(Join(dirs("flat"), board), {"--board", "charuco", "--out", out}), "--marker"},
      {"an unknown dictionary",
       Join(Join(dirs("flat"), board),
            {"--board", "charuco", "--marker", "0.02", "--dictionary", "DICT_9X9_1", "--out", out}),
       "--dictionary"},
      {"a model of 7 terms", Join(Join(dirs("flat"), board), {"--model", "7", "--out", out}),
       "--model"},
      {"a negative range", Join(Join(dirs("flat"), board), {"--ranges", "1,-2", "--out", out}),
       "--ranges"},
      {"live capture of folders", Join(Join(dirs("flat"), board), {"--show", "--out", out}),
       "--show"},
      {"an output folder that is not there",
       Join(Join(dirs("flat"), board), {"--out", (dir_ / "nowhere" / "c.yml").string()}), "--out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = RunProgram(c.args, dir_);
    EXPECT_EQ(run.status, 2) << run.err;
    const std::string last = LastLine(run.err);
    EXPECT_EQ(last.rfind("torvane-calibrate: ", 0), 0u) << run.err;
    EXPECT_NE(last.find(c.phrase), std::string::npos) << run.err;
    // Before the message, only the progress of the detection.
    std::string before = run.err.substr(0, run.err.size() - last.size());
    for (size_t at = 0; at < before.size();) {
      const size_t end = before.find('\n', at);
      const std::string line = before.substr(at, end - at);
      EXPECT_TRUE(line.rfind("torvane-calibrate: finding the ", 0) == 0 ||
                  line.rfind("torvane-calibrate: board found in both images", 0) == 0)
          << line;
      at = end + 1;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(run.out, "");
  }

  const Outcome help = RunProgram({"--help"}, dir_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: torvane-calibrate", 0), 0u);
}

// A detection of the whole board as a camera with focal length `f` at the
// image centre sees it at `pose`.
Detection Seen(const Board& board, cv::Vec3d rvec, cv::Vec3d tvec, double f, cv::Size size) {
  const cv::Matx33d k(f, 0, size.width / 2.0, 0, f, size.height / 2.0, 0, 0, 1);
  Detection d;
  d.found = true;
  cv::projectPoints(board.Corners(), rvec, tvec, k, cv::noArray(), d.points);
  for (size_t i = 0; i < d.points.size(); ++i) d.ids.push_back(static_cast<int>(i));
  return d;
}

// The live capture's measures: a board face on at the centre, the same off
// to one side and farther, and tilted; whether it stood still; the bars.
TEST(CalibrateCoverage, MeasuresStillnessAndBars) {
  Board board;
  board.size = cv::Size(9, 6);
  board.square = 0.025;
  const cv::Size size(640, 480);
  // The board's corner grid is 0.2 x 0.125 m; centred at 0.5 m.
  const cv::Vec3d centre(-0.1, -0.0625, 0.5);
  ViewMeasures m;
  ASSERT_TRUE(
      torvane_calibrate_tool::Measure(board, Seen(board, {0, 0, 0}, centre, 600, size), size, m));
  EXPECT_NEAR(m.x, 0.5, 1e-3);
  EXPECT_NEAR(m.y, 0.5, 1e-3);
  // 240 x 150 px of 640 x 480.
  EXPECT_NEAR(m.size, std::sqrt(240.0 * 150.0 / (640 * 480)), 1e-3);
  EXPECT_NEAR(m.skew, 0, 1e-3);

  ViewMeasures far_left;
  ASSERT_TRUE(torvane_calibrate_tool::Measure(
      board, Seen(board, {0, 0, 0}, centre + cv::Vec3d(-0.3, 0, 0.5), 600, size), size, far_left));
  EXPECT_LT(far_left.x, 0.3);
  EXPECT_NEAR(far_left.y, 0.5, 1e-3);
  EXPECT_NEAR(far_left.size, m.size / 2, 1e-3);

  ViewMeasures tilted;
  const Detection tilted_view = Seen(board, {0.5, 0.4, 0}, centre, 600, size);
  ASSERT_TRUE(torvane_calibrate_tool::Measure(board, tilted_view, size, tilted));
  EXPECT_GT(tilted.skew, 0.1);

  // A part of the board measures as the whole (its outline from the corners
  // seen), at the mean of the corners seen.
  Detection part = Seen(board, {0, 0, 0}, centre, 600, size);
  part.ids.resize(27);
  part.points.resize(27);
  ViewMeasures half;
  ASSERT_TRUE(torvane_calibrate_tool::Measure(board, part, size, half));
  EXPECT_NEAR(half.size, m.size, 1e-3);
  EXPECT_LT(half.y, m.y);

  // Still: every common corner within 1.5 px, and at least half of the
  // corners seen now seen before.
  Detection moved = tilted_view;
  for (cv::Point2f& p : moved.points) p.x += 1;
  EXPECT_TRUE(torvane_calibrate_tool::Still(tilted_view, moved));
  moved.points[5].y += 2;
  EXPECT_FALSE(torvane_calibrate_tool::Still(tilted_view, moved));
  Detection few = tilted_view;
  few.ids.resize(20);
  few.points.resize(20);
  EXPECT_FALSE(torvane_calibrate_tool::Still(few, tilted_view));
  EXPECT_TRUE(torvane_calibrate_tool::Still(tilted_view, few));
  EXPECT_FALSE(torvane_calibrate_tool::Still(part, tilted_view));
  EXPECT_FALSE(torvane_calibrate_tool::Still(Detection(), tilted_view));

  // The bars: x and y by their spread, size and skew by their largest
  // value; a view adds only when it differs from every one taken.
  Coverage coverage;
  EXPECT_EQ(coverage.Progress(), (std::array<double, 4>{0, 0, 0, 0}));
  coverage.Add(m);
  EXPECT_FALSE(coverage.Adds(m));
  ViewMeasures nudged = m;
  nudged.x += 0.05;
  EXPECT_FALSE(coverage.Adds(nudged));
  EXPECT_TRUE(coverage.Adds(far_left));
  coverage.Add(far_left);
  coverage.Add(tilted);
  const std::array<double, 4> bars = coverage.Progress();
  const double x_spread =
      std::max({m.x, far_left.x, tilted.x}) - std::min({m.x, far_left.x, tilted.x});
  EXPECT_NEAR(bars[0], std::min(1.0, x_spread / Coverage::kRanges[0]), 1e-9);
  EXPECT_NEAR(bars[2], std::min(1.0, m.size / Coverage::kRanges[2]), 1e-9);
  EXPECT_NEAR(bars[3], std::min(1.0, tilted.skew / Coverage::kRanges[3]), 1e-9);
  EXPECT_FALSE(coverage.GoodEnough());
}

}  // namespace
