// Frames from a side-by-side video, two videos or a side-by-side camera.
//
// A video file is decoded through FFmpeg's own API (video_file.hpp): the
// size its container declares is checked before a frame is decoded, and
// each frame's own size before it is converted, so a frame unlike the first
// fails alone. A camera is read through OpenCV's V4L2 capture.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <system_error>
#include <utility>

#include "frame_source.hpp"
#include "images.hpp"
#include "input_error.hpp"
#include "io/file_io.hpp"
#include "video_file.hpp"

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
  std::unique_ptr<VideoFile> file;  // a video file
  cv::VideoCapture capture;         // a camera
  std::string what;                 // "video NAME", "left video NAME", "camera N", for messages
  bool camera = false;
  uint64_t max_pixels = 0;  // of a file's frames; 0 for a camera
  cv::Size size;            // of the first frame
  int type = 0;             // of the first frame
};

// What is wrong with frames of `width` x `height` pixels from `stream`
// (`declared`: as its container says, before decoding), or "".
std::string SizeProblem(const Stream& stream, double width, double height, bool declared,
                        bool side_by_side) {
  if (stream.camera) return "";
  const std::string size = cv::format("%.0fx%.0f", width, height);
  if (!(width >= 1 && height >= 1))
    return stream.what + (declared ? " declares no frame size (" : " has frames of no size (") +
           (std::isfinite(width) && std::isfinite(height) ? size : "none") + ")";
  if (width * height > double(stream.max_pixels))
    return stream.what + (declared ? " declares" : " has") + " frames of " + size +
           " pixels, more than the " + std::to_string(stream.max_pixels) + " read here";
  if (side_by_side && std::fmod(width, 2) != 0)
    return stream.what + " has an odd width (" + cv::format("%.0f", width) +
           "), so it cannot be split into a left and a right half";
  return "";
}

