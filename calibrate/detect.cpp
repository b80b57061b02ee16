#include "detect.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "input_error.hpp"

namespace torvane_calibrate {

using torvane_depth::InputError;

namespace {

constexpr int kLeastCharucoCorners = 6;
constexpr int kLeastWindow = 2;
constexpr int kMostWindow = 15;
// The sub-pixel window's half side as a share of the distance between
// neighbouring corners (see Window).
constexpr double kWindowShare = 0.35;
// Pixels kept between a ChArUco corner's window and the nearest marker.
constexpr double kMarkerGap = 2;

std::string SizeText(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

Detection NotFound(std::string problem) {
  Detection d;
  d.problem = std::move(problem);
  return d;
}

cv::Mat Grey(const cv::Mat& image) {
  if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
    throw InputError("a calibration image must be 8-bit grey or BGR, not " +
                     cv::typeToString(image.type()));
  if (image.channels() == 1) return image;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// The smallest distance between corners that are neighbours on the grid
// (same row, next column, or same column, next row), both present; `ids`
// are grid indices in `grid`. Infinity when no two neighbours are present.
double NeighbourDistance(cv::Size grid, const std::vector<int>& ids,
                         const std::vector<cv::Point2f>& points) {
  std::vector<int> at(static_cast<std::size_t>(grid.area()), -1);
  for (std::size_t i = 0; i < ids.size(); ++i) at[ids[i]] = static_cast<int>(i);
  double best = std::numeric_limits<double>::infinity();
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x) {
      const int here = at[y * grid.width + x];
      if (here < 0) continue;
      const int right = x + 1 < grid.width ? at[y * grid.width + x + 1] : -1;
      const int below = y + 1 < grid.height ? at[(y + 1) * grid.width + x] : -1;
      if (right >= 0) best = std::min(best, cv::norm(points[here] - points[right]));
      if (below >= 0) best = std::min(best, cv::norm(points[here] - points[below]));
    }
  return best;
}

// The sub-pixel window's half side: 0.35 of the smallest distance between
// neighbouring corners, within 2..15 px. Half the distance, the window that
// just reaches the next corners, is as good on renders (0.040 against 0.042
// px) but lets the far edges of the next squares in on real lenses: the
// rectified row error of the classic 640x480 pairs grows from 0.25 to 0.79
// px with it.
int Window(double neighbour_distance) {
  if (!std::isfinite(neighbour_distance)) return kLeastWindow;
  const int half = static_cast<int>(kWindowShare * neighbour_distance);
  return std::clamp(half, kLeastWindow, kMostWindow);
}

void Refine(const cv::Mat& grey, std::vector<cv::Point2f>& points, int window) {
  if (points.empty()) return;
  cv::cornerSubPix(grey, points, cv::Size(window, window), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 50, 1e-3));
}

// The grid's symmetries: for each, the grid position (x, y) that a corner
// found at (x, y) moves to. Rectangular grids have four (two of them
// mirrors); square grids eight.
using Symmetry = cv::Point (*)(cv::Point, cv::Size);
const Symmetry kSymmetries[] = {
    [](cv::Point p, cv::Size) { return p; },
    [](cv::Point p, cv::Size g) { return cv::Point(g.width - 1 - p.x, g.height - 1 - p.y); },
    [](cv::Point p, cv::Size g) { return cv::Point(g.width - 1 - p.x, p.y); },
    [](cv::Point p, cv::Size g) { return cv::Point(p.x, g.height - 1 - p.y); },
    // Square grids only:
    [](cv::Point p, cv::Size) { return cv::Point(p.y, p.x); },
    [](cv::Point p, cv::Size g) { return cv::Point(g.width - 1 - p.y, p.x); },
    [](cv::Point p, cv::Size g) { return cv::Point(p.y, g.height - 1 - p.x); },
    [](cv::Point p, cv::Size g) { return cv::Point(g.width - 1 - p.y, g.height - 1 - p.x); },
};

std::vector<cv::Point2f> Apply(Symmetry symmetry, cv::Size grid,
                               const std::vector<cv::Point2f>& points) {
  std::vector<cv::Point2f> moved(points.size());
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x) {
      const cv::Point to = symmetry(cv::Point(x, y), grid);
      moved[to.y * grid.width + to.x] = points[y * grid.width + x];
    }
  return moved;
}

// The summed directions of the grid's rows (column 0 to the last) and of
// its columns (row 0 to the last), in pixels.
std::pair<cv::Point2d, cv::Point2d> Axes(cv::Size grid, const std::vector<cv::Point2f>& points) {
  cv::Point2d along_rows, along_columns;
  for (int y = 0; y < grid.height; ++y)
    along_rows += cv::Point2d(points[y * grid.width + grid.width - 1] - points[y * grid.width]);
  for (int x = 0; x < grid.width; ++x)
    along_columns += cv::Point2d(points[(grid.height - 1) * grid.width + x] - points[x]);
  return {along_rows, along_columns};
}

int SymmetryCount(cv::Size grid) { return grid.width == grid.height ? 8 : 4; }

// Relabels a full grid found in one image: of the grid's symmetries, the
// one that keeps the board's handedness as seen from its front (rows to the
// image's right turn clockwise into columns to its bottom) and whose rows
// run closest to the image's rightwards direction. Corner 0 is then the
// grid's top-left corner as the image shows it.
void Orient(cv::Size grid, std::vector<cv::Point2f>& points) {
  double best_score = -std::numeric_limits<double>::infinity();
  std::vector<cv::Point2f> best = points;
  for (int s = 0; s < SymmetryCount(grid); ++s) {
    std::vector<cv::Point2f> moved = Apply(kSymmetries[s], grid, points);
    const auto [u, v] = Axes(grid, moved);
    if (u.cross(v) <= 0) continue;
    const double length = std::hypot(u.x, u.y);
    const double score = length > 0 ? u.x / length : -1;
    if (score > best_score + 1e-12) {
      best_score = score;
      best = std::move(moved);
    }
  }
  points = std::move(best);
}

// Relabels `right` with the handedness-keeping symmetry that makes its
// shape (about its centroid) closest to `left`'s, so that the cameras of a
// pair agree where the rule of Orient is ambiguous (rows near vertical).
void MatchOrientation(cv::Size grid, const std::vector<cv::Point2f>& left,
                      std::vector<cv::Point2f>& right) {
  if (left.size() != right.size() || left.empty()) return;
  const auto centroid = [](const std::vector<cv::Point2f>& p) {
    cv::Point2d sum;
    for (const cv::Point2f& q : p) sum += cv::Point2d(q);
    return sum / static_cast<double>(p.size());
  };
  const cv::Point2d cl = centroid(left), cr = centroid(right);
  double best_cost = std::numeric_limits<double>::infinity();
  std::vector<cv::Point2f> best = right;
  for (int s = 0; s < SymmetryCount(grid); ++s) {
    std::vector<cv::Point2f> moved = Apply(kSymmetries[s], grid, right);
    const auto [u, v] = Axes(grid, moved);
    if (u.cross(v) <= 0) continue;
    double cost = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const cv::Point2d d = (cv::Point2d(left[i]) - cl) - (cv::Point2d(moved[i]) - cr);
      cost += d.dot(d);
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = std::move(moved);
    }
  }
  right = std::move(best);
}

