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
  // When not found, one phrase that says why ("no chessboard of 9x6 inner
  // corners found", "no ChArUco marker found", "only 4 ChArUco corners
  // found, 6 needed", "empty image", "too few corners seen by both cameras
  // (5)"); `ids` and `points` then hold whatever was seen (possibly
  // nothing), for pictures, not for a solve.
  std::string problem;
};

// Finds `board` in an 8-bit grey or BGR image (BGR is converted to grey);
// other pixel types, and a board that CheckBoard refuses, throw InputError. Pixel coordinates are
// OpenCV's: the centre of the top-left pixel is (0, 0).
//  - Chessboard: cv::findChessboardCorners with CALIB_CB_NORMALIZE_IMAGE
//    alone (about 1 ms for a whole board at 1280x720, 10-25 ms to give up on
//    a partial one); where it finds nothing, cv::findChessboardCornersSB, on
//    an image of 1280 px or wider halved until it is 640..1279 px wide.
//    Adaptive thresholds are not used: on a view where the board is partly
//    outside the image they take 10 to 30 s. The fast check is not used: it
//    costs more than it saves when the board is there. SB alone is 20 times
//    slower on whole boards and, even refined, no more accurate.
//  - Circles: cv::findCirclesGrid (CALIB_CB_SYMMETRIC_GRID), then its
//    clustering search; a result whose rows or columns are not smooth (a
//    circle taken for its neighbour) is refused. Centres are not refined
//    further.
//  - ChArUco: cv::aruco::detectMarkers, refineDetectedMarkers and
//    interpolateCornersCharuco; partial views count. OpenCV 4.6 returns
//    interpolated corners half a pixel off in x and in y (+0.5, +0.5); that
//    is undone before a further refinement. Fewer than 6 corners is not
//    found.
// Sub-pixel refinement (cv::cornerSubPix) at full resolution, with a window
// that follows the board's size in the image: a half side of 0.35 of the
// smallest distance between neighbouring corners, within 2..15 px (half the
// distance lets the next squares' far edges in on real lenses). For ChArUco
// the window must also stay clear of the markers: its half side is at most
// the white margin, (square - marker) / 2 of the smallest square, and 2 px
// short of the nearest marker corner.
// Corner order of a chessboard or circles grid: of the grid's symmetries,
// the one that keeps the board's handedness as seen from its front and
// whose rows run closest to the image's rightwards direction, so that
// corner 0 is the grid's top-left corner as the image shows it.
// Deterministic (the same for any cv::setNumThreads) and thread-safe: it
// may run on several images at once. OpenCV's own parallel loops inside
// follow cv::setNumThreads.
Detection Detect(const Board& board, const cv::Mat& image);

// One stereo pair's detections. For a pair both cameras saw, `left` and
// `right` keep only the ids seen in both (the common corners).
struct PairDetection {
  std::string name;
  Detection left, right;
  bool Usable() const { return left.found && right.found; }
};

// Detects the board in each image of each pair on `threads` threads (0 or
// less: cv::getNumberOfCPUs(), the cores this process may use), the calling
// thread among them, and keeps the common corners. The result is in the
// order of the input and the same, to the bit, for any thread count. A pair
// is taken as (name, left, right); the images are only read.
//  - Chessboard and circles: where the rule of Detect is ambiguous (rows
//    near vertical), the right image's corners are relabelled with the
//    grid symmetry that makes their shape closest to the left's, so that an
//    id names the same corner in both cameras of a rig whose cameras are
//    turned alike.
//  - ChArUco: both keep only the ids both saw; with fewer than 6 in common
//    neither is found, each keeps its own corners, and both have the problem
//    "too few corners seen by both cameras (N)".
// An image that Detect refuses throws InputError naming it ("the right
// image of NAME: ..."), the first such in the input's order.
struct ImagePair {
  std::string name;
  cv::Mat left, right;
};
std::vector<PairDetection> DetectPairs(const Board& board, const std::vector<ImagePair>& pairs,
                                       int threads = 0);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_DETECT_HPP
