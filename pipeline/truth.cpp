// Ground-truth maps and Middlebury's measures.
//
// A file is opened through the library's file unit, so that no descriptor
// outlives a refusal, and its header is read first, from at most kHeadBytes
// bytes, and checked in 64-bit arithmetic. Then only the bytes that header
// needs are read: a regular file is measured against them before anything
// is allocated, a stream (a pipe, a device) is read under the limit they
// give and refused beyond it, and the map is allocated once its bytes are
// there. PFM and binary PGM are decoded here; PNG by the program's own PNG
// decoding (png.hpp), which walks the whole file's chunks first. Every map
// is held to the program's pixel limit (MaxPixels).
#include "truth.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "images.hpp"
#include "input_error.hpp"
#include "io/file_io.hpp"
#include "png.hpp"
#include "png_chunks.hpp"

namespace torvane_depth {

namespace {

// Enough for any PFM or PGM header that is not padding, and a PNG's IHDR.
constexpr size_t kHeadBytes = 256;
// What a PNG file may hold besides its image data stored without
// compression (zlib's stored blocks and chunk headers add less than an
// eighth): text, a colour profile and the like.
constexpr uint64_t kPngOtherBytes = uint64_t{8} << 20;

// A truth file, open and read from its start.
class TruthFile {
 public:
  explicit TruthFile(const std::string& path) : path_(path) {
    const int err = torvane::io::OpenForReading(path, file_);
    if (err != 0) Fail(err);
  }

  bool Regular() const { return file_.regular; }
  uint64_t Size() const { return file_.size; }  // of a regular file

  // Reads up to `n` bytes, fewer only at the end of the file.
  size_t Read(unsigned char* to, size_t n) {
    size_t got = 0;
    const int err = torvane::io::ReadSome(file_, to, n, got);
    if (err != 0) Fail(err);
    read_ += got;
    return got;
  }

  // Reads the rest of the file into `out` when it is at most `limit` more
  // bytes; false, with nothing kept, when there are more. Nothing larger
  // than the rest, or `limit` and a little for a stream, is allocated.
  bool ReadRest(uint64_t limit, std::vector<unsigned char>& out) {
    // The file unit measures a regular file whole.
    const uint64_t whole = file_.regular ? limit + read_ : limit;
    const int err =
        torvane::io::ReadAll(file_, size_t(std::min<uint64_t>(whole, SIZE_MAX - 1)), out);
    if (err == EFBIG) return false;
    if (err != 0) Fail(err);
    read_ += out.size();
    return true;
  }

 private:
  [[noreturn]] void Fail(int err) const {
    throw InputError("cannot read ground truth " + path_ + ": " + std::strerror(err));
  }

  std::string path_;
  torvane::io::InputFile file_;
  uint64_t read_ = 0;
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

// A whole number in decimal digits (leading zeros allowed) up to 999999999,
// or -1.
long Whole(const std::string& t) {
  if (t.empty()) return -1;
  long v = 0;
  for (const char c : t) {
    if (!IsDigit(c)) return -1;
    v = v * 10 + (c - '0');
    if (v > 999999999) return -1;
  }
  return v;
}

// The sign of a decimal number such as "-1", "+0.5" or "-1.0e0": -1 or +1,
// 0 when it is zero, 2 when it is not such a number. Read without strtod,
// whose decimal point follows the locale; only the sign is used, so no
// number of digits overflows.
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

// The pixel bytes of a PFM or PGM file: those read with its header, then
// the rest of the file. A regular file is measured, a stream read whole
// under the header's size, before the map is allocated.
class Pixels {
 public:
  enum class Length { kWhole, kShort, kLong };

  // `start`: where the pixels start in `head`; `need`: their bytes.
  Pixels(TruthFile& file, const std::vector<unsigned char>& head, size_t start, uint64_t need)
      : file_(file), head_(head), at_(start) {
    const uint64_t in_head = head.size() - start;
    if (file.Regular()) {
      have_ = file.Size() - std::min<uint64_t>(file.Size(), start);
      length_ = have_ < need ? Length::kShort : have_ > need ? Length::kLong : Length::kWhole;
      return;
    }
    if (in_head > need || !file.ReadRest(need - in_head, rest_)) {
      length_ = Length::kLong;
      rest_.clear();
      return;
    }
    have_ = in_head + rest_.size();
    length_ = have_ < need ? Length::kShort : Length::kWhole;
  }