Detection GridFound(cv::Size grid, std::vector<cv::Point2f> points) {
  Orient(grid, points);
  Detection d;
  d.found = true;
  d.points = std::move(points);
  d.ids.resize(d.points.size());
  for (std::size_t i = 0; i < d.ids.size(); ++i) d.ids[i] = static_cast<int>(i);
  return d;
}

// The chessboard's corners, unrefined, or none. cv::findChessboardCorners
// with normalisation alone finds a whole board in about a millisecond at
// 1280x720 and gives up on a partial one in 10-25 ms. Its adaptive
// thresholds can take 10 to 30 s on a view where part of the board is
// outside the image, and its fast check costs more than it saves when the
// board is there. Where it finds nothing, cv::findChessboardCornersSB,
// slower but bounded (a tenth of a second at 640 px wide) and more robust to
// uneven light, has a second look, on an image of 1280 px or wider halved
// until it is 640..1279 px wide. Both are deterministic whatever
// cv::setNumThreads says.
std::vector<cv::Point2f> FindChessboard(cv::Size size, const cv::Mat& grey) {
  std::vector<cv::Point2f> points;
  if (cv::findChessboardCorners(grey, size, points, cv::CALIB_CB_NORMALIZE_IMAGE)) return points;
  int factor = 1;
  while (grey.cols / (2 * factor) >= 640) factor *= 2;
  cv::Mat small = grey;
  if (factor > 1) cv::resize(grey, small, cv::Size(), 1.0 / factor, 1.0 / factor, cv::INTER_AREA);
  if (!cv::findChessboardCornersSB(small, size, points, cv::CALIB_CB_NORMALIZE_IMAGE)) return {};
  // A pixel centre i of the reduced image is (i + 0.5) * factor - 0.5 here.
  for (cv::Point2f& p : points)
    p = (p + cv::Point2f(0.5f, 0.5f)) * static_cast<float>(factor) - cv::Point2f(0.5f, 0.5f);
  return points;
}

