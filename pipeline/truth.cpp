// Ground-truth maps and Middlebury's measures.
//
// PFM is read here, byte by byte, so that a cut or hostile file is refused
// before any large allocation. PNG and PGM go to OpenCV's decoders once their
// headers have been checked here: only one grey channel of 8 or 16 bits, and
// nothing the decoders would rescale (PNG below 8 bits) or report on stderr
// (ASCII PGM, whose text they parse as they go), since the stored values are
// the disparities and a bad file gets one message.
#include "truth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <vector>

#include "images.hpp"
#include "input_error.hpp"

namespace torvane_depth {

namespace {

// 16384 x 16384: far beyond any stereo frame, and 1 GiB of floats.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
// A PNG or PGM file is read whole; 1<<28 16-bit pixels take 512 MiB.
constexpr size_t kMaxEncodedBytes = size_t{1} << 30;
// Enough for any PFM or PGM header that is not padding.
constexpr size_t kHeadBytes = 256;

std::string Dimensions(uint64_t w, uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Fail(errno);
    if (S_ISDIR(st.st_mode)) Fail(EISDIR);
    if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `n` bytes, fewer only at the end of the file.
  size_t Read(unsigned char* to, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, to + got, n - got);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail(errno);
      }
      got += static_cast<size_t>(r);
    }
    return got;
  }

  // The size of a regular file, or -1 for a pipe or device.
  int64_t Size() const { return size_ == kUnknown ? -1 : static_cast<int64_t>(size_); }

 private:
  [[noreturn]] void Fail(int err) {
    throw InputError("cannot read ground truth " + path_ + ": " + std::strerror(err));
  }

  static constexpr uint64_t kUnknown = ~uint64_t{0};
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = kUnknown;
};

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A cursor over the first bytes of a file, for its text header.
struct Header {
  const std::vector<unsigned char>& b;
  size_t i = 0;

  bool SkipSpace(bool comments) {
    const size_t start = i;
    for (;;) {
      while (i < b.size() && IsSpace(b[i])) ++i;
      if (!comments || i >= b.size() || b[i] != '#') break;
      while (i < b.size() && b[i] != '\n' && b[i] != '\r') ++i;
    }
    return i > start;
  }
  // Everything up to the next white space, or "" when that is not within
  // the bytes read.
  std::string Token() {
    const size_t start = i;
    while (i < b.size() && !IsSpace(b[i])) ++i;
    if (i >= b.size()) return "";
    return std::string(b.begin() + start, b.begin() + i);
  }
};

// A whole number of 1 to 9 digits, or -1.
long Whole(const std::string& t) {
  if (t.empty() || t.size() > 9) return -1;
  long v = 0;
  for (const char c : t) {
    if (!IsDigit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The sign of a decimal number such as "-1", "+0.5" or "-1.0e0": -1 or +1,
// 0 when it is zero, 2 when it is not such a number. Read without strtod,
// whose decimal point follows the locale.
int DecimalSign(const std::string& t) {
  size_t i = 0;
  int sign = 1;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? -1 : 1;
  bool digits = false, nonzero = false;
  auto mantissa_digits = [&] {
    for (; i < t.size() && IsDigit(t[i]); ++i) {
      digits = true;
      nonzero |= t[i] != '0';
    }
  };
  mantissa_digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa_digits();
  }
  if (!digits) return 2;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == start || i - start > 4) return 2;
  }
  if (i != t.size()) return 2;
  return nonzero ? sign : 0;
}

