// torvane-depth's video frame sources and its video output, on short MJPG
// videos made here from real stereo images.
#include <gtest/gtest.h>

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
