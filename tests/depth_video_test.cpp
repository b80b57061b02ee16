// torvane-depth's video frame sources and its video output, on short MJPG
// videos made here from real stereo images; damaged and hostile ones given
// to the program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_source.hpp"
#include "options.hpp"
#include "support/test_data.hpp"
#include "video_out.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using torvane_depth::FrameSource;
using torvane_depth::InputError;
using torvane_depth::SourceFrame;

constexpr char kPairs[] = "raw-pairs-with-calibration/roco321-owl-640x480";

// MJPG is lossy: a decoded frame is within this many grey levels of its
// image on average (about 1.3 at OpenCV's quality), while two different
// images of the set are 27 or more apart.
constexpr double kTolerance = 4;

double MeanDifference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  return cv::norm(a, b, cv::NORM_L1) / (static_cast<double>(a.total()) * a.channels());
}

void WriteVideo(const fs::path& path, const std::vector<cv::Mat>& frames) {
  cv::VideoWriter writer(path.string(), cv::CAP_OPENCV_MJPEG,
                         cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, frames.at(0).size());
  ASSERT_TRUE(writer.isOpened()) << path;
  for (const cv::Mat& frame : frames) writer.write(frame);
}

// Frame `i` of a test video shows pair i % 4.
std::vector<cv::Mat> Cycle(const std::vector<cv::Mat>& images, size_t count) {
  std::vector<cv::Mat> frames;
  for (size_t i = 0; i < count; ++i) frames.push_back(images[i % images.size()]);
  return frames;
}

std::vector<SourceFrame> ReadAll(FrameSource& source) {
  std::vector<SourceFrame> frames;
  SourceFrame frame;
  while (source.Next(frame)) frames.push_back(frame);
  return frames;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DepthVideo : public testing::Test {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_DATA(kPairs);
    static const std::vector<std::string> kNames{"0", "1", "28", "29"};
    if (left_.empty()) {
      for (const std::string& n : kNames) {
        left_.push_back(cv::imread(torvane_test::DataPath(kPairs) + "/left" + n + ".png"));
        right_.push_back(cv::imread(torvane_test::DataPath(kPairs) + "/right" + n + ".png"));
        ASSERT_EQ(left_.back().size(), cv::Size(640, 480));
        ASSERT_EQ(right_.back().size(), cv::Size(640, 480));
      }
      for (size_t i = 0; i < left_.size(); ++i) {
        cv::Mat both;
        cv::hconcat(left_[i], right_[i], both);
        side_by_side_.push_back(both);
      }
    }
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::TempDir()) / "depth_video_test" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Checks that frame i shows pair i % 4, in the right halves, and that
  // every frame kept its own images.
  void ExpectPairs(const std::vector<SourceFrame>& frames) const {
    for (size_t i = 0; i < frames.size(); ++i) {
      const SourceFrame& f = frames[i];
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(f.index, i);
      EXPECT_EQ(f.name, torvane_depth::VideoFrameName(i));
      EXPECT_EQ(f.error, "");
      EXPECT_TRUE(f.left.isContinuous() && f.right.isContinuous());
      EXPECT_LT(MeanDifference(f.left, left_[i % 4]), kTolerance);
      EXPECT_LT(MeanDifference(f.right, right_[i % 4]), kTolerance);
    }
  }

  static std::vector<cv::Mat> left_, right_, side_by_side_;
  fs::path dir_;
};

std::vector<cv::Mat> DepthVideo::left_, DepthVideo::right_, DepthVideo::side_by_side_;

TEST_F(DepthVideo, SideBySideVideoSplitsEachFrameIntoItsTwoHalves) {
  const fs::path video = dir_ / "stereo.avi";
  WriteVideo(video, Cycle(side_by_side_, 12));
  // max_frames: none, fewer than the video holds, exactly as many, more.
  for (const size_t max_frames : {0, 5, 12, 30}) {
    SCOPED_TRACE("max_frames " + std::to_string(max_frames));
    const size_t expected = max_frames == 0 || max_frames > 12 ? 12 : max_frames;
    auto source = torvane_depth::OpenSideBySideVideo(video.string(), max_frames);
    EXPECT_EQ(source->Size(), cv::Size(640, 480));
    EXPECT_EQ(source->Count(), expected);
    EXPECT_EQ(source->Fps(), 10);
    const std::vector<SourceFrame> frames = ReadAll(*source);
    ASSERT_EQ(frames.size(), expected);
    ExpectPairs(frames);
    EXPECT_EQ(frames[0].name, "frame000001");
    EXPECT_EQ(frames.back().name, expected == 12 ? "frame000012" : "frame000005");
    SourceFrame after;
    EXPECT_FALSE(source->Next(after));
  }
}

