#include "images.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "input_error.hpp"
#include "io/file_io.hpp"
#include "png.hpp"

namespace torvane_depth {

namespace {

// No camera frame comes near this; the limit keeps a device such as
// /dev/zero from taking all memory.
constexpr size_t kMaxImageBytes = size_t{512} << 20;

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Walks the markers of a JPEG file from its start of image to its end of
// image, across the entropy-coded data after each start of scan.
std::string JpegProblem(const std::vector<unsigned char>& b) {
  const size_t n = b.size();
  const std::string cut = "is cut short (a JPEG file without its end-of-image marker)";
  size_t i = 2;
  for (;;) {
    while (i < n && b[i] != 0xFF) ++i;  // stray bytes, as decoders skip them
    while (i < n && b[i] == 0xFF) ++i;  // fill bytes before a marker
    if (i >= n) return cut;
    const unsigned char marker = b[i++];
    if (marker == 0xD9) return "";                                       // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (i + 2 > n) return cut;
    const size_t length = size_t{b[i]} << 8 | b[i + 1];
    if (length < 2) return "is corrupt (a JPEG segment of length " + std::to_string(length) + ")";
    if (i + length > n) return cut;
    i += length;
    if (marker == 0xDA) {
      // Entropy-coded data runs to the next marker that is neither a stuffed
      // 0xFF 0x00 nor a restart marker.
      while (i + 1 < n && !(b[i] == 0xFF && b[i + 1] != 0x00 && b[i + 1] != 0xFF &&
                            !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7)))
        ++i;
      if (i + 1 >= n) return cut;
    }
  }
}

// Walks the chunks of a PNG file, checking each one's length and CRC, from
// IHDR to IEND.
std::string PngProblem(const std::vector<unsigned char>& b) {
  const size_t n = b.size();
  const std::string cut = "is cut short (a PNG file without its IEND chunk)";
  size_t i = 8;
  bool first = true, data = false;
  for (;;) {
    if (i + 8 > n) return cut;
    const uint32_t length = BigEndian32(&b[i]);
    const std::string type(reinterpret_cast<const char*>(&b[i + 4]), 4);
    if (length > 0x7FFFFFFFu) return "is corrupt (a PNG chunk of impossible length)";
    if (i + 12 + length > n) return cut;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), &b[i + 4], static_cast<uInt>(length + 4));
    if (crc != BigEndian32(&b[i + 8 + length]))
      return "is corrupt (the CRC of its PNG chunk " + type + " does not match)";
    if (first && type != "IHDR") return "is corrupt (a PNG file that does not start with IHDR)";
    first = false;
    if (type == "IDAT") data = true;
    if (type == "IEND") break;
    i += 12 + length;
  }
  return data ? "" : "is corrupt (a PNG file without image data)";
}

}  // namespace

std::vector<unsigned char> ReadFileBytes(const std::string& path, const std::string& what) {
  std::vector<unsigned char> bytes;
  const int err = torvane::io::ReadFile(path, kMaxImageBytes, bytes);
  if (err == EFBIG)
    throw InputError(what + " " + path + " is larger than any image read here (512 MiB)");
  if (err != 0) throw InputError("cannot read " + what + " " + path + ": " + std::strerror(err));
  return bytes;
}

std::string ImageProblem(const std::vector<unsigned char>& bytes) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
    return JpegProblem(bytes);
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return PngProblem(bytes);
  return "";
}

cv::Mat ReadImage(const std::string& path, const std::string& what) {
  const std::vector<unsigned char> bytes = ReadFileBytes(path, what);
  if (bytes.empty()) throw InputError(what + " " + path + " is empty");
  const std::string problem = ImageProblem(bytes);
  if (!problem.empty()) throw InputError(what + " " + path + " " + problem);
  cv::Mat image;
  try {
    if (!DecodePngFast(bytes, image)) image = cv::imdecode(bytes, cv::IMREAD_ANYCOLOR);
  } catch (const cv::Exception& e) {
    throw InputError(what + " " + path + " cannot be decoded: " + ExceptionText(e));
  }
  if (image.empty()) throw InputError(what + " " + path + " is not an image that can be decoded");
  if (image.depth() != CV_8U) {
    cv::Mat eight;
    image.convertTo(eight, CV_8U, image.depth() == CV_16U ? 1.0 / 256 : 1.0);
    image = eight;
  }
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
  if (image.channels() != 1 && image.channels() != 3)
    throw InputError(what + " " + path + " has " + std::to_string(image.channels()) +
                     " channels; grey or colour images are read");
  return image;
}

void ReadPair(const std::string& left_path, const std::string& right_path, const cv::Size& size,
              cv::Mat& left, cv::Mat& right) {
  left = ReadImage(left_path, "left image");
  right = ReadImage(right_path, "right image");
  if (!size.empty() && left.size() != size)
    throw InputError("left image " + left_path + " is " + SizeText(left.size()) +
                     ", not the first left image's " + SizeText(size));
  if (right.size() != left.size())
    throw InputError("left image " + left_path + " (" + SizeText(left.size()) +
                     ") and right image " + right_path + " (" + SizeText(right.size()) +
                     ") differ in size");
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string SizeText(const cv::Size& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string ExceptionText(const cv::Exception& e) {
  return e.err.empty() ? std::string(e.what()) : e.err;
}

}  // namespace torvane_depth