// "Pf", width, height and scale, separated by white space, then exactly one
// white-space byte and the rows of 32-bit floats, bottom row first, in the
// byte order the scale's sign gives (negative: little-endian).
cv::Mat ReadPfm(File& file, std::vector<unsigned char>& head, const std::string& path) {
  const std::string what = "ground truth " + path;
  const std::string bad = what +
                          " is not a PFM file (its header is not \"Pf\", width, height "
                          "and scale)";
  Header h{head, 2};
  if (!h.SkipSpace(false)) throw InputError(bad);
  const long width = Whole(h.Token());
  if (!h.SkipSpace(false)) throw InputError(bad);
  const long height = Whole(h.Token());
  if (!h.SkipSpace(false)) throw InputError(bad);
  const int sign = DecimalSign(h.Token());
  if (width < 0 || height < 0 || sign == 2 || h.i >= head.size()) throw InputError(bad);
  ++h.i;  // the one white-space byte that ends the header
  if (head[1] == 'F')
    throw InputError(what + " is a three-channel PFM image, not a one-channel disparity map");
  if (width == 0 || height == 0)
    throw InputError(what + " is a PFM file of " + Dimensions(width, height) + " pixels");
  if (sign == 0) throw InputError(what + " is a PFM file with a scale of 0 (no byte order)");
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  if (pixels > kMaxPixels)
    throw InputError(what + " is a PFM file of " + Dimensions(width, height) +
                     " pixels, more than any disparity map read here (16384x16384)");

  const uint64_t need = pixels * 4;
  auto wrong_length = [&](uint64_t have) {
    return InputError(what + " is a PFM file of " + Dimensions(width, height) +
                      " pixels that needs " + std::to_string(need) + " bytes of pixels and has " +
                      std::to_string(have));
  };
  // A regular file is measured first, so that a cut one is refused before
  // its map is allocated.
  if (file.Size() >= 0 && uint64_t(file.Size()) != h.i + need)
    throw wrong_length(uint64_t(file.Size()) >= h.i ? uint64_t(file.Size()) - h.i : 0);

  cv::Mat truth(int(height), int(width), CV_32F);
  const size_t row_bytes = size_t(width) * 4;
  std::vector<unsigned char> row(row_bytes);
  size_t left_over = head.size() - h.i;  // pixel bytes already in `head`
  uint64_t have = 0;
  const bool little = sign < 0;
  for (long y = height - 1; y >= 0; --y) {
    const size_t from_head = std::min(left_over, row_bytes);
    std::memcpy(row.data(), head.data() + (head.size() - left_over), from_head);
    left_over -= from_head;
    const size_t got = from_head + file.Read(row.data() + from_head, row_bytes - from_head);
    have += got;
    if (got < row_bytes) throw wrong_length(have);
    float* out = truth.ptr<float>(int(y));
    for (long x = 0; x < width; ++x) {
      const unsigned char* p = &row[size_t(x) * 4];
      const uint32_t bits =
          little
              ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
              : uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
      float v;
      std::memcpy(&v, &bits, 4);
      out[x] = std::isfinite(v) && v > 0 ? v : 0.0f;
    }
  }
  unsigned char extra;
  if (left_over > 0 || file.Read(&extra, 1) > 0)
    throw InputError(what + " is a PFM file with bytes after its " + Dimensions(width, height) +
                     " pixels");
  return truth;
}

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// What is wrong with a PNG file's IHDR for a disparity map, or "".
std::string PngProblem(const std::vector<unsigned char>& b) {
  if (b.size() < 33 || BigEndian32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0)
    return "is not a valid PNG file (no IHDR chunk at its start)";
  const uint32_t w = BigEndian32(&b[16]), h = BigEndian32(&b[20]);
  const int depth = b[24], colour = b[25];
  if (w == 0 || h == 0 || uint64_t{w} * h > kMaxPixels)
    return "is a PNG image of " + Dimensions(w, h) + " pixels, not a disparity map read here";
  if (colour != 0) return "is a PNG image with colour or alpha, not a one-channel disparity map";
  if (depth != 8 && depth != 16)
    return "is a " + std::to_string(depth) + "-bit PNG image, not an 8- or 16-bit one";
  return "";
}

// What is wrong with a PGM file's header for a disparity map, or "".
std::string PgmProblem(const std::vector<unsigned char>& head) {
  if (head[1] == '2') return "is an ASCII (P2) PGM file; only binary (P5) PGM is read";
  Header h{head, 2};
  long v[3];
  for (long& n : v) {
    if (!h.SkipSpace(true)) return "is not a valid PGM file (bad header)";
    n = Whole(h.Token());
    if (n < 0) return "is not a valid PGM file (bad header)";
  }
  const long w = v[0], ht = v[1], maxval = v[2];
  if (w == 0 || ht == 0 || uint64_t(w) * uint64_t(ht) > kMaxPixels)
    return "is a PGM image of " + Dimensions(w, ht) + " pixels, not a disparity map read here";
  if (maxval == 0 || maxval > 65535)
    return "is not a valid PGM file (maxval " + std::to_string(maxval) + ")";
  const uint64_t need = uint64_t(w) * uint64_t(ht) * (maxval > 255 ? 2 : 1);
  if (head.size() < h.i + 1 + need)
    return "is cut short (a PGM file of " + Dimensions(w, ht) + " pixels needs " +
           std::to_string(need) + " bytes of pixels)";
  return "";
}

}  // namespace

