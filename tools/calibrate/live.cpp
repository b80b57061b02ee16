// The live capture window.
//
// highgui cannot be asked whether it will manage to open a window: Debian's
// OpenCV draws its windows with Qt 5, whose X11 platform aborts the process
// when it finds no display. So the display is checked first, without
// touching highgui, as torvane-depth's viewer does: DISPLAY must be set and
// an X connection to it must open (unless the user chose another Qt
// platform).
#include "live.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <opencv2/calib3d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "display.hpp"

namespace torvane_calibrate_tool {

using torvane_calibrate::Detection;
using torvane_calibrate::ImagePair;

namespace {

// Highgui knows a window by its name alone, so opening, drawing, titling, the quit check and
// closing must all use this one.
constexpr char kWindow[] = "torvane-calibrate";
// A wider view is scaled down to this width to fit common screens.
constexpr int kMaxWidth = 1600;
// The panel under the views: its rows, and its least width.
constexpr int kLine = 26;  // px
constexpr int kMinWidth = 800;

bool QuitAsked(int key) { return torvane_depth::StopAsked(kWindow, key); }

// Draws a detection into `image` (BGR): the whole grid as OpenCV draws a
// found chessboard, or each corner of a partial view.
void DrawDetection(cv::Mat& image, const torvane_calibrate::Board& board, const Detection& d) {
  // Marks grow with images wider than 640 px, so that they stay visible once the pair is scaled
  // down: an image 1920 px wide gives 3, which puts the text at (30, 90) with strokes 6 px thick.
  const double scale = std::max(1.0, image.cols / 640.0);
  if (!d.found) {
    cv::putText(image, "no board", cv::Point(int(10 * scale), int(30 * scale)),
                cv::FONT_HERSHEY_SIMPLEX, 0.8 * scale, cv::Scalar(0, 0, 255),
                std::max(1, int(2 * scale)), cv::LINE_AA);
    return;
  }
  const cv::Size grid = board.Grid();
  // drawChessboardCorners joins the points row by row as a full grid, so it may only be given as
  // many points as the grid has; a partial view gets separate dots below.
  if (d.points.size() == static_cast<size_t>(grid.area())) {
    cv::drawChessboardCorners(image, grid, d.points, true);
    return;
  }
  for (const cv::Point2f& p : d.points)
    cv::circle(image, p, std::max(2, int(3 * scale)), cv::Scalar(0, 255, 0), -1, cv::LINE_AA);
}

// `at` is the left end of the text's baseline, not its top, which is why callers add 17 to the top
// of a 26 px row.
void Text(cv::Mat& panel, const std::string& text, cv::Point at, cv::Scalar colour) {
  cv::putText(panel, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.55, colour, 1, cv::LINE_AA);
}

}  // namespace

// Everything Redraw needs is kept here, so a new status or message can be shown without a new
// frame. `coverage` and `views` grow together, one entry each per view taken.
struct LiveWindow::Impl {
  torvane_calibrate::Board board;
  cv::Size size;
  Coverage coverage;
  std::vector<ImagePair> views;
  Detection previous_left, previous_right;
  std::string message;
  std::string status;   // the state of the last frame: found, still, taken
  cv::Mat views_image;  // both images, drawn on, at the shown scale
  cv::Mat shown;
  std::string title;
  // Once set it stays set: Look then returns kQuit without detecting anything, and Hold returns at
  // once.
  bool quit = false;

