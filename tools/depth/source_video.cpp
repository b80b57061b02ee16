// Frames from a side-by-side video, two videos or a side-by-side camera.
//
// A video file goes to FFmpeg through OpenCV, with FFmpeg's own log lines
// off (a failure is reported once, here), and the size its container
// declares is checked before a frame is decoded. OpenCV's own MJPG reader is
// tried only where OpenCV has no FFmpeg: it reports a damaged file on stderr.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <system_error>
#include <utility>

#include "frame_source.hpp"
#include "images.hpp"
#include "io/file_io.hpp"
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
  std::string path;  // of a file
  bool camera = false;
  bool ffmpeg = false;      // read through FFmpeg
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

// OpenCV 4.6 converts each decoded frame into a buffer sized for the first
// frame as decoded, but hands it out at the size the stream declares, and
// scales every later frame with the first one's geometry: a frame decoded
// smaller than the stream declares makes it read past that buffer (the
// bytes beyond become pixels), and one smaller than the first makes FFmpeg's
// scaler read past the frame. MJPEG frames are JPEG images, which declare
// their size in a start-of-frame segment that FFmpeg's decoder reads
// wherever it finds one; so before a frame is decoded every frame of an
// MJPEG stream is read through a second, demuxer-only capture and every
// byte pair that could start such a segment is taken as one: all must give
// the size of the first, and that must be the stream's (or, for a stream
// of interlaced fields, half its height, as FFmpeg's decoder joins them).
// Other codecs get no such check (only decoding through FFmpeg's own API
// would give each frame's size before it is read out).

// The codec tags FFmpeg (5.1) decodes as JPEG frames: AVI's, QuickTime's,
// and "mjpe" that OpenCV makes of the codec's name where a container has
// no tag. Compared in upper case, as FFmpeg's AVI reader also matches.
bool IsJpegFrames(double fourcc) {
  if (!(fourcc >= 1 && fourcc < 4294967296.0)) return false;
  const uint32_t tag = static_cast<uint32_t>(fourcc);
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  static const char* const kTags[] = {
      "MJPG", "MSC2", "LJPG", "DMB1", "MJPA", "JR24", "JPGL", "MJLS", "JPEG", "IJPG", "ACDV",
      "QIVG", "SLMJ", "CJPG", "IJLV", "MVJP", "AVI1", "AVI2", "MTSJ", "ZJPG", "MMJP", "AVDJ",
      "AVRN", "MJPB", "MJPE", "SP5X", "SP54", "SP55", "SP56", "SP57", "SP58", "AMVV", "SMVJ"};
  for (const char* t : kTags)
    if (name == t) return true;
  return false;
}

// Start-of-frame markers that FFmpeg's JPEG decoder reads a size from, and
// those it refuses (taken here all the same).
bool IsStartOfFrame(unsigned char marker) {
  return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
         marker == 0xF7;
}

// What is wrong with the JPEG frames of the file `stream` reads, declared
// `width` x `height`, or "".
std::string JpegFramesProblem(const Stream& stream, int width, int height) {
  cv::VideoCapture packets;
  try {
    if (!packets.open(stream.path, cv::CAP_FFMPEG, {cv::CAP_PROP_FORMAT, -1}))
      return stream.what + " cannot be opened as a video";
  } catch (const cv::Exception&) {
    return stream.what + " cannot be opened as a video";
  }
  int first_w = -1, first_h = -1;
  cv::Mat packet;
  for (size_t frame = 1;; ++frame) {
    try {
      if (!packets.read(packet)) break;
    } catch (const cv::Exception&) {
      break;  // the decoding capture stops there too
    }
    if (!packet.isContinuous() || packet.elemSize() != 1) break;
    const unsigned char* b = packet.ptr<unsigned char>();
    const size_t n = packet.total();
    for (size_t i = 0; i + 9 <= n; ++i) {
      if (b[i] != 0xFF || !IsStartOfFrame(b[i + 1])) continue;
      const int h = b[i + 5] << 8 | b[i + 6], w = b[i + 7] << 8 | b[i + 8];
      if (first_w < 0) {
        first_w = w;
        first_h = h;
      }
      if (w != first_w || h != first_h || w != width || (h != height && 2 * h != height))
        return stream.what + " holds a JPEG frame of " + std::to_string(w) + "x" +
               std::to_string(h) + " pixels (frame " + std::to_string(frame) + ") in a stream of " +
               std::to_string(width) + "x" + std::to_string(height);
    }
  }
  return "";
}

