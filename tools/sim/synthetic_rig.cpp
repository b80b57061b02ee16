/*
 * Casts rays from two distorted cameras onto planes of constant Z in the left camera's frame and
 * shades what they hit, giving a stereo pair whose geometry is known exactly. Render goes through
 * RenderCamera, which asks Hit for the nearest plane and Shade for its grey value. RectifiedDepth
 * reuses Hit with rectified rays, so its true depth and the images come from the same geometry,
 * and CompareDepth measures a point cloud against that result. Texture depends only on position,
 * plane settings and the plane's index in the scene, so both cameras see the same surface and
 * repeated runs agree.
 */
#include "sim/synthetic_rig.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace torvane_sim {
namespace {

// Coordinates are cast to unsigned, so negative cells wrap in a defined way. The offset on y keeps
// cell (0, 0) with seed 0 from hashing to 0.
uint32_t Hash(int64_t x, int64_t y, uint32_t seed) {
  uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
               (static_cast<uint64_t>(y) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^ seed;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<uint32_t>(h);
}

// Smooth value noise in [0, 1] with features of about `cell`.
double Noise(double x, double y, double cell, uint32_t seed) {
  const double gx = x / cell, gy = y / cell;
  // floor, not truncation, keeps negative positions in the right cell: gx = -0.3 gives cell -1 and
  // tx = 0.7.
  const double fx = std::floor(gx), fy = std::floor(gy);
  const double tx = gx - fx, ty = gy - fy;
  // Smoothstep weights have zero slope at 0 and 1, so no crease shows where cells meet; t = 0.25
  // gives 0.15625.
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  auto v = [&](int dx, int dy) {
    return (Hash(static_cast<int64_t>(fx) + dx, static_cast<int64_t>(fy) + dy, seed) & 0xFFFF) /
           65535.0;
  };
  const double top = v(0, 0) + (v(1, 0) - v(0, 0)) * sx;
  const double bottom = v(0, 1) + (v(1, 1) - v(0, 1)) * sx;
  return top + (bottom - top) * sy;
}

double Shade(const Plane& plane, int index, double x, double y) {
  if (plane.texture == Plane::kNoise) {
    // The index seeds the pattern, so reordering a scene changes its textures. The two octave
    // weights sum to 1, which keeps the result within 0 to 255.
    const uint32_t seed = 1000u + static_cast<uint32_t>(index);
    return 255.0 *
           (0.65 * Noise(x, y, plane.cell, seed) + 0.35 * Noise(x, y, plane.cell / 2, seed + 7));
  }
  const double cx = plane.extent.x + plane.extent.width / 2;
  const double cy = plane.extent.y + plane.extent.height / 2;
  // Position in squares from the board's corner; 5.0 and 3.5 are half of 10 and 7. In
  // ChessboardScene the centre is x = -0.05 and the cell 0.07, so x = -0.40 gives bx = 0.
  const double bx = (x - cx) / plane.cell + 5.0, by = (y - cy) / plane.cell + 3.5;
  // Must precede the integer casts, which round towards zero and would turn -0.5 into square 0.
  if (bx < 0 || bx >= 10 || by < 0 || by >= 7) return 235.0;
  return ((static_cast<int>(bx) + static_cast<int>(by)) & 1) ? 235.0 : 20.0;
}

bool Covers(const Plane& plane, double x, double y) {
  // The bounds are half-open, so rectangles that share an edge never both claim a point on it.
  return plane.extent.area() <= 0 ||
         (x >= plane.extent.x && x < plane.extent.x + plane.extent.width && y >= plane.extent.y &&
          y < plane.extent.y + plane.extent.height);
}

// The nearest plane hit by the ray origin + t * dir (left camera frame).
int Hit(const std::vector<Plane>& scene, const cv::Vec3d& origin, const cv::Vec3d& dir,
        cv::Vec3d& point) {
  int best = -1;
  double best_t = 1e300;
  for (size_t i = 0; i < scene.size(); ++i) {
    // Each plane has constant Z, so one division finds the crossing. `dir` need not be a unit
    // vector, since t is only compared along the same ray. At equal depth the earlier plane wins,
    // and `point` is left untouched on a miss.
    const double t = (scene[i].z - origin[2]) / dir[2];
    if (t <= 0 || t >= best_t) continue;
    const cv::Vec3d p = origin + t * dir;
    if (!Covers(scene[i], p[0], p[1])) continue;
    best = static_cast<int>(i);
    best_t = t;
    point = p;
  }
  return best;
}

// Renders one camera: `to_left` turns a ray in this camera's frame into the
// left frame, `origin` is the camera centre in the left frame.
cv::Mat RenderCamera(const std::vector<Plane>& scene, cv::Size size, const cv::Mat& K,
                     const cv::Mat& D, const cv::Matx33d& to_left, const cv::Vec3d& origin) {
  constexpr int kSub = 3;  // kSub x kSub rays per pixel, against aliasing
  std::vector<cv::Point2d> pixels;
  pixels.reserve(static_cast<size_t>(size.area()) * kSub * kSub);
  // Pixel centres lie at whole coordinates, so the three samples along an axis fall at -1/3, 0 and
  // +1/3. The nesting order here must match the reading loops below, which walk `rays` with a
  // single running index.
  for (int v = 0; v < size.height; ++v)
    for (int u = 0; u < size.width; ++u)
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx)
          pixels.emplace_back(u + (sx + 0.5) / kSub - 0.5, v + (sy + 0.5) / kSub - 0.5);
  std::vector<cv::Point2d> rays;
  // Without a rotation or new camera matrix the results are normalized coordinates, usable
  // directly as (x, y, 1) rays. The inverse of the distortion is found iteratively, hence the
  // explicit limit of 50 steps.
  cv::undistortPoints(pixels, rays, K, D, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-12));