TEST_F(DepthVideo, TwoVideosArePairedInOrderUntilTheShorterEnds) {
  struct Case {
    size_t left, right, max_frames, expected;
  } cases[] = {{5, 3, 0, 3}, {3, 5, 0, 3}, {5, 3, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " and " + std::to_string(c.right) + " frames, at most " +
                 std::to_string(c.max_frames));
    const fs::path left = dir_ / "left.avi", right = dir_ / "right.avi";
    WriteVideo(left, Cycle(left_, c.left));
    WriteVideo(right, Cycle(right_, c.right));
    auto source = torvane_depth::OpenVideoPair(left.string(), right.string(), c.max_frames);
    EXPECT_EQ(source->Size(), cv::Size(640, 480));
    EXPECT_EQ(source->Count(), c.expected);
    const std::vector<SourceFrame> frames = ReadAll(*source);
    EXPECT_EQ(frames.size(), c.expected);
    ExpectPairs(frames);
  }
}

// Other codecs and containers read as OpenCV's own reader reads them, pixel
// for pixel, where the file is sound.
TEST_F(DepthVideo, CommonCodecsGiveOpenCvsFrames) {
  const struct {
    const char* name;
    const char* fourcc;
  } cases[] = {{"h264.mp4", "avc1"}, {"mpeg4.mp4", "mp4v"}, {"ffv1.mkv", "FFV1"},
               {"xvid.avi", "XVID"}, {"vp8.webm", "VP80"},  {"mjpg.avi", "MJPG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = dir_ / c.name;
    {
      cv::VideoWriter writer(
          video.string(), cv::CAP_FFMPEG,
          cv::VideoWriter::fourcc(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]), 10,
          side_by_side_[0].size());
      ASSERT_TRUE(writer.isOpened());
      for (const cv::Mat& frame : Cycle(side_by_side_, 6)) writer.write(frame);
    }
    auto source = torvane_depth::OpenSideBySideVideo(video.string(), 0);
    EXPECT_EQ(source->Fps(), 10);
    EXPECT_EQ(source->Count(), 6u);
    const std::vector<SourceFrame> frames = ReadAll(*source);
    cv::VideoCapture capture(video.string(), cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    ASSERT_EQ(frames.size(), 6u);
    for (const SourceFrame& f : frames) {
      cv::Mat expected;
      ASSERT_TRUE(capture.read(expected));
      cv::Mat both;
      cv::hconcat(f.left, f.right, both);
      EXPECT_EQ(cv::norm(both, expected, cv::NORM_INF), 0) << f.name;
    }
  }
}

// A stream whose frames change size part-way (two H.264 streams one after
// the other) gives its first frames and fails each frame of the other size
// alone; each of those is decoded at its own size, not read out at the
// first one's.
TEST_F(DepthVideo, FramesOfAnotherSizeFailAlone) {
  auto write = [&](const fs::path& path, const cv::Mat& frame, int count) {
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 10, frame.size());
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < count; ++i) writer.write(frame);
  };
  cv::Mat small;
  cv::resize(side_by_side_[1], small, cv::Size(640, 240));
  write(dir_ / "big.h264", side_by_side_[0], 3);
  write(dir_ / "small.h264", small, 2);
  const fs::path video = dir_ / "mixed.h264";
  std::ofstream(video, std::ios::binary) << Bytes(dir_ / "big.h264") << Bytes(dir_ / "small.h264");
  auto source = torvane_depth::OpenSideBySideVideo(video.string(), 0);
  const std::vector<SourceFrame> frames = ReadAll(*source);
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].error, "");
    EXPECT_LT(MeanDifference(frames[i].left, left_[0]), kTolerance);
  }
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(frames[i].error,
              "video " + video.string() + " changes from 1280x480 to 640x240 at this frame");
    EXPECT_TRUE(frames[i].left.empty() && frames[i].right.empty());
  }
}

