// A video file decoded through FFmpeg's own API, frame by frame, with every
// frame's size known before it is converted and handed out.
#ifndef TORVANE_TOOLS_SOURCES_VIDEO_FILE_HPP
#define TORVANE_TOOLS_SOURCES_VIDEO_FILE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace torvane_depth {

// The first video stream of one regular file, decoded in software (one
// frame at a time, its slices on several threads where the codec has them)
// and converted to 8-bit BGR as OpenCV's FFmpeg reader converts it (bicubic
// chroma, BT.601 unless the stream says otherwise), turned by the stream's
// display matrix as OpenCV turns it.
//
// What FFmpeg reads is the file itself: it is opened here and handed to
// FFmpeg as a stream of bytes, so that no name in the file (a playlist, a
// concatenation, a reference to another file) opens anything else. The
// decoder refuses a frame of more than `max_pixels` pixels before it
// allocates it, in the stream-probing pass too. FFmpeg's log is off; a
// failure is reported by the caller, once.
//
// Not thread-safe: one thread reads a VideoFile at a time.
class VideoFile {
 public:
  // Opens `path`; throws InputError with a sentence that starts with `what`
  // ("video NAME") when it is not a regular file, holds no video stream
  // FFmpeg can decode, or declares more than `max_pixels` pixels (checked
  // by the caller on DeclaredSize(), and by the decoder on every frame).
  VideoFile(const std::string& path, const std::string& what, uint64_t max_pixels);
  ~VideoFile();
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;

  // The frame size the container declares, as handed out (turned by the
  // display matrix); 0x0 when it declares none.
  cv::Size DeclaredSize() const;

  // Frames per second and the frame count, as OpenCV's reader gives them
  // (the average frame rate, else the time base's; the container's count,
  // else duration x rate); 0 when unknown.
  double Fps() const;
  size_t Count() const;

  // Decodes the next frame into `bgr` (a Mat of its own, CV_8UC3); false at
  // the end of the stream or where decoding stops. Frames may differ in
  // size from one to the next: each is converted at its own size.
  bool Read(cv::Mat& bgr);

  // Restricts the containers FFmpeg may take files as, for every VideoFile
  // opened afterwards: a comma-separated list of FFmpeg's demuxer names, or
  // "" for all. For the fuzzer.
  static void SetFormats(const std::string& formats);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_SOURCES_VIDEO_FILE_HPP
