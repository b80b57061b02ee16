// Support utilities: a text label drawn into an image, and the captured
// output of a shell command.
#ifndef TORVANE_UTILITY_HPP
#define TORVANE_UTILITY_HPP

#include <opencv2/core.hpp>
#include <string>

#include "torvane/export.hpp"
#include "torvane/torvane.hpp"

namespace torvane {

/// Draws `text` as one line into `img`, anchored at the corner `gravity`,
/// in FONT_HERSHEY_PLAIN, scale 1.0, thickness 1, white (255, 255, 255, 0),
/// LINE_8.
///
/// With W x H the text size that `cv::getTextSize` measures, the text's
/// bottom-left baseline point (the origin) is placed at
/// (margin, margin + H) for TOP_LEFT and every value other than the three
/// below, (cols - margin - W, margin + H) for TOP_RIGHT, (margin,
/// rows - margin) for BOTTOM_LEFT and (cols - margin - W, rows - margin) for
/// BOTTOM_RIGHT, then moved by (offset_x, offset_y). Nothing is clamped: a
/// position partly outside the image draws what falls inside.
///
/// `img` is written although passed as constant: its pixels change, its
/// header never (no reallocation), and every matrix sharing the pixels shows
/// the text. Returns (origin x, origin y, W, H): the glyphs lie above the
/// rectangle's top edge. OpenCV's exceptions pass through. Calls drawing into
/// the same pixels must be serialised by the caller.
TORVANE_EXPORT cv::Rect DrawInfo(const cv::Mat& img, const std::string& text,
                                 const Gravity& gravity, const int& margin, const int& offset_x,
                                 const int& offset_y);

/// Runs `command` through the system shell (`popen`) and returns every byte
/// it writes to its standard output, NUL bytes and lines of any length
/// included. Standard input and error stay the caller's. The exit status is
/// not reported: a failing command returns what it wrote, often "".
///
/// The command line is run as given; the caller answers for its contents.
/// Blocks until the output is closed and the shell has exited. Throws
/// `std::runtime_error` "popen() failed!" when the command cannot be
/// started, and `std::runtime_error` naming the error when reading the
/// output fails; the pipe is closed exactly once either way.
TORVANE_EXPORT std::string Exec(const char* command);

}  // namespace torvane

#endif  // TORVANE_UTILITY_HPP