// A recording cut short, in its fifth frame and without its index, gives the
// frames that are there (the cut one partly decoded) and then ends.
TEST_F(DepthVideo, TruncatedVideoEndsWhereItIsCut) {
  const fs::path whole = dir_ / "whole.avi", cut = dir_ / "cut.avi";
  WriteVideo(whole, Cycle(side_by_side_, 12));
  const std::string bytes = Bytes(whole);
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 4 / 10);
  auto source = torvane_depth::OpenSideBySideVideo(cut.string(), 0);
  std::vector<SourceFrame> frames = ReadAll(*source);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_LE(frames.size(), 5u);
  EXPECT_EQ(frames.back().error, "");
  frames.pop_back();
  ExpectPairs(frames);
}

TEST_F(DepthVideo, BadInputIsRefusedWithOneSentenceNamingIt) {
  const fs::path good = dir_ / "good.avi", text = dir_ / "notes.avi", empty = dir_ / "empty.avi",
                 odd = dir_ / "odd.avi", small = dir_ / "small.avi";
  WriteVideo(good, Cycle(left_, 2));
  std::ofstream(text) << "not a video\n";
  {
    cv::VideoWriter writer(empty.string(), cv::CAP_OPENCV_MJPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
  }
  cv::Mat wide;
  cv::copyMakeBorder(side_by_side_[0], wide, 0, 0, 0, 1, cv::BORDER_REPLICATE);
  WriteVideo(odd, {wide, wide});
  cv::Mat half;
  cv::resize(right_[0], half, cv::Size(320, 240));
  WriteVideo(small, {half, half});
  const std::string missing = (dir_ / "missing.avi").string();

  struct Case {
    const char* what;
    std::function<void()> open;
    std::string expected;  // part of the message
  } cases[] = {
      {"missing file", [&] { torvane_depth::OpenSideBySideVideo(missing, 0); }, missing},
      {"not a video", [&] { torvane_depth::OpenSideBySideVideo(text.string(), 0); }, text.string()},
      {"no frame", [&] { torvane_depth::OpenSideBySideVideo(empty.string(), 0); }, empty.string()},
      {"odd width", [&] { torvane_depth::OpenSideBySideVideo(odd.string(), 0); },
       "video " + odd.string() + " has an odd width (1281)"},
      {"sizes differ", [&] { torvane_depth::OpenVideoPair(good.string(), small.string(), 0); },
       "left video " + good.string() + " is 640x480 but right video " + small.string() +
           " is 320x240"},
      {"right missing", [&] { torvane_depth::OpenVideoPair(good.string(), missing, 0); },
       "right video " + missing},
      {"left not a video", [&] { torvane_depth::OpenVideoPair(text.string(), good.string(), 0); },
       "left video " + text.string()},
      {"no camera", [] { torvane_depth::OpenCamera(99, 0); }, "camera 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.open();
      ADD_FAILURE() << "opened";
    } catch (const InputError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// The size a file declares is checked against the limit before a frame is
// decoded.
TEST_F(DepthVideo, FramesLargerThanTheLimitAreRefusedFromTheDeclaredSize) {
  const fs::path stereo = dir_ / "stereo.avi", left = dir_ / "left.avi";
  WriteVideo(stereo, {side_by_side_[0]});
  WriteVideo(left, {left_[0]});
  const struct {
    std::function<void()> open;
    std::string expected;
  } cases[] = {
      {[&] { torvane_depth::OpenSideBySideVideo(stereo.string(), 0, 1280 * 480 - 1); },
       "video " + stereo.string() +
           " declares frames of 1280x480 pixels, more than the 614399 "
           "read here"},
      {[&] { torvane_depth::OpenVideoPair(left.string(), left.string(), 0, 1000); },
       "left video " + left.string() +
           " declares frames of 640x480 pixels, more than the 1000 "
           "read here"},
  };
  for (const auto& c : cases) {
    try {
      c.open();
      ADD_FAILURE() << "opened";
    } catch (const InputError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
  EXPECT_EQ(torvane_depth::OpenSideBySideVideo(stereo.string(), 0, 1280 * 480)->Size(),
            cv::Size(640, 480));
}

#ifdef TORVANE_DEPTH_EXE
// Runs the program on `video`; its exit status and what it wrote on
// stderr.
std::pair<int, std::string> RunProgramOn(const fs::path& video, const fs::path& dir) {
  const std::string err = (dir / "stderr").string();
  std::vector<std::string> words{TORVANE_DEPTH_EXE, "--rectified", "--video",
                                 video.string(),    "--out",       (dir / "out").string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "cannot start the program"};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Bytes(err)};
}

// Little-endian 32-bit fields of an AVI header, each `offset` bytes after
// the tag at `tag`'s first place.
void Patch(std::string& bytes, const std::string& tag, size_t offset, uint32_t value) {
  const size_t at = bytes.find(tag);
  ASSERT_NE(at, std::string::npos) << tag;
  for (int i = 0; i < 4; ++i) bytes[at + offset + i] = char(value >> (8 * i));
}

// Each of these ends the program with status 2 and one sentence naming the
// file on stderr, and nothing else there: not a line of FFmpeg's. A frame
// that decodes at another size than the first fails alone (status 1), its
// sentence in the run's list of failed frames.
TEST_F(DepthVideo, ProgramRefusesBadVideosWithOneSentenceAndNothingElse) {
  const fs::path good = dir_ / "good.avi";
  WriteVideo(good, Cycle(side_by_side_, 2));
  const std::string bytes = Bytes(good);
  // The size the container declares (avih and the stream's format), and the
  // size each JPEG frame declares in its start of frame.
  auto declaring = [&](uint32_t w, uint32_t h, bool frames) {
    std::string b = bytes;
    Patch(b, "avih", 8 + 32, w);
    Patch(b, "avih", 8 + 36, h);
    Patch(b, "strf", 8 + 4, w);
    Patch(b, "strf", 8 + 8, h);
    for (size_t at = b.find("\xff\xc0"); frames && at != std::string::npos;
         at = b.find("\xff\xc0", at + 2)) {
      b[at + 5] = char(h >> 8), b[at + 6] = char(h);
      b[at + 7] = char(w >> 8), b[at + 8] = char(w);
    }
    return b;
  };
  // A stream's name that claims 2 GB, which FFmpeg would allocate.
  std::string named = bytes;
  const size_t strf = named.find("strf");
  ASSERT_NE(strf, std::string::npos);
  const uint32_t strf_size = uint32_t(uint8_t(named[strf + 4])) | uint32_t(uint8_t(named[strf + 5]))
                                                                      << 8;
  named.insert(strf + 8 + strf_size, std::string("strn\x00\x94\x35\x77", 8) + "name");
  // The second frame's JPEG header says half the width.
  std::string mixed = bytes;
  const size_t second = mixed.find("\xff\xc0", mixed.find("\xff\xc0") + 2);
  ASSERT_NE(second, std::string::npos);
  mixed[second + 7] = char(640 >> 8), mixed[second + 8] = char(640 & 0xFF);
  // JPEG images one after the other, which FFmpeg reads as a video: the
  // second is smaller than the first.
  std::vector<unsigned char> big, small;
  cv::imencode(".jpg", side_by_side_[0], big);
  cv::Mat half;
  cv::resize(side_by_side_[0], half, cv::Size(640, 240));
  cv::imencode(".jpg", half, small);
  const std::string jpegs =
      std::string(big.begin(), big.end()) + std::string(small.begin(), small.end());
  cv::Mat wide;
  cv::copyMakeBorder(side_by_side_[0], wide, 0, 0, 0, 1, cv::BORDER_REPLICATE);
  WriteVideo(dir_ / "odd.avi", {wide});
  const struct {
    const char* name;
    std::string bytes;  // empty: the file is there already
    const char* phrase;
    int status = 2;
  } cases[] = {
      {"cut.avi", bytes.substr(0, 300), "is cut short or damaged (its AVI header chunk 'JUNK'"},
      {"cut-in-list.avi", bytes.substr(0, 100), "cannot be opened as a video"},
      {"long-name.avi", named, "its AVI header chunk 'strn' claims 2000000000 bytes, more than"},
      {"notes.avi", "not a video\n", "cannot be opened as a video"},
      {"huge.avi", declaring(16000, 16000, true), "holds no frame that can be decoded"},
      {"huge-container.avi", declaring(20000, 10000, false), "holds no frame that can be decoded"},
      {"none.avi", declaring(0, 0, true), "declares no frame size (0x0)"},
      {"mixed.mjpeg", jpegs, "changes from 1280x480 to 640x240 at this frame", 1},
      {"mixed.avi", mixed, "changes from 1280x480 to 640x480 at this frame", 1},
      // A list naming a sound video beside it: FFmpeg may not open that.
      {"list.ffconcat", "ffconcat version 1.0\nfile good.avi\n", "cannot be opened as a video"},
      // Still images that FFmpeg hands to libraries printing on stderr.
      {"image.jxl", std::string("\xff\x0a", 2) + std::string(600, '\x55'),
       "is a JPEG XL image, not a video"},
      {"image.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\"><rect/></svg>",
       "is an SVG image, not a video"},
      {"odd.avi", "",
       "has an odd width (1281), so it cannot be split into a left and a right half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = dir_ / c.name;
    if (!c.bytes.empty()) std::ofstream(video, std::ios::binary) << c.bytes;
    fs::remove_all(dir_ / "out");
    const auto [status, err] = RunProgramOn(video, dir_);
    EXPECT_EQ(status, c.status) << err;
    if (c.status == 2) {
      EXPECT_EQ(err.rfind("torvane-depth: video " + video.string() + " ", 0), 0u) << err;
      EXPECT_NE(err.find(c.phrase), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
      EXPECT_FALSE(fs::exists(dir_ / "out"));
    } else {
      EXPECT_NE(err.find("  frame000002: video " + video.string() + " " + c.phrase),
                std::string::npos)
          << err;
      EXPECT_TRUE(fs::exists(dir_ / "out" / "frame000001_disparity16.png"));
    }
  }
}
#endif

TEST_F(DepthVideo, VideoOutWritesAnMjpgAviThatReadsBackTheSameEveryTime) {
  std::vector<cv::Mat> pictures;
  for (const cv::Mat& image : left_) {
    cv::Mat small;
    cv::resize(image, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    pictures.push_back(small);
  }
  pictures = Cycle(pictures, 6);
  const fs::path first = dir_ / "first.avi", second = dir_ / "second.avi";
  for (const fs::path& path : {first, second}) {
    torvane_depth::VideoOut out(path.string(), cv::Size(320, 240), 10);
    for (const cv::Mat& picture : pictures) out.Add(picture);
  }

  cv::VideoCapture in(first.string());
  ASSERT_TRUE(in.isOpened());
  EXPECT_EQ(in.get(cv::CAP_PROP_FRAME_COUNT), 6);
  EXPECT_EQ(in.get(cv::CAP_PROP_FPS), 10);
  size_t count = 0;
  for (cv::Mat frame; in.read(frame); ++count) {
    ASSERT_LT(count, pictures.size());
    EXPECT_LT(MeanDifference(frame, pictures[count]), kTolerance) << "frame " << count;
  }
  EXPECT_EQ(count, pictures.size());
  // The same pictures give the same bytes.
  EXPECT_TRUE(Bytes(first) == Bytes(second));
}

TEST_F(DepthVideo, VideoOutRefusesBadArgumentsAndWritesAWholeRate) {
  const std::string in_missing_folder = (dir_ / "no" / "such" / "folder" / "out.avi").string();
  EXPECT_THROW(torvane_depth::VideoOut(in_missing_folder, cv::Size(64, 48), 10), InputError);
  EXPECT_THROW(torvane_depth::VideoOut((dir_ / "out.mp4").string(), cv::Size(64, 48), 10),
               InputError);
  EXPECT_THROW(torvane_depth::VideoOut((dir_ / "out.avi").string(), cv::Size(64, 48), 0),
               InputError);
  {
    // The file holds whole frames a second; a slower source still gets one.
    torvane_depth::VideoOut out((dir_ / "out.avi").string(), cv::Size(64, 48), 0.5);
    EXPECT_THROW(out.Add(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0))), std::invalid_argument);
    EXPECT_THROW(out.Add(cv::Mat(48, 65, CV_8UC3, cv::Scalar(0))), std::invalid_argument);
    out.Add(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 128, 255)));
  }
  cv::VideoCapture in((dir_ / "out.avi").string());
  EXPECT_EQ(in.get(cv::CAP_PROP_FPS), 1);
  EXPECT_EQ(in.get(cv::CAP_PROP_FRAME_COUNT), 1);
}

}  // namespace
