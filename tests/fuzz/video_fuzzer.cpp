// libFuzzer harness of the program's video source on a file: each input is
// written to a file and opened as a side-by-side video, and a few of its
// frames are read, as torvane-depth --video does (seeds: tiny MJPG AVIs in
// corpus/video/, made with cv::VideoWriter). Frames are limited to 2^20
// pixels here, so that what the source allocates for one stays far below
// the fuzzer's malloc limit. A refusal is an InputError; any other
// exception escapes and ends the run as a crash. Every frame given has the
// first one's size, two halves of one size and type. FFmpeg reads the input
// as AVI only (VideoFile::SetFormats, see LLVMFuzzerInitialize).
//
// TORVANE_FUZZ_TMP: where to make a folder for the input file (/dev/shm
// when writable, else /tmp). TORVANE_FUZZ_VERBOSE: say on stderr how each
// input reads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>

#include "frame_source.hpp"
#include "input_error.hpp"
#include "input_file.hpp"
#include "video_file.hpp"

namespace {

using torvane_fuzz::Fail;
using torvane_fuzz::InputFile;
using torvane_fuzz::Verbose;

constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
constexpr size_t kFrames = 4;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the program does: a failure is its one sentence, not OpenCV's lines.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // FFmpeg takes each input as AVI only (unless TORVANE_FUZZ_VIDEO_FORMATS
  // names FFmpeg's demuxers to take it as, or is empty for all):
  // the seeds' container, which the source checks before FFmpeg reads it.
  // FFmpeg and OpenCV are not instrumented, so the fuzzer would only stumble
  // blindly through FFmpeg's other readers, whose faults are FFmpeg's.
  const char* formats = std::getenv("TORVANE_FUZZ_VIDEO_FORMATS");
  torvane_depth::VideoFile::SetFormats(formats ? formats : "avi");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InputFile file("video", "video.avi");
  file.Write(data, size);
  try {
    const auto source = torvane_depth::OpenSideBySideVideo(file.path, kFrames, kMaxPixels);
    const cv::Size half = source->Size();
    if (half.empty() || uint64_t(half.area()) * 2 > kMaxPixels)
      Fail("a video opened with frames of no size or above the limit");
    torvane_depth::SourceFrame frame;
    for (size_t n = 0; source->Next(frame); ++n) {
      if (n >= kFrames) Fail("more frames than asked for");
      if (!frame.error.empty()) continue;
      if (frame.left.size() != half || frame.right.size() != half ||
          frame.left.type() != frame.right.type())
        Fail("a frame whose halves are not of the first frame's size and one type");
      if (Verbose())
        std::fprintf(stderr, "frame %zu: two halves of %dx%d\n", n, half.width, half.height);
    }
  } catch (const torvane_depth::InputError& e) {
    // A refusal: one sentence, as the program prints it.
    if (Verbose()) std::fprintf(stderr, "refused: %s\n", e.what());
  }
  return 0;
}
