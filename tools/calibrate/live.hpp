// The live capture of --show: both views side by side in one window with
// the board drawn where it is found, bars for the coverage of the views
// taken, and views taken by themselves when they add to it.
#ifndef TORVANE_TOOLS_CALIBRATE_LIVE_HPP
#define TORVANE_TOOLS_CALIBRATE_LIVE_HPP

#include <atomic>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "board.hpp"
#include "coverage.hpp"
#include "detect.hpp"

namespace torvane_calibrate_tool {

class LiveWindow {
 public:
  // Opens the window for frames of `image_size` (each camera's). Throws
  // InputError with a sentence saying so when there is no display to open
  // it on.
  LiveWindow(const torvane_calibrate::Board& board, cv::Size image_size);
  ~LiveWindow();
  LiveWindow(const LiveWindow&) = delete;
  LiveWindow& operator=(const LiveWindow&) = delete;

  enum class Request { kNone, kCalibrate, kQuit };

  // Looks at one frame (8-bit grey images of the window's size): finds the
  // board in both images, takes the pair as a view when the board is still
  // in both (Still against the previous frame) and its measures in the left
  // image add to the coverage (Coverage::Adds), shows the frame with the
  // board, the bars and the count of views, and handles the window's
  // events. Returns what the user asked for: c calibrate, q or Esc (or
  // closing the window) quit. All calls from one thread.
  Request Look(const cv::Mat& left, const cv::Mat& right, const std::string& name);

  // The views taken, in order; their images are the window's own copies.
  const std::vector<torvane_calibrate::ImagePair>& Views() const;
  const Coverage& Taken() const;

  // Shows `text` under the bars (the calibration's figures, or why it
  // failed) until the next one.
  void SetMessage(const std::string& text);

  // Shows `text` in the place of the last frame's state (board found,
  // still, taken).
  void SetStatus(const std::string& text);

  // Keeps the last frame up, handling the window's events, until the user
  // asks to quit or `stop` is set (Ctrl-C).
  void Hold(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane_calibrate_tool

#endif  // TORVANE_TOOLS_CALIBRATE_LIVE_HPP