  cv::Mat image(size, CV_8UC1);
  size_t k = 0;
  for (int v = 0; v < size.height; ++v) {
    for (int u = 0; u < size.width; ++u) {
      double sum = 0;
      for (int s = 0; s < kSub * kSub; ++s, ++k) {
        const cv::Vec3d dir = to_left * cv::Vec3d(rays[k].x, rays[k].y, 1.0);
        cv::Vec3d p;
        const int i = Hit(scene, origin, dir, p);
        // A ray that hits nothing adds black but still counts in the average.
        sum += i < 0 ? 0.0 : Shade(scene[static_cast<size_t>(i)], i, p[0], p[1]);
      }
      image.at<uchar>(v, u) = cv::saturate_cast<uchar>(sum / (kSub * kSub));
    }
  }
  return image;
}

}  // namespace

SyntheticRig SyntheticRig::Default() { return Default(cv::Size(640, 480)); }

SyntheticRig SyntheticRig::Default(cv::Size size) {
  SyntheticRig rig;
  rig.size = size;
  // Only the width sets the scale: 1280 x 720 gives s = 2, a left fx of 1040 and a principal point
  // of (644, 356). The distortion coefficients stay unscaled because they act on normalized
  // coordinates.
  const double s = size.width / 640.0;
  const double cx = size.width / 2.0, cy = size.height / 2.0;
  rig.M1 = (cv::Mat_<double>(3, 3) << 520 * s, 0, cx + 2 * s, 0, 518 * s, cy - 2 * s, 0, 0, 1);
  rig.M2 = (cv::Mat_<double>(3, 3) << 515 * s, 0, cx - 4 * s, 0, 514 * s, cy - 8 * s, 0, 0, 1);
  rig.D1 = (cv::Mat_<double>(1, 5) << -0.04, 0.02, 0.003, -0.002, -0.01);
  rig.D2 = (cv::Mat_<double>(1, 5) << -0.05, 0.03, -0.002, 0.003, -0.008);
  // The vector's length is 0.019 rad, a turn of about 1.1 degrees.
  cv::Rodrigues(cv::Vec3d(0.01, -0.015, 0.006), rig.R);
  rig.T = (cv::Mat_<double>(3, 1) << -0.12, 0.002, 0.001);
  return rig;
}

torvane::CalibrationParameters SyntheticRig::Calibration() const {
  return torvane::CalibrationParameters(M1, D1, M2, D2, R, T);
}

void SyntheticRig::Render(const std::vector<Plane>& scene, cv::Mat& left, cv::Mat& right) const {
  const cv::Matx33d r(R);
  const cv::Vec3d t(T);
  left = RenderCamera(scene, size, M1, D1, cv::Matx33d::eye(), cv::Vec3d(0, 0, 0));
  // A right-camera point x_r = R x_l + T, so x_l = R^T (x_r - T).
  right = RenderCamera(scene, size, M2, D2, r.t(), -(r.t() * t));
}

void SyntheticRig::LeftRectification(cv::Mat& R1, cv::Mat& P1) const {
  cv::Mat r2, p2, q;
  // Alpha 0 zooms the rectified images until only valid pixels remain. Only the left camera's
  // outputs are kept.
  cv::stereoRectify(M1, D1, M2, D2, size, R, T, R1, r2, P1, p2, q, cv::CALIB_ZERO_DISPARITY, 0,
                    size);
}

