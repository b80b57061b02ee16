// The live view: one highgui window showing the rectified left image and the
// colour disparity side by side, with the frame rate in its title.
//
// highgui cannot be asked whether it will manage to open a window: Debian's
// OpenCV draws its windows with Qt 5, whose X11 platform aborts the process
// (after printing several lines) when it finds no display, rather than
// failing in a way that could be caught. So the display is checked first,
// without touching highgui: DISPLAY must be set, and an X connection to it
// must open. A cv::Exception from creating the window (a build without a
// window system, or one that reports a failed start) is turned into the same
// kind of error.
#include "viewer.hpp"

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "display.hpp"
#include "options.hpp"

namespace torvane_depth {

namespace {

constexpr char kWindow[] = "torvane-depth";
// A wider view is scaled down to this width to fit common screens.
constexpr int kMaxWidth = 1920;

std::string Title(double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) return kWindow;
  std::ostringstream title;
  title.imbue(std::locale::classic());
  title << kWindow << ": " << std::fixed << std::setprecision(1) << fps << " frames/s";
  return title.str();
}

// Whether the user has asked to stop, after waitKey gave `key`.
bool StopAsked(int key) { return torvane_depth::StopAsked(kWindow, key); }

}  // namespace

struct Viewer::Impl {
  cv::Mat view;          // the left image and the colour disparity, side by side
  cv::Mat shown;         // `view`, scaled down when too wide
  std::string title;     // the title last set
  bool stopped = false;  // the user has asked to stop
};

Viewer::Viewer() : impl_(std::make_unique<Impl>()) { OpenWindow(kWindow); }

Viewer::~Viewer() { CloseWindow(kWindow); }

bool Viewer::Show(const cv::Mat& left, const cv::Mat& colour, double fps) {
  Impl& s = *impl_;
  if (s.stopped) return false;
  if ((left.type() != CV_8UC1 && left.type() != CV_8UC3) || colour.type() != CV_8UC3 ||
      left.size() != colour.size() || left.empty())
    throw std::invalid_argument(
        "Viewer::Show: needs a grey or BGR left image and a BGR colour "
        "picture of one size");

  s.view.create(left.rows, 2 * left.cols, CV_8UC3);
  cv::Mat view_left = s.view.colRange(0, left.cols);
  if (left.channels() == 1)
    cv::cvtColor(left, view_left, cv::COLOR_GRAY2BGR);
  else
    left.copyTo(view_left);
  colour.copyTo(s.view.colRange(left.cols, s.view.cols));
  if (s.view.cols > kMaxWidth) {
    const double scale = static_cast<double>(kMaxWidth) / s.view.cols;
    cv::resize(s.view, s.shown, cv::Size(), scale, scale, cv::INTER_AREA);
  } else {
    s.shown = s.view;
  }

  cv::imshow(kWindow, s.shown);
  const std::string title = Title(fps);
  if (title != s.title) {
    cv::setWindowTitle(kWindow, title);
    s.title = title;
  }
  s.stopped = StopAsked(cv::waitKey(1));
  return !s.stopped;
}

void Viewer::Hold(const std::atomic<bool>& stop) {
  Impl& s = *impl_;
  while (!s.stopped && !stop.load()) s.stopped = StopAsked(cv::waitKey(20));
}

}  // namespace torvane_depth
