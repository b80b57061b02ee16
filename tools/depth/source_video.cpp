// Frames from a side-by-side video, two videos or a side-by-side camera.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <system_error>
#include <utility>

#include "frame_source.hpp"
#include "options.hpp"

namespace torvane_depth {

std::string VideoFrameName(size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "frame%06zu", index + 1);
  return name;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string SizeText(const cv::Size& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// One video file or camera, opened.
struct Stream {
  cv::VideoCapture capture;
  std::string what;  // "video NAME", "left video NAME", "camera N", for messages
  bool camera = false;
  cv::Size size;  // of the first frame
  int type = 0;   // of the first frame
};

// The next frame in a Mat of its own (the capture keeps no hold on it), or an
// empty Mat at the end or when the frame does not decode.
cv::Mat ReadFrame(cv::VideoCapture& capture) {
  cv::Mat frame;
  try {
    if (!capture.read(frame)) return cv::Mat();
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
  if (frame.type() == CV_8UC4) cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
  return frame;
}

// Reads the first frame of a stream that has just opened; throws InputError
// when there is none or it is not 8-bit grey or colour.
cv::Mat ReadFirst(Stream& stream) {
  cv::Mat first = ReadFrame(stream.capture);
  if (first.empty())
    throw InputError(stream.what +
                     (stream.camera ? " gives no frame" : " holds no frame that can be decoded"));
  if (first.type() != CV_8UC1 && first.type() != CV_8UC3)
    throw InputError(stream.what + " gives frames of OpenCV type " + std::to_string(first.type()) +
                     ", not 8-bit grey or colour");
  stream.size = first.size();
  stream.type = first.type();
  return first;
}

// A frame unlike the stream's first one is reported, not passed on.
std::string Unlike(const Stream& stream, const cv::Mat& frame) {
  if (frame.size() != stream.size)
    return stream.what + " changes from " + SizeText(stream.size) + " to " +
           SizeText(frame.size()) + " at this frame";
  if (frame.type() != stream.type) return stream.what + " changes its pixel type at this frame";
  return "";
}

// The frame count the container gives, or 0 when it gives none.
size_t ReportedCount(cv::VideoCapture& capture) {
  const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
  return std::isfinite(count) && count >= 1 && count < 1e15 ? static_cast<size_t>(count) : 0;
}

// The frame rate the stream gives, or 0 when it gives none.
double ReportedFps(cv::VideoCapture& capture) {
  const double fps = capture.get(cv::CAP_PROP_FPS);
  return std::isfinite(fps) && fps > 0 ? fps : 0;
}

// Opens a video file. The path is checked first: a missing file must not
// reach the capture backends, some of which read a name as a pipeline or
// an image-sequence pattern. FFmpeg reads most formats; OpenCV's own reader
// takes MJPG AVI files when FFmpeg is absent.
std::unique_ptr<Stream> OpenFile(const std::string& path, const std::string& what) {
  auto stream = std::make_unique<Stream>();
  stream->what = what + " " + path;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) throw InputError(stream->what + " does not exist");
  if (!std::filesystem::is_regular_file(status)) throw InputError(stream->what + " is not a file");
  for (const int api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG})
    if (stream->capture.open(path, api)) return stream;
  throw InputError(stream->what + " cannot be opened as a video");
}

// Frames are read through Read(); the first is read by the opening function
// so that a source with no frame fails before anything is written.
class VideoSource : public FrameSource {
 public:
  cv::Size Size() const override { return size_; }
  size_t Count() const override { return count_; }
  double Fps() const override { return fps_; }

  bool Next(SourceFrame& frame) override {
    if (ended_ || (max_frames_ != 0 && next_ >= max_frames_)) return false;
    frame = SourceFrame();
    if (have_first_) {
      have_first_ = false;
      frame.left = std::move(first_left_);
      frame.right = std::move(first_right_);
      frame.read_ms = first_ms_;
    } else {
      const auto start = Clock::now();
      if (!Read(frame.left, frame.right, frame.error)) {
        ended_ = true;
        return false;
      }
      frame.read_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!frame.error.empty()) frame.left = frame.right = cv::Mat();
    }
    frame.index = next_++;
    frame.name = VideoFrameName(frame.index);
    return true;
  }

 protected:
  // The next frame's two images; false at the end of the source. A frame
  // that decodes but cannot be used comes back with `error` set.
  virtual bool Read(cv::Mat& left, cv::Mat& right, std::string& error) = 0;

