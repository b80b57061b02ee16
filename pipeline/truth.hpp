// Ground-truth disparity maps and how well a disparity map matches one, in
// Middlebury's measures.
#ifndef TORVANE_PIPELINE_TRUTH_HPP
#define TORVANE_PIPELINE_TRUTH_HPP

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace torvane_depth {

// Reads a ground-truth disparity map as CV_32F pixels, 0 where the truth is
// unknown: a PFM file (values as stored, infinities and values <= 0 unknown;
// rows bottom to top as PFM stores them), or an 8- or 16-bit PNG or PGM
// whose values are divided by `scale` (0 stays unknown). Throws InputError
// naming the file when it cannot be read, is not such a map or `scale` is
// needed and not positive.
cv::Mat ReadTruth(const std::string& path, double scale);

// Counts over one frame or a whole run.
struct TruthCounts {
  uint64_t known = 0;                     // pixels with known truth
  uint64_t matched = 0;                   // of those, matched by the matcher
  uint64_t bad1 = 0, bad2 = 0, bad4 = 0;  // of those, off by more than 1, 2, 4 pixels
  TruthCounts& operator+=(const TruthCounts& o);
  double MatchedShare() const;   // matched / known, 0 when nothing is known
  double Bad(int pixels) const;  // bad1, bad2 or bad4 / matched, 0 when nothing matched
};

// Compares a disparity map as the library stores it (CV_16S, whole pixels
// plus one; unmatched pixels hold the matcher's minimum disparity
// `min_disparity`, 0 by default, and matched ones more) with the truth
// (CV_32F, 0 unknown), of one size; throws InputError when the sizes differ.
TruthCounts CompareWithTruth(const cv::Mat& disparity, const cv::Mat& truth,
                             const std::string& truth_path, int min_disparity = 0);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_TRUTH_HPP