Detection DetectChessboard(const Board& board, const cv::Mat& grey) {
  std::vector<cv::Point2f> points = FindChessboard(board.size, grey);
  if (points.empty())
    return NotFound("no chessboard of " + SizeText(board.size) + " inner corners found");
  std::vector<int> all(points.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  Refine(grey, points, Window(NeighbourDistance(board.size, all, points)));
  return GridFound(board.size, std::move(points));
}

cv::Ptr<cv::FeatureDetector> CircleDetector(const cv::Mat& grey) {
  cv::SimpleBlobDetector::Params params;
  params.minArea = 25;
  params.maxArea = static_cast<float>(grey.total()) / 16;
  return cv::SimpleBlobDetector::create(params);
}

// Whether `points` form a plausible grid: along every row and column, each
// step is close to the one before (a second difference under a quarter of
// the two steps' length). Perspective and lens distortion change the steps
// slowly; a centre taken twice or a circle taken for its neighbour, which
// cv::findCirclesGrid returns now and then near the image's edge, breaks it.
bool RegularGrid(cv::Size grid, const std::vector<cv::Point2f>& points) {
  const auto at = [&](int x, int y) { return cv::Point2d(points[y * grid.width + x]); };
  const auto smooth = [](cv::Point2d a, cv::Point2d b, cv::Point2d c) {
    return cv::norm(a - 2 * b + c) < 0.25 * cv::norm(c - a);
  };
  for (int y = 0; y < grid.height; ++y)
    for (int x = 1; x + 1 < grid.width; ++x)
      if (!smooth(at(x - 1, y), at(x, y), at(x + 1, y))) return false;
  for (int x = 0; x < grid.width; ++x)
    for (int y = 1; y + 1 < grid.height; ++y)
      if (!smooth(at(x, y - 1), at(x, y), at(x, y + 1))) return false;
  return true;
}

// cv::findCirclesGrid's own search, then, where it loses its way (on a
// strongly tilted grid it can find every circle but no grid, or a grid that
// is not one), its clustering search.
Detection DetectCircles(const Board& board, const cv::Mat& grey) {
  const cv::Ptr<cv::FeatureDetector> blobs = CircleDetector(grey);
  for (const int method : {0, static_cast<int>(cv::CALIB_CB_CLUSTERING)}) {
    std::vector<cv::Point2f> points;
    if (cv::findCirclesGrid(grey, board.size, points, cv::CALIB_CB_SYMMETRIC_GRID | method,
                            blobs) &&
        RegularGrid(board.size, points))
      return GridFound(board.size, std::move(points));
  }
  return NotFound("no grid of " + SizeText(board.size) + " circles found");
}

// The side of the smallest board square in the image, in pixels: of the
// distances between neighbouring corners found and of the squares that the
// markers' sides give, the smallest.
double SmallestSquare(const Board& board, const std::vector<std::vector<cv::Point2f>>& markers,
                      const Detection& d) {
  double from_markers = std::numeric_limits<double>::infinity();
  for (const std::vector<cv::Point2f>& m : markers)
    for (std::size_t k = 0; k < m.size(); ++k)
      from_markers = std::min(from_markers, cv::norm(m[k] - m[(k + 1) % m.size()]));
  return std::min(from_markers * board.square / board.marker,
                  NeighbourDistance(board.Grid(), d.ids, d.points));
}

// Refines each ChArUco corner with a window that reaches no marker: its
// half side is at most the white margin between a corner and the markers,
// (square - marker) / 2 of the smallest square (and no more than the
// chessboard's share of it), and stays 2 px short of the nearest marker
// corner in the window's own measure (the larger of the x and y distances);
// within 2..15 px. A window of half a square takes in the markers' edges
// and pulls corners off by a pixel and more; on a board seen at a grazing
// angle the markers come much closer to a corner on one side than the
// margin on the board suggests.
void RefineCharuco(const Board& board, const cv::Mat& grey,
                   const std::vector<std::vector<cv::Point2f>>& markers, Detection& d) {
  const double square = SmallestSquare(board, markers, d);
  const double margin = (board.square - board.marker) / (2 * board.square);
  const double most =
      std::isfinite(square) ? square * std::min(margin, kWindowShare) : kLeastWindow;
  for (cv::Point2f& p : d.points) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const std::vector<cv::Point2f>& m : markers)
      for (const cv::Point2f& q : m)
        nearest = std::min(nearest,
                           static_cast<double>(std::max(std::abs(q.x - p.x), std::abs(q.y - p.y))));
    const double half = std::min(most, nearest - kMarkerGap);
    std::vector<cv::Point2f> one{p};
    Refine(grey, one, std::clamp(static_cast<int>(half), kLeastWindow, kMostWindow));
    p = one[0];
  }
}

