/*
 * Turns a finished calibration into a short text for a terminal, a JSON document and four PNG
 * pictures. WriteReport makes the folder, then builds and writes one file after another, each
 * through WriteFile, which turns a failed write into InputError. Summary and ReportJson only read
 * the result and return strings; Fixed formats the measured values of the first, Number and Quote
 * those of the second, so that NaN or infinity comes out as "n/a" or null. The pictures start from
 * a Canvas of the calibration's image size, so corner coordinates are drawn where they were seen.
 */
#include "report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "input_error.hpp"
#include "io/file_io.hpp"

namespace torvane_calibrate {
namespace {

using torvane_depth::InputError;

// JSON has no NaN or infinity, hence null. 17 significant digits are enough to read the same
// double back; 0.1 becomes 0.10000000000000001. The longest such text has 24 characters, which
// fits the buffer.
std::string Number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// `format` must hold exactly one conversion, for a double. snprintf cuts the text at 63
// characters.
std::string Fixed(const char* format, double value) {
  if (!std::isfinite(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A JSON string: quotes, backslashes and control characters escaped, bytes
// that are not UTF-8 replaced by U+FFFD.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The loop has no step of its own: each branch advances `i` by the bytes it consumed.
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of a well-formed UTF-8 sequence starting here, or 0.
      size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                   : c >= 0xe0 && c <= 0xef ? 3
                   : c >= 0xf0 && c <= 0xf4 ? 4
                                            : 0;
      // A sequence cut short by the end of the text is refused here, before its missing bytes are
      // read.
      if (len && i + len <= n) {
        for (size_t k = 1; k < len; ++k)
          if ((s[i + k] & 0xc0) != 0x80) len = 0;
        // Continuation bytes alone do not make a sequence valid: after 0xe0 a second byte below
        // 0xa0 is an overlong form, after 0xed one above 0x9f encodes a surrogate.
        if (len == 3 && ((c == 0xe0 && s[i + 1] < 0xa0) || (c == 0xed && s[i + 1] > 0x9f))) len = 0;
        // Likewise for four bytes: overlong after 0xf0, beyond U+10FFFF after 0xf4.
        if (len == 4 && ((c == 0xf0 && s[i + 1] < 0x90) || (c == 0xf4 && s[i + 1] > 0x8f))) len = 0;
      } else {
        len = 0;
      }
      if (len) {
        out.append(text, i, len);
        i += len;
      } else {
        // Only one byte is given up, so the next one is tried as a new start: the bytes e2 82 41
        // give two replacements and then "A".
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

void MakeFolder(const std::string& dir) {
  if (dir.empty()) throw InputError("--report needs a folder name.");
  // Each missing folder on the way, as mkdir -p.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    // For "a/b/c" the parts are "a", "a/b" and, once no slash is left, the whole name. The search
    // starts at 1 so that the root's slash does not give an empty part.
    const std::string part = dir.substr(0, at);
    // EEXIST is accepted so that folders already there do not stop the walk; it also comes back
    // for a plain file of that name, which is why stat has the last word below.
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      throw InputError("cannot make the report folder " + part + ": " + std::strerror(errno) + ".");
    // Must leave before the loop's step: npos + 1 wraps to 0 and the search would start over.
    if (at == std::string::npos) break;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw InputError("the report folder " + dir + " is not a folder.");
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  const torvane::io::ReplaceResult r = torvane::io::ReplaceFile(path, data, size);
  if (r.error != 0) throw InputError("cannot write " + path + ": " + std::strerror(r.error) + ".");
}

// A white BGR image with the nine inner lines each way of a 10 x 10 grid, the same cells that the
// coverage figure counts. At 1280 px wide the vertical lines stand at 128, 256 and so on up to
// 1152.
cv::Mat Canvas(cv::Size size) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Scalar line(200, 200, 200);
  for (int i = 1; i < 10; ++i) {
    const int x = i * size.width / 10, y = i * size.height / 10;
    cv::line(image, {x, 0}, {x, size.height - 1}, line, 1);
    cv::line(image, {0, y}, {size.width - 1, y}, line, 1);
  }
  return image;
}

// Sub-pixel drawing: coordinates with 4 fractional bits.
constexpr int kShift = 4;
// The result is only meaningful to drawing calls that are also given kShift. 10.3 becomes 165,
// which is drawn at 10.3125.
cv::Point Fixed16(cv::Point2f p) {
  return cv::Point(cvRound(p.x * (1 << kShift)), cvRound(p.y * (1 << kShift)));
}

// A line of text at the bottom left, on a white box.
void Label(cv::Mat& image, const std::string& text, int line = 0) {
  // 0.4 up to 640 px wide, then in proportion to the width: 0.8 at 1280.
  const double scale = std::max(0.4, image.cols / 1600.0);
  int baseline = 0;
  const cv::Size extent = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  // The height of one white box with its 4 px margins, so that labels with successive `line`
  // values stack upwards.
  const int step = extent.height + baseline + 8;
  // putText takes the left end of the baseline, so the part below the baseline is kept clear of
  // the image's edge.
  const cv::Point at(10, image.rows - 8 - baseline - line * step);
  cv::rectangle(image, {at.x - 4, at.y - extent.height - 4},
                {at.x + extent.width + 4, at.y + baseline + 4}, cv::Scalar(255, 255, 255),
                cv::FILLED);
  cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 1,
              cv::LINE_AA);
}

cv::Mat CornersPicture(cv::Size size, const std::vector<cv::Point2f>& used,
                       const std::vector<cv::Point2f>& dropped) {
  cv::Mat image = Canvas(size);
  // 2 px below 1200 px of width, 3 px at 1280. Radii are shifted as well as centres, because
  // kShift applies to both.
  const int radius = std::max(2, size.width / 400);
  for (const auto& p : used)
    cv::circle(image, Fixed16(p), radius << kShift, cv::Scalar(0, 160, 0), 1, cv::LINE_AA, kShift);
  // Drawn after the used corners, larger and thicker, so that a dropped one stays visible in a
  // crowd.
  for (const auto& p : dropped)
    cv::circle(image, Fixed16(p), (radius + 1) << kShift, cv::Scalar(0, 0, 230), 2, cv::LINE_AA,
               kShift);
  Label(image, "corners used (green): " + std::to_string(used.size()) +
                   ", dropped (red): " + std::to_string(dropped.size()));
  return image;
}

cv::Mat ResidualsPicture(cv::Size size, const std::vector<cv::Point2f>& used,
                         const std::vector<cv::Point2f>& residuals) {
  cv::Mat image = Canvas(size);
  // x100, or less when the residuals are large, so that the longest arrows
  // stay within a tenth of the width.
  double longest = 0;
  for (const auto& r : residuals)
    longest = std::max(longest, std::hypot(static_cast<double>(r.x), static_cast<double>(r.y)));
  // With a width of 1280 the limit is 128 px: a longest residual of 2.5 px would take 250 px at
  // x100, so x10 is used and it takes 25. The factor stops at 1, so a residual that is itself
  // longer than the limit is drawn at its true length.
  double magnify = 100;
  while (magnify > 1 && longest * magnify > size.width / 10.0) magnify /= 10;
  // `used` and `residuals` run in parallel, one residual per corner; the shorter list ends the
  // loop.
  for (size_t i = 0; i < used.size() && i < residuals.size(); ++i) {
    // The arrow starts at the observed corner and points away from the projected one.
    const cv::Point2f to = used[i] + residuals[i] * static_cast<float>(magnify);
    cv::arrowedLine(image, Fixed16(used[i]), Fixed16(to), cv::Scalar(160, 60, 0), 1, cv::LINE_AA,
                    kShift, 0.2);
  }
  char text[96];
  std::snprintf(text, sizeof text, "residuals (observed - projected) x%g; the bar above is 1 px",
                magnify);
  Label(image, text);
  // The scale bar, one pixel of residual long, above the text.
  const int bar = cvRound(magnify);
  // The lift follows the text scale of Label, so that the bar clears the text at larger widths: 56
  // px from the bottom at 1280.
  const int y = image.rows - 8 - static_cast<int>(60 * std::max(0.4, image.cols / 1600.0));
  cv::rectangle(image, {6, y - 6}, {14 + bar, y + 6}, cv::Scalar(255, 255, 255), cv::FILLED);
  cv::line(image, {10, y}, {10 + bar, y}, cv::Scalar(0, 0, 0), 2);
  return image;
}

// Encoded in memory first, so that a picture is replaced through the same path as report.json and
// an encoding failure leaves the old file alone.
void WritePicture(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", image, png)) throw InputError("cannot encode " + path + ".");
  WriteFile(path, png.data(), png.size());
}

}  // namespace

std::string Summary(const Result& result, const Board& board) {
  std::string out;
  int used = 0;
  for (const auto& v : result.views) used += v.used;
  out +=
      "views: " + std::to_string(used) + " used of " + std::to_string(result.views.size()) + "\n";
  out += "RMS reprojection error (OpenCV's: root mean square of the 2-D distance): " +
         Fixed("%.4f", result.rms) + " px; left " + Fixed("%.4f", result.rms_left) + " px, right " +
         Fixed("%.4f", result.rms_right) + " px\n";
  out += "rectified epipolar error (RMS of the row difference): " +
         Fixed("%.4f", result.epipolar_rms) + " px\n";
  out += "baseline: " + Fixed("%.6f", result.baseline) + " m +- " +
         Fixed("%.6f", result.baseline_sigma) + " m\n";
  out += "square: measured " + Fixed("%.6f", result.square_measured) + " m, given " +
         Fixed("%.6f", board.square) + " m\n";
  // Coverage is a share from 0 to 1, shown here in percent; ReportJson writes the share itself.
  out += "coverage of the image: left " + Fixed("%.0f", 100 * result.coverage_left) + " %, right " +
         Fixed("%.0f", 100 * result.coverage_right) + " %\n";
  // Both figures stay NaN when there are too few views or a half does not solve, and then read
  // "n/a".
  out += "cross-validation of two halves: " + Fixed("%.3f", result.cross_validation_px) +
         " px, predicted " + Fixed("%.3f", result.cross_validation_predicted_px) + " px\n";
  if (!result.depth_error.empty()) {
    out += "expected depth error:";
    for (size_t i = 0; i < result.depth_error.size(); ++i)
      out += std::string(i ? "," : "") + " " + Fixed("%g", result.depth_error[i].first) +
             " m: " + Fixed("%.4f", result.depth_error[i].second) + " m";
    out += "\n";
  }
  // Covers every view not used, including those where the board was not found.
  for (const auto& v : result.views)
    if (!v.used) out += "dropped " + v.name + ": " + v.reason + "\n";
  for (const auto& w : result.warnings) out += "warning: " + w + "\n";
  return out;
}

std::string ReportJson(const Result& result, const Board& board) {
  std::string j = "{\n";
  // Appends one member with a trailing comma, so the last member has to be written without it.
  // `value` must already be JSON.
  auto field = [&j](const char* key, const std::string& value) {
    j += "  ";
    j += Quote(key);
    j += ": " + value + ",\n";
  };
  field("rms", Number(result.rms));
  field("rms_left", Number(result.rms_left));
  field("rms_right", Number(result.rms_right));
  field("epipolar_rms", Number(result.epipolar_rms));
  std::string views = "[";
  for (size_t i = 0; i < result.views.size(); ++i) {
    const ViewReport& v = result.views[i];
    views += i ? ",\n    {" : "\n    {";
    // The errors are tested with >= 0, which is false for -1 and for NaN, so both become null.
    views += "\"name\": " + Quote(v.name) + ", \"used\": " + (v.used ? "true" : "false") +
             ", \"reason\": " + Quote(v.reason) +
             ", \"error_left\": " + (v.error_left >= 0 ? Number(v.error_left) : "null") +
             ", \"error_right\": " + (v.error_right >= 0 ? Number(v.error_right) : "null") +
             ", \"corners\": " + std::to_string(v.corners) +
             ", \"corners_dropped\": " + std::to_string(v.corners_dropped) + "}";
  }
  views += result.views.empty() ? "]" : "\n  ]";
  field("views", views);
  field("baseline", Number(result.baseline));
  field("baseline_sigma", Number(result.baseline_sigma));
  std::string sigmas = "{";
  bool first = true;
  for (const auto& [name, value] : result.sigmas) {
    sigmas += (first ? "\n    " : ",\n    ") + Quote(name) + ": " + Number(value);
    first = false;
  }
  sigmas += result.sigmas.empty() ? "}" : "\n  }";
  field("sigmas", sigmas);
  field("square", Number(board.square));
  field("square_measured", Number(result.square_measured));
  field("coverage_left", Number(result.coverage_left));
  field("coverage_right", Number(result.coverage_right));
  field("cross_validation_px", Number(result.cross_validation_px));
  field("cross_validation_predicted_px", Number(result.cross_validation_predicted_px));
  std::string depth = "[";
  for (size_t i = 0; i < result.depth_error.size(); ++i)
    depth += std::string(i ? ", " : "") + "{\"range\": " + Number(result.depth_error[i].first) +
             ", \"error\": " + Number(result.depth_error[i].second) + "}";
  field("depth_error", depth + "]");
  std::string warnings = "[";
  for (size_t i = 0; i < result.warnings.size(); ++i)
    warnings += std::string(i ? ", " : "") + Quote(result.warnings[i]);
  field("warnings", warnings + "]");
  // Written by hand as the last member, since JSON allows no comma after it.
  j += "  \"image_size\": [" + std::to_string(result.image_size.width) + ", " +
       std::to_string(result.image_size.height) + "]\n}\n";
  return j;
}

// The size is checked before anything touches the disk. Files are replaced one by one, so a
// failure midway leaves the earlier ones new and the later ones as they were.
void WriteReport(const std::string& dir, const Result& result, const Board& board) {
  if (result.image_size.width <= 0 || result.image_size.height <= 0)
    throw InputError("the report needs the calibration's image size.");
  // Comes before dir.back() below, which needs a non-empty name; MakeFolder throws on an empty
  // one.
  MakeFolder(dir);
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  const std::string json = ReportJson(result, board);
  WriteFile(base + "report.json", json.data(), json.size());
  // The dropped corners include those of whole views left out of the solve, not just single
  // corners dropped from used views.
  WritePicture(base + "corners_left.png",
               CornersPicture(result.image_size, result.used_left, result.dropped_left));
  WritePicture(base + "corners_right.png",
               CornersPicture(result.image_size, result.used_right, result.dropped_right));
  WritePicture(base + "residuals_left.png",
               ResidualsPicture(result.image_size, result.used_left, result.residual_left));
  WritePicture(base + "residuals_right.png",
               ResidualsPicture(result.image_size, result.used_right, result.residual_right));
}

}  // namespace torvane_calibrate
