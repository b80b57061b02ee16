// PNG: the signature, IHDR, one IDAT holding the zlib stream of the
// filtered rows, IEND; each chunk with its CRC-32.
#include "png.hpp"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "images.hpp"
#include "input_error.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TORVANE_PNG_SSSE3 1
#endif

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

#ifdef TORVANE_PNG_SSSE3
// SubRow's colour pixels from byte `i` (at least 3) on, five at a time while
// sixteen bytes can be read and written; returns where it stopped.
__attribute__((target("ssse3"))) int SubRowColour(const unsigned char* __restrict src, int i, int n,
                                                  unsigned char* __restrict out) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  for (; i + 16 <= n; i += 15) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i - 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_shuffle_epi8(_mm_sub_epi8(cur, before), order));
  }
  return i;
}
#endif

// One row in PNG's byte order with the Sub filter applied: each byte less
// the same byte of the pixel before (0 before the first).
void SubRow(const unsigned char* __restrict src, int type, int w, unsigned char* __restrict out) {
  if (w <= 0) return;
  if (type == CV_8UC3) {
    // BGR to RGB: byte k of a pixel is byte 2 - k of the image's.
    for (int k = 0; k < 3; ++k) out[k] = src[2 - k];
    int i = 3;
#ifdef TORVANE_PNG_SSSE3
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) i = SubRowColour(src, i, 3 * w, out);
#endif
    for (; i < 3 * w; i += 3) {
      out[i] = static_cast<unsigned char>(src[i + 2] - src[i - 1]);
      out[i + 1] = static_cast<unsigned char>(src[i + 1] - src[i - 2]);
      out[i + 2] = static_cast<unsigned char>(src[i] - src[i - 3]);
    }
  } else if (type == CV_16UC1) {
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
    out[0] = static_cast<unsigned char>(s16[0] >> 8);
    out[1] = static_cast<unsigned char>(s16[0]);
    for (int x = 1; x < w; ++x) {
      out[2 * x] = static_cast<unsigned char>((s16[x] >> 8) - (s16[x - 1] >> 8));
      // The low byte of the difference is the difference of the low bytes.
      out[2 * x + 1] = static_cast<unsigned char>(s16[x] - s16[x - 1]);
    }
  } else {
    out[0] = src[0];
    for (int x = 1; x < w; ++x) out[x] = static_cast<unsigned char>(src[x] - src[x - 1]);
  }
}

// Deflate with literals only: each block's bytes coded with a Huffman code
// of their own counts, no matches. For photographs, whose filtered bytes
// rarely repeat in runs, this packs within a few per cent of libdeflate's
// fastest level at about twice its speed.
class LiteralDeflater {
 public:
  // Writes the zlib stream of `data` at the start of `out`, which grows to
  // the bound when it is smaller, and returns its size.
  size_t Compress(const unsigned char* data, size_t n, std::vector<unsigned char>& out) {
    // At most 15 bits a byte, each block's header, and the last store's eight bytes.
    const size_t bound = 2 * n + (n / kBlock + 1) * 160 + 24;
    if (out.size() < bound) out.resize(bound);
    at_ = out.data();
    *at_++ = 0x78;  // deflate, 32 KB window
    *at_++ = 0x01;  // fastest; the header's check bits
    size_t done = 0;
    do {
      const size_t size = std::min(n - done, kBlock);
      Block(data + done, size, done + size == n);
      done += size;
    } while (done < n);
    Flush();
    const uint32_t adler = libdeflate_adler32(1, data, n);
    for (int s = 24; s >= 0; s -= 8) *at_++ = static_cast<unsigned char>(adler >> s);
    return static_cast<size_t>(at_ - out.data());
  }

 private:
  static constexpr size_t kBlock = 128 * 1024;
  static constexpr int kEnd = 256;  // end-of-block symbol

