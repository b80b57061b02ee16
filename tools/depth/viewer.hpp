// The live view of --show: the rectified left image and the colour disparity
// side by side in one window, updated every frame.
#ifndef TORVANE_TOOLS_DEPTH_VIEWER_HPP
#define TORVANE_TOOLS_DEPTH_VIEWER_HPP

#include <atomic>
#include <memory>
#include <opencv2/core.hpp>

namespace torvane_depth {

// The calls are virtual: torvane-depth gets its viewer from the media module
// it loads for --show (media.hpp) and reaches highgui only through them.
class Viewer {
 public:
  // Opens the window. Throws InputError with a sentence saying so when there
  // is no display to open it on.
  Viewer();
  virtual ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Shows one frame (`left` grey or BGR, `colour` CV_8UC3, of one size) with
  // `fps` in the title, and handles the window's events. Returns false once
  // the user has asked to stop (q or Esc, or the window closed). All calls
  // from one thread.
  virtual bool Show(const cv::Mat& left, const cv::Mat& colour, double fps);

  // Keeps the last frame up, handling the window's events, until the user
  // asks to stop (q, Esc, the window closed) or `stop` is set (Ctrl-C).
  virtual void Hold(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_VIEWER_HPP
