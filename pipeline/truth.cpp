// Ground-truth maps and Middlebury's measures.
//
// A file is opened through the library's file unit, so that no descriptor
// outlives a refusal, and its header is read first, from at most kHeadBytes
// bytes, and checked in 64-bit arithmetic. Then only the bytes that header
// needs are read: a regular file is measured against them before anything
// is allocated, a stream (a pipe, a device) is read under the limit they
// give and refused beyond it, and the map is allocated once its bytes are
// there. PFM and binary PGM are decoded here. PNG goes to OpenCV's decoder
// once the whole file has been walked: its chunks and their CRCs, its IHDR,
// and its image data inflated to exactly the rows the IHDR gives; so libpng
// never sees a file refused here, and says nothing of it on stderr.
#include "truth.hpp"

#include <zlib.h>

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
#include "io/file_io.hpp"

namespace torvane_depth {

namespace {

// 16384 x 16384: far beyond any stereo frame, and 1 GiB of floats.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
// Enough for any PFM or PGM header that is not padding, and a PNG's IHDR.
constexpr size_t kHeadBytes = 256;
// deflate's best ratio: one 258-byte match in two bits at most, 1032:1.
constexpr uint64_t kDeflateRatio = 1032;
// What a PNG file may hold besides its image data stored without
// compression (zlib's stored blocks and chunk headers add less than an
// eighth): text, a colour profile and the like.
constexpr uint64_t kPngOtherBytes = uint64_t{8} << 20;

std::string Dimensions(uint64_t w, uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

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
  if (pixels > kMaxPixels)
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
  if (w == 0 || ht == 0 || uint64_t(w) * uint64_t(ht) > kMaxPixels)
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

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The rows of a PNG's image data once inflated: per pass (one, or Adam7's
// seven), its number of rows and their bytes after each row's filter byte.
struct PngPass {
  uint64_t rows, bytes;
};

struct PngHeader {
  uint32_t width = 0, height = 0;
  int depth = 0;
  std::vector<PngPass> passes;
  uint64_t raw = 0;  // the bytes the image data inflates to, filter bytes included
};

// What is wrong with a PNG file's IHDR for a disparity map, or "".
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
  if (w == 0 || h == 0 || uint64_t{w} * h > kMaxPixels)
    return "is a PNG image of " + Dimensions(w, h) + " pixels, not a disparity map read here";
  if (colour != 0) return "is a PNG image with colour or alpha, not a one-channel disparity map";
  if (depth != 8 && depth != 16)
    return "is a " + std::to_string(depth) + "-bit PNG image, not an 8- or 16-bit one";
  if (b[26] != 0 || b[27] != 0 || b[28] > 1)
    return "is not a valid PNG file (unknown compression, filter or interlace method)";
  png.width = w;
  png.height = h;
  png.depth = depth;
  const uint64_t pixel = depth / 8;
  if (b[28] == 0) {
    png.passes.push_back({h, w * pixel});
  } else {
    // Adam7: each pass's first column and row, and its steps.
    static const int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : kPass) {
      const uint64_t cols = w > uint32_t(p[0]) ? (w - p[0] + p[2] - 1) / p[2] : 0;
      const uint64_t rows = h > uint32_t(p[1]) ? (h - p[1] + p[3] - 1) / p[3] : 0;
      if (cols > 0 && rows > 0) png.passes.push_back({rows, cols * pixel});
    }
  }
  for (const PngPass& p : png.passes) png.raw += p.rows * (1 + p.bytes);  // < 2^31 * 2^30
  return "";
}

// zlib's inflate state, ended with its owner.
struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit(&z) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What is wrong with the chunks of a PNG file that ImageProblem has found
// whole (lengths, CRCs, IHDR first, IEND) or its image data, or "": only
// IDAT, consecutive, and IEND as critical chunks after IHDR, and image data
// that inflates to exactly the rows of its passes, each with a known filter.
// `chunks`: where the IDAT chunks start and end in `b`.
std::string PngDataProblem(const std::vector<unsigned char>& b, const PngHeader& png,
                           std::pair<size_t, size_t>& chunks) {
  const std::string size = Dimensions(png.width, png.height);
  // The image data's chunks: where their data starts and its length.
  std::vector<std::pair<size_t, size_t>> idat;
  uint64_t idat_bytes = 0;
  bool idat_ended = false;
  for (size_t i = 8 + 25;;) {
    const size_t length = BigEndian32(&b[i]);
    const unsigned char* type = &b[i + 4];
    if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3]))
      return "is not a valid PNG file (a chunk type that is not four letters)";
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (name == "IEND") break;
    if (name == "IDAT") {
      if (idat_ended) return "is not a valid PNG file (its IDAT chunks are not consecutive)";
      idat.emplace_back(i + 8, length);
      idat_bytes += length;
    } else {
      if (!idat.empty()) idat_ended = true;
      // Critical chunks have an upper-case first letter.
      if (type[0] <= 'Z')
        return "is not a PNG file read here (its critical chunk " + name +
               " is not one of a grey image)";
    }
    i += 12 + length;
  }
  chunks = {idat.front().first - 8, idat.back().first + idat.back().second + 4};
  if (idat_bytes * kDeflateRatio < png.raw)
    return "is cut short (its " + std::to_string(idat_bytes) + " bytes of image data cannot hold " +
           size + " pixels)";

  Inflater inflater;
  if (!inflater.ready) return "cannot be checked (zlib cannot start)";
  z_stream& z = inflater.z;
  unsigned char out[1 << 15];
  size_t pass = 0;
  uint64_t row = 0, in_row = 0;  // in_row 0: at the row's filter byte
  uint64_t total = 0;
  bool ended = false;
  const std::string damaged = "is a damaged PNG file (its image data ";
  for (const auto& chunk : idat) {
    z.next_in = const_cast<Bytef*>(&b[chunk.first]);
    z.avail_in = static_cast<uInt>(chunk.second);
    if (ended) {
      if (z.avail_in > 0) return damaged + "goes on after its end)";
      continue;
    }
    for (;;) {
      z.next_out = out;
      z.avail_out = sizeof out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return damaged + "does not inflate: " +
               (z.msg ? std::string(z.msg) : "zlib error " + std::to_string(rc)) + ")";
      const size_t produced = sizeof out - z.avail_out;
      if (total + produced > png.raw) return damaged + "holds more than " + size + " pixels)";
      total += produced;
      // Each row's first byte is its filter, 0 to 4.
      for (size_t k = 0; k < produced;) {
        const PngPass& p = png.passes[pass];
        if (in_row == 0) {
          if (out[k] > 4)
            return damaged + "has a row of unknown filter " + std::to_string(out[k]) + ")";
          ++k;
          in_row = 1;
        }
        const uint64_t take = std::min<uint64_t>(produced - k, p.bytes + 1 - in_row);
        k += take;
        in_row += take;
        if (in_row == p.bytes + 1) {
          in_row = 0;
          if (++row == p.rows) row = 0, ++pass;
        }
      }
      if (rc == Z_STREAM_END) {
        ended = true;
        if (z.avail_in > 0) return damaged + "goes on after its end)";
        break;
      }
      // All of this chunk taken and all its output given, or no progress.
      if ((z.avail_in == 0 && z.avail_out != 0) || rc == Z_BUF_ERROR) break;
    }
  }
  if (!ended || total < png.raw)
    return "is cut short (its image data ends before its " + size + " pixels)";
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
  std::string problem = PngHeaderProblem(head, header);
  if (!problem.empty()) throw InputError(what + " " + problem);
  const std::string size = Dimensions(header.width, header.height);
  const uint64_t most = header.raw + header.raw / 8 + kPngOtherBytes;
  const InputError larger(what + " is larger than a PNG file of " + size + " pixels can be (" +
                          std::to_string(most) + " bytes)");
  if (file.Regular()) {
    if (file.Size() > most) throw larger;
    if (file.Size() * kDeflateRatio < header.raw)
      throw InputError(what + " is cut short (its " + std::to_string(file.Size()) +
                       " bytes cannot hold a PNG image of " + size + " pixels)");
  }
  std::vector<unsigned char> bytes;
  if (head.size() == kHeadBytes && !file.ReadRest(most - head.size(), bytes)) throw larger;
  bytes.insert(bytes.begin(), head.begin(), head.end());
  // A PNG file cut short or damaged is found before libpng reports it on
  // stderr.
  problem = ImageProblem(bytes);
  std::pair<size_t, size_t> idat;
  if (problem.empty()) problem = PngDataProblem(bytes, header, idat);
  if (!problem.empty()) throw InputError(what + " " + problem);
  // The decoder gets IHDR, IDAT and IEND alone: other chunks change no
  // value read here, and libpng warns on stderr of any it finds wrong.
  static const unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  std::memmove(&bytes[33], &bytes[idat.first], idat.second - idat.first);
  std::memcpy(&bytes[33 + idat.second - idat.first], kIend, sizeof kIend);
  bytes.resize(33 + idat.second - idat.first + sizeof kIend);

  cv::Mat stored;
  try {
    stored = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    stored.release();
  }
  if (stored.empty()) throw InputError(what + " is a damaged PNG file (it does not decode)");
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
