/*
 * Checks where DrawInfo puts a line of text on an image and what Exec returns of a shell command's
 * output. Both tests are tables: the first compares the returned rectangle and the white pixels
 * with a position worked out by hand, the second compares whole output strings, zero bytes
 * included.
 */
#include "torvane/utility.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

using torvane::Gravity;

TEST(DrawInfo, PlacesTheTextAtEachCornerAndDrawsIntoSharedPixels) {
  const std::string text = "fps 29.97 | 640x480";
  int baseline = 0;
  const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1.0, 1, &baseline);
  const int W = ts.width, H = ts.height, C = 640, R = 480;

  struct Case {
    const char* what;
    int gravity, margin, dx, dy;
    cv::Point origin;
  };
  // The point is the left end of the text's baseline, so at the top it lies one text height below
  // the margin. Offsets are added in image directions at whichever corner: dx = 5 at the right
  // gives C - 10 - W + 5 = C - 5 - W, and dy = -3 at the bottom gives R - 13.
  const Case cases[] = {
      {"top left", torvane::TOP_LEFT, 10, 0, 0, {10, 10 + H}},
      {"top right", torvane::TOP_RIGHT, 10, 0, 0, {C - 10 - W, 10 + H}},
      {"bottom left", torvane::BOTTOM_LEFT, 10, 0, 0, {10, R - 10}},
      {"bottom right", torvane::BOTTOM_RIGHT, 10, 0, 0, {C - 10 - W, R - 10}},
      {"end marker goes top left", torvane::GRAVITY_LAST, 10, 0, 0, {10, 10 + H}},
      {"out-of-range byte goes top left", 100, 10, 0, 0, {10, 10 + H}},
      {"negative byte goes top left", -3, 10, 0, 0, {10, 10 + H}},
      {"offsets, top left", torvane::TOP_LEFT, 10, 5, -3, {15, 7 + H}},
      {"offsets, top right", torvane::TOP_RIGHT, 10, 5, -3, {C - 5 - W, 7 + H}},
      {"offsets, bottom left", torvane::BOTTOM_LEFT, 10, 5, -3, {15, R - 13}},
      {"offsets, bottom right", torvane::BOTTOM_RIGHT, 10, 5, -3, {C - 5 - W, R - 13}},
      {"negative margin, partly outside", torvane::BOTTOM_RIGHT, -4, 0, 0, {C + 4 - W, R + 4}},
      {"negative margin, top left", torvane::TOP_LEFT, -4, 0, 0, {-4, H - 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat canvas = cv::Mat::zeros(R, C, CV_8UC3);
    const cv::Mat shared = canvas;  // another header on the same pixels
    const uchar* data = canvas.data;
    const cv::Rect rect =
        torvane::DrawInfo(canvas, text, static_cast<Gravity>(c.gravity), c.margin, c.dx, c.dy);
    // The rectangle carries the baseline point as its x and y, not the top-left corner of the text
    // box.
    EXPECT_EQ(rect, cv::Rect(c.origin.x, c.origin.y, W, H));
    EXPECT_EQ(canvas.data, data) << "drawn in place";
    EXPECT_EQ(canvas.size(), cv::Size(C, R));

    // White pixels appear in the shared matrix, only around the measured text
    // box above the baseline point (tall glyphs such as '|' rise a little
    // above the measured height).
    cv::Mat gray, drawn;
    cv::cvtColor(shared, gray, cv::COLOR_BGR2GRAY);
    cv::findNonZero(gray == 255, drawn);
    ASSERT_GT(drawn.total(), 0u);
    const cv::Rect box = cv::boundingRect(drawn);
    const cv::Rect glyphs(c.origin.x - 2, c.origin.y - H - 3, W + 4, H + baseline + 5);
    EXPECT_EQ(box & glyphs, box) << "drawn " << box << " outside " << glyphs;
    EXPECT_EQ(cv::countNonZero((gray != 0) & (gray != 255)), 0) << "line type 8 draws no grey";
  }
}

TEST(Exec, ReturnsEveryByteOfStandardOutput) {
  struct Case {
    const char* command;
    std::string expected;
  };
  // The explicit length 6 keeps the zero bytes, as a string built from a bare literal stops at the
  // first one. The 20000 lines of 11 bytes make 220000, more than a Linux pipe holds by default,
  // so the output has to be read while the command runs.
  const Case cases[] = {
      {"printf 'no newline'", "no newline"},
      {"printf 'two\\n\\n'", "two\n\n"},
      {"true", ""},
      {"echo out; echo err >&2", "out\n"},
      {"printf 'a\\000b\\nc\\000'", std::string("a\0b\nc\0", 6)},
      {"head -c 300 /dev/zero | tr '\\000' x", std::string(300, 'x')},
      {"yes 0123456789 | head -n 20000",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "0123456789\n";
         return s;
       }()},
      {"echo partial; exit 3", "partial\n"},
      {"/no/such/command 2>/dev/null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::internal::CaptureStderr();
    std::string out;
    EXPECT_NO_THROW(out = torvane::Exec(c.command));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.expected);
    // Standard error is not part of the result. The child inherits this process's descriptor,
    // which the capture redirects, so its text ends up in `err`.
    if (std::string(c.command).find(">&2") != std::string::npos) {
      EXPECT_EQ(err, "err\n");
    }
  }
}

}  // namespace
