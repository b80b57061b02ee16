// The program's image reading (DecodeImageBytes, what ReadImage does after
// reading the file) on any bytes: nothing but InputError escapes, nothing
// crashes, hangs or leaks, nothing is written on stderr (by us or by a
// codec), and no allocation goes past what an image of the pixel limit
// needs (run with -malloc_limit_mb=64: the limit here is 2^20 pixels). Where our own decoders read
// a file (PNG, JPEG, TIFF) and OpenCV's decoder would allocate no more for it, their pixels must be
// cv::imdecode(bytes, cv::IMREAD_ANYCOLOR)'s.
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "images.hpp"
#include "input_error.hpp"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 20;

struct Memory {
  const uint8_t* data;
  size_t size, pos;
};

tmsize_t Read(thandle_t h, void* buffer, tmsize_t n) {
  Memory& m = *reinterpret_cast<Memory*>(h);
  const size_t count = std::min<size_t>(static_cast<size_t>(n), m.size - m.pos);
  std::memcpy(buffer, m.data + m.pos, count);
  m.pos += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t Write(thandle_t, void*, tmsize_t) { return 0; }
toff_t Seek(thandle_t h, toff_t offset, int whence) {
  Memory& m = *reinterpret_cast<Memory*>(h);
  toff_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m.pos + offset : m.size + offset;
  m.pos = static_cast<size_t>(std::min<toff_t>(to, m.size));
  return m.pos;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return reinterpret_cast<Memory*>(h)->size; }
int Map(thandle_t, void**, toff_t*) { return 0; }
void Unmap(thandle_t, void*, toff_t) {}
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// OpenCV's TIFF decoder allocates a strip of its ROWSPERSTRIP rows however
// few rows the image has: compared only where that is small.
bool OpenCvTiffBounded(const uint8_t* data, size_t size) {
  Memory m{data, size, 0};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("", "r", reinterpret_cast<thandle_t>(&m), Read, Write, Seek, Close,
                                Size, Map, Unmap, options);
  TIFFOpenOptionsFree(options);
  if (!tif) return false;
  uint32_t width = 0, rows = 0, tile_width = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &rows);
    width = tile_width;
  }
  TIFFClose(tif);
  return rows == UINT32_MAX || uint64_t{width} * rows * 4 <= (uint64_t{16} << 20);
}

bool Ours(const uint8_t* data, size_t size) {
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return true;  // JPEG
  if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return true;
  if (size >= 4 &&
      (std::memcmp(data, "II\x2A\x00", 4) == 0 || std::memcmp(data, "MM\x00\x2A", 4) == 0 ||
       std::memcmp(data, "II\x2B\x00", 4) == 0 || std::memcmp(data, "MM\x00\x2B", 4) == 0))
    return OpenCvTiffBounded(data, size);
  return false;
}

// While it lives, what is written on stderr goes to a file of its own.
class CapturedStderr {
 public:
  CapturedStderr() : file_(memfd_create("stderr", 0)), saved_(dup(2)) {
    std::fflush(stderr);
    if (file_ >= 0 && saved_ >= 0) dup2(file_, 2);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) dup2(saved_, 2), close(saved_);
    if (file_ >= 0) close(file_);
  }
  std::string Text() const {
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, size_t(n));
      at += n;
    }
    return text;
  }

 private:
  int file_, saved_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(0);
    return true;
  }();
  (void)quiet;
  const std::vector<unsigned char> bytes(data, data + size);
  torvane_depth::ImageLimits limits;
  limits.max_pixels = kMaxPixels;
  cv::Mat ours;
  std::string printed;
  bool refused = false;
  {
    const CapturedStderr captured;
    try {
      ours = torvane_depth::DecodeImageBytes(bytes, "image", limits);
    } catch (const torvane_depth::InputError&) {
      refused = true;
    }
    printed = captured.Text();
  }
  if (!printed.empty()) {
    std::fprintf(stderr, "written on stderr while reading:\n%s", printed.c_str());
    std::abort();
  }
  if (refused) return 0;
  if (ours.empty() || (ours.type() != CV_8UC1 && ours.type() != CV_8UC3)) std::abort();
  // BMP, PBM/PGM/PPM and WebP are OpenCV's own decoding.
  if (!Ours(data, size)) return 0;
  const cv::Mat theirs = cv::imdecode(bytes, cv::IMREAD_ANYCOLOR);
  if (theirs.empty()) return 0;  // we read some files OpenCV refuses
  if (theirs.size() != ours.size() || theirs.type() != ours.type() ||
      cv::norm(theirs, ours, cv::NORM_INF) != 0) {
    std::fprintf(stderr, "pixels differ from cv::imdecode's: %dx%d type %d, OpenCV %dx%d type %d\n",
                 ours.cols, ours.rows, ours.type(), theirs.cols, theirs.rows, theirs.type());
    std::abort();
  }
  return 0;
}