  void Redraw();
};

void LiveWindow::Impl::Redraw() {
  // Before the first Look there is no picture; a status or message set by then is only stored.
  if (views_image.empty()) return;
  // Wide enough for the panel's lines, whatever the images' size.
  const int width = std::max(views_image.cols, kMinWidth);
  // Seven rows: four bars, the status, the count and the message, 7 * 26 + 8 = 190 px in all.
  cv::Mat panel(7 * kLine + 8, width, CV_8UC3, cv::Scalar(40, 40, 40));
  static const char* const kNames[] = {"x", "y", "size", "skew"};
  const std::array<double, 4> progress = coverage.Progress();
  // 70 px on the left hold the names and 90 on the right the percentage. The least width of 800
  // leaves 640, so the cap of 600 applies.
  const int bar_x = 70, bar_w = std::max(50, std::min(width - bar_x - 90, 600));
  for (int k = 0; k < 4; ++k) {
    const int y = 6 + k * kLine;
    Text(panel, kNames[k], cv::Point(10, y + 17), cv::Scalar(230, 230, 230));
    cv::rectangle(panel, cv::Rect(bar_x, y + 3, bar_w, kLine - 8), cv::Scalar(110, 110, 110), 1);
    // The fill stays inside the 1 px outline: with a bar of 600, a progress of 0.5 gives 299 px.
    // This relies on Progress never exceeding 1.
    const int fill = static_cast<int>(progress[k] * (bar_w - 2));
    const cv::Scalar colour = progress[k] >= 1 ? cv::Scalar(60, 200, 60) : cv::Scalar(0, 160, 240);
    if (fill > 0) cv::rectangle(panel, cv::Rect(bar_x + 1, y + 4, fill, kLine - 10), colour, -1);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f %%", 100 * progress[k]);
    Text(panel, percent, cv::Point(bar_x + bar_w + 10, y + 17), cv::Scalar(230, 230, 230));
  }
  const bool enough = coverage.GoodEnough();
  std::string count = std::to_string(views.size()) + " views taken";
  count += enough ? ": good enough, c calibrates"
                  : " (good enough with " + std::to_string(Coverage::kEnoughViews) +
                        " and every bar full); c calibrates, q ends";
  // The status row's background, red until the set is good enough and then green (colours are
  // BGR); it must be drawn before the status text that lies on it.
  cv::rectangle(panel, cv::Rect(bar_x, 6 + 4 * kLine + 3, bar_w, kLine - 8),
                enough ? cv::Scalar(60, 200, 60) : cv::Scalar(0, 0, 200), -1);
  Text(panel, count, cv::Point(10, 6 + 5 * kLine + 17), cv::Scalar(230, 230, 230));
  Text(panel, status, cv::Point(bar_x + 8, 6 + 4 * kLine + 17), cv::Scalar(255, 255, 255));
  if (!message.empty())
    Text(panel, message, cv::Point(10, 6 + 6 * kLine + 17), cv::Scalar(120, 230, 255));
  // create keeps the old pixels when the size is unchanged, and images narrower than the panel
  // leave a strip beside them, so the canvas is cleared first.
  shown.create(views_image.rows + panel.rows, width, CV_8UC3);
  shown.setTo(cv::Scalar(40, 40, 40));
  views_image.copyTo(shown(cv::Rect(0, 0, views_image.cols, views_image.rows)));
  panel.copyTo(shown.rowRange(views_image.rows, shown.rows));
  cv::imshow(kWindow, shown);
  const std::string new_title = std::string(kWindow) + ": " + std::to_string(views.size()) +
                                (views.size() == 1 ? " view" : " views");
  if (new_title != title) {
    cv::setWindowTitle(kWindow, new_title);
    title = new_title;
  }
}

// If OpenWindow throws, the destructor does not run, so CloseWindow is only called for a window
// that was opened.
LiveWindow::LiveWindow(const torvane_calibrate::Board& board, cv::Size image_size)
    : impl_(std::make_unique<Impl>()) {
  impl_->board = board;
  impl_->size = image_size;
  torvane_depth::OpenWindow(kWindow);
}

LiveWindow::~LiveWindow() { torvane_depth::CloseWindow(kWindow); }

LiveWindow::Request LiveWindow::Look(const cv::Mat& left, const cv::Mat& right,
                                     const std::string& name) {
  Impl& s = *impl_;
  if (s.quit) return Request::kQuit;
  // Both cameras at once.
  Detection dl, dr;
  // An exception leaving the thread's function would end the process, so it is carried over and
  // rethrown after the join.
  std::exception_ptr right_error;
  std::thread right_thread([&] {
    try {
      dr = torvane_calibrate::Detect(s.board, right);
    } catch (...) {
      right_error = std::current_exception();
    }
  });
  try {
    dl = torvane_calibrate::Detect(s.board, left);
  } catch (...) {
    // The thread writes to locals of this call, and destroying a joinable std::thread terminates
    // the program, so it is joined before the exception goes on.
    right_thread.join();
    throw;
  }
  right_thread.join();
  if (right_error) std::rethrow_exception(right_error);

  bool taken = false;
  ViewMeasures m;
  if (dl.found && dr.found) {
    // Compares with the previous frame's detections, so it must come before they are replaced
    // below.
    const bool still = Still(s.previous_left, dl) && Still(s.previous_right, dr);
    const bool measured = Measure(s.board, dl, s.size, m);
    if (!still) {
      s.status = "board found: hold it still";
    } else if (!measured || !s.coverage.Adds(m)) {
      s.status = "board found: move it elsewhere, nearer, farther or tilt it";
    } else {
      s.coverage.Add(m);
      // Copying a cv::Mat shares its pixels; the clones keep the view intact when the caller
      // reuses its images.
      s.views.push_back({name, left.clone(), right.clone()});
      s.status = "view " + std::to_string(s.views.size()) + " taken";
      taken = true;
    }
  } else {
    s.status = std::string("board not found in the ") + (!dl.found && !dr.found ? "two images"
                                                         : !dl.found            ? "left image"
                                                                                : "right image");
  }
  // Kept whether or not a view was taken, since the next frame is judged against this one. From
  // here on dl and dr are moved from, so the drawing uses the stored ones.
  s.previous_left = std::move(dl);
  s.previous_right = std::move(dr);

  cv::Mat both(left.rows, 2 * left.cols, CV_8UC3);
  // l and r are windows into `both`. cvtColor writes through them because size and type already
  // match, which needs both images to be of the same size.
  cv::Mat l = both.colRange(0, left.cols), r = both.colRange(left.cols, both.cols);
  cv::cvtColor(left, l, cv::COLOR_GRAY2BGR);
  cv::cvtColor(right, r, cv::COLOR_GRAY2BGR);
  DrawDetection(l, s.board, s.previous_left);
  DrawDetection(r, s.board, s.previous_right);
  if (taken)
    cv::rectangle(both, cv::Rect(0, 0, both.cols, both.rows), cv::Scalar(255, 255, 255), 8);
  // Drawing is done by now, in full-size coordinates. Two images 1280 px wide make 2560, scaled by
  // 0.625 to 1600.
  if (both.cols > kMaxWidth) {
    const double scale = static_cast<double>(kMaxWidth) / both.cols;
    cv::resize(both, s.views_image, cv::Size(), scale, scale, cv::INTER_AREA);
  } else {
    s.views_image = both;
  }
  s.Redraw();
  // Highgui paints and handles events only inside waitKey, so imshow alone would show nothing.
  const int key = cv::waitKey(1);
  if (QuitAsked(key)) {
    s.quit = true;
    return Request::kQuit;
  }
  return key == 'c' || key == 'C' ? Request::kCalibrate : Request::kNone;
}

const std::vector<ImagePair>& LiveWindow::Views() const { return impl_->views; }

const Coverage& LiveWindow::Taken() const { return impl_->coverage; }

// The text lasts until the next Look writes its own status, whereas a message stays until it is
// replaced.
void LiveWindow::SetStatus(const std::string& text) {
  impl_->status = text;
  impl_->Redraw();
  cv::waitKey(1);
}

void LiveWindow::SetMessage(const std::string& text) {
  impl_->message = text;
  impl_->Redraw();
  cv::waitKey(1);
}

// Waits at most 20 ms at a time, so that `stop`, which a signal handler may set, is noticed soon
// even when no key is pressed.
void LiveWindow::Hold(const std::atomic<bool>& stop) {
  Impl& s = *impl_;
  while (!s.quit && !stop.load()) s.quit = QuitAsked(cv::waitKey(20));
}

}  // namespace torvane_calibrate_tool