  void Bits(uint32_t code, int length) {
    bits_ |= static_cast<uint64_t>(code) << count_;
    count_ += length;
    if (count_ >= 32) {
      for (int i = 0; i < 4; ++i) *at_++ = static_cast<unsigned char>(bits_ >> (8 * i));
      bits_ >>= 32;
      count_ -= 32;
    }
  }

  // The 64 bits little-endian at `p`.
  static void Store64(unsigned char* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(p, &v, 8);
#else
    for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
#endif
  }

  void Flush() {
    while (count_ > 0) {
      *at_++ = static_cast<unsigned char>(bits_);
      bits_ >>= 8;
      count_ = std::max(0, count_ - 8);
    }
    bits_ = 0;
  }

  // Code lengths of at most `limit` bits for `counts` (zero: unused), as a
  // Huffman code; over-long codes are shortened by moving leaves down the
  // tree until the code is complete again. Symbols with equal counts are
  // ordered by value, so the lengths depend on the counts alone.
  static void Lengths(const uint32_t* counts, int symbols, int limit, uint8_t* lengths) {
    std::vector<int> order;
    for (int s = 0; s < symbols; ++s) {
      lengths[s] = 0;
      if (counts[s] != 0) order.push_back(s);
    }
    if (order.size() == 1) order.push_back(order[0] == 0 ? 1 : 0);  // a code needs two
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return counts[a] < counts[b]; });
    const size_t m = order.size();
    // Two-queue Huffman over the sorted leaves: nodes 0..m-1 are leaves,
    // m.. the merged nodes in the order they are made.
    std::vector<uint64_t> weight(2 * m);
    std::vector<int> parent(2 * m, -1);
    for (size_t i = 0; i < m; ++i) weight[i] = std::max<uint32_t>(counts[order[i]], 1);
    size_t leaf = 0, node = m, made = m;
    auto take = [&]() {
      if (leaf < m && (node >= made || weight[leaf] <= weight[node])) return leaf++;
      return node++;
    };
    while (made < 2 * m - 1) {
      const size_t a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = static_cast<int>(made);
      ++made;
    }
    std::vector<int> depth(2 * m, 0);
    for (size_t i = 2 * m - 2; i-- > 0;) depth[i] = depth[parent[i]] + 1;
    // Leaves per length, the deepest folded to the limit, then the Kraft sum
    // brought back to one.
    std::vector<int> per_length(limit + 1, 0);
    for (size_t i = 0; i < m; ++i) ++per_length[std::min(depth[i], limit)];
    uint64_t kraft = 0;
    for (int l = 1; l <= limit; ++l) kraft += static_cast<uint64_t>(per_length[l]) << (limit - l);
    while (kraft > (1ull << limit)) {
      --per_length[limit];
      for (int l = limit - 1; l > 0; --l) {
        if (per_length[l] != 0) {
          --per_length[l];
          per_length[l + 1] += 2;
          break;
        }
      }
      --kraft;
    }
    // Shortest codes to the most frequent symbols.
    size_t i = m;
    for (int l = 1; l <= limit; ++l)
      for (int k = 0; k < per_length[l]; ++k) lengths[order[--i]] = static_cast<uint8_t>(l);
  }

  // Canonical codes for `lengths`, bit-reversed as deflate sends them.
  static void Codes(const uint8_t* lengths, int symbols, uint16_t* codes) {
    int per_length[16] = {0};
    for (int s = 0; s < symbols; ++s) ++per_length[lengths[s]];
    per_length[0] = 0;
    int next[16] = {0};
    for (int l = 1, code = 0; l < 16; ++l) {
      code = (code + per_length[l - 1]) << 1;
      next[l] = code;
    }
    for (int s = 0; s < symbols; ++s) {
      const int l = lengths[s];
      if (l == 0) continue;
      int c = next[l]++, r = 0;
      for (int b = 0; b < l; ++b) r |= ((c >> b) & 1) << (l - 1 - b);
      codes[s] = static_cast<uint16_t>(r);
    }
  }

  void Block(const unsigned char* data, size_t n, bool last) {
    // Four tallies, so that runs of one value do not wait on one counter.
    uint32_t tallies[4][256] = {{0}};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++tallies[0][data[i]];
      ++tallies[1][data[i + 1]];
      ++tallies[2][data[i + 2]];
      ++tallies[3][data[i + 3]];
    }
    for (; i < n; ++i) ++tallies[0][data[i]];
    uint32_t counts[kEnd + 1];
    for (int v = 0; v < 256; ++v)
      counts[v] = tallies[0][v] + tallies[1][v] + tallies[2][v] + tallies[3][v];
    counts[kEnd] = 1;
    uint8_t lengths[kEnd + 1];
    uint16_t codes[kEnd + 1];
    Lengths(counts, kEnd + 1, 15, lengths);
    Codes(lengths, kEnd + 1, codes);

    // The code lengths as the code-length alphabet's symbols 0..15 (no
    // runs): the 257 literal/length codes, then one distance code of
    // length 0, which says the block holds literals only.
    uint8_t sequence[kEnd + 2];
    std::memcpy(sequence, lengths, kEnd + 1);
    sequence[kEnd + 1] = 0;
    uint32_t length_counts[19] = {0};
    for (uint8_t l : sequence) ++length_counts[l];
    uint8_t length_lengths[19];
    uint16_t length_codes[19];
    Lengths(length_counts, 19, 7, length_lengths);
    Codes(length_lengths, 19, length_codes);

    Bits(last ? 1 : 0, 1);
    Bits(2, 2);       // dynamic Huffman codes
    Bits(0, 5);       // 257 literal/length codes
    Bits(0, 5);       // 1 distance code
    Bits(19 - 4, 4);  // all 19 code-length codes
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    for (int s : kOrder) Bits(length_lengths[s], 3);
    for (uint8_t l : sequence) Bits(length_codes[l], length_lengths[l]);

    // Three codes of at most 15 bits between stores: the buffer holds fewer
    // than 8 bits before them, so they fit its 64. Each store writes all
    // eight bytes and keeps the whole ones; the next store overwrites the
    // rest, and the output has room past its bound's end.
    uint32_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = codes[v] | static_cast<uint32_t>(lengths[v]) << 16;
    uint64_t bits = bits_;
    int count = count_;
    unsigned char* at = at_;
    for (; count >= 8; count -= 8, bits >>= 8) *at++ = static_cast<unsigned char>(bits);
    for (i = 0; i + 3 <= n; i += 3) {
      const uint32_t a = table[data[i]], b = table[data[i + 1]], c = table[data[i + 2]];
      bits |= static_cast<uint64_t>(a & 0xffff) << count;
      count += static_cast<int>(a >> 16);
      bits |= static_cast<uint64_t>(b & 0xffff) << count;
      count += static_cast<int>(b >> 16);
      bits |= static_cast<uint64_t>(c & 0xffff) << count;
      count += static_cast<int>(c >> 16);
      Store64(at, bits);
      const int whole = count >> 3;
      at += whole;
      bits >>= 8 * whole;
      count &= 7;
    }
    bits_ = bits, count_ = count, at_ = at;
    for (; i < n; ++i) Bits(codes[data[i]], lengths[data[i]]);
    Bits(codes[kEnd], lengths[kEnd]);
  }

  unsigned char* at_ = nullptr;
  uint64_t bits_ = 0;
  int count_ = 0;
};

}  // namespace

