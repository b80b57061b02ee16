/*
 * Judges how much a set of board views offers a calibration. Measure turns one detection into four
 * numbers from 0 to 1: position across and down the image, size and skew. Coverage compares such
 * measures with the views it holds, to decide whether a new one adds anything and how far each
 * range is filled. Still works on two raw detections and tells whether the board has stopped
 * moving.
 */
#include "coverage.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace torvane_calibrate_tool {

namespace {

double Clip(double v) { return std::min(1.0, std::max(0.0, v)); }

double Angle(const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& c) {
  // The angle at b between the rays to a and to c.
  const cv::Point2d u = a - b, v = c - b;
  // Rounding can carry the cosine slightly past 1, where acos returns NaN, hence the clamp below;
  // coinciding points give d = 0 and an angle of 0.
  const double d = std::sqrt(u.dot(u) * v.dot(v));
  return d > 0 ? std::acos(std::max(-1.0, std::min(1.0, u.dot(v) / d))) : 0;
}

}  // namespace

bool Measure(const torvane_calibrate::Board& board, const torvane_calibrate::Detection& detection,
             cv::Size image_size, ViewMeasures& m) {
  if (!detection.found || detection.points.size() < 4 ||
      detection.points.size() != detection.ids.size() || image_size.empty())
    return false;
  const std::vector<cv::Point3f> corners = board.Corners();
  const cv::Size grid = board.Grid();
  std::vector<cv::Point2f> on_board;
  cv::Point2d mean(0, 0);
  for (size_t i = 0; i < detection.ids.size(); ++i) {
    const int id = detection.ids[i];
    if (id < 0 || static_cast<size_t>(id) >= corners.size()) return false;
    on_board.emplace_back(corners[id].x, corners[id].y);
    mean += cv::Point2d(detection.points[i]);
  }
  mean /= static_cast<double>(detection.points.size());
  const cv::Mat h = cv::findHomography(on_board, detection.points, 0);
  if (h.empty()) return false;

  // The outline: the outer corners of the grid, clockwise from the first.
  const int last_row = (grid.height - 1) * grid.width;
  // For a 9x6 grid last_row is 45 and the ids are 0, 8, 53 and 45. They are projected through the
  // homography, so the outline is complete even if those corners were not detected.
  const std::vector<int> outer{0, grid.width - 1, last_row + grid.width - 1, last_row};
  std::vector<cv::Point2f> outline_board, outline;
  for (int id : outer) outline_board.emplace_back(corners[id].x, corners[id].y);
  cv::perspectiveTransform(outline_board, outline, h);
  const double area = std::abs(cv::contourArea(outline));

  m.x = Clip(mean.x / image_size.width);
  m.y = Clip(mean.y / image_size.height);
  // The root makes size follow length: an outline over a quarter of the image gives 0.5.
  m.size = Clip(std::sqrt(area / image_size.area()));
  // A right angle gives 0; 75 degrees is off by 15, which gives about 0.52.
  m.skew = Clip(2 * std::abs(CV_PI / 2 - Angle(outline[0], outline[1], outline[2])));
  return true;
}

bool Still(const torvane_calibrate::Detection& before, const torvane_calibrate::Detection& now,
           double max_px) {
  if (!before.found || !now.found || now.ids.empty()) return false;
  size_t common = 0;
  size_t i = 0;
  // Both id lists ascend.
  for (size_t j = 0; j < now.ids.size(); ++j) {
    while (i < before.ids.size() && before.ids[i] < now.ids[j]) ++i;
    if (i == before.ids.size() || before.ids[i] != now.ids[j]) continue;
    const cv::Point2f d = now.points[j] - before.points[i];
    if (std::hypot(d.x, d.y) > max_px) return false;
    ++common;
  }
  // At least half of the current ids must have been matched: with 5 ids, 2 are too few and 3 are
  // enough.
  return 2 * common >= now.ids.size();
}

bool Coverage::Adds(const ViewMeasures& m) const {
  const std::array<double, 4> p = m.Values();
  for (const ViewMeasures& v : views_) {
    const std::array<double, 4> q = v.Values();
    double d = 0;
    for (size_t k = 0; k < 4; ++k) d += std::abs(p[k] - q[k]);
    if (d <= kMinDistance) return false;
  }
  return true;
}

std::array<double, 4> Coverage::Progress() const {
  std::array<double, 4> progress{0, 0, 0, 0};
  if (views_.empty()) return progress;
  std::array<double, 4> lo = views_[0].Values(), hi = lo;
  for (const ViewMeasures& v : views_) {
    const std::array<double, 4> p = v.Values();
    for (size_t k = 0; k < 4; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  }
  // Size and skew count from 0, so one large or tilted view can fill them, while x and y need
  // views that lie apart.
  lo[2] = lo[3] = 0;
  for (size_t k = 0; k < 4; ++k) progress[k] = Clip((hi[k] - lo[k]) / kRanges[k]);
  return progress;
}

bool Coverage::GoodEnough() const {
  if (views_.size() < kEnoughViews) return false;
  for (double p : Progress())
    if (p < 1) return false;
  return true;
}

}  // namespace torvane_calibrate_tool
