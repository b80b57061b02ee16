// torvane-depth run as a person runs it: as a separate process, judged by
// its exit status, its messages and the files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/synthetic_rig.hpp"
#include "support/test_data.hpp"
#include "torvane/depthmap_cpu.hpp"
#include "torvane/utility.hpp"

// Handed to posix_spawn, so the child inherits this process's environment as it stands at that
// moment. A test that changes a variable must do so before RunTool and put it back afterwards.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The defaults describe a program that never started. Status stays -1 unless the child exits by
// itself, and since exit statuses run from 0 to 255, -1 cannot be mistaken for one.
struct RunResult {
  bool signalled = false;
  int status = -1;
  std::string out, err;
};

// Reads in binary so that byte-for-byte comparisons and PLY offsets hold. A file that cannot be
// opened gives an empty string, so a test that cares about the difference has to check that the
// file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program in `cwd` with stdout and stderr captured in files there.
RunResult RunTool(const std::vector<std::string>& args, const fs::path& cwd) {
  fs::create_directories(cwd);
  // The child opens these paths after it has changed to cwd, so cwd has to be absolute. A relative
  // one would be looked up a second time from inside itself.
  const std::string out = (cwd / ".stdout").string(), err = (cwd / ".stderr").string();
  std::vector<std::string> words{TORVANE_DEPTH_EXE};
  words.insert(words.end(), args.begin(), args.end());
  // argv holds pointers into the strings of words, so words must neither grow nor go away until
  // the spawn has returned. The null pointer at the end is how the child finds where its arguments
  // stop.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, before the program starts. With the change of
  // folder done there, the test process keeps its own working directory, and relative names among
  // the arguments resolve inside the test's folder.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Output goes to files instead of pipes, so nothing has to be drained while the parent waits,
  // and a talkative child cannot block on a full pipe. It also means that the program's stderr is
  // not a terminal.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  RunResult r;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value and leaves no child to wait for, so the
  // function returns here with the defaults, status -1 and not signalled.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return r;
  }
  int wstatus = 0;
  // A signal delivered to the test process can interrupt the wait. Without the retry the child
  // would be left unreaped and wstatus would not be its own.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The two fields separate a crash from an exit: a child killed by a signal gives signalled and
  // -1, while one that ends with exit code 2 gives not signalled and 2.
  r.signalled = WIFSIGNALED(wstatus);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  // Both captures are read before they are removed. Removing them leaves the folder with what the
  // program itself wrote, and the next run in the same folder starts afresh.
  fs::remove(out);
  fs::remove(err);
  return r;
}

