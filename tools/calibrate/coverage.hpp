// What a view adds to a calibration set, as the live capture judges it: the
// board's position, size and skew in the image, how much of their ranges
// the views taken so far cover, and whether the board stands still.
#ifndef TORVANE_TOOLS_CALIBRATE_COVERAGE_HPP
#define TORVANE_TOOLS_CALIBRATE_COVERAGE_HPP

#include <array>
#include <opencv2/core.hpp>
#include <vector>

#include "board.hpp"
#include "detect.hpp"

namespace torvane_calibrate_tool {

// Where a board is in one image, each measure from 0 to 1:
//  - x, y: the mean of its corners over the image's width and height;
//  - size: the square root of the share of the image that the whole
//    board's outline (its outer corners, through the homography of the
//    corners seen) covers;
//  - skew: how far the outline's angle at its top-right corner is from a
//    right angle, twice that in radians, at most 1 (0 for a board seen face
//    on).
struct ViewMeasures {
  double x = 0, y = 0, size = 0, skew = 0;
  std::array<double, 4> Values() const { return {x, y, size, skew}; }
};

// The measures of `detection` (found, at least 4 corners) in an image of
// `image_size`; false when they cannot be taken.
bool Measure(const torvane_calibrate::Board& board, const torvane_calibrate::Detection& detection,
             cv::Size image_size, ViewMeasures& measures);

// Whether the board stood still between two detections of it in one
// camera: the corners both saw (at least half of those of `now`) moved at
// most `max_px` pixels.
bool Still(const torvane_calibrate::Detection& before, const torvane_calibrate::Detection& now,
           double max_px = 1.5);

// The views taken so far, by their measures. Not synchronised.
class Coverage {
 public:
  // The range each measure must span for its bar to be full: x and y from
  // their smallest to their largest value, size and skew from 0 to their
  // largest (small boards and no skew are no merit of their own).
  static constexpr std::array<double, 4> kRanges{0.7, 0.7, 0.4, 0.5};
  // A view adds to the set when the sum of its measures' differences from
  // every view taken is more than this.
  static constexpr double kMinDistance = 0.2;
  // The set is good enough with this many views and every bar full.
  static constexpr size_t kEnoughViews = 15;

  bool Adds(const ViewMeasures& m) const;
  void Add(const ViewMeasures& m) { views_.push_back(m); }
  size_t Views() const { return views_.size(); }
  // The bars, each from 0 to 1, in the order x, y, size, skew.
  std::array<double, 4> Progress() const;
  bool GoodEnough() const;

 private:
  std::vector<ViewMeasures> views_;
};

}  // namespace torvane_calibrate_tool

#endif  // TORVANE_TOOLS_CALIBRATE_COVERAGE_HPP