// The next frame in a Mat of its own (the source keeps no hold on it), or
// an empty Mat at the end or when the frame does not decode.
cv::Mat ReadFrame(Stream& stream) {
  cv::Mat frame;
  if (stream.file) return stream.file->Read(frame) ? frame : cv::Mat();
  try {
    if (!stream.capture.read(frame)) return cv::Mat();
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
  if (frame.type() == CV_8UC4) cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
  return frame;
}

// Reads the first frame of a stream that has just opened; throws InputError
// when the size a file declares is none or too large (or odd, for a
// side-by-side video), or there is no frame or it is not 8-bit grey or
// colour.
cv::Mat ReadFirst(Stream& stream, bool side_by_side) {
  if (stream.file) {
    const cv::Size declared = stream.file->DeclaredSize();
    const std::string problem =
        SizeProblem(stream, declared.width, declared.height, true, side_by_side);
    if (!problem.empty()) throw InputError(problem);
  }
  cv::Mat first = ReadFrame(stream);
  if (first.empty())
    throw InputError(stream.what +
                     (stream.camera ? " gives no frame" : " holds no frame that can be decoded"));
  // The decoder may find another size than the container's.
  const std::string problem = SizeProblem(stream, first.cols, first.rows, false, side_by_side);
  if (!problem.empty()) throw InputError(problem);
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

// The frame count the file gives, or 0 when it gives none (and for a
// camera).
size_t ReportedCount(const Stream& stream) { return stream.file ? stream.file->Count() : 0; }

// The frame rate the stream gives, or 0 when it gives none.
double ReportedFps(Stream& stream) {
  const double fps = stream.file ? stream.file->Fps() : stream.capture.get(cv::CAP_PROP_FPS);
  return std::isfinite(fps) && fps > 0 ? fps : 0;
}

// FFmpeg's AVI reader allocates what a chunk of the header declares (a
// stream's name, its codec's data, a tag) before reading it: a chunk before
// the frames ('movi') that claims more bytes than the file holds is refused
// here before FFmpeg sees it. The reader goes through the header chunk by
// chunk, into lists without skipping them, and so is this walk; the frames
// are not looked at, so that a recording cut short is still read.
std::string AviHeaderProblem(const std::string& path, const std::string& what) {
  torvane::io::InputFile file;
  if (torvane::io::OpenForReading(path, file) != 0 || !file.regular) return "";
  auto read = [&](uint64_t at, unsigned char* to, size_t n) {
    return at + n <= file.size && ::pread(file.fd.Get(), to, n, off_t(at)) == ssize_t(n);
  };
  auto le32 = [](const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  unsigned char h[12];
  if (!read(0, h, 12) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "AVI ", 4) != 0)
    return "";  // not AVI: FFmpeg's own affair
  uint64_t at = 12;
  // Each step moves on by 8 bytes at least: bounded by the file's size.
  while (read(at, h, 12) || read(at, h, 8)) {
    const uint32_t size = le32(h + 4);
    if (std::memcmp(h, "LIST", 4) == 0) {
      if (at + 12 <= file.size && std::memcmp(h + 8, "movi", 4) == 0) return "";
      at += 12;  // into the list
      continue;
    }
    if (at + 8 + uint64_t{size} > file.size) {
      std::string tag;
      for (int i = 0; i < 4; ++i) tag += h[i] >= 0x20 && h[i] < 0x7F ? char(h[i]) : '?';
      return what + " is cut short or damaged (its AVI header chunk '" + tag + "' claims " +
             std::to_string(size) + " bytes, more than the file holds)";
    }
    at += 8 + uint64_t{size} + (size & 1);
  }
  return "";  // cut in its header: FFmpeg does not open it
}

// Opens a video file. The path is checked first, with a sentence for each
// way it can be wrong.
std::unique_ptr<Stream> OpenFile(const std::string& path, const std::string& what,
                                 uint64_t max_pixels) {
  auto stream = std::make_unique<Stream>();
  stream->what = what + " " + path;
  stream->max_pixels = max_pixels != 0 ? max_pixels : kDefaultMaxPixels;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) throw InputError(stream->what + " does not exist");
  if (!std::filesystem::is_regular_file(status)) throw InputError(stream->what + " is not a file");
  const std::string problem = AviHeaderProblem(path, stream->what);
  if (!problem.empty()) throw InputError(problem);
  stream->file = std::make_unique<VideoFile>(path, stream->what, stream->max_pixels);
  return stream;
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
    const cv::Mat first = ReadFirst(*stream_, true);
    if (first.cols % 2 != 0)  // a camera's
      throw InputError(stream_->what + " has an odd width (" + std::to_string(first.cols) +
                       "), so it cannot be split into a left and a right half");
    cv::Mat left, right;
    Split(first, left, right);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Start(std::move(left), std::move(right), ms, ReportedCount(*stream_), ReportedFps(*stream_),
          max_frames);
  }

 private:
  bool Read(cv::Mat& left, cv::Mat& right, std::string& error) override {
    const cv::Mat frame = ReadFrame(*stream_);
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
    cv::Mat first_left = ReadFirst(*left_, false);
    cv::Mat first_right = ReadFirst(*right_, false);
    if (left_->size != right_->size)
      throw InputError(left_->what + " is " + SizeText(left_->size) + " but " + right_->what +
                       " is " + SizeText(right_->size));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const size_t left_count = ReportedCount(*left_);
    const size_t right_count = ReportedCount(*right_);
    const size_t count =
        left_count == 0 || right_count == 0 ? 0 : std::min(left_count, right_count);
    // The left video sets the pace.
    Start(std::move(first_left), std::move(first_right), ms, count, ReportedFps(*left_),
          max_frames);
  }

 private:
  bool Read(cv::Mat& left, cv::Mat& right, std::string& error) override {
    left = ReadFrame(*left_);
    if (left.empty()) return false;
    right = ReadFrame(*right_);
    if (right.empty()) return false;
    error = Unlike(*left_, left);
    if (error.empty()) error = Unlike(*right_, right);
    return true;
  }

  std::unique_ptr<Stream> left_, right_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenSideBySideVideo(const std::string& path, size_t max_frames,
                                                 uint64_t max_pixels) {
  return std::make_unique<SideBySideSource>(OpenFile(path, "video", max_pixels), max_frames);
}

std::unique_ptr<FrameSource> OpenVideoPair(const std::string& left, const std::string& right,
                                           size_t max_frames, uint64_t max_pixels) {
  auto left_stream = OpenFile(left, "left video", max_pixels);
  auto right_stream = OpenFile(right, "right video", max_pixels);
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
