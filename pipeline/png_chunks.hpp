// The chunks of a PNG file, walked once with their lengths and CRCs checked:
// what the header checks, the decoder's set-up and the truth reader know of
// a PNG before any of its image data is inflated.
#ifndef TORVANE_PIPELINE_PNG_CHUNKS_HPP
#define TORVANE_PIPELINE_PNG_CHUNKS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvane_depth {

// Deflate inflates at most this many bytes from one: a match of 258 bytes
// takes at least two bits. A PNG whose image data, times this, is shorter
// than its filtered rows cannot hold its image.
constexpr uint64_t kDeflateRatio = 1032;

// The fields of IHDR.
struct PngHeader {
  uint32_t width = 0, height = 0;
  int bit_depth = 0;    // 1, 2, 4, 8 or 16
  int colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  int interlace = 0;    // 0 none, 1 Adam7
  int Channels() const;
  // The bytes its image data inflates to: the filtered rows of every pass,
  // each with its filter byte.
  uint64_t RawBytes() const;
};

// One chunk, as the walk meets it.
struct PngChunk {
  char type[5] = {0};  // four letters and a NUL
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  size_t offset = 0;        // of the chunk's length field in the file
  bool after_data = false;  // after the last IDAT
};

// What the walk found.
struct PngLayout {
  PngHeader header;
  uint64_t data_bytes = 0;  // all IDAT chunks' data
  // The run of IDAT chunks in the file, from the first one's length field
  // to the end of the last one's CRC.
  size_t data_begin = 0, data_end = 0;
  bool palette = false;       // a PLTE chunk
  size_t palette_offset = 0;  // of its length field
};

// The 32-bit big-endian number at `p`, as PNG stores its lengths and sizes.
inline uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Whether the bytes start with PNG's signature.
bool IsPng(const unsigned char* bytes, size_t size);

// Walks the chunks of a PNG file from its signature to IEND, checking each
// one's length and CRC, that IHDR comes first and is valid, PLTE before the
// image data (and where colour type 3 needs it), the IDAT chunks in one run,
// IEND last, and no unknown critical chunk. Calls `visit` for each chunk,
// in order, before the next is checked (so a chunk it sees has passed its
// own checks, not yet those of the file as a whole). Returns "" when the
// file is whole, or what is wrong as a phrase that follows the file's name
// ("is cut short (...)", "is corrupt (...)").
std::string WalkPngChunks(const unsigned char* bytes, size_t size, PngLayout& layout,
                          const std::function<void(const PngChunk&)>& visit = nullptr);
inline std::string WalkPngChunks(const std::vector<unsigned char>& bytes, PngLayout& layout,
                                 const std::function<void(const PngChunk&)>& visit = nullptr) {
  return WalkPngChunks(bytes.data(), bytes.size(), layout, visit);
}

// "" when the image data of a walked file, inflated at deflate's most, can
// hold its rows; else "is cut short (its N bytes of image data cannot
// hold WxH pixels)".
std::string PngDataProblem(const PngLayout& layout);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_PNG_CHUNKS_HPP