  // Whether the file holds `need` bytes after its header, fewer or more;
  // the bytes it holds (of a stream, only when fewer).
  Length length() const { return length_; }
  uint64_t have() const { return have_; }

  // Reads up to `n` bytes, fewer only at the end of the file.
  size_t Read(unsigned char* to, size_t n) {
    size_t got = 0;
    const size_t from_head = std::min(n, head_.size() - at_);
    std::memcpy(to, head_.data() + at_, from_head);
    at_ += from_head;
    got += from_head;
    const size_t from_rest = std::min(n - got, rest_.size() - rest_at_);
    if (from_rest > 0) std::memcpy(to + got, rest_.data() + rest_at_, from_rest);
    rest_at_ += from_rest;
    got += from_rest;
    // A stream has been read to its end; a regular file is read as it goes.
    if (got < n) got += file_.Read(to + got, n - got);
    return got;
  }

 private:
  TruthFile& file_;
  const std::vector<unsigned char>& head_;
  size_t at_;
  std::vector<unsigned char> rest_;
  size_t rest_at_ = 0;
  Length length_ = Length::kWhole;
  uint64_t have_ = 0;
};

// "Pf", width, height and scale, separated by white space, then exactly one
// white-space byte and the rows of 32-bit floats, bottom row first, in the
// byte order the scale's sign gives (negative: little-endian).
cv::Mat ReadPfm(TruthFile& file, const std::vector<unsigned char>& head, const std::string& path) {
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
  // Both below 10^9: the product fits in 64 bits.
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  if (pixels > MaxPixels())
    throw InputError(what + " is a PFM file of " + Dimensions(width, height) +
                     " pixels, more than any disparity map read here (16384x16384)");

  const uint64_t need = pixels * 4;
  auto wrong_length = [&](uint64_t have) {
    return InputError(what + " is a PFM file of " + Dimensions(width, height) +
                      " pixels that needs " + std::to_string(need) + " bytes of pixels and has " +
                      std::to_string(have));
  };
  const InputError after(what + " is a PFM file with bytes after its " + Dimensions(width, height) +
                         " pixels");
  Pixels bytes(file, head, h.i, need);
  if (bytes.length() == Pixels::Length::kShort ||
      (bytes.length() == Pixels::Length::kLong && file.Regular()))
    throw wrong_length(bytes.have());
  if (bytes.length() == Pixels::Length::kLong) throw after;

  cv::Mat truth(int(height), int(width), CV_32F);
  const size_t row_bytes = size_t(width) * 4;
  std::vector<unsigned char> row(row_bytes);
  uint64_t have = 0;
  const bool little = sign < 0;
  for (long y = height - 1; y >= 0; --y) {
    const size_t got = bytes.Read(row.data(), row_bytes);
    have += got;
    if (got < row_bytes) throw wrong_length(have);  // a regular file cut as it was read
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
  if (bytes.Read(&extra, 1) > 0) throw after;  // a regular file that grew as it was read
  return truth;
}

// Binary PGM: "P5", width, height and maxval, separated by white space and
// comments, one white-space byte, then the rows of 8-bit values (16-bit
// big-endian above a maxval of 255), taken as stored as OpenCV's decoder
// does, divided by `scale`.
cv::Mat ReadPgm(TruthFile& file, const std::vector<unsigned char>& head, const std::string& path,
                double scale) {
  const std::string what = "ground truth " + path;
  if (head[1] == '2')
    throw InputError(what + " is an ASCII (P2) PGM file; only binary (P5) PGM is read");
  Header h{head, 2};
  long v[3];
  for (long& n : v) {
    if (!h.SkipSpace(true)) throw InputError(what + " is not a valid PGM file (bad header)");
    n = Whole(h.Token());
    if (n < 0) throw InputError(what + " is not a valid PGM file (bad header)");
  }
  const long w = v[0], ht = v[1], maxval = v[2];
  // Both below 10^9: the product fits in 64 bits.
  if (w == 0 || ht == 0 || uint64_t(w) * uint64_t(ht) > MaxPixels())
    throw InputError(what + " is a PGM image of " + Dimensions(w, ht) +
                     " pixels, not a disparity map read here");
  if (maxval == 0 || maxval > 65535)
    throw InputError(what + " is not a valid PGM file (maxval " + std::to_string(maxval) + ")");
  const size_t sample = maxval > 255 ? 2 : 1;
  const uint64_t need = uint64_t(w) * uint64_t(ht) * sample;
  const InputError cut(what + " is cut short (a PGM file of " + Dimensions(w, ht) +
                       " pixels needs " + std::to_string(need) + " bytes of pixels)");
  const InputError after(what + " is a PGM file with bytes after its " + Dimensions(w, ht) +
                         " pixels");
  Pixels bytes(file, head, h.i + 1, need);  // after the one white-space byte
  if (bytes.length() == Pixels::Length::kShort) throw cut;
  if (bytes.length() == Pixels::Length::kLong) throw after;

  cv::Mat truth(int(ht), int(w), CV_32F);
  const size_t row_bytes = size_t(w) * sample;
  std::vector<unsigned char> row(row_bytes);
  for (int y = 0; y < truth.rows; ++y) {
    if (bytes.Read(row.data(), row_bytes) < row_bytes) throw cut;
    float* out = truth.ptr<float>(y);
    if (sample == 1) {
      for (long x = 0; x < w; ++x) out[x] = float(row[x] / scale);
    } else {
      for (long x = 0; x < w; ++x)
        out[x] = float((unsigned{row[2 * x]} << 8 | row[2 * x + 1]) / scale);
    }
  }
  unsigned char extra;
  if (bytes.Read(&extra, 1) > 0) throw after;
  return truth;
}

// What is wrong with a PNG file's IHDR, from its first bytes, for a
// disparity map, or "": enough of the header to bound what is read of the
// file; the whole file is walked and decoded by DecodePngGrey.
std::string PngHeaderProblem(const std::vector<unsigned char>& b, PngHeader& png) {
  if (b.size() < 33) {
    const std::string problem = ImageProblem(b);  // a file this short is cut
    if (!problem.empty()) return problem;
  }
  if (b.size() < 33 || BigEndian32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0)
    return "is not a valid PNG file (no IHDR chunk at its start)";
  if (crc32(crc32(0L, Z_NULL, 0), &b[12], 17) != BigEndian32(&b[29]))
    return "is corrupt (the CRC of its PNG chunk IHDR does not match)";
  const uint32_t w = BigEndian32(&b[16]), h = BigEndian32(&b[20]);
  const int depth = b[24], colour = b[25];
  if (w == 0 || h == 0 || uint64_t{w} * h > MaxPixels())
    return "is a PNG image of " + Dimensions(w, h) + " pixels, not a disparity map read here";
  if (colour != 0) return "is a PNG image with colour or alpha, not a one-channel disparity map";
  if (depth != 8 && depth != 16)
    return "is a " + std::to_string(depth) + "-bit PNG image, not an 8- or 16-bit one";
  if (b[26] != 0 || b[27] != 0 || b[28] > 1)
    return "is not a valid PNG file (unknown compression, filter or interlace method)";
  png.width = w;
  png.height = h;
  png.bit_depth = depth;
  png.colour_type = colour;
  png.interlace = b[28];
  return "";
}

}  // namespace

cv::Mat ReadTruth(const std::string& path, double scale) {
  const std::string what = "ground truth " + path;
  TruthFile file(path);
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
  if (pgm) return ReadPgm(file, head, path, scale);

  // PNG: the IHDR, then the whole file under what it can need.
  PngHeader header;
  const std::string problem = PngHeaderProblem(head, header);
  if (!problem.empty()) throw InputError(what + " " + problem);
  const std::string size = Dimensions(header.width, header.height);
  const uint64_t raw = header.RawBytes();
  const uint64_t most = raw + raw / 8 + kPngOtherBytes;
  const InputError larger(what + " is larger than a PNG file of " + size + " pixels can be (" +
                          std::to_string(most) + " bytes)");
  if (file.Regular()) {
    if (file.Size() > most) throw larger;
    if (file.Size() * kDeflateRatio < raw)
      throw InputError(what + " is cut short (its " + std::to_string(file.Size()) +
                       " bytes cannot hold a PNG image of " + size + " pixels)");
  }
  std::vector<unsigned char> bytes;
  if (head.size() == kHeadBytes && !file.ReadRest(most - head.size(), bytes)) throw larger;
  bytes.insert(bytes.begin(), head.begin(), head.end());
  const cv::Mat stored = DecodePngGrey(bytes, what, MaxPixels());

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
                             const std::string& truth_path, int min_disparity) {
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
      if (d[x] <= min_disparity) continue;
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