std::vector<unsigned char> EncodePngFast(const cv::Mat& image, PngPacking packing) {
  const int type = image.type();
  if (type != CV_8UC1 && type != CV_8UC3 && type != CV_16UC1)
    throw std::runtime_error("PNG encoding takes 8-bit grey or colour or 16-bit grey images");
  const int w = image.cols, h = image.rows, cn = image.channels();
  const int bytes_per_pixel = static_cast<int>(image.elemSize());
  const size_t row_bytes = static_cast<size_t>(w) * bytes_per_pixel;

  // Scratch kept per thread: the filtered rows and the compressed stream,
  // so that no frame zero-fills megabytes it then overwrites.
  thread_local std::vector<unsigned char> raw, packed;
  const size_t raw_size = (row_bytes + 1) * h;
  if (raw.size() < raw_size) raw.resize(raw_size);

  // Filtered rows: a filter-type byte (1, Sub), then each byte less the one
  // a pixel before it; samples big-endian, colour as RGB.
  for (int y = 0; y < h; ++y) {
    unsigned char* dst = raw.data() + y * (row_bytes + 1);
    dst[0] = 1;
    SubRow(image.ptr<unsigned char>(y), type, w, dst + 1);
  }

  size_t n = 0;
  if (packing == PngPacking::kLiterals) {
    thread_local LiteralDeflater deflater;
    n = deflater.Compress(raw.data(), raw_size, packed);
  } else {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(1));
    if (!compressor) throw std::runtime_error("PNG encoding failed: no compressor");
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw_size);
    if (packed.size() < bound) packed.resize(bound);
    n = libdeflate_zlib_compress(compressor.get(), raw.data(), raw_size, packed.data(), bound);
    if (n == 0) throw std::runtime_error("PNG encoding failed");
  }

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

