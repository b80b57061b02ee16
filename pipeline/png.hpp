// PNG for the program: an encoder for its outputs; for its inputs, a fast
// decoder of the common files through libdeflate and libspng for the rest,
// each giving the same pixels as OpenCV's decoder, after the chunk walk of
// png_chunks.hpp has checked the file and the reader its size.
#ifndef TORVANE_PIPELINE_PNG_HPP
#define TORVANE_PIPELINE_PNG_HPP

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "png_chunks.hpp"

namespace torvane_depth {

// How the filtered rows are compressed: kMatches through libdeflate at its
// fastest level, which suits pictures with flat areas and repeats (maps,
// colour maps); kLiterals with Huffman codes of the bytes alone, about twice
// as fast and within a few per cent of its size for photographs.
enum class PngPacking { kMatches, kLiterals };

// PNG of an 8-bit grey or BGR image or a 16-bit grey one: rows filtered with
// "Sub", compressed as `packing` says. The bytes depend on the pixels only.
// Throws std::runtime_error for another type.
std::vector<unsigned char> EncodePngFast(const cv::Mat& image,
                                         PngPacking packing = PngPacking::kMatches);

// Decodes the PNGs the program meets most, 8-bit grey or RGB, not
// interlaced, without transparency or palette, into what `cv::imdecode(
// bytes, cv::IMREAD_ANYCOLOR)` gives before it applies an EXIF orientation
// (grey, or BGR): the same pixels, through libdeflate, about 1.5 times as
// fast as libspng. `layout` is that of a walk that found the file whole
// (WalkPngChunks), whose image data the caller has found large enough for
// its rows (kDeflateRatio). Returns false, with `image` untouched, for any
// other file or image data that does not inflate to exactly its rows with
// known filters.
bool DecodePngFast(const std::vector<unsigned char>& bytes, const PngLayout& layout,
                   cv::Mat& image);
// The same after its own walk; false also for a file the walk refuses.
bool DecodePngFast(const std::vector<unsigned char>& bytes, cv::Mat& image);

// What DecodePng gives.
enum class PngPixels {
  kAnyColour,  // cv::IMREAD_ANYCOLOR's: 8-bit grey for grey files (1, 2 and
               // 4 bits widened, 16 bits to their high byte), BGR for the
               // others (palette looked up, alpha dropped)
  kGrey,       // cv::IMREAD_UNCHANGED's for grey files: 8-bit (1, 2 and 4
               // bits widened) or 16-bit; other colour types are refused
};

// Decodes any PNG through libspng, its image limits set to the header's
// size and its chunk limits to the file's, from the chunks that make the
// pixels (IHDR, the palette as libpng keeps it, the IDAT run, IEND: the
// ancillary ones, checked by the walk, change nothing here). `layout` and
// the caller's checks as for DecodePngFast; no EXIF orientation. Throws
// InputError "<what> ..." for image data that does not decode.
cv::Mat DecodePng(const std::vector<unsigned char>& bytes, const PngLayout& layout,
                  PngPixels pixels, const std::string& what);

// A PNG disparity map as stored, for the truth reader: the walk, at most
// `max_pixels` pixels, image data large enough for its rows, then
// DecodePng(kGrey). Throws InputError "<what> <phrase>" (a phrase as
// WalkPngChunks gives, or "does not decode to one channel of 8 or 16 bits").
cv::Mat DecodePngGrey(const std::vector<unsigned char>& bytes, const std::string& what,
                      uint64_t max_pixels);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_PNG_HPP