Detection DetectCharuco(const Board& board, const cv::Mat& grey) {
  const cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(DictionaryId(board.dictionary));
  const cv::Ptr<cv::aruco::CharucoBoard> charuco = cv::aruco::CharucoBoard::create(
      board.size.width, board.size.height, static_cast<float>(board.square),
      static_cast<float>(board.marker), dictionary);
  const cv::Ptr<cv::aruco::DetectorParameters> params = cv::aruco::DetectorParameters::create();

  std::vector<std::vector<cv::Point2f>> markers, rejected;
  std::vector<int> marker_ids;
  cv::aruco::detectMarkers(grey, dictionary, markers, marker_ids, params, rejected);
  if (marker_ids.empty()) return NotFound("no ChArUco marker found");
  cv::aruco::refineDetectedMarkers(grey, charuco, markers, marker_ids, rejected);

  std::vector<cv::Point2f> points;
  std::vector<int> ids;
  cv::aruco::interpolateCornersCharuco(markers, marker_ids, grey, charuco, points, ids);
  // OpenCV 4.6 returns the refined corners half a pixel right of and below
  // where they are (it shifts them before its own refinement and back by the
  // opposite amount after); undo that, then refine again with a window that
  // follows the board's size.
  for (cv::Point2f& p : points) p -= cv::Point2f(0.5f, 0.5f);
  // Ascending ids, whatever order the interpolation gave.
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  Detection d;
  for (std::size_t i : order) {
    d.ids.push_back(ids[i]);
    d.points.push_back(points[i]);
  }
  RefineCharuco(board, grey, markers, d);
  if (static_cast<int>(d.ids.size()) < kLeastCharucoCorners) {
    d.problem = "only " + std::to_string(d.ids.size()) + " ChArUco corners found, " +
                std::to_string(kLeastCharucoCorners) + " needed";
    return d;
  }
  d.found = true;
  return d;
}