  // Keeps the first frame, read by the opening function in `ms`.
  void Start(cv::Mat left, cv::Mat right, double ms, size_t reported_count, double fps,
             size_t max_frames) {
    size_ = left.size();
    fps_ = fps;
    first_left_ = std::move(left);
    first_right_ = std::move(right);
    first_ms_ = ms;
    have_first_ = true;
    max_frames_ = max_frames;
    count_ = max_frames != 0 && reported_count > max_frames ? max_frames : reported_count;
  }

 private:
  cv::Size size_;
  size_t count_ = 0, max_frames_ = 0, next_ = 0;
  bool ended_ = false, have_first_ = false;
  cv::Mat first_left_, first_right_;
  double first_ms_ = 0, fps_ = 0;
};

// One stream whose frames hold the left image in their left half.
class SideBySideSource final : public VideoSource {
 public:
  SideBySideSource(std::unique_ptr<Stream> stream, size_t max_frames) : stream_(std::move(stream)) {
    const auto start = Clock::now();
    const cv::Mat first = ReadFirst(*stream_);
    if (first.cols % 2 != 0)
      throw InputError(stream_->what + " has an odd width (" + std::to_string(first.cols) +
                       "), so it cannot be split into a left and a right half");
    cv::Mat left, right;
    Split(first, left, right);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Start(std::move(left), std::move(right), ms,
          stream_->camera ? 0 : ReportedCount(stream_->capture), ReportedFps(stream_->capture),
          max_frames);
  }

 private:
  bool Read(cv::Mat& left, cv::Mat& right, std::string& error) override {
    const cv::Mat frame = ReadFrame(stream_->capture);
    if (frame.empty()) return false;
    error = Unlike(*stream_, frame);
    if (error.empty()) Split(frame, left, right);
    return true;
  }

  // Each half in a continuous Mat of its own.
  static void Split(const cv::Mat& frame, cv::Mat& left, cv::Mat& right) {
    const int half = frame.cols / 2;
    left = frame(cv::Rect(0, 0, half, frame.rows)).clone();
    right = frame(cv::Rect(half, 0, half, frame.rows)).clone();
  }

  std::unique_ptr<Stream> stream_;
};

// Two streams, frames paired in order.
class PairSource final : public VideoSource {
 public:
  PairSource(std::unique_ptr<Stream> left, std::unique_ptr<Stream> right, size_t max_frames)
      : left_(std::move(left)), right_(std::move(right)) {
    const auto start = Clock::now();
    cv::Mat first_left = ReadFirst(*left_);
    cv::Mat first_right = ReadFirst(*right_);
    if (left_->size != right_->size)
      throw InputError(left_->what + " is " + SizeText(left_->size) + " but " + right_->what +
                       " is " + SizeText(right_->size));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const size_t left_count = ReportedCount(left_->capture);
    const size_t right_count = ReportedCount(right_->capture);
    const size_t count =
        left_count == 0 || right_count == 0 ? 0 : std::min(left_count, right_count);
    // The left video sets the pace.
    Start(std::move(first_left), std::move(first_right), ms, count, ReportedFps(left_->capture),
          max_frames);
  }

 private:
  bool Read(cv::Mat& left, cv::Mat& right, std::string& error) override {
    left = ReadFrame(left_->capture);
    if (left.empty()) return false;
    right = ReadFrame(right_->capture);
    if (right.empty()) return false;
    error = Unlike(*left_, left);
    if (error.empty()) error = Unlike(*right_, right);
    return true;
  }

  std::unique_ptr<Stream> left_, right_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenSideBySideVideo(const std::string& path, size_t max_frames) {
  return std::make_unique<SideBySideSource>(OpenFile(path, "video"), max_frames);
}

std::unique_ptr<FrameSource> OpenVideoPair(const std::string& left, const std::string& right,
                                           size_t max_frames) {
  auto left_stream = OpenFile(left, "left video");
  auto right_stream = OpenFile(right, "right video");
  return std::make_unique<PairSource>(std::move(left_stream), std::move(right_stream), max_frames);
}

std::unique_ptr<FrameSource> OpenCamera(int index, size_t max_frames) {
  auto stream = std::make_unique<Stream>();
  stream->what = "camera " + std::to_string(index);
  stream->camera = true;
  if (index < 0) throw InputError(stream->what + " does not exist: cameras are numbered from 0");
  if (!stream->capture.open(index, cv::CAP_V4L2))
    throw InputError(stream->what + " (/dev/video" + std::to_string(index) + ") cannot be opened");
  return std::make_unique<SideBySideSource>(std::move(stream), max_frames);
}

}  // namespace torvane_depth
