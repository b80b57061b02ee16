// PNG: the signature, IHDR, one IDAT holding the zlib stream of the
// filtered rows, IEND; each chunk with its CRC-32.
#include "png.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace torvane_depth {

namespace {

void Put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

// Appends a chunk of `type` with `size` bytes of data already at the end of
// `out` after the length and type fields reserved at `start`.
void CloseChunk(std::vector<unsigned char>& out, size_t start) {
  const uint32_t size = static_cast<uint32_t>(out.size() - start - 8);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
  const uint32_t crc = libdeflate_crc32(0, out.data() + start + 4, size + 4);
  Put32(out, crc);
}

size_t OpenChunk(std::vector<unsigned char>& out, const char* type) {
  const size_t start = out.size();
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), type, type + 4);
  return start;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::vector<unsigned char> EncodePngFast(const cv::Mat& image) {
  const int type = image.type();
  if (type != CV_8UC1 && type != CV_8UC3 && type != CV_16UC1)
    throw std::runtime_error("PNG encoding takes 8-bit grey or colour or 16-bit grey images");
  const int w = image.cols, h = image.rows, cn = image.channels();
  const int bytes_per_pixel = static_cast<int>(image.elemSize());
  const size_t row_bytes = static_cast<size_t>(w) * bytes_per_pixel;

  // Filtered rows: a filter-type byte (1, Sub), then each byte less the one
  // a pixel before it; samples big-endian, colour as RGB.
  // Scratch kept per thread: the filtered rows and the compressed stream,
  // so that no frame zero-fills megabytes it then overwrites.
  thread_local std::vector<unsigned char> raw, row, packed;
  if (raw.size() < (row_bytes + 1) * h) raw.resize((row_bytes + 1) * h);
  if (row.size() < row_bytes) row.resize(row_bytes);
  const size_t raw_size = (row_bytes + 1) * h;
  for (int y = 0; y < h; ++y) {
    const unsigned char* src = image.ptr<unsigned char>(y);
    if (type == CV_8UC3) {
      for (int x = 0; x < w; ++x) {
        row[3 * x] = src[3 * x + 2];
        row[3 * x + 1] = src[3 * x + 1];
        row[3 * x + 2] = src[3 * x];
      }
    } else if (type == CV_16UC1) {
      const uint16_t* s16 = image.ptr<uint16_t>(y);
      for (int x = 0; x < w; ++x) {
        row[2 * x] = static_cast<unsigned char>(s16[x] >> 8);
        row[2 * x + 1] = static_cast<unsigned char>(s16[x]);
      }
    } else {
      std::copy(src, src + row_bytes, row.begin());
    }
    unsigned char* dst = raw.data() + y * (row_bytes + 1);
    dst[0] = 1;
    for (int i = 0; i < bytes_per_pixel && i < static_cast<int>(row_bytes); ++i)
      dst[1 + i] = row[i];
    for (size_t i = bytes_per_pixel; i < row_bytes; ++i)
      dst[1 + i] = static_cast<unsigned char>(row[i] - row[i - bytes_per_pixel]);
  }

  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(1));
  if (!compressor) throw std::runtime_error("PNG encoding failed: no compressor");
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw_size);
  if (packed.size() < bound) packed.resize(bound);
  const size_t n =
      libdeflate_zlib_compress(compressor.get(), raw.data(), raw_size, packed.data(), bound);
  if (n == 0) throw std::runtime_error("PNG encoding failed");

  std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.reserve(64 + n);
  size_t chunk = OpenChunk(out, "IHDR");
  Put32(out, static_cast<uint32_t>(w));
  Put32(out, static_cast<uint32_t>(h));
  out.push_back(type == CV_16UC1 ? 16 : 8);  // bit depth
  out.push_back(cn == 3 ? 2 : 0);            // colour type: RGB or grey
  out.push_back(0);                          // deflate
  out.push_back(0);                          // adaptive filtering
  out.push_back(0);                          // no interlace
  CloseChunk(out, chunk);

  chunk = OpenChunk(out, "IDAT");
  out.insert(out.end(), packed.begin(), packed.begin() + static_cast<long>(n));
  CloseChunk(out, chunk);

  chunk = OpenChunk(out, "IEND");
  CloseChunk(out, chunk);
  return out;
}

}  // namespace torvane_depth
