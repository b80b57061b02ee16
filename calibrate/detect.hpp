// Finding a board's corners in images, with sub-pixel refinement.
#ifndef TORVANE_CALIBRATE_DETECT_HPP
#define TORVANE_CALIBRATE_DETECT_HPP

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "board.hpp"

namespace torvane_calibrate {

// The corners of one board seen in one image.
struct Detection {
  bool found = false;
  std::vector<int> ids;             // corner ids (Board::Corners), ascending
  std::vector<cv::Point2f> points;  // pixels, refined, one per id
  std::string problem;              // when not found: "no board found", ...
};

// Finds `board` in an 8-bit grey or BGR image. The sub-pixel window follows
// the board's size in the image (half the smallest distance between
// neighbouring corners, within 2..15 px). ChArUco corners are matched by
// their identifiers; a view with fewer than 6 is not found. Deterministic
// and thread-safe: it may run on several images at once.
Detection Detect(const Board& board, const cv::Mat& image);

// One stereo pair's detections. For a pair both cameras saw, `left` and
// `right` keep only the ids seen in both (the common corners).
struct PairDetection {
  std::string name;
  Detection left, right;
  bool Usable() const { return left.found && right.found; }
};

// Detects the board in each pair on `threads` threads (0: one per core) and
// keeps the common corners. The result is in the order of the input and the
// same for any thread count. A pair is taken as (name, left, right).
struct ImagePair {
  std::string name;
  cv::Mat left, right;
};
std::vector<PairDetection> DetectPairs(const Board& board, const std::vector<ImagePair>& pairs,
                                       int threads = 0);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_DETECT_HPP