namespace {

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes one row's filter into `dst`, given the row above as decoded (zeros
// above the first); colour is stored as BGR. A filter works on each byte with
// the same byte of the pixel before it and of the row above, so reordering
// each pixel's bytes first gives the same pixels. False for an unknown filter.
template <int C>
bool UnfilterRow(int filter, const unsigned char* __restrict src,
                 const unsigned char* __restrict up, size_t width, unsigned char* __restrict dst) {
  // Byte k of the output pixel comes from byte `order(k)` of the PNG's.
  constexpr auto order = [](int k) { return C == 3 ? 2 - k : k; };
  int left[C] = {}, corner[C] = {};
  switch (filter) {
    case 0:
      for (size_t x = 0; x < width; ++x)
        for (int k = 0; k < C; ++k) dst[C * x + k] = src[C * x + order(k)];
      return true;
    case 1:
      for (size_t x = 0; x < width; ++x)
        for (int k = 0; k < C; ++k) {
          left[k] = (src[C * x + order(k)] + left[k]) & 0xff;
          dst[C * x + k] = static_cast<unsigned char>(left[k]);
        }
      return true;
    case 2:
      for (size_t x = 0; x < width; ++x)
        for (int k = 0; k < C; ++k)
          dst[C * x + k] = static_cast<unsigned char>(src[C * x + order(k)] + up[C * x + k]);
      return true;
    case 3:
      for (size_t x = 0; x < width; ++x)
        for (int k = 0; k < C; ++k) {
          left[k] = (src[C * x + order(k)] + ((left[k] + up[C * x + k]) >> 1)) & 0xff;
          dst[C * x + k] = static_cast<unsigned char>(left[k]);
        }
      return true;
    case 4:
      for (size_t x = 0; x < width; ++x)
        for (int k = 0; k < C; ++k) {
          const int above = up[C * x + k];
          left[k] = (src[C * x + order(k)] + Paeth(left[k], above, corner[k])) & 0xff;
          corner[k] = above;
          dst[C * x + k] = static_cast<unsigned char>(left[k]);
        }
      return true;
    default:
      return false;
  }
}

// Scratch of up to this size is kept by each thread for the next image;
// larger scratch is its image's own, freed after it.
constexpr size_t kKeptScratch = size_t{64} << 20;

unsigned char* Scratch(std::vector<unsigned char>& kept, std::unique_ptr<unsigned char[]>& own,
                       size_t n) {
  if (n <= kKeptScratch) {
    if (kept.size() < n) kept.resize(n);
    return kept.data();
  }
  own.reset(new unsigned char[n]);
  return own.get();
}

}  // namespace