// A fresh, empty folder for one test.
fs::path TestFolder() {
  // There is a current test only while a test body or its fixture runs, so this function must be
  // called from inside a test, not from a static initialiser.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(testing::TempDir()) / "cli_test" /
                 (std::string(info->test_suite_name()) + "." + info->name());
  // Clearing what an earlier run left matters to the tests which assert that a file or folder does
  // not exist: a stale one would fail them.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// What the header declares is kept beside the bytes that follow it, so a test can hold one against
// the other. An empty format with zero vertices means that no end of header was found.
struct Ply {
  std::string format;
  size_t vertices = 0;
  size_t header_bytes = 0;
  std::string body;
};

Ply ReadPly(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  Ply ply;
  const size_t end = bytes.find("end_header\n");
  if (end == std::string::npos) return ply;
  // The marker end_header plus its newline is 11 characters, so the body starts right behind the
  // newline. This matters for binary clouds, where a single byte too many or too few would spoil
  // the size check.
  ply.header_bytes = end + 11;
  std::istringstream header(bytes.substr(0, end));
  std::string line;
  std::vector<std::string> properties;
  while (std::getline(header, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "format") words >> ply.format;
    // The element's name is read only to step over it, and a later element line would overwrite
    // the count. The parser therefore suits a header whose one element is the vertices.
    if (key == "element") {
      std::string what;
      words >> what >> ply.vertices;
    }
    if (key == "property") properties.push_back(line);
  }
  // Order and types are compared as well as names, because they fix the record's layout: three
  // floats of 4 bytes and three uchars of 1 byte make the 15 bytes per vertex that the binary test
  // multiplies by.
  const std::vector<std::string> expected{"property float x",     "property float y",
                                          "property float z",     "property uchar red",
                                          "property uchar green", "property uchar blue"};
  EXPECT_EQ(properties, expected);
  ply.body = bytes.substr(ply.header_bytes);
  return ply;
}

// Checks the seven files of one frame; returns the matched and the truly
// reprojectable pixel counts (stored disparity >= 1 and >= 2).
void ExpectFrameOutputs(const fs::path& dir, const std::string& name, cv::Size size, int channels,
                        int& matched, int& beyond_zero) {
  // IMREAD_UNCHANGED keeps the stored depth and channel count; the default mode would turn the
  // 16-bit map and the grey pictures into 8-bit colour and defeat the type checks. A missing file
  // comes back as an empty matrix.
  auto image = [&](const std::string& suffix) {
    return cv::imread((dir / (name + suffix)).string(), cv::IMREAD_UNCHANGED);
  };
  const cv::Mat left = image("_left_rect.png"), right = image("_right_rect.png");
  const cv::Mat d16 = image("_disparity16.png"), d8 = image("_disparity8.png");
  const cv::Mat colour = image("_disparity_color.png"), check = image("_rectcheck.png");
  // A failed ASSERT leaves only this helper, not the test that called it. The two counts are then
  // never assigned, which is why callers start them at 0.
  ASSERT_FALSE(left.empty() || right.empty() || d16.empty() || d8.empty() || colour.empty() ||
               check.empty());
  for (const cv::Mat* m : {&left, &right}) {
    EXPECT_EQ(m->size(), size);
    EXPECT_EQ(m->type(), CV_8UC(channels));
  }
  EXPECT_EQ(d16.size(), size);
  EXPECT_EQ(d16.type(), CV_16UC1);
  double lo, hi;
  cv::minMaxLoc(d16, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_LE(hi, 65);
  EXPECT_EQ(d8.size(), size);
  EXPECT_EQ(d8.type(), CV_8UC1);
  EXPECT_EQ(colour.size(), size);
  EXPECT_EQ(colour.type(), CV_8UC3);
  // Unmatched pixels are black in the coloured picture (below its label).
  int unmatched = 0, black = 0;
  for (int v = 30; v < size.height; ++v)
    for (int u = 0; u < size.width; ++u)
      if (d16.at<uint16_t>(v, u) == 0) {
        ++unmatched;
        // Adds 1 when the comparison holds. Only unmatched pixels get here, so black equal to
        // unmatched means that each of them is black.
        black += colour.at<cv::Vec3b>(v, u) == cv::Vec3b(0, 0, 0);
      }
  EXPECT_GT(unmatched, 0) << "the matcher leaves its leftmost columns unmatched";
  EXPECT_EQ(black, unmatched);
  EXPECT_EQ(check.size(), cv::Size(2 * size.width, size.height));
  EXPECT_EQ(check.type(), CV_8UC3);
  // The two counts bracket the size of the cloud. A stored 1 stands for a disparity of 0 pixels,
  // whose depth f*B/d has no finite value, so such a pixel may be absent from the cloud; from 2
  // upwards the point has to be there. Callers therefore expect beyond_zero <= vertices <=
  // matched.
  matched = cv::countNonZero(d16 >= 1);
  beyond_zero = cv::countNonZero(d16 >= 2);
}

TEST(Cli, DefaultRunRendersTheSyntheticRigAndReportsItsAccuracy) {
  const fs::path dir = TestFolder();
  // With no arguments at all the program renders its own stereo pair, so this test needs no data
  // set. Its files carry the name synthetic and go to the default folder torvane-out.
  const RunResult r = RunTool({}, dir);
  ASSERT_FALSE(r.signalled);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const fs::path out = dir / "torvane-out";
  int matched = 0, beyond_zero = 0;
  ExpectFrameOutputs(out, "synthetic", {640, 480}, 1, matched, beyond_zero);
  EXPECT_TRUE(fs::exists(out / "synthetic_left_raw.png"));
  EXPECT_TRUE(fs::exists(out / "synthetic_right_raw.png"));
  torvane::CalibrationParameters saved;
  ASSERT_EQ(saved.Load((out / "synthetic_calibration.yml").string()), torvane::SUCCESS);
  // The norm of the difference is zero only if each element is equal, so this asks that the
  // translation survive saving and loading exactly, not nearly.
  EXPECT_EQ(cv::norm(saved.T, torvane_sim::SyntheticRig::Default().T), 0);

  const Ply ply = ReadPly(out / "synthetic_cloud.ply");
  EXPECT_EQ(ply.format, "binary_little_endian");
  EXPECT_GE(ply.vertices, static_cast<size_t>(beyond_zero));
  EXPECT_LE(ply.vertices, static_cast<size_t>(matched));
  // At least half of the picture has to become points: 640 * 480 / 2 is 153600. Without such a
  // floor an almost empty cloud could satisfy the two bounds above.
  EXPECT_GT(ply.vertices, 640u * 480u / 2);
  EXPECT_EQ(ply.body.size(), ply.vertices * 15);

  // Nothing half-written or temporary is left behind.
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();

  // "depth against the truth: 98.4 % of pixels matched, median error of Z
  // +0.41 %, 95th percentile |error| 1.63 %"
  const size_t at = r.out.find("depth against the truth: ");
  // This must stop the test when the sentence is missing, because the scan below starts at c_str()
  // + at, and npos would point far outside the string.
  ASSERT_NE(at, std::string::npos) << r.out;
  double matched_percent = 0, median = 0, p95 = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at,
                        "depth against the truth: %lf %% of pixels matched, median error of Z "
                        "%lf %%, 95th percentile |error| %lf %%",
                        &matched_percent, &median, &p95),
            3)
      << r.out;
  EXPECT_GT(matched_percent, 90);
  // The median keeps its sign, which shows whether depth leans too far or too near, so its
  // absolute value is tested: -1.5 passes and -2.5 does not. The 95th percentile is already one of
  // absolute errors.
  EXPECT_LT(std::abs(median), 2);
  EXPECT_LT(p95, 5);
  EXPECT_NE(r.out.find("frames: 1 done, 0 failed"), std::string::npos) << r.out;
}

const char* kDreameer = "raw-pairs-with-calibration/dreameer-opencv33-320x240";

// Gives the start of a command line, which callers extend with further options and images. A fresh
// vector is returned by each call, so extending one does not touch another.
std::vector<std::string> DreameerCalibration() {
  const std::string d = torvane_test::DataPath(kDreameer);
  return {"--intrinsics", d + "/intrinsics.yml", "--extrinsics", d + "/extrinsics.yml"};
}

TEST(Cli, RealColourPairGivesAColouredTextCloud) {
  TORVANE_REQUIRE_DATA(kDreameer);
  const fs::path dir = TestFolder();
  const std::string d = torvane_test::DataPath(kDreameer);
  std::vector<std::string> args = DreameerCalibration();
  args.insert(args.end(), {"--ply-ascii", "--library", TORVANE_LIBRARY_FILE, "--out", "out",
                           d + "/left.jpg", d + "/right.jpg"});
  const RunResult r = RunTool(args, dir);
  ASSERT_FALSE(r.signalled);
  ASSERT_EQ(r.status, 0) << r.err;

  int matched = 0, beyond_zero = 0;
  // Output names come from the left image's file name without its extension, so left.jpg gives
  // left_cloud.ply and its companions. The 3 asks that rectified pictures of a colour pair stay in
  // colour, where the synthetic pair is expected to have one channel.
  ExpectFrameOutputs(dir / "out", "left", {320, 240}, 3, matched, beyond_zero);
  const Ply ply = ReadPly(dir / "out" / "left_cloud.ply");
  EXPECT_EQ(ply.format, "ascii");
  EXPECT_GE(ply.vertices, static_cast<size_t>(beyond_zero));
  EXPECT_LE(ply.vertices, static_cast<size_t>(matched));
  std::istringstream body(ply.body);
  std::string line;
  size_t lines = 0, coloured = 0, in_front = 0;
  // Each line must yield six numbers, and the ASSERT stops at the first that does not. Counting
  // the lines then checks the header's vertex count against what was really written.
  while (std::getline(body, line)) {
    float x, y, z;
    unsigned red, green, blue;
    ASSERT_EQ(std::sscanf(line.c_str(), "%f %f %f %u %u %u", &x, &y, &z, &red, &green, &blue), 6)
        << line;
    ++lines;
    // A point counts as coloured when its channels are not all equal: 90 90 90 adds nothing, 90 91
    // 90 adds one. A cloud painted from a grey picture would leave this at 0.
    coloured += red != green || green != blue;
    // A few points with z at or below zero are tolerated; the check after the loop asks for more
    // than nine tenths in front of the camera.
    in_front += z > 0;
  }
  EXPECT_EQ(lines, ply.vertices);
  EXPECT_GT(coloured, lines / 2) << "points take the colour of the left image";
  EXPECT_GT(in_front, lines * 9 / 10);
}

