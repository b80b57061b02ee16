// PNG for the program: an encoder for its outputs and a decoder for the
// common inputs, each giving the same pixels as OpenCV's, several times
// faster, through libdeflate.
#ifndef TORVANE_PIPELINE_PNG_HPP
#define TORVANE_PIPELINE_PNG_HPP

#include <opencv2/core.hpp>
#include <vector>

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
// interlaced, without transparency, into what `cv::imdecode(bytes,
// cv::IMREAD_ANYCOLOR)` gives (grey, or BGR): the same pixels, through
// libdeflate. Returns false, with `image` untouched, for any other file or
// anything out of order in it; the caller then uses OpenCV's decoder, which
// reports what is wrong.
bool DecodePngFast(const std::vector<unsigned char>& bytes, cv::Mat& image);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_PNG_HPP
