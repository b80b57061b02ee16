// The text overlay and the shell command capture.
#include "torvane/utility.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace torvane {

// Writes into the caller's pixels although img is const. putText takes the left end of the
// baseline as its origin, so the top gravities add the text height to the margin: margin 5 and
// height 10 put the baseline at y 15.
cv::Rect DrawInfo(const cv::Mat& img, const std::string& text, const Gravity& gravity,
                  const int& margin, const int& offset_x, const int& offset_y) {
  constexpr int kFont = cv::FONT_HERSHEY_PLAIN;
  constexpr double kScale = 1.0;
  constexpr int kThickness = 1;
  int baseline = 0;
  const cv::Size text_size = cv::getTextSize(text, kFont, kScale, kThickness, &baseline);
  const int w = text_size.width, h = text_size.height;

  cv::Point origin;
  switch (gravity) {
    case TOP_RIGHT:
      origin = cv::Point(img.cols - margin - w, margin + h);
      break;
    case BOTTOM_LEFT:
      origin = cv::Point(margin, img.rows - margin);
      break;
    case BOTTOM_RIGHT:
      origin = cv::Point(img.cols - margin - w, img.rows - margin);
      break;
    default:  // TOP_LEFT, GRAVITY_LAST and any other byte
      origin = cv::Point(margin, margin + h);
      break;
  }
  // Offsets are added after the corner is chosen, so positive values move the text right and down
  // for every gravity.
  origin.x += offset_x;
  origin.y += offset_y;

  // Fixed size and type: the drawing goes into the existing pixels.
  cv::_InputOutputArray pixels(img);
  cv::putText(pixels, text, origin, kFont, kScale, cv::Scalar(255, 255, 255, 0), kThickness,
              cv::LINE_8, false);
  return cv::Rect(origin.x, origin.y, w, h);
}

std::string Exec(const char* command) {
  struct PipeCloser {
    // A popen stream must be closed with pclose, which also waits for the shell to end; the
    // unique_ptr does this on a throw as well.
    void operator()(FILE* pipe) const { pclose(pipe); }
  };
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command, "r"));
  if (!pipe) throw std::runtime_error("popen() failed!");

  std::string result;
  char buffer[4096];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get());
    // Appended by count, so NUL bytes survive, and before the checks below, so a read cut short by
    // a signal keeps its bytes.
    result.append(buffer, n);
    if (n == sizeof buffer) continue;
    if (std::feof(pipe.get())) break;
    if (std::ferror(pipe.get())) {
      if (errno == EINTR) {  // interrupted by a signal: nothing was lost
        std::clearerr(pipe.get());
        continue;
      }
      throw std::runtime_error(std::string("reading the command's output failed: ") +
                               std::strerror(errno));
    }
  }
  return result;
}

}  // namespace torvane
