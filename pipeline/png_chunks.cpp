/*
 * Checks a PNG held in memory chunk by chunk and works out how many bytes its image data must
 * inflate to, without inflating any. The walk fills a PngLayout as it goes: the header first,
 * since the later palette and IDAT rules depend on its colour type, then the palette's place and
 * the extent of the image data. PngDataProblem reads that layout afterwards, so it needs one from
 * a walk that returned "". Problems come back as phrases, not exceptions.
 */
#include "png_chunks.hpp"

#include <libdeflate.h>

#include <cstring>

namespace torvane_depth {

namespace {

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bit depths each colour type allows.
bool ValidDepth(int colour, int depth) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    // A palette index never needs 16 bits, as a palette has at most 256 entries.
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

}  // namespace

int PngHeader::Channels() const {
  switch (colour_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    // Grey, and palette files too: they store one index for each pixel, not three colours.
    default:
      return 1;
  }
}

uint64_t PngHeader::RawBytes() const {
  const uint64_t bits = uint64_t(Channels()) * bit_depth;
  // Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes, 3 with the
  // filter byte. A pass without columns has no rows at all, so not even filter bytes.
  auto rows = [&](uint64_t w, uint64_t h) { return w == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
  if (interlace == 0) return rows(width, height);
  // Adam7: each pass's first column and row, and its steps.
  static const int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto& p : kPass) {
    // Rounds up the number of steps. For a width of 5 the second pass, from column 4 by 8, has (5
    // - 4 + 7) / 8 = 1 column; for a width of 4 the test gives 0 and keeps the unsigned
    // subtraction from wrapping.
    const uint64_t w = width > uint32_t(p[0]) ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const uint64_t h = height > uint32_t(p[1]) ? (height - p[1] + p[3] - 1) / p[3] : 0;
    total += rows(w, h);
  }
  return total;
}

bool IsPng(const unsigned char* bytes, size_t size) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size >= 8 && std::memcmp(bytes, kSignature, 8) == 0;
}

std::string WalkPngChunks(const unsigned char* b, size_t n, PngLayout& layout,
                          const std::function<void(const PngChunk&)>& visit) {
  layout = PngLayout();
  const std::string cut = "is cut short (a PNG file without its IEND chunk)";
  if (!IsPng(b, n)) return "is not a PNG file";
  bool header = false, data = false, data_ended = false, saw_palette = false;
  for (size_t i = 8;;) {
    // The length, type and CRC fields take 12 bytes. `i` never passes `n`, because the signature
    // and each earlier chunk were found to fit, so the subtraction cannot wrap.
    if (n - i < 12) return cut;
    const uint32_t length = BigEndian32(b + i);
    const unsigned char* type = b + i + 4;
    if (length > 0x7FFFFFFFu) return "is corrupt (a PNG chunk of impossible length)";
    if (n - i - 12 < length) return cut;
    if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3]))
      return "is not a valid PNG file (a chunk type that is not four letters)";
    PngChunk chunk;
    std::memcpy(chunk.type, type, 4);
    chunk.data = b + i + 8;
    chunk.length = length;
    chunk.offset = i;
    const std::string name = chunk.type;
    // The CRC covers the type and the data, not the length. It can be computed only now that the
    // chunk is known to lie within the buffer.
    if (libdeflate_crc32(0, type, size_t{length} + 4) != BigEndian32(b + i + 8 + length))
      return "is corrupt (the CRC of its PNG chunk " + name + " does not match)";
    if (!header) {
      if (name != "IHDR") return "is corrupt (a PNG file that does not start with IHDR)";
      if (length != 13) return "is corrupt (its PNG header IHDR is not 13 bytes long)";
      PngHeader& h = layout.header;
      h.width = BigEndian32(chunk.data);
      h.height = BigEndian32(chunk.data + 4);
      h.bit_depth = chunk.data[8];
      h.colour_type = chunk.data[9];
      h.interlace = chunk.data[12];
      if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu)
        return "is corrupt (its PNG header declares " + std::to_string(h.width) + "x" +
               std::to_string(h.height) + " pixels)";
      if (!ValidDepth(h.colour_type, h.bit_depth) || chunk.data[10] != 0 || chunk.data[11] != 0 ||
          h.interlace > 1)
        return "is corrupt (its PNG header IHDR is invalid)";
      header = true;
    } else if (name == "IHDR") {
      return "is corrupt (a PNG file with two IHDR chunks)";
    } else if (name == "IDAT") {
      if (data_ended) return "is not a valid PNG file (its IDAT chunks are not consecutive)";
      if (layout.header.colour_type == 3 && !layout.palette)
        return "is corrupt (a PNG file of palette colours without its palette)";
      // The start is set once, while the end moves with each IDAT: one at offset 33 with 10 bytes
      // of data ends at 33 + 12 + 10 = 55.
      if (!data) layout.data_begin = i;
      data = true;
      layout.data_bytes += length;
      layout.data_end = i + 12 + size_t{length};
    } else {
      if (data) data_ended = true;
      chunk.after_data = data;
      if (name == "PLTE") {
        // As libpng takes it: one only; before the image data and valid
        // where the colour type needs it, else ignored.
        if (saw_palette) return "is not a valid PNG file (two PLTE chunks)";
        saw_palette = true;
        if (layout.header.colour_type == 3) {
          if (length == 0 || length % 3 != 0 || length > 3 * 256)
            return "is not a valid PNG file (its palette PLTE is invalid)";
          layout.palette = true;
          layout.palette_offset = i;
        }
      } else if (name != "IEND" && !(type[0] & 0x20)) {
        return "is not a valid PNG file (its critical chunk " + name + " is unknown)";
      }
    }
    // Comes after the layout is updated and before the IEND test, so the visitor sees IEND too.
    // The chunk's data points into the caller's buffer.
    if (visit) visit(chunk);
    if (name == "IEND") break;
    i += 12 + size_t{length};
  }
  if (!data) return "is corrupt (a PNG file without image data)";
  return "";
}

std::string PngDataProblem(const PngLayout& layout) {
  const PngHeader& h = layout.header;
  // For 100x100 pixels of 8-bit grey the rows take 100 * 101 = 10100 bytes: 9 bytes of data give
  // at most 9288 and are refused, 10 give 10320 and pass.
  if (layout.data_bytes * kDeflateRatio >= h.RawBytes()) return "";
  return "is cut short (its " + std::to_string(layout.data_bytes) +
         " bytes of image data cannot hold " + std::to_string(h.width) + "x" +
         std::to_string(h.height) + " pixels)";
}

}  // namespace torvane_depth
