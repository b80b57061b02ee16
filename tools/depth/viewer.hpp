// The live view of --show: the rectified left image and the colour disparity
// side by side in one window, updated every frame.
#ifndef TORVANE_TOOLS_DEPTH_VIEWER_HPP
#define TORVANE_TOOLS_DEPTH_VIEWER_HPP

#include <atomic>
#include <memory>
#include <opencv2/core.hpp>

namespace torvane_depth {

class Viewer {
 public:
  // Opens the window. Throws InputError with a sentence saying so when there
  // is no display to open it on.
  Viewer();
  ~Viewer();

  // Shows one frame (`left` grey or BGR, `colour` CV_8UC3, of one size) with
  // `fps` in the title, and handles the window's events. Returns false once
  // the user has asked to stop (q or Esc, or the window closed). All calls
  // from one thread.
  bool Show(const cv::Mat& left, const cv::Mat& colour, double fps);

  // Keeps the last frame up, handling the window's events, until the user
  // asks to stop (q, Esc, the window closed) or `stop` is set (Ctrl-C).
  void Hold(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_VIEWER_HPP