cv::Mat SyntheticRig::RectifiedDepth(const std::vector<Plane>& scene, const cv::Mat& R1,
                                     const cv::Mat& P1, cv::Size size, cv::Mat& plane_index) {
  const cv::Matx33d r1(R1);
  const double f = P1.at<double>(0, 0), fy = P1.at<double>(1, 1);
  const double cx = P1.at<double>(0, 2), cy = P1.at<double>(1, 2);
  cv::Mat depth(size, CV_64FC1, cv::Scalar(0));
  plane_index.create(size, CV_32SC1);
  for (int v = 0; v < size.height; ++v) {
    for (int u = 0; u < size.width; ++u) {
      // Rectification turns the camera about its own centre, so the ray is rotated back into the
      // left frame while its origin stays at zero. P1 describes an undistorted camera, so no
      // distortion is applied.
      const cv::Vec3d dir = r1.t() * cv::Vec3d((u - cx) / f, (v - cy) / fy, 1.0);
      cv::Vec3d p;
      const int i = Hit(scene, cv::Vec3d(0, 0, 0), dir, p);
      plane_index.at<int>(v, u) = i;
      // Z is taken after rotating into the rectified frame, so it varies across a plane. Pixels
      // without a plane keep depth 0.
      if (i >= 0) depth.at<double>(v, u) = (r1 * p)[2];
    }
  }
  return depth;
}

// With the default 520 px focal length both textures have features of about 2.6 px: 0.02 * 520 /
// 4.0 and 0.008 * 520 / 1.6.
std::vector<Plane> DepthScene() {
  return {
      {4.0, cv::Rect2d(), Plane::kNoise, 0.02},
      {1.6, cv::Rect2d(-0.45, -0.35, 0.8, 0.6), Plane::kNoise, 0.008},
  };
}

std::vector<Plane> SequenceScene(int index) {
  // The motion repeats every 8 frames. Frame 7 has step 0.875, which puts the board at 1.3875 m.
  const double step = (index % 8) / 8.0;
  return {
      {4.0, cv::Rect2d(), Plane::kNoise, 0.02},
      {2.0 - 0.7 * step, cv::Rect2d(-0.55 + 0.3 * step, -0.35, 0.8, 0.6), Plane::kNoise, 0.008},
  };
}

DepthStats CompareDepth(const cv::Mat& cloud, const cv::Mat& truth, const cv::Mat& plane_index) {
  cv::Mat inside = cv::Mat::zeros(plane_index.size(), CV_8U);
  double max_index = 0;
  cv::minMaxLoc(plane_index, nullptr, &max_index);
  for (int i = 0; i <= static_cast<int>(max_index); ++i) {
    cv::Mat on = plane_index == i, eroded;
    // Four passes of the default 3 x 3 kernel strip 4 pixels along each plane's outline, where
    // depths of two surfaces could mix. Eroding plane by plane also removes the borders between
    // touching planes. If no pixel has a plane, the maximum is -1 and the loop does not run.
    cv::erode(on, eroded, cv::Mat(), cv::Point(-1, -1), 4);
    inside |= eroded;
  }
  inside.colRange(0, std::min(80, inside.cols)).setTo(0);

  std::vector<double> errors, abs_errors;
  int evaluated = 0;
  for (int v = 0; v < cloud.rows; ++v) {
    for (int u = 0; u < cloud.cols; ++u) {
      if (!inside.at<uchar>(v, u)) continue;
      // Counted before the unmatched test, so missing points lower matched_fraction but never
      // enter the error statistics.
      ++evaluated;
      const float z = cloud.at<cv::Vec3f>(v, u)[2];
      if (z >= 9999.f || !std::isfinite(z)) continue;
      // The mask admits only pixels on a plane, so the divisor is a real depth. A Z of 1.616
      // against 1.6 gives 0.01.
      const double e = (z - truth.at<double>(v, u)) / truth.at<double>(v, u);
      errors.push_back(e);
      abs_errors.push_back(std::abs(e));
    }
  }
  DepthStats s;
  if (evaluated == 0 || errors.empty()) return s;
  s.matched_fraction = static_cast<double>(errors.size()) / evaluated;
  // For an even count this takes the upper of the two middle values.
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  s.median_error = errors[errors.size() / 2];
  // Rounds down and stays below the size: 200 errors give index 190, a single one gives 0.
  const size_t k = abs_errors.size() * 95 / 100;
  std::nth_element(abs_errors.begin(), abs_errors.begin() + k, abs_errors.end());
  s.p95_abs_error = abs_errors[k];
  return s;
}

std::vector<Plane> ChessboardScene() {
  return {
      {4.0, cv::Rect2d(), Plane::kNoise, 0.02},
      {1.5, cv::Rect2d(-0.5, -0.35, 0.9, 0.66), Plane::kChessboard, 0.07},
  };
}

}  // namespace torvane_sim