cv::Mat ReadTruth(const std::string& path, double scale) {
  const std::string what = "ground truth " + path;
  File file(path);
  std::vector<unsigned char> head(kHeadBytes);
  head.resize(file.Read(head.data(), head.size()));
  if (head.size() >= 2 && head[0] == 'P' && (head[1] == 'f' || head[1] == 'F'))
    return ReadPfm(file, head, path);

  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const bool png = head.size() >= 8 && std::memcmp(head.data(), kPng, 8) == 0;
  const bool pgm =
      head.size() >= 3 && head[0] == 'P' && (head[1] == '2' || head[1] == '5') && IsSpace(head[2]);
  if (!png && !pgm) {
    if (head.empty()) throw InputError(what + " is an empty file");
    throw InputError(what + " is not a PFM, PNG or PGM file");
  }
  // Values up to 65535 must stay finite as floats.
  if (!(scale > 0) || !std::isfinite(scale) || 65535.0 / scale > FLT_MAX)
    throw InputError(what + " is a " + (png ? "PNG" : "PGM") +
                     " file, whose values need a positive scale (--truth-scale), not " +
                     cv::format("%g", scale));

  // The whole file, for the decoder.
  std::vector<unsigned char> bytes = std::move(head);
  if (bytes.size() == kHeadBytes) {
    if (file.Size() > int64_t(kMaxEncodedBytes))
      throw InputError(what + " is larger than any disparity map read here (1 GiB)");
    if (file.Size() > 0) bytes.reserve(size_t(file.Size()) + 1);
    for (;;) {
      const size_t before = bytes.size();
      const size_t chunk = size_t{1} << 20;
      bytes.resize(before + chunk);
      const size_t got = file.Read(bytes.data() + before, chunk);
      bytes.resize(before + got);
      if (got < chunk) break;
      if (bytes.size() > kMaxEncodedBytes)
        throw InputError(what + " is larger than any disparity map read here (1 GiB)");
    }
  }
  // A PNG file cut short or damaged is found before libpng reports it on
  // stderr.
  std::string problem = png ? ImageProblem(bytes) : "";
  if (problem.empty()) problem = png ? PngProblem(bytes) : PgmProblem(bytes);
  if (!problem.empty()) throw InputError(what + " " + problem);

  const cv::Mat stored = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  if (stored.empty())
    throw InputError(what + " is a damaged " + (png ? "PNG" : "PGM") +
                     " file (it does not decode)");
  if (stored.type() != CV_8UC1 && stored.type() != CV_16UC1)
    throw InputError(what + " does not decode to one channel of 8 or 16 bits");

  cv::Mat truth(stored.size(), CV_32F);
  for (int y = 0; y < stored.rows; ++y) {
    float* out = truth.ptr<float>(y);
    if (stored.depth() == CV_8U) {
      const uint8_t* in = stored.ptr<uint8_t>(y);
      for (int x = 0; x < stored.cols; ++x) out[x] = float(in[x] / scale);
    } else {
      const uint16_t* in = stored.ptr<uint16_t>(y);
      for (int x = 0; x < stored.cols; ++x) out[x] = float(in[x] / scale);
    }
  }
  return truth;
}

TruthCounts& TruthCounts::operator+=(const TruthCounts& o) {
  known += o.known;
  matched += o.matched;
  bad1 += o.bad1;
  bad2 += o.bad2;
  bad4 += o.bad4;
  return *this;
}

double TruthCounts::MatchedShare() const { return known ? double(matched) / known : 0; }

double TruthCounts::Bad(int pixels) const {
  if (pixels != 1 && pixels != 2 && pixels != 4)
    throw std::invalid_argument("TruthCounts::Bad counts 1, 2 or 4 pixels, not " +
                                std::to_string(pixels));
  const uint64_t n = pixels == 1 ? bad1 : pixels == 2 ? bad2 : bad4;
  return matched ? double(n) / matched : 0;
}

TruthCounts CompareWithTruth(const cv::Mat& disparity, const cv::Mat& truth,
                             const std::string& truth_path) {
  if (disparity.type() != CV_16SC1 || truth.type() != CV_32FC1)
    throw std::invalid_argument(
        "CompareWithTruth takes a CV_16SC1 disparity map and a CV_32FC1 truth");
  if (disparity.size() != truth.size())
    throw InputError("ground truth " + truth_path + " is " + Dimensions(truth.cols, truth.rows) +
                     " pixels but the disparity map is " +
                     Dimensions(disparity.cols, disparity.rows));
  TruthCounts c;
  for (int y = 0; y < truth.rows; ++y) {
    const int16_t* d = disparity.ptr<int16_t>(y);
    const float* t = truth.ptr<float>(y);
    for (int x = 0; x < truth.cols; ++x) {
      if (!(t[x] > 0)) continue;
      ++c.known;
      if (d[x] < 1) continue;
      ++c.matched;
      const double error = std::abs(double(d[x] - 1) - double(t[x]));
      c.bad1 += error > 1;
      c.bad2 += error > 2;
      c.bad4 += error > 4;
    }
  }
  return c;
}

}  // namespace torvane_depth
