// What torvane-depth writes for one frame, and how it writes it.
#ifndef TORVANE_PIPELINE_OUTPUTS_HPP
#define TORVANE_PIPELINE_OUTPUTS_HPP

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "png.hpp"

namespace torvane_depth {

// Throws InputError naming `what` and `path` unless `path` can be opened for
// reading and is not a directory.
void CheckReadable(const std::string& path, const std::string& what);

// Writes `bytes` to a temporary file in the folder of `path`, flushes it to
// disk and renames it into place, so `path` either keeps its old content or
// holds all of the new. Throws std::runtime_error on any failure, leaving no
// temporary file behind. Safe to call from several threads.
void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);

// Writes `bytes` under a temporary name beside `path` (not flushed) and
// returns that name; throws std::runtime_error naming `path`, leaving no
// temporary file behind. Safe to call from several threads.
std::string WriteTemporary(const std::string& path, const std::vector<unsigned char>& bytes);

// A temporary file written by WriteTemporary and the path it becomes.
struct PendingFile {
  std::string temp, path;
};

// Flushes the file system of `dir` once (syncfs) for all the files, renames
// each into place and flushes `dir`'s entries: each path either keeps its
// old content or holds all of the new, at the cost of one flush for many
// files. On failure throws std::runtime_error naming the path and removes
// the temporary files not yet renamed.
void CommitFiles(const std::vector<PendingFile>& files, const std::string& dir);

// Removes temporary files that will not be committed.
void DiscardFiles(const std::vector<PendingFile>& files);

// Removes from `dir` the temporary files that a run which died there left:
// regular files whose names io::IsTemporaryName accepts, that stand for a
// frame's output (<frame>_<output>.png or .ply) or for frames.csv, and
// whose process (the pid in the name) is no longer running. Another live
// run's files, and anything else, stay. Best effort: a file that cannot be
// removed stays. Returns the number removed.
size_t RemoveDeadTemporaries(const std::string& dir);

// The outputs of a frame, named as the files' suffixes, in the order a
// frame writes them.
const std::vector<std::string>& OutputNames();

// PNG encoding of an 8-bit or 16-bit image, packed as `packing` says where
// our encoder takes the type; throws std::runtime_error.
std::vector<unsigned char> EncodePng(const cv::Mat& image,
                                     PngPacking packing = PngPacking::kMatches);

// The matched points of a frame as PLY: one vertex with x, y, z (float) and
// red, green, blue (uchar) per pixel whose stored disparity is at least 1 and
// whose point is finite. `cloud` is CV_32FC3, `disparity` CV_16SC1, `colour`
// CV_8UC3 (BGR) or CV_8UC1, all of one size. `points` receives the count.
std::vector<unsigned char> EncodePly(const cv::Mat& cloud, const cv::Mat& disparity,
                                     const cv::Mat& colour, bool ascii, size_t& points);

// Disparity on a fixed scale, 0 to 64 pixels, coloured; unmatched pixels
// (stored value 0) black. CV_8UC3.
void ColourDisparity(const cv::Mat& disparity, cv::Mat& picture);

// `image` (grey or BGR, 8-bit) as `channels` channels, 1 or 3: shared when
// it has them already, converted otherwise.
void WithChannels(const cv::Mat& image, int channels, cv::Mat& out);

// The two rectified images side by side with a line every 20 rows. CV_8UC3.
void RectificationCheck(const cv::Mat& left, const cv::Mat& right, cv::Mat& picture);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_OUTPUTS_HPP