bool DecodePngFast(const std::vector<unsigned char>& bytes, const PngLayout& layout,
                   cv::Mat& image) {
  const PngHeader& h = layout.header;
  if (h.bit_depth != 8 || (h.colour_type != 0 && h.colour_type != 2) || h.interlace != 0 ||
      layout.data_end > bytes.size() || layout.data_begin >= layout.data_end)
    return false;
  const uint32_t width = h.width, height = h.height;
  const int channels = h.colour_type == 2 ? 3 : 1;
  const unsigned char* d = bytes.data();

  // The compressed stream: the data of the run of IDAT chunks, in place when
  // there is one.
  thread_local std::vector<unsigned char> kept_packed, kept_raw;
  std::unique_ptr<unsigned char[]> own_packed, own_raw;
  const unsigned char* packed = nullptr;
  const size_t packed_size = static_cast<size_t>(layout.data_bytes);
  if (layout.data_end - layout.data_begin == packed_size + 12) {
    packed = d + layout.data_begin + 8;
  } else {
    unsigned char* joined = Scratch(kept_packed, own_packed, packed_size);
    size_t at = 0;
    for (size_t i = layout.data_begin; i < layout.data_end;) {
      const uint32_t length = BigEndian32(d + i);
      std::memcpy(joined + at, d + i + 8, length);
      at += length;
      i += 12 + size_t{length};
    }
    packed = joined;
  }

  const size_t stride = static_cast<size_t>(width) * channels;
  const size_t expected = (stride + 1) * height;
  unsigned char* raw = Scratch(kept_raw, own_raw, expected);
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) return false;
  size_t got = 0;
  if (libdeflate_zlib_decompress(decompressor.get(), packed, packed_size, raw, expected, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != expected)
    return false;

  // Undo the filters row by row into the image, RGB as BGR.
  cv::Mat out(static_cast<int>(height), static_cast<int>(width), channels == 3 ? CV_8UC3 : CV_8UC1);
  const std::vector<unsigned char> zeros(stride, 0);
  const unsigned char* up = zeros.data();
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* src = raw + y * (stride + 1);
    unsigned char* dst = out.ptr<unsigned char>(static_cast<int>(y));
    if (!(channels == 3 ? UnfilterRow<3>(src[0], src + 1, up, width, dst)
                        : UnfilterRow<1>(src[0], src + 1, up, width, dst)))
      return false;
    up = dst;
  }
  image = out;
  return true;
}

bool DecodePngFast(const std::vector<unsigned char>& bytes, cv::Mat& image) {
  PngLayout layout;
  if (!WalkPngChunks(bytes, layout).empty() || !PngDataProblem(layout).empty()) return false;
  return DecodePngFast(bytes, layout, image);
}

namespace {

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

}  // namespace