// Reads the first frame of a stream that has just opened; throws InputError
// when the size a file declares is none or too large (or odd, for a
// side-by-side video), or there is no frame or it is not 8-bit grey or
// colour.
cv::Mat ReadFirst(Stream& stream, bool side_by_side) {
  std::string problem =
      SizeProblem(stream, stream.capture.get(cv::CAP_PROP_FRAME_WIDTH),
                  stream.capture.get(cv::CAP_PROP_FRAME_HEIGHT), true, side_by_side);
  if (problem.empty() && stream.ffmpeg && IsJpegFrames(stream.capture.get(cv::CAP_PROP_FOURCC))) {
    // The size as decoded, before OpenCV turns the frame by its metadata.
    int width = int(stream.capture.get(cv::CAP_PROP_FRAME_WIDTH));
    int height = int(stream.capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    if (int(stream.capture.get(cv::CAP_PROP_ORIENTATION_META)) % 180 != 0) std::swap(width, height);
    problem = JpegFramesProblem(stream, width, height);
  }
  if (!problem.empty()) throw InputError(problem);
  cv::Mat first = ReadFrame(stream.capture);
  if (first.empty())
    throw InputError(stream.what +
                     (stream.camera ? " gives no frame" : " holds no frame that can be decoded"));
  // The decoder may find another size than the container's.
  problem = SizeProblem(stream, first.cols, first.rows, false, side_by_side);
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

// Turns FFmpeg's log lines off unless the user has set them: OpenCV reads
// OPENCV_FFMPEG_LOGLEVEL (or OPENCV_FFMPEG_DEBUG) at each open and, without
// either, leaves FFmpeg printing its errors on stderr. With the level set to
// AV_LOG_QUIET (-8) OpenCV's own callback, which prints on stdout, drops
// every line. Set once, before the first file opens, while the program (or
// a test, or a fuzzer) has no other thread reading the environment.
void QuietFfmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!std::getenv("OPENCV_FFMPEG_LOGLEVEL") && !std::getenv("OPENCV_FFMPEG_DEBUG"))
      ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
  });
}

// Opens a video file. The path is checked first: a missing file must not
// reach the capture backends, some of which read a name as a pipeline or
// an image-sequence pattern. FFmpeg reads most formats; OpenCV's own reader
// takes MJPG AVI files when OpenCV is built without FFmpeg.
std::unique_ptr<Stream> OpenFile(const std::string& path, const std::string& what,
                                 uint64_t max_pixels) {
  auto stream = std::make_unique<Stream>();
  stream->what = what + " " + path;
  stream->path = path;
  stream->max_pixels = max_pixels != 0 ? max_pixels : kDefaultMaxPixels;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) throw InputError(stream->what + " does not exist");
  if (!std::filesystem::is_regular_file(status)) throw InputError(stream->what + " is not a file");
  const std::string problem = AviHeaderProblem(path, stream->what);
  if (!problem.empty()) throw InputError(problem);
  QuietFfmpeg();
  const int api =
      cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_OPENCV_MJPEG;
  stream->ffmpeg = api == cv::CAP_FFMPEG;
  try {
    if (stream->capture.open(path, api)) return stream;
  } catch (const cv::Exception&) {
    // Refused below, as any file that does not open.
  }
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
    const cv::Mat first = ReadFirst(*stream_, true);
    if (first.cols % 2 != 0)  // a camera's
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
    cv::Mat first_left = ReadFirst(*left_, false);
    cv::Mat first_right = ReadFirst(*right_, false);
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
