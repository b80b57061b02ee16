// Reading the raw images of torvane-depth: the bytes, checked before a codec
// sees them, and decoded within what the file can really hold.
//
// Formats: PNG (libdeflate or libspng), JPEG (libjpeg, called here), TIFF
// (libtiff, called here), BMP, PBM/PGM/PPM and WebP (OpenCV's decoders,
// after the checks here have made sure they neither fail nor allocate more
// than the file holds). OpenCV's other formats (PAM, PFM, Sun raster,
// Radiance HDR, JPEG 2000, OpenEXR) are refused. Every image gives the
// pixels of cv::imdecode(bytes, cv::IMREAD_ANYCOLOR), EXIF orientation
// included.
//
// An image is refused, with one sentence and nothing on stderr, before
// anything larger than the file is allocated for it, when its header
// declares more pixels than the limit (ImageLimits), another size than the
// one expected, or more than its data can hold: deflate (PNG, TIFF) inflates
// at most 1032 times, LZW 4096 times, PackBits 64 times; each 8x8 block of a
// Huffman-coded JPEG takes at least 2 bits (sequential) or 1 bit (the DC
// scan of a progressive one); uncompressed BMP, TIFF and binary PNM hold
// exactly their rows, ASCII PNM at least a byte per value; RLE BMP at least a
// byte per 1024 pixels. Arithmetic-coded JPEG, lossless WebP and the other
// TIFF compressions can really hold any image in a few bytes: they are
// decoded within the pixel limit alone.
#ifndef TORVANE_PIPELINE_IMAGES_HPP
#define TORVANE_PIPELINE_IMAGES_HPP

#include <chrono>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace torvane_depth {

// The default pixel limit: 2^28 (16384x16384), far above any camera.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

// What an image may be.
struct ImageLimits {
  uint64_t max_pixels = kDefaultMaxPixels;
  cv::Size size;  // when not empty, the size the image must have
};

// The pixel limit of the images read on this thread: the innermost
// ScopedMaxPixels's, else the process's (SetMaxPixels, kDefaultMaxPixels at
// first).
uint64_t MaxPixels();
// Sets the process's pixel limit (torvane-depth's --max-pixels); 0 restores
// the default.
void SetMaxPixels(uint64_t max_pixels);
// The pixel limit of the images read on this thread while it lives (the
// Python module's calls, each with its own).
class ScopedMaxPixels {
 public:
  explicit ScopedMaxPixels(uint64_t max_pixels);
  ~ScopedMaxPixels();
  ScopedMaxPixels(const ScopedMaxPixels&) = delete;
  ScopedMaxPixels& operator=(const ScopedMaxPixels&) = delete;

 private:
  uint64_t previous_;
};

// "" when an image of width x height is within max_pixels (and OpenCV's
// 2^20 for each side); else the phrase that follows the file's name
// ("declares ... pixels, more than ...").
std::string ImageSizeProblem(uint64_t width, uint64_t height, uint64_t max_pixels);

// The whole file; throws InputError "cannot read <what> <path>: <reason>".
std::vector<unsigned char> ReadFileBytes(const std::string& path, const std::string& what);

// What is structurally wrong with a JPEG or PNG file, as a phrase that
// follows the file's name ("is cut short ..."), or "" when nothing is found
// or the file is in another format. A file cut short by a lost write decodes
// in part with a codec's warning on stderr, or not at all with its error
// there; this finds it first, so the program can say so once.
std::string ImageProblem(const std::vector<unsigned char>& bytes);

// Decodes the bytes of an image file as ReadImage does, within `limits`;
// `what_path` names it in the messages ("left image /data/l.png"). Throws
// InputError and nothing else (std::bad_alloc aside).
cv::Mat DecodeImageBytes(const std::vector<unsigned char>& bytes, const std::string& what_path,
                         const ImageLimits& limits);

// Reads an image for matching (8-bit, grey or BGR) within MaxPixels();
// throws InputError.
cv::Mat ReadImage(const std::string& path, const std::string& what);

// Reads both images of a pair and checks that they are of one size, and of
// `size` unless it is empty, from their headers before either is decoded;
// throws InputError.
void ReadPair(const std::string& left_path, const std::string& right_path, const cv::Size& size,
              cv::Mat& left, cv::Mat& right);

// Milliseconds since `start` on the steady clock.
double MsSince(std::chrono::steady_clock::time_point start);

// "640x480".
std::string SizeText(const cv::Size& size);

// "640x480" of sizes as headers declare them, in 64 bits.
std::string Dimensions(uint64_t w, uint64_t h);

// OpenCV's own message of an exception.
std::string ExceptionText(const cv::Exception& e);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_IMAGES_HPP
