// The colour disparity pictures of a run as one video.
#ifndef TORVANE_TOOLS_DEPTH_VIDEO_OUT_HPP
#define TORVANE_TOOLS_DEPTH_VIDEO_OUT_HPP

#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace torvane_depth {

// An MJPG video in an AVI file, which OpenCV writes without FFmpeg. Frames
// are added in order from one thread. The calls are virtual: torvane-depth
// gets its writer from the media module it loads for --video-out (media.hpp)
// and reaches videoio only through them.
class VideoOut {
 public:
  // Opens `path` for frames of `size` (CV_8UC3) at `fps`. Throws InputError
  // when it cannot be created.
  VideoOut(const std::string& path, cv::Size size, double fps);
  virtual ~VideoOut();
  VideoOut(const VideoOut&) = delete;
  VideoOut& operator=(const VideoOut&) = delete;
  // Adds one picture (CV_8UC3 of the video's size; std::invalid_argument
  // otherwise).
  virtual void Add(const cv::Mat& picture);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_VIDEO_OUT_HPP