// The ids that `a` and `b` both hold, with their points in each.
std::pair<Detection, Detection> Common(const Detection& a, const Detection& b) {
  std::pair<Detection, Detection> common;
  common.first.found = common.second.found = true;
  std::size_t i = 0, j = 0;
  while (i < a.ids.size() && j < b.ids.size()) {
    if (a.ids[i] < b.ids[j]) {
      ++i;
    } else if (b.ids[j] < a.ids[i]) {
      ++j;
    } else {
      common.first.ids.push_back(a.ids[i]);
      common.first.points.push_back(a.points[i++]);
      common.second.ids.push_back(b.ids[j]);
      common.second.points.push_back(b.points[j++]);
    }
  }
  return common;
}

}  // namespace

Detection Detect(const Board& board, const cv::Mat& image) {
  CheckBoard(board);
  if (image.empty()) return NotFound("empty image");
  const cv::Mat grey = Grey(image);
  switch (board.kind) {
    case BoardKind::kChessboard:
      return DetectChessboard(board, grey);
    case BoardKind::kCircles:
      return DetectCircles(board, grey);
    case BoardKind::kCharuco:
      return DetectCharuco(board, grey);
  }
  return NotFound("unknown board kind");
}

std::vector<PairDetection> DetectPairs(const Board& board, const std::vector<ImagePair>& pairs,
                                       int threads) {
  CheckBoard(board);  // once, rather than in the name of every image
  const std::size_t jobs = 2 * pairs.size();
  std::vector<Detection> found(jobs);
  std::vector<std::exception_ptr> errors(jobs);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t job = next++; job < jobs; job = next++) {
      const ImagePair& pair = pairs[job / 2];
      const bool left = job % 2 == 0;
      try {
        found[job] = Detect(board, left ? pair.left : pair.right);
      } catch (const InputError& e) {
        errors[job] =
            std::make_exception_ptr(InputError(std::string(left ? "the left" : "the right") +
                                               " image of " + pair.name + ": " + e.what()));
      } catch (const cv::Exception& e) {
        // OpenCV's detectors refuse some images and boards with errors of
        // their own: one sentence naming the image, as for any bad input.
        errors[job] = std::make_exception_ptr(
            InputError(std::string(left ? "the left" : "the right") + " image of " + pair.name +
                       ": the board cannot be searched for in it (" + e.err + ")"));
      } catch (...) {
        errors[job] = std::current_exception();
      }
    }
  };
  std::size_t count = threads > 0 ? static_cast<std::size_t>(threads)
                                  : static_cast<std::size_t>(std::max(1, cv::getNumberOfCPUs()));
  count = std::min(count, jobs);
  // The calling thread works too; when no thread can be started, it does
  // everything.
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t < count; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);

  std::vector<PairDetection> result(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    PairDetection& p = result[i];
    p.name = pairs[i].name;
    p.left = std::move(found[2 * i]);
    p.right = std::move(found[2 * i + 1]);
    if (!p.Usable()) continue;
    if (board.kind != BoardKind::kCharuco) {
      MatchOrientation(board.Grid(), p.left.points, p.right.points);
      continue;
    }
    auto [left, right] = Common(p.left, p.right);
    if (static_cast<int>(left.ids.size()) >= kLeastCharucoCorners) {
      p.left = std::move(left);
      p.right = std::move(right);
      continue;
    }
    // Each camera keeps what it saw, for pictures of the view; neither counts.
    p.left.found = p.right.found = false;
    p.left.problem = p.right.problem =
        "too few corners seen by both cameras (" + std::to_string(left.ids.size()) + ")";
  }
  return result;
}

}  // namespace torvane_calibrate