cv::Mat DecodePng(const std::vector<unsigned char>& bytes, const PngLayout& layout,
                  PngPixels pixels, const std::string& what) {
  const PngHeader& h = layout.header;
  const bool grey = h.colour_type == 0;
  if (pixels == PngPixels::kGrey && !grey)
    throw InputError(what + " does not decode to one channel of 8 or 16 bits");
  if (bytes.size() < 33 || layout.data_end > bytes.size() || layout.data_begin >= layout.data_end)
    throw InputError(what + " is not a PNG file");

  // The palette as libpng keeps it: no more entries than the bit depth
  // indexes, the missing ones black.
  std::vector<unsigned char> palette;
  if (h.colour_type == 3 && layout.palette) {
    const size_t entries = size_t{1} << h.bit_depth;
    const unsigned char* chunk = bytes.data() + layout.palette_offset;
    palette.assign(12 + 3 * entries, 0);
    const size_t given = std::min<size_t>(BigEndian32(chunk) / 3, entries);
    for (int i = 0; i < 4; ++i)
      palette[i] = static_cast<unsigned char>((3 * entries) >> (24 - 8 * i));
    std::memcpy(&palette[4], "PLTE", 4);
    std::memcpy(&palette[8], chunk + 8, 3 * given);
    const uint32_t crc = libdeflate_crc32(0, &palette[4], 4 + 3 * entries);
    for (int i = 0; i < 4; ++i)
      palette[8 + 3 * entries + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  }
  static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  // One buffer, which libspng reads fastest: the signature and IHDR, the
  // palette, the run of IDAT chunks, IEND; no larger than the file.
  std::vector<unsigned char> stream;
  stream.reserve(33 + palette.size() + (layout.data_end - layout.data_begin) + sizeof kEnd);
  stream.insert(stream.end(), bytes.begin(), bytes.begin() + 33);
  stream.insert(stream.end(), palette.begin(), palette.end());
  stream.insert(stream.end(), bytes.begin() + static_cast<long>(layout.data_begin),
                bytes.begin() + static_cast<long>(layout.data_end));
  stream.insert(stream.end(), kEnd, kEnd + sizeof kEnd);

  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx) throw std::bad_alloc();
  // The walk has checked every CRC.
  int ret = spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  if (!ret) ret = spng_set_image_limits(ctx.get(), h.width, h.height);
  // No chunk longer than the file; the cache of ancillary chunks, of which
  // it reads none, no larger.
  const size_t most = std::min<size_t>(bytes.size(), 0x7FFFFFFF);
  if (!ret) ret = spng_set_chunk_limits(ctx.get(), most, most);
  if (!ret) ret = spng_set_png_buffer(ctx.get(), stream.data(), stream.size());

  const bool sixteen = grey && h.bit_depth == 16;
  const int fmt = grey ? (sixteen ? SPNG_FMT_PNG : SPNG_FMT_G8) : SPNG_FMT_RGB8;
  cv::Mat out(static_cast<int>(h.height), static_cast<int>(h.width),
              sixteen ? CV_16UC1
              : grey  ? CV_8UC1
                      : CV_8UC3);
  size_t size = 0;
  if (!ret) ret = spng_decoded_image_size(ctx.get(), fmt, &size);
  if (!ret && size != out.total() * out.elemSize()) ret = SPNG_EINTERNAL;
  if (!ret) ret = spng_decode_image(ctx.get(), out.data, size, fmt, 0);
  if (ret) throw InputError(what + " is a damaged PNG file (" + spng_strerror(ret) + ")");
  if (!grey) {
    cv::cvtColor(out, out, cv::COLOR_RGB2BGR);
  } else if (sixteen && pixels == PngPixels::kAnyColour) {
    // libpng's png_set_strip_16, as OpenCV asks for 8 bits: the high byte.
    cv::Mat eight(out.size(), CV_8UC1);
    for (int y = 0; y < out.rows; ++y) {
      const uint16_t* in = out.ptr<uint16_t>(y);
      unsigned char* to = eight.ptr<unsigned char>(y);
      for (int x = 0; x < out.cols; ++x) to[x] = static_cast<unsigned char>(in[x] >> 8);
    }
    out = eight;
  }
  return out;
}

cv::Mat DecodePngGrey(const std::vector<unsigned char>& bytes, const std::string& what,
                      uint64_t max_pixels) {
  PngLayout layout;
  std::string problem = WalkPngChunks(bytes, layout);
  if (problem.empty())
    problem = ImageSizeProblem(layout.header.width, layout.header.height, max_pixels);
  if (problem.empty()) problem = PngDataProblem(layout);
  if (!problem.empty()) throw InputError(what + " " + problem);
  return DecodePng(bytes, layout, PngPixels::kGrey, what);
}

}  // namespace torvane_depth