TEST(Cli, HelpDocumentsEveryOption) {
  const RunResult r = RunTool({"--help"}, TestFolder());
  EXPECT_EQ(r.status, 0);
  // The names are looked for as plain text on stdout, so the wording and layout of the help may
  // change freely. A new option has to be added to this list by hand to be covered.
  for (const char* option : {"--calib",
                             "--intrinsics",
                             "--extrinsics",
                             "--left-dir",
                             "--right-dir",
                             "--out",
                             "--jobs",
                             "--ply-ascii",
                             "--library",
                             "--disparities",
                             "--min-disparity",
                             "--block-size",
                             "--p1",
                             "--p2",
                             "--uniqueness",
                             "--speckle-window",
                             "--speckle-range",
                             "--disp12-max-diff",
                             "--pre-filter-cap",
                             "--mode"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// A calibration of the synthetic rig with one field spoiled.
std::string SpoiltCalibration(const fs::path& dir, const std::string& name,
                              void (*spoil)(torvane::CalibrationParameters&)) {
  // The spoilers passed in replace a whole matrix and do not write into one. That matters because
  // copies of the record share element storage, so an in-place change could reach another holder
  // of the same matrix. Saving has to accept the spoilt record, since the fault is meant to be met
  // by the program when it loads the file.
  torvane::CalibrationParameters calib = torvane_sim::SyntheticRig::Default().Calibration();
  spoil(calib);
  const std::string path = (dir / name).string();
  EXPECT_EQ(calib.Save(path), torvane::SUCCESS);
  return path;
}

// Driven by a table: the fixtures are laid out once in one folder, then each row runs the program
// there and must meet the same contract of exit status 2 and a single prefixed line on stderr.
// Relative names in the rows, such as cut.jpg or two, refer to those fixtures.
TEST(Cli, BadInputGetsOneMessageAndStatusTwo) {
  TORVANE_REQUIRE_DATA(kDreameer);
  TORVANE_REQUIRE_DATA("cli/bad.png");
  const fs::path dir = TestFolder();
  const std::string d = torvane_test::DataPath(kDreameer);
  const std::string owl = torvane_test::DataPath("raw-pairs-with-calibration/roco321-owl-640x480");
  const std::string conflict =
      torvane_test::DataPath("calibration-files/malformed/windowsub0406-merge-conflict");
  const std::vector<std::string> calib = DreameerCalibration();
  const std::vector<std::string> owl_calib{"--intrinsics", owl + "/intrinsics.xml", "--extrinsics",
                                           owl + "/extrinsics.xml"};
  const std::string left = d + "/left.jpg", right = d + "/right.jpg";
  const std::string no_m2 = SpoiltCalibration(
      dir, "no_m2.yml", [](torvane::CalibrationParameters& c) { c.M2 = cv::Mat(); });
  const std::string small_m1 = SpoiltCalibration(
      dir, "small_m1.yml",
      [](torvane::CalibrationParameters& c) { c.M1 = cv::Mat::eye(2, 2, CV_64F); });
  // Serves several rows: as the parent of an output folder, which cannot be created beneath a
  // plain file, and as a video that exists but holds no video.
  std::ofstream(dir / "a_file") << "not a folder\n";
  // Images cut short by a lost write, and an empty one.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{left, "cut.jpg"}, {owl + "/left29.png", "cut.png"}}) {
    const std::string whole = ReadFile(from);
    // The first half keeps the file's signature and header, so the format is still recognised, but
    // loses the end marker, which both formats put last. The temporary stream is closed at the end
    // of the statement, so the file is complete on disk before anything reads it.
    std::ofstream(dir / to, std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  std::ofstream(dir / "empty.png").close();
  // This file can be read but not loaded, which sets its message, cannot load, apart from the
  // cannot read of the row whose library does not exist.
  std::ofstream(dir / "not_a_library.so") << "not a library\n";
  // cv::Mat takes rows first, so this picture is 640 wide and 480 high, and it disagrees with the
  // 320x240 pair it is given with.
  cv::imwrite((dir / "truth640.png").string(), cv::Mat(480, 640, CV_16U, cv::Scalar(40)));
  fs::create_directories(dir / "two");
  fs::create_directories(dir / "one");
  // Only the number of files matters here, two against one, so the same left picture can stand in
  // both places.
  fs::copy_file(left, dir / "two" / "a.jpg");
  fs::copy_file(left, dir / "two" / "b.jpg");
  fs::copy_file(right, dir / "one" / "a.jpg");

  // Takes the list by value, so calib and owl_calib stay as they are for the rows that follow.
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  // The message is a part of the expected line, not the whole of it. Some rows rest on the
  // program's defaults and change with them: --p1 300 is refused against a default P2 of 288, and
  // --min-disparity 2000 fails because the default 64 disparities bring the sum to 2064, above
  // 2048.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing image", with(calib, {"/no/such/left.png", right}),
       "cannot read left image /no/such/left.png: No such file or directory"},
      {"folder as image", with(calib, {left, d}),
       "cannot read right image " + d + ": Is a directory"},
      {"undecodable image", with(calib, {torvane_test::DataPath("cli/bad.png"), right}),
       "is not an image that can be decoded"},
      {"JPEG cut short", with(calib, {"cut.jpg", right}),
       "left image cut.jpg is cut short (a JPEG file without its end-of-image marker)"},
      {"PNG cut short", with(calib, {left, "cut.png"}),
       "right image cut.png is cut short (a PNG file without its IEND chunk)"},
      {"empty image", with(calib, {"empty.png", right}), "left image empty.png is empty"},
      {"sizes differ",
       with(owl_calib, {owl + "/left29.png", torvane_test::DataPath("cli/right29-320x240.png")}),
       "differ in size"},
      {"missing calibration",
       {"--calib", "/no/such/calib.yml", left, right},
       "cannot read calibration file /no/such/calib.yml"},
      {"matrix missing", {"--calib", no_m2, left, right}, no_m2 + " has no matrix M2"},
      {"matrix unusable", {"--calib", small_m1, left, right}, "not the 3x3 camera matrix"},
      {"calibration does not parse",
       with({"--intrinsics", conflict + "/intrinsics.yml", "--extrinsics",
             conflict + "/extrinsics1.yml"},
            {left, right}),
       "cannot parse " + conflict + "/intrinsics.yml: "},
      {"output folder under a file", with(calib, {"--out", "a_file/out", left, right}),
       "cannot create output folder a_file/out"},
      {"unknown option", {"--frobnicate"}, "unknown option --frobnicate"},
      {"jobs out of range", with(calib, {"--jobs", "0", left, right}),
       "--jobs takes a whole number"},
      {"one image", with(calib, {left}), "expected the two images LEFT RIGHT"},
      {"images without calibration", {left, right}, "images need a calibration"},
      {"library missing", with(calib, {"--library", "/no/such/lib.so", left, right}),
       "cannot read depth-map library /no/such/lib.so"},
      {"library not a library", with(calib, {"--library", "not_a_library.so", left, right}),
       "cannot load the depth-map library not_a_library.so"},
      {"sequences of unequal length", with(calib, {"--left-dir", "two", "--right-dir", "one"}),
       "left folder two holds 2 files but right folder one holds 1"},
      {"unknown output", with(calib, {"--save", "disparity16,depth", left, right}),
       "--save names outputs of left_rect, right_rect, disparity16, disparity8, "
       "disparity_color, rectcheck, cloud, not \"depth\""},
      {"two inputs", with(calib, {"--video", "v.avi", left, right}), "give one input"},
      {"one of two videos", with(calib, {"--left-video", "v.avi"}),
       "--left-video and --right-video go together"},
      {"video missing", with(calib, {"--video", "/no/such/video.avi"}), "/no/such/video.avi"},
      {"video not a video", with(calib, {"--video", "a_file"}), "a_file"},
      {"camera out of range", with(calib, {"--camera", "-1"}), "--camera takes a whole number"},
      {"no such camera", with(calib, {"--camera", "63"}), "camera 63"},
      {"frames of a pair", with(calib, {"--frames", "3", left, right}),
       "--frames is for a sequence, a video or a camera"},
      {"frames zero", with(calib, {"--left-dir", "two", "--right-dir", "two", "--frames", "0"}),
       "--frames takes a whole number from 1"},
      {"rectified with a calibration", with(calib, {"--rectified", left, right}),
       "--rectified pairs need no calibration"},
      {"focal without baseline",
       {"--rectified", "--focal", "500", left, right},
       "--focal and --baseline go together"},
      {"focal not positive",
       {"--rectified", "--focal", "-5", "--baseline", "1", left, right},
       "--focal takes a positive number"},
      {"focal without rectified", with(calib, {"--focal", "500", "--baseline", "1", left, right}),
       "--focal, --baseline, --cx and --cy are for --rectified pairs"},
      {"truth of a sequence",
       with(calib, {"--left-dir", "two", "--right-dir", "two", "--truth", left}),
       "--truth is for one pair LEFT RIGHT"},
      {"truth missing",
       {"--rectified", "--truth", "/no/such/truth.pfm", left, right},
       "/no/such/truth.pfm"},
      {"truth without scale", {"--rectified", "--truth", left, left, right}, left},
      {"truth of another size",
       {"--rectified", "--truth", "truth640.png", "--truth-scale", "4", left, right},
       "is 640x480, not the frames' 320x240"},
      {"scale without truth", with(calib, {"--truth-scale", "4", left, right}),
       "--truth-scale goes with --truth or --truth-dir"},
      {"disparities not a multiple of 16", with(calib, {"--disparities", "40", left, right}),
       "--disparities takes a multiple of 16 from 16 to 2048, not 40"},
      {"disparities not a number", with(calib, {"--disparities", "many", left, right}),
       "--disparities takes a whole number from 16 to 2048, not \"many\""},
      {"even block", with(calib, {"--block-size", "4", left, right}),
       "--block-size takes an odd whole number from 1 to 255, not 4"},
      {"P2 not above the P1 given", with(calib, {"--p1", "300", left, right}),
       "--p2 (288) must be above --p1 (300)"},
      {"P2 not above P1, synthetic",
       {"--p1", "400", "--p2", "400"},
       "--p2 (400) must be above --p1 (400)"},
      {"range beyond 16 bits", with(calib, {"--min-disparity", "2000", left, right}),
       "--min-disparity plus --disparities must be at most 2048, not 2064"},
      {"uniqueness above 100", with(calib, {"--uniqueness", "101", left, right}),
       "--uniqueness takes a whole number from 0 to 100"},
      {"speckle range negative", with(calib, {"--speckle-range", "-1", left, right}),
       "--speckle-range takes a whole number from 0"},
      {"pre-filter cap that wraps", with(calib, {"--pre-filter-cap", "128", left, right}),
       "--pre-filter-cap takes a whole number from 1 to 127"},
      {"unknown mode", with(calib, {"--mode", "fast", left, right}),
       "--mode takes sgbm, hh, sgbm3way or hh4, not \"fast\""},
      {"3-way mode with uniqueness 100",
       with(calib, {"--mode", "sgbm3way", "--uniqueness", "100", left, right}),
       "--uniqueness must be below 100 with --mode sgbm3way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = RunTool(c.args, dir);
    EXPECT_FALSE(r.signalled);
    // Status 2 is for input refused as a whole. A sequence in which single frames fail ends with
    // 1, as the sequence test further down expects.
    EXPECT_EQ(r.status, 2);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(r.err.rfind("torvane-depth: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Checked once after the whole table, since the rows share one folder: had any of them written
  // to the default place before its input was refused, the folder would be here.
  EXPECT_FALSE(fs::exists(dir / "torvane-out")) << "bad input creates no output folder";
}

// The matcher's options reach the depth map's matcher, and the files follow
// the range in force: Middlebury's cones matched from -16 to 112 pixels,
// against the library's own object set the same way.
TEST(Cli, MatcherOptionsSetTheMatcherAndTheFilesFollowItsRange) {
  TORVANE_REQUIRE_DATA("middlebury-2001-2003/cones");
  const fs::path dir = TestFolder();
  const std::string cones = torvane_test::DataPath("middlebury-2001-2003/cones");
  const RunResult r =
      RunTool({"--rectified", "--truth", cones + "/disp2.pgm", "--truth-scale", "4",
               "--disparities", "128", "--min-disparity", "-16", "--block-size", "5", "--p1", "200",
               "--p2", "800", "--mode", "sgbm3way", cones + "/im2.ppm", cones + "/im6.ppm"},
              dir);
  ASSERT_EQ(r.status, 0) << r.err;

  cv::Mat left, right;
  // The reference has to repeat the program's own preparation of the pictures. Converting to grey
  // in another way would change the matcher's input and with it the map.
  cv::cvtColor(cv::imread(cones + "/im2.ppm"), left, cv::COLOR_BGR2GRAY);
  cv::cvtColor(cv::imread(cones + "/im6.ppm"), right, cv::COLOR_BGR2GRAY);
  torvane::DepthMapImpl object;
  cv::Mat stored, plain;
  // Run once with the default settings, before the setters below, to have a map to compare with.
  // If both maps were equal, the file checks would also pass for a program that ignored its
  // options.
  object.ComputeDisparity(left, right, plain);
  object.sgbm->setNumDisparities(128);
  object.sgbm->setMinDisparity(-16);
  object.sgbm->setBlockSize(5);
  object.sgbm->setP1(200);
  object.sgbm->setP2(800);
  object.sgbm->setMode(cv::StereoSGBM::MODE_SGBM_3WAY);
  object.ComputeDisparity(left, right, stored);
  ASSERT_GT(cv::countNonZero(stored != plain), 0) << "the settings change the map";
  double lowest = 0;
  cv::minMaxLoc(stored, &lowest);
  ASSERT_EQ(lowest, -16) << "unmatched pixels hold the minimum";

  const fs::path out = dir / "torvane-out";
  auto image = [&](const std::string& suffix) {
    return cv::imread((out / ("im2_" + suffix + ".png")).string(), cv::IMREAD_UNCHANGED);
  };
  // Size and type are compared first, because OpenCV throws when matrices of different shape are
  // compared element by element; an image that could not be read thus simply counts as different.
  // reshape(1) lays the channels out as columns, as countNonZero accepts a single channel only.
  auto same = [](const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
  };
  // 16-bit: the stored value less the minimum, so 0 is still no match.
  cv::Mat d16;
  // Adding 16 turns -16 into 0, -15 into 1 and 112 into 128. The shift has to be part of the
  // conversion: a cast to unsigned saturates at 0, so real negative disparities would otherwise
  // merge with no match.
  stored.convertTo(d16, CV_16U, 1.0, 16.0);
  EXPECT_TRUE(same(image("disparity16"), d16));
  cv::Mat d8;
  object.DisparityNormalized(stored, d8);
  EXPECT_TRUE(same(image("disparity8"), d8));
  // Colour: -16 to 112 pixels span the scale; unmatched pixels black.
  cv::Mat scaled, colour;
  // Works out as 255 * (v + 15) / 128. A stored value is the disparity plus 1, so -16 pixels is
  // held as -15 and maps to 0, and 112 pixels is held as 113 and maps to 255.
  stored.convertTo(scaled, CV_8U, 255.0 / 128, -255.0 * (1 - 16) / 128);
  cv::applyColorMap(scaled, colour, cv::COLORMAP_TURBO);
  // The colour map has a colour of its own for 0, so black must be painted after it is applied.
  // The label comes last, or this step would wipe out the parts of it that lie over unmatched
  // pixels.
  colour.setTo(cv::Scalar::all(0), stored <= -16);
  torvane::DrawInfo(colour, "im2, -16 to 112 px", torvane::TOP_LEFT, 10, 0, 0);
  EXPECT_TRUE(same(image("disparity_color"), colour));

  // Matched share and truth figures count the pixels above the minimum.
  const cv::Mat truth = cv::imread(cones + "/disp2.pgm", cv::IMREAD_UNCHANGED);
  double known = 0, matched = 0, bad[3] = {0, 0, 0};
  for (int y = 0; y < truth.rows; ++y)
    for (int x = 0; x < truth.cols; ++x) {
      const double t = truth.at<uchar>(y, x) / 4.0;
      // Pixels without known truth drop out before anything is counted. One with truth but no
      // match still raises known, so it lowers the matched share without touching the bad counts.
      if (t <= 0) continue;
      ++known;
      const int v = stored.at<int16_t>(y, x);
      if (v <= -16) continue;
      ++matched;
      // v - 1 recovers the disparity in pixels. A truth byte of 40 is 10.0 pixels; a stored 13
      // means 12, so the error is 2, which counts as bad-1 but not as bad-2, the comparison being
      // strict.
      const double err = std::abs((v - 1) - t);
      bad[0] += err > 1, bad[1] += err > 2, bad[2] += err > 4;
    }
  char expected[256];
  // This share is taken over all pixels of the map, unlike the one below, which is taken over the
  // pixels with known truth. The leading newline ties the text to the start of a row, and the cast
  // keeps the division from being done in integers.
  std::snprintf(expected, sizeof expected, "\nim2,ok,%.4f,",
                cv::countNonZero(stored > -16) / static_cast<double>(stored.total()));
  const std::string csv = ReadFile(out / "frames.csv");
  EXPECT_NE(csv.find(expected), std::string::npos) << csv << "\nexpected: " << expected;
  std::snprintf(expected, sizeof expected, ",%.0f,%.4f,%.4f,%.4f,%.4f,", known, matched / known,
                bad[0] / matched, bad[1] / matched, bad[2] / matched);
  EXPECT_NE(csv.find(expected), std::string::npos) << csv << "\nexpected: " << expected;
}

// Six real pairs in two folders, reached through links.
void LinkSequence(const fs::path& dir, int count) {
  const std::string d = torvane_test::DataPath(kDreameer);
  fs::create_directories(dir / "left");
  fs::create_directories(dir / "right");
  // Number 3 links left/03.jpg to the data set's left03.jpg, and the right side likewise. Zero
  // padding makes the order by name the same as the order by number, and equal names on both sides
  // keep the pairs together.
  for (int i = 1; i <= count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.jpg", i);
    fs::create_symlink(d + "/left" + name, dir / "left" / name);
    fs::create_symlink(d + "/right" + name, dir / "right" / name);
  }
}

// The input folders are relative, so the program must be run in the folder where LinkSequence made
// them. Jobs and output folder are the only things that vary between runs.
std::vector<std::string> SequenceArgs(const std::string& jobs, const std::string& out) {
  std::vector<std::string> args = DreameerCalibration();
  args.insert(args.end(),
              {"--left-dir", "left", "--right-dir", "right", "--jobs", jobs, "--out", out});
  return args;
}

TEST(Cli, SequenceListsFailedFramesAndExitsOne) {
  TORVANE_REQUIRE_DATA(kDreameer);
  TORVANE_REQUIRE_DATA("cli/bad.png");
  const fs::path dir = TestFolder();
  LinkSequence(dir, 3);
  // The link has to go before the bad file takes its place: copy_file refuses a target that
  // exists, and writing through the link would alter the data set itself.
  fs::remove(dir / "right" / "02.jpg");
  fs::copy_file(torvane_test::DataPath("cli/bad.png"), dir / "right" / "02.jpg");
  const RunResult r = RunTool(SequenceArgs("2", "out"), dir);
  EXPECT_FALSE(r.signalled);
  EXPECT_EQ(r.status, 1) << r.err;
  // The failed frame is listed by its name and with the path as it was given on the command line,
  // so the text holds right/02.jpg and not the full path.
  EXPECT_NE(r.err.find("1 of 3 frames failed:\n  02: right image right/02.jpg is not an image"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("frames: 2 done, 1 failed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir / "out" / "01_cloud.ply"));
  EXPECT_TRUE(fs::exists(dir / "out" / "03_cloud.ply"));
  // The left image of this frame is readable, yet nothing may be written for it: a frame either
  // has its files or has none, while its neighbours 01 and 03 are finished as usual.
  EXPECT_FALSE(fs::exists(dir / "out" / "02_left_rect.png"));
}

// frames.csv without its columns of milliseconds, the one thing that
// differs from run to run.
std::string WithoutTimes(const std::string& csv) {
  std::istringstream in(csv);
  std::string line, kept;
  // Filled from the first line alone and then applied to the rest by position. With a header of
  // frame,read_ms,error, the row 01,12.5,x becomes 01,x, and the number under read_ms is gone.
  std::vector<bool> keep;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream row(line);
    while (std::getline(row, cell, ',')) cells.push_back(cell);
    // The length is tested first because size() - 3 would wrap round for a shorter name and make
    // substr throw.
    if (keep.empty())
      for (const std::string& c : cells)
        keep.push_back(c.size() < 3 || c.substr(c.size() - 3) != "_ms");
    // Cells beyond the header's last column are kept, so an error text that itself contains commas
    // is still compared in full.
    for (size_t i = 0; i < cells.size(); ++i)
      if (i >= keep.size() || keep[i]) kept += cells[i] + ",";
    kept += "\n";
  }
  return kept;
}

TEST(Cli, EveryFileIsTheSameForAnyRunAndJobs) {
  TORVANE_REQUIRE_DATA(kDreameer);
  const fs::path dir = TestFolder();
  LinkSequence(dir, 6);
  // The first character is the number of jobs and the whole word names the output folder, so 4b is
  // a second run with 4 jobs into jobs4b. Comparing both with jobs1 shows differences between
  // repeated runs as well as those caused by the number of jobs.
  for (const char* run : {"1", "4", "4b"}) {
    const RunResult r =
        RunTool(SequenceArgs(std::string(run).substr(0, 1), std::string("jobs") + run), dir);
    ASSERT_FALSE(r.signalled);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frames: 6 done, 0 failed"), std::string::npos) << r.out;
    // stderr is a file here: one progress line per frame.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "jobs1"))
    names.push_back(entry.path().filename().string());
  // Six frames with seven files each, plus frames.csv, make 43 names. The count is checked before
  // the comparison, which looks up exactly these names in the other two folders.
  EXPECT_EQ(names.size(), 6u * 7u + 1);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (const char* other : {"jobs4", "jobs4b"}) {
      const fs::path one = dir / "jobs1" / name, four = dir / other / name;
      ASSERT_TRUE(fs::exists(four));
      // frames.csv holds measured times and is compared without them; the other files must agree
      // to the byte. They are compared inside EXPECT_TRUE so that a mismatch does not print whole
      // pictures to the log.
      if (name == "frames.csv")
        EXPECT_EQ(WithoutTimes(ReadFile(one)), WithoutTimes(ReadFile(four)));
      else
        EXPECT_TRUE(ReadFile(one) == ReadFile(four));
    }
  }
  // One row per frame in frame order, after the header.
  const std::string csv = ReadFile(dir / "jobs1" / "frames.csv");
  EXPECT_EQ(
      csv.substr(0, csv.find('\n')),
      "frame,status,matched,read_ms,rectify_ms,disparity_ms,pictures_ms,cloud_ms,write_ms,error");
  // One header and six frames. Looking for a row together with the newline before it makes sure
  // that the name stands at the start of a line.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
  EXPECT_NE(csv.find("\n01,ok,"), std::string::npos);
  EXPECT_LT(csv.find("\n01,ok,"), csv.find("\n06,ok,"));
}

TEST(Cli, SaveWritesOnlyTheNamedOutputs) {
  TORVANE_REQUIRE_DATA(kDreameer);
  const fs::path dir = TestFolder();
  const std::string d = torvane_test::DataPath(kDreameer);
  std::vector<std::string> args = DreameerCalibration();
  args.insert(args.end(), {"--save", "cloud,disparity16", d + "/left.jpg", d + "/right.jpg"});
  const RunResult r = RunTool(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "torvane-out"))
    names.insert(entry.path().filename().string());
  // Comparing whole sets makes one file too many fail as surely as one too few. frames.csv is
  // expected although --save does not name it.
  EXPECT_EQ(names, (std::set<std::string>{"left_disparity16.png", "left_cloud.ply", "frames.csv"}));
}

// Middlebury's cones, rectified already, against its ground truth (disparity
// times 4, 0 unknown): the figures the program reports are those computed
// here from the map it writes.
TEST(Cli, RectifiedPairIsMeasuredAgainstItsTruth) {
  TORVANE_REQUIRE_DATA("middlebury-2001-2003/cones");
  const fs::path dir = TestFolder();
  const std::string cones = torvane_test::DataPath("middlebury-2001-2003/cones");
  const RunResult r = RunTool({"--rectified", "--truth", cones + "/disp2.pgm", "--truth-scale", "4",
                               cones + "/im2.ppm", cones + "/im6.ppm"},
                              dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path out = dir / "torvane-out";
  EXPECT_FALSE(fs::exists(out / "im2_cloud.ply")) << "no cloud without --focal and --baseline";
  const cv::Mat disparity =
      cv::imread((out / "im2_disparity16.png").string(), cv::IMREAD_UNCHANGED);
  const cv::Mat truth = cv::imread(cones + "/disp2.pgm", cv::IMREAD_UNCHANGED);
  // The loop below reads both pictures at the same coordinates, so unequal sizes would lead to
  // reads outside one of them. An output that is missing is caught here too, its size being 0x0.
  ASSERT_EQ(disparity.size(), truth.size());
  double known = 0, matched = 0, bad[3] = {0, 0, 0};
  for (int y = 0; y < truth.rows; ++y)
    for (int x = 0; x < truth.cols; ++x) {
      const double t = truth.at<uchar>(y, x) / 4.0;
      if (t <= 0) continue;
      ++known;
      // Read from the written file, so the value is unsigned and 0 means no match; a stored 13 is
      // a disparity of 12 pixels. The figures are thus checked against what a user would find on
      // disk.
      const int v = disparity.at<uint16_t>(y, x);
      if (v == 0) continue;
      ++matched;
      const double err = std::abs((v - 1) - t);
      bad[0] += err > 1, bad[1] += err > 2, bad[2] += err > 4;
    }
  // Besides asking for a useful result, this keeps the divisions by matched below from meeting a
  // zero.
  ASSERT_GT(matched, known / 2);
  char expected[256];
  // The same shares appear in two forms, as percentages with two decimals on stdout and as
  // fractions with four in frames.csv, so 91.32 % here is 0.9132 there. Both are compared as text
  // and must round alike.
  std::snprintf(expected, sizeof expected,
                "against the truth: %.2f %% of known pixels matched; bad-1 %.2f %%, bad-2 %.2f %%, "
                "bad-4 %.2f %% of those",
                100 * matched / known, 100 * bad[0] / matched, 100 * bad[1] / matched,
                100 * bad[2] / matched);
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << "\nexpected: " << expected;
  const std::string csv = ReadFile(out / "frames.csv");
  std::snprintf(expected, sizeof expected, ",%.0f,%.4f,%.4f,%.4f,%.4f,", known, matched / known,
                bad[0] / matched, bad[1] / matched, bad[2] / matched);
  EXPECT_NE(csv.find(expected), std::string::npos) << csv << "\nexpected: " << expected;

  // With a focal length and a baseline the cloud is there, in the baseline's
  // unit: the cones stand about 3 m away in the Middlebury set-up.
  const RunResult c = RunTool({"--rectified", "--focal", "3740", "--baseline", "0.16", "--save",
                               "cloud", "--out", "cloud", cones + "/im2.ppm", cones + "/im6.ppm"},
                              dir);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(ReadPly(dir / "cloud" / "im2_cloud.ply").format, "binary_little_endian");
}

// Twelve frames of the dreameer rig as one side-by-side video and as two
// videos, made here; the colour pictures come back as a video of as many
// frames.
TEST(Cli, VideosInAndOut) {
  TORVANE_REQUIRE_DATA(kDreameer);
  const fs::path dir = TestFolder();
  const std::string d = torvane_test::DataPath(kDreameer);
  const int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  // OpenCV's built-in Motion-JPEG writer is named outright, so the test does not hang on the
  // codecs a machine has installed. The 640 columns are two pictures of 320 side by side.
  cv::VideoWriter both((dir / "sbs.avi").string(), cv::CAP_OPENCV_MJPEG, fourcc, 10,
                       cv::Size(640, 240));
  cv::VideoWriter left((dir / "l.avi").string(), cv::CAP_OPENCV_MJPEG, fourcc, 10,
                       cv::Size(320, 240));
  cv::VideoWriter right((dir / "r.avi").string(), cv::CAP_OPENCV_MJPEG, fourcc, 10,
                        cv::Size(320, 240));
  ASSERT_TRUE(both.isOpened() && left.isOpened() && right.isOpened());
  for (int i = 1; i <= 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.jpg", i);
    const cv::Mat l = cv::imread(d + "/left" + name), r = cv::imread(d + "/right" + name);
    ASSERT_FALSE(l.empty() || r.empty());
    cv::Mat pair;
    // The left camera's picture takes the left half. The separate videos get the very same two
    // pictures, which is what allows the maps of both runs to be compared later.
    cv::hconcat(l, r, pair);
    both.write(pair);
    left.write(l);
    right.write(r);
  }
  // Releasing a writer completes its file. The program opens these videos next and needs them
  // finished, so this cannot be left to the destructors at the end of the test.
  both.release();
  left.release();
  right.release();

  std::vector<std::string> args = DreameerCalibration();
  args.insert(args.end(), {"--video", "sbs.avi", "--video-out", "depth.avi", "--save",
                           "disparity16", "--out", "sbs"});
  RunResult r = RunTool(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frames: 12 done, 0 failed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir / "sbs" / "frame000001_disparity16.png"));
  EXPECT_TRUE(fs::exists(dir / "sbs" / "frame000012_disparity16.png"));
  cv::VideoCapture back((dir / "depth.avi").string(), cv::CAP_OPENCV_MJPEG);
  ASSERT_TRUE(back.isOpened());
  int frames = 0;
  // read returns false once the video is exhausted, which ends the loop, so frames is the number
  // of pictures really decoded and not one claimed by the container.
  for (cv::Mat f; back.read(f); ++frames) EXPECT_EQ(f.size(), cv::Size(320, 240));
  EXPECT_EQ(frames, 12);

  args = DreameerCalibration();
  // The videos hold twelve frames, and --frames 5 has to end the run early without this counting
  // as a failure. Frames of a video are numbered from 000001.
  args.insert(args.end(), {"--left-video", "l.avi", "--right-video", "r.avi", "--frames", "5",
                           "--save", "disparity16", "--out", "two"});
  r = RunTool(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frames: 5 done, 0 failed"), std::string::npos) << r.out;
  // The same frames give the same maps, whichever way they come.
  for (const char* name : {"frame000001_disparity16.png", "frame000005_disparity16.png"})
    EXPECT_TRUE(ReadFile(dir / "two" / name) == ReadFile(dir / "sbs" / name)) << name;

  // A video with an odd width cannot be split.
  cv::VideoWriter odd((dir / "odd.avi").string(), cv::CAP_OPENCV_MJPEG, fourcc, 10,
                      cv::Size(321, 240));
  odd.write(cv::Mat(240, 321, CV_8UC3, cv::Scalar::all(90)));
  odd.release();
  args = DreameerCalibration();
  args.insert(args.end(), {"--video", "odd.avi", "--out", "odd"});
  r = RunTool(args, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("odd width"), std::string::npos) << r.err;
  // The width is known only once the video is opened, and still the output folder must not have
  // been created by then.
  EXPECT_FALSE(fs::exists(dir / "odd"));
}

// A sequence takes its truth files by sorted name; each frame's figures are
// those of the same pair run on its own.
TEST(Cli, SequenceIsMeasuredAgainstItsTruthFolder) {
  TORVANE_REQUIRE_DATA("middlebury-2001-2003/cones");
  const fs::path dir = TestFolder();
  const std::string mb = torvane_test::DataPath("middlebury-2001-2003");
  for (const char* sub : {"l", "r", "t"}) fs::create_directories(dir / sub);
  for (const char* scene : {"cones", "teddy"}) {
    // The links carry the scene's name in all three folders, so sorting puts cones first and teddy
    // second in each, and left, right and truth line up. The name of the left file also becomes
    // the frame's name.
    fs::create_symlink(mb + "/" + scene + "/im2.ppm", dir / "l" / (std::string(scene) + ".ppm"));
    fs::create_symlink(mb + "/" + scene + "/im6.ppm", dir / "r" / (std::string(scene) + ".ppm"));
    fs::create_symlink(mb + "/" + scene + "/disp2.pgm", dir / "t" / (std::string(scene) + ".pgm"));
  }
  const RunResult seq =
      RunTool({"--rectified", "--left-dir", "l", "--right-dir", "r", "--truth-dir", "t",
               "--truth-scale", "4", "--save", "disparity16", "--out", "seq"},
              dir);
  ASSERT_EQ(seq.status, 0) << seq.err;
  EXPECT_NE(seq.out.find("against the truth: "), std::string::npos) << seq.out;
  const std::string csv = WithoutTimes(ReadFile(dir / "seq" / "frames.csv"));
  for (const char* scene : {"cones", "teddy"}) {
    SCOPED_TRACE(scene);
    const RunResult one =
        RunTool({"--rectified", "--truth", "t/" + std::string(scene) + ".pgm", "--truth-scale", "4",
                 "--save", "disparity16", "--out", scene, "l/" + std::string(scene) + ".ppm",
                 "r/" + std::string(scene) + ".ppm"},
                dir);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string row = WithoutTimes(ReadFile(dir / scene / "frames.csv"));
    // Drops the header and keeps the single row with its newline. Both runs name the frame after
    // the scene, so the row must turn up unchanged in the table of the sequence.
    const std::string line = row.substr(row.find('\n') + 1);
    EXPECT_NE(csv.find(line), std::string::npos) << csv << "\nexpected the row " << line;
    EXPECT_TRUE(ReadFile(dir / scene / (std::string(scene) + "_disparity16.png")) ==
                ReadFile(dir / "seq" / (std::string(scene) + "_disparity16.png")));
  }
}

TEST(Cli, ShowWithoutADisplayIsBadInput) {
  TORVANE_REQUIRE_DATA(kDreameer);
  const fs::path dir = TestFolder();
  const std::string d = torvane_test::DataPath(kDreameer);
  const char* display = std::getenv("DISPLAY");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is removed. Whether there was a variable at all is remembered by display being null or not.
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  std::vector<std::string> args = DreameerCalibration();
  args.insert(args.end(), {"--show", d + "/left.jpg", d + "/right.jpg"});
  const RunResult r = RunTool(args, dir);
  // Put back before the first check, and with no ASSERT since the removal, so that a failure here
  // cannot leave the tests that follow without their display.
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "torvane-depth: --show needs a display: none is set (DISPLAY is empty)\n");
  EXPECT_FALSE(fs::exists(dir / "torvane-out"));
}

// A copy of the program in a folder without its media module: a video needs
// the module, and its absence is one sentence and status 2, nothing written.
TEST(Cli, VideoWithoutTheMediaModuleIsBadInput) {
  const fs::path dir = TestFolder();
  const fs::path exe = dir / "torvane-depth";
  // RunTool starts the program at its built place, so this test needs a copy and a command of its
  // own. Copying carries the file's permissions along, which keeps the copy executable.
  fs::copy_file(TORVANE_DEPTH_EXE, exe);
  const fs::path err = dir / "stderr.txt";
  // This video is never created. The expected message speaks of the module, so the module has to
  // be looked for before the input file is.
  const std::string video = (dir / "in.avi").string();
  // The change of folder makes the default output folder land in the test's folder, where its
  // absence is checked at the end. Single quotes protect spaces in the paths, but a path that held
  // a single quote itself would break the command.
  const std::string command = "cd '" + dir.string() + "' && '" + exe.string() +
                              "' --rectified --video '" + video + "' 2> '" + err.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // The installed module's folder depends on the install's layout.
  const std::string text = ReadFile(err);
  // The ending compared below is 22 characters long, newline included. Without this guard a
  // shorter text would make size() - 22 wrap round and substr throw.
  ASSERT_GE(text.size(), 22u) << text;
  const std::string expected =
      "torvane-depth: video " + video +
      " needs the program's media module libtorvane_media.so, which cannot be loaded: it is not "
      "installed beside the program (looked for " +
      (dir / "libtorvane_media.so").string() + " and " + dir.string() + "/../";
  // The message is compared from both ends, first up to the start of the second path and then from
  // its file name on. What lies between depends on the install and is left open.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(text.substr(text.size() - 22), "/libtorvane_media.so)\n") << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_FALSE(fs::exists(dir / "torvane-out"));
}

}  // namespace
