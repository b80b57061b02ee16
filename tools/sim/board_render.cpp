#include "sim/board_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace torvane_sim {

using torvane_calibrate::Board;
using torvane_calibrate::BoardKind;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBackground = 128;  // grey level around the board's white margin
constexpr double kWhite = 255;

// A well-mixed 64-bit value from a seed and a stream number (splitmix64), so
// that neighbouring seeds give unrelated random streams.
std::uint64_t Mix(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t z = seed * 0x9e3779b97f4a7c15ULL + stream + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// ---------------------------------------------------------------------------
// The camera model, as cv::projectPoints applies it: pinhole fx fy cx cy
// (no skew) and the radial, tangential and thin-prism terms.

class Lens {
 public:
  Lens(const cv::Mat& M, const cv::Mat& D) {
    CV_Assert(M.rows == 3 && M.cols == 3);
    cv::Mat m;
    M.convertTo(m, CV_64F);
    fx_ = m.at<double>(0, 0);
    fy_ = m.at<double>(1, 1);
    cx_ = m.at<double>(0, 2);
    cy_ = m.at<double>(1, 2);
    if (!D.empty()) {
      cv::Mat d;
      D.reshape(1, 1).convertTo(d, CV_64F);
      const int n = d.cols;
      if (n != 4 && n != 5 && n != 8 && n != 12 && n != 14)
        CV_Error(cv::Error::StsBadArg,
                 "distortion must have 4, 5, 8, 12 or 14 terms, not " + std::to_string(n));
      if (n == 14 && (d.at<double>(12) != 0 || d.at<double>(13) != 0))
        CV_Error(cv::Error::StsBadArg,
                 "the renderer does not model a tilted sensor (terms 13, 14)");
      for (int i = 0; i < std::min(n, 12); ++i) k_[i] = d.at<double>(i);
    }
  }

  // Normalised undistorted coordinates to normalised distorted ones.
  cv::Point2d Distort(double x, double y) const {
    const double r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
    const double radial =
        (1 + k_[0] * r2 + k_[1] * r4 + k_[4] * r6) / (1 + k_[5] * r2 + k_[6] * r4 + k_[7] * r6);
    const double xd =
        x * radial + 2 * k_[2] * x * y + k_[3] * (r2 + 2 * x * x) + k_[8] * r2 + k_[9] * r4;
    const double yd =
        y * radial + k_[2] * (r2 + 2 * y * y) + 2 * k_[3] * x * y + k_[10] * r2 + k_[11] * r4;
    return {xd, yd};
  }

  // The normalised undistorted coordinates (the ray x/z, y/z) of a pixel, by
  // Newton's method on Distort; false where it does not converge (beyond the
  // range in which the model is one-to-one).
  bool Undistort(double u, double v, cv::Point2d& ray) const {
    const double xd = (u - cx_) / fx_, yd = (v - cy_) / fy_;
    double x = xd, y = yd;
    constexpr double h = 1e-7;
    for (int iteration = 0; iteration < 40; ++iteration) {
      const cv::Point2d f = Distort(x, y);
      const double ex = f.x - xd, ey = f.y - yd;
      if (std::abs(ex) < 1e-15 && std::abs(ey) < 1e-15) break;
      const cv::Point2d fxh = Distort(x + h, y), fyh = Distort(x, y + h);
      const double a = (fxh.x - f.x) / h, b = (fyh.x - f.x) / h;
      const double c = (fxh.y - f.y) / h, d = (fyh.y - f.y) / h;
      const double det = a * d - b * c;
      if (!(std::abs(det) > 1e-12)) return false;
      double dx = (d * ex - b * ey) / det, dy = (a * ey - c * ex) / det;
      // Damped near the edge of the model's range.
      const double step = std::hypot(dx, dy), limit = 0.1 + 0.5 * std::hypot(x, y);
      if (step > limit) {
        dx *= limit / step;
        dy *= limit / step;
      }
      x -= dx;
      y -= dy;
    }
    const cv::Point2d f = Distort(x, y);
    if (!(std::abs(f.x - xd) < 1e-10 && std::abs(f.y - yd) < 1e-10)) return false;
    // The other branch of the model gives a ray the camera does not see.
    const double r = std::hypot(x, y), rd = std::hypot(xd, yd);
    if (r > 0 && rd > 0 && (x * xd + y * yd) <= 0) return false;
    ray = {x, y};
    return true;
  }

 private:
  double fx_ = 1, fy_ = 1, cx_ = 0, cy_ = 0;
  double k_[12] = {0};
};

// ---------------------------------------------------------------------------
// Rays of a camera: the undistorted normalised coordinates at the corners
// of every pixel ((width + 1) x (height + 1) points, pixel centres being at
// whole coordinates as OpenCV has them). A sub-pixel position's ray is
// interpolated bilinearly between its pixel's four corners; over one pixel
// the model is smooth enough for that to be exact to far below 0.001 px.

struct RayGrid {
  cv::Size size;
  std::vector<cv::Point2d> rays;
  std::vector<unsigned char> valid;
  int stride() const { return size.width + 1; }
};

std::shared_ptr<const RayGrid> BuildRayGrid(const cv::Mat& M, const cv::Mat& D, cv::Size size) {
  auto grid = std::make_shared<RayGrid>();
  grid->size = size;
  const int stride = size.width + 1;
  grid->rays.assign(static_cast<std::size_t>(stride) * (size.height + 1), cv::Point2d());
  grid->valid.assign(grid->rays.size(), 0);
  const Lens lens(M, D);
  cv::parallel_for_(cv::Range(0, size.height + 1), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y)
      for (int x = 0; x <= size.width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * stride + x;
        grid->valid[i] = lens.Undistort(x - 0.5, y - 0.5, grid->rays[i]) ? 1 : 0;
      }
  });
  return grid;
}

// The grids of the last few cameras, since they do not depend on the pose.
std::shared_ptr<const RayGrid> RayGridOf(const cv::Mat& M, const cv::Mat& D, cv::Size size) {
  cv::Mat m, d;
  M.convertTo(m, CV_64F);
  if (!D.empty()) D.reshape(1, 1).convertTo(d, CV_64F);
  std::vector<double> key{static_cast<double>(size.width), static_cast<double>(size.height)};
  key.insert(key.end(), m.begin<double>(), m.end<double>());
  if (!d.empty()) key.insert(key.end(), d.begin<double>(), d.end<double>());

  static std::mutex mutex;
  static std::vector<std::pair<std::vector<double>, std::shared_ptr<const RayGrid>>> cache;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : cache)
      if (entry.first == key) return entry.second;
  }
  std::shared_ptr<const RayGrid> grid = BuildRayGrid(m, d, size);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : cache)
    if (entry.first == key) return entry.second;
  if (cache.size() >= 4) cache.erase(cache.begin());
  cache.emplace_back(key, grid);
  return grid;
}

// ---------------------------------------------------------------------------
// The board's picture: a texture of the pattern and its white margin, with
// its integral image so that any axis-aligned box of it is averaged exactly.
// Outside the texture lies the grey background.

struct Texture {
  int width = 0, height = 0;
  cv::Mat picture;   // CV_8U, height x width
  cv::Mat integral;  // CV_64F, (height + 1) x (width + 1)
  // Integral of the texels that differ from their right or lower neighbour
  // (CV_32S), to find boxes of one grey level quickly.
  cv::Mat changes;
  // Board (X, Y) metres to texture (u, v) texels: u = a * X + b, v = c * Y + d.
  double a = 1, b = 0, c = 1, d = 0;

  // Integral of the texture over [0, u] x [0, v], clamped to the texture; the
  // integral image is exactly bilinear inside each texel.
  double Sum(double u, double v) const {
    u = std::min(std::max(u, 0.0), static_cast<double>(width));
    v = std::min(std::max(v, 0.0), static_cast<double>(height));
    const int i = std::min(static_cast<int>(u), width - 1);
    const int j = std::min(static_cast<int>(v), height - 1);
    const double fu = u - i, fv = v - j;
    const double* row0 = integral.ptr<double>(j) + i;
    const double* row1 = integral.ptr<double>(j + 1) + i;
    return (1 - fv) * ((1 - fu) * row0[0] + fu * row0[1]) +
           fv * ((1 - fu) * row1[0] + fu * row1[1]);
  }

  // True, with its grey level, when the texels under [u0, u1] x [v0, v1]
  // (inside the texture) are all alike.
  bool Uniform(double u0, double v0, double u1, double v1, double& value) const {
    if (!(u0 >= 0 && v0 >= 0 && u1 < width && v1 < height)) return false;
    const int i0 = static_cast<int>(u0), i1 = static_cast<int>(u1) + 1;
    const int j0 = static_cast<int>(v0), j1 = static_cast<int>(v1) + 1;
    const int count = changes.at<int>(j1, i1) - changes.at<int>(j0, i1) - changes.at<int>(j1, i0) +
                      changes.at<int>(j0, i0);
    if (count != 0) return false;
    value = picture.at<unsigned char>(j0, i0);
    return true;
  }

  // Mean grey level over [u0, u1] x [v0, v1], the background outside.
  double BoxMean(double u0, double v0, double u1, double v1) const {
    const double area = (u1 - u0) * (v1 - v0);
    const double cu0 = std::max(u0, 0.0), cu1 = std::min(u1, static_cast<double>(width));
    const double cv0 = std::max(v0, 0.0), cv1 = std::min(v1, static_cast<double>(height));
    if (cu1 <= cu0 || cv1 <= cv0) return kBackground;
    const double inside = (cu1 - cu0) * (cv1 - cv0);
    const double sum = Sum(cu1, cv1) - Sum(cu0, cv1) - Sum(cu1, cv0) + Sum(cu0, cv0);
    if (!(area > 1e-9)) return sum / inside;
    return (sum + kBackground * (area - inside)) / area;
  }
};

void FinishTexture(const cv::Mat& picture, Texture& texture) {
  texture.width = picture.cols;
  texture.height = picture.rows;
  texture.picture = picture;
  cv::integral(picture, texture.integral, CV_64F);
  cv::Mat changed = cv::Mat::zeros(picture.size(), CV_8U);
  for (int y = 0; y < picture.rows; ++y) {
    const unsigned char* row = picture.ptr<unsigned char>(y);
    const unsigned char* below = picture.ptr<unsigned char>(std::min(y + 1, picture.rows - 1));
    unsigned char* out = changed.ptr<unsigned char>(y);
    for (int x = 0; x < picture.cols; ++x)
      out[x] = (row[x] != row[std::min(x + 1, picture.cols - 1)] || row[x] != below[x]) ? 1 : 0;
  }
  cv::integral(changed, texture.changes, CV_32S);
}

// Chessboard: (columns + 1) x (rows + 1) squares around the inner corners
// at (c, r) * square, the first square black; a white margin of one square.
Texture ChessboardTexture(const Board& board) {
  constexpr int kTexels = 32;  // per square
  const cv::Size grid = board.Grid();
  const int squares_x = grid.width + 1, squares_y = grid.height + 1;
  cv::Mat picture((squares_y + 2) * kTexels, (squares_x + 2) * kTexels, CV_8U, cv::Scalar(kWhite));
  for (int j = 0; j < squares_y; ++j)
    for (int i = 0; i < squares_x; ++i)
      if ((i + j) % 2 == 0)
        picture(cv::Rect((i + 1) * kTexels, (j + 1) * kTexels, kTexels, kTexels)).setTo(0);
  Texture texture;
  // Corner (0, 0) is at the far corner of square (0, 0), two squares in.
  texture.a = texture.c = kTexels / board.square;
  texture.b = texture.d = 2 * kTexels;
  FinishTexture(picture, texture);
  return texture;
}

// Circles: black disks of diameter square / 2 centred at (c, r) * square on
// white, with a white margin of one square around the outer centres.
Texture CirclesTexture(const Board& board) {
  constexpr int kTexels = 64;  // per square
  constexpr int kSub = 8;      // samples per texel along each axis for the disks' edges
  const cv::Size grid = board.Grid();
  const int width = (grid.width + 1) * kTexels, height = (grid.height + 1) * kTexels;
  cv::Mat picture(height, width, CV_8U, cv::Scalar(kWhite));
  const double radius = 0.25 * kTexels;
  for (int r = 0; r < grid.height; ++r)
    for (int c = 0; c < grid.width; ++c) {
      const double cx = (c + 1) * kTexels, cy = (r + 1) * kTexels;
      const int x0 = static_cast<int>(std::floor(cx - radius - 1));
      const int y0 = static_cast<int>(std::floor(cy - radius - 1));
      const int x1 = static_cast<int>(std::ceil(cx + radius + 1));
      const int y1 = static_cast<int>(std::ceil(cy + radius + 1));
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          int covered = 0;
          for (int sy = 0; sy < kSub; ++sy)
            for (int sx = 0; sx < kSub; ++sx) {
              const double px = x + (sx + 0.5) / kSub - cx, py = y + (sy + 0.5) / kSub - cy;
              if (px * px + py * py < radius * radius) ++covered;
            }
          picture.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(
              kWhite * (1 - static_cast<double>(covered) / (kSub * kSub)));
        }
    }
  Texture texture;
  texture.a = texture.c = kTexels / board.square;
  texture.b = texture.d = kTexels;
  FinishTexture(picture, texture);
  return texture;
}

// ChArUco: the picture cv::aruco::CharucoBoard::draw makes, with a white
// margin of one square. Its squares' edges fall on whole texels, the board's
// origin at the picture's top left and y down the picture, so
// chessboardCorners[i] is exactly where the picture has corner i.
Texture CharucoTexture(const Board& board) {
  constexpr int kTexels = 120;  // per square
  const cv::Ptr<cv::aruco::CharucoBoard> charuco = cv::aruco::CharucoBoard::create(
      board.size.width, board.size.height, static_cast<float>(board.square),
      static_cast<float>(board.marker),
      cv::aruco::getPredefinedDictionary(torvane_calibrate::DictionaryId(board.dictionary)));
  cv::Mat drawn;
  charuco->draw(cv::Size(board.size.width * kTexels, board.size.height * kTexels), drawn, 0, 1);
  CV_Assert(drawn.type() == CV_8U && drawn.cols == board.size.width * kTexels &&
            drawn.rows == board.size.height * kTexels);
  cv::Mat picture;
  cv::copyMakeBorder(drawn, picture, kTexels, kTexels, kTexels, kTexels, cv::BORDER_CONSTANT,
                     cv::Scalar(kWhite));
  Texture texture;
  texture.a = texture.c = kTexels / board.square;
  texture.b = texture.d = kTexels;
  FinishTexture(picture, texture);
  return texture;
}

Texture MakeTexture(const Board& board) {
  switch (board.kind) {
    case BoardKind::kChessboard:
      return ChessboardTexture(board);
    case BoardKind::kCircles:
      return CirclesTexture(board);
    case BoardKind::kCharuco:
      return CharucoTexture(board);
  }
  CV_Error(cv::Error::StsBadArg, "unknown board kind");
}

// The region of the board that must lie inside the image for a view to be
// whole: the pattern and half its margin, in metres.
cv::Rect2d KeepInRegion(const Board& board) {
  const cv::Size grid = board.Grid();
  const double s = board.square;
  switch (board.kind) {
    case BoardKind::kChessboard:
      return {-1.5 * s, -1.5 * s, (grid.width + 2) * s, (grid.height + 2) * s};
    case BoardKind::kCircles:
      return {-0.75 * s, -0.75 * s, (grid.width + 0.5) * s, (grid.height + 0.5) * s};
    case BoardKind::kCharuco:
      return {-0.5 * s, -0.5 * s, (board.size.width + 1) * s, (board.size.height + 1) * s};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Poses and projection.

struct RigidPose {
  cv::Matx33d R;
  cv::Vec3d t;
};

RigidPose FromBoardPose(const BoardPose& pose) {
  RigidPose p;
  cv::Rodrigues(pose.rvec, p.R);
  p.t = pose.tvec;
  return p;
}

BoardPose ToBoardPose(const RigidPose& p) {
  BoardPose pose;
  cv::Rodrigues(p.R, pose.rvec);
  pose.tvec = p.t;
  return pose;
}

// The board's pose in the right camera's frame.
RigidPose RightPose(const BoardRig& rig, const RigidPose& left) {
  cv::Mat r;
  if (rig.R.total() == 3)
    cv::Rodrigues(rig.R, r);
  else
    r = rig.R;
  cv::Mat r64, t64;
  r.convertTo(r64, CV_64F);
  rig.T.reshape(1, 3).convertTo(t64, CV_64F);
  r64 = r64.clone();
  t64 = t64.clone();
  const cv::Matx33d R(r64.ptr<double>());
  const cv::Vec3d T(t64.ptr<double>());
  return {R * left.R, R * left.t + T};
}

// Whether the camera sees the side of the board that shows the pattern as
// drawn (not mirrored): the board's y axis runs down the picture, so that
// side is seen looking along the board's +z.
bool FacesCamera(const RigidPose& pose) {
  const cv::Vec3d normal(pose.R(0, 2), pose.R(1, 2), pose.R(2, 2));
  return normal.dot(pose.t) > 0;
}

void Truth(const Board& board, const RigidPose& pose, const cv::Mat& M, const cv::Mat& D,
           cv::Size size, std::vector<cv::Point2d>& points, std::vector<bool>& visible) {
  const std::vector<cv::Point3f> corners = board.Corners();
  std::vector<cv::Point3d> object(corners.begin(), corners.end());
  const BoardPose p = ToBoardPose(pose);
  cv::projectPoints(object, p.rvec, p.tvec, M, D, points);
  const bool faces = FacesCamera(pose);
  const Lens lens(M, D);
  visible.assign(points.size(), false);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const cv::Vec3d X = pose.R * cv::Vec3d(object[i].x, object[i].y, object[i].z) + pose.t;
    if (!faces || !(X[2] > 0)) continue;
    const cv::Point2d& q = points[i];
    if (!(q.x >= 0 && q.y >= 0 && q.x <= size.width - 1 && q.y <= size.height - 1)) continue;
    // A point beyond the model's one-to-one range can project into the image
    // by folding back; it is seen only if its pixel's ray is its own.
    cv::Point2d ray;
    if (!lens.Undistort(q.x, q.y, ray)) continue;
    if (std::abs(ray.x - X[0] / X[2]) > 1e-6 || std::abs(ray.y - X[1] / X[2]) > 1e-6) continue;
    visible[i] = true;
  }
}

// ---------------------------------------------------------------------------
// Rendering one camera's image.

cv::Mat RenderCamera(const Texture& texture, const RayGrid& grid, const RigidPose& pose,
                     int supersample) {
  const cv::Size size = grid.size;
  // Ray (x, y, 1) to homogeneous texture coordinates: the board point is
  // H^-1 (x, y, 1) with H = [r1 r2 t], then the texture's affine map.
  const cv::Matx33d H(pose.R(0, 0), pose.R(0, 1), pose.t[0], pose.R(1, 0), pose.R(1, 1), pose.t[1],
                      pose.R(2, 0), pose.R(2, 1), pose.t[2]);
  const cv::Matx33d A(texture.a, 0, texture.b, 0, texture.c, texture.d, 0, 0, 1);
  const cv::Matx33d G = A * H.inv();
  // The board point's depth is 1 / (H^-1 ray)_z; G's last row is H^-1's, so a
  // negative third coordinate is a point behind the camera.
  const int n = std::max(1, supersample), points = n + 1;
  cv::Mat image(size, CV_32F);
  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& range) {
    std::vector<cv::Point2d> sub(static_cast<std::size_t>(points) * points);
    std::vector<unsigned char> ahead(sub.size());
    const int stride = grid.stride();
    auto map = [&](const cv::Point2d& r, cv::Point2d& t) {
      const double w = G(2, 0) * r.x + G(2, 1) * r.y + G(2, 2);
      if (!(w > 1e-12)) return false;
      t.x = (G(0, 0) * r.x + G(0, 1) * r.y + G(0, 2)) / w;
      t.y = (G(1, 0) * r.x + G(1, 1) * r.y + G(1, 2)) / w;
      return true;
    };
    for (int y = range.start; y < range.end; ++y) {
      float* out = image.ptr<float>(y);
      for (int x = 0; x < size.width; ++x) {
        const std::size_t i00 = static_cast<std::size_t>(y) * stride + x;
        const std::size_t i10 = i00 + 1, i01 = i00 + stride, i11 = i01 + 1;
        if (!(grid.valid[i00] && grid.valid[i10] && grid.valid[i01] && grid.valid[i11])) {
          out[x] = static_cast<float>(kBackground);
          continue;
        }
        const cv::Point2d r00 = grid.rays[i00], r10 = grid.rays[i10];
        const cv::Point2d r01 = grid.rays[i01], r11 = grid.rays[i11];
        // Quick test: a pixel whose four corners all map outside the texture
        // on one side shows the background.
        cv::Point2d t[4];
        const bool all_ahead = map(r00, t[0]) && map(r10, t[1]) && map(r01, t[2]) && map(r11, t[3]);
        if (all_ahead) {
          const double u0 = std::min({t[0].x, t[1].x, t[2].x, t[3].x});
          const double u1 = std::max({t[0].x, t[1].x, t[2].x, t[3].x});
          const double v0 = std::min({t[0].y, t[1].y, t[2].y, t[3].y});
          const double v1 = std::max({t[0].y, t[1].y, t[2].y, t[3].y});
          if (u1 <= 0 || v1 <= 0 || u0 >= texture.width || v0 >= texture.height) {
            out[x] = static_cast<float>(kBackground);
            continue;
          }
          // Inside one square or disk: every sub-sample sees the same.
          double value;
          if (texture.Uniform(u0, v0, u1, v1, value)) {
            out[x] = static_cast<float>(value);
            continue;
          }
        }
        for (int b = 0; b < points; ++b) {
          const double fy = static_cast<double>(b) / n;
          const cv::Point2d left = r00 + (r01 - r00) * fy, right = r10 + (r11 - r10) * fy;
          for (int a = 0; a < points; ++a) {
            const double fx = static_cast<double>(a) / n;
            const std::size_t k = static_cast<std::size_t>(b) * points + a;
            ahead[k] = map(left + (right - left) * fx, sub[k]) ? 1 : 0;
          }
        }
        double sum = 0;
        for (int b = 0; b < n; ++b)
          for (int a = 0; a < n; ++a) {
            const std::size_t k00 = static_cast<std::size_t>(b) * points + a, k10 = k00 + 1;
            const std::size_t k01 = k00 + points, k11 = k01 + 1;
            if (!(ahead[k00] && ahead[k10] && ahead[k01] && ahead[k11])) {
              sum += kBackground;
              continue;
            }
            // The sub-sample's footprint on the texture, as its bounding box.
            const double u0 = std::min({sub[k00].x, sub[k10].x, sub[k01].x, sub[k11].x});
            const double u1 = std::max({sub[k00].x, sub[k10].x, sub[k01].x, sub[k11].x});
            const double v0 = std::min({sub[k00].y, sub[k10].y, sub[k01].y, sub[k11].y});
            const double v1 = std::max({sub[k00].y, sub[k10].y, sub[k01].y, sub[k11].y});
            sum += texture.BoxMean(u0, v0, u1, v1);
          }
        out[x] = static_cast<float>(sum / (n * n));
      }
    }
  });
  return image;
}

// A line kernel of `length` pixels at `angle`, anti-aliased, summing to one.
cv::Mat MotionKernel(double length, double angle) {
  const int half = static_cast<int>(std::ceil(length / 2)) + 1;
  cv::Mat kernel = cv::Mat::zeros(2 * half + 1, 2 * half + 1, CV_32F);
  const int steps = static_cast<int>(length * 8);
  for (int s = 0; s <= steps; ++s) {
    const double d = (static_cast<double>(s) / steps - 0.5) * length;
    const double x = half + d * std::cos(angle), y = half + d * std::sin(angle);
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    kernel.at<float>(y0, x0) += static_cast<float>((1 - fx) * (1 - fy));
    kernel.at<float>(y0, x0 + 1) += static_cast<float>(fx * (1 - fy));
    kernel.at<float>(y0 + 1, x0) += static_cast<float>((1 - fx) * fy);
    kernel.at<float>(y0 + 1, x0 + 1) += static_cast<float>(fx * fy);
  }
  return kernel / cv::sum(kernel)[0];
}

cv::Mat Finish(cv::Mat image, const RenderSettings& settings, const cv::Mat& motion,
               std::uint64_t noise_seed) {
  if (!motion.empty())
    cv::filter2D(image, image, -1, motion, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  if (settings.blur_sigma > 0)
    cv::GaussianBlur(image, image, cv::Size(), settings.blur_sigma, settings.blur_sigma,
                     cv::BORDER_REPLICATE);
  if (settings.noise_sigma > 0) {
    cv::Mat noise(image.size(), CV_32F);
    cv::RNG rng(noise_seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, settings.noise_sigma);
    image += noise;
  }
  cv::Mat out;
  image.convertTo(out, CV_8U);
  return out;
}

// Projects the keep-in region's outline through a camera; false when a
// point is behind the camera or outside the model's range.
bool Outline(const Board& board, const RigidPose& pose, const cv::Mat& M, const cv::Mat& D,
             std::vector<cv::Point2d>& image_points) {
  const cv::Rect2d region = KeepInRegion(board);
  constexpr int kPerSide = 12;
  std::vector<cv::Point3d> outline;
  for (int i = 0; i < kPerSide; ++i) {
    const double f = static_cast<double>(i) / kPerSide;
    outline.emplace_back(region.x + f * region.width, region.y, 0);
    outline.emplace_back(region.x + region.width, region.y + f * region.height, 0);
    outline.emplace_back(region.x + (1 - f) * region.width, region.y + region.height, 0);
    outline.emplace_back(region.x, region.y + (1 - f) * region.height, 0);
  }
  for (const cv::Point3d& p : outline)
    if (!((pose.R * cv::Vec3d(p.x, p.y, p.z) + pose.t)[2] > 0.05)) return false;
  const BoardPose bp = ToBoardPose(pose);
  cv::projectPoints(outline, bp.rvec, bp.tvec, M, D, image_points);
  // Within the range where the model is one-to-one: each point's pixel
  // undistorts to its own ray.
  const Lens lens(M, D);
  for (std::size_t i = 0; i < outline.size(); ++i) {
    cv::Point2d ray;
    const cv::Vec3d X = pose.R * cv::Vec3d(outline[i].x, outline[i].y, 0) + pose.t;
    if (!lens.Undistort(image_points[i].x, image_points[i].y, ray)) return false;
    if (std::abs(ray.x - X[0] / X[2]) > 1e-6 || std::abs(ray.y - X[1] / X[2]) > 1e-6) return false;
  }
  return true;
}

// The keep-in region wholly inside the image (with a few pixels to spare).
bool Inside(const Board& board, const RigidPose& pose, const cv::Mat& M, const cv::Mat& D,
            cv::Size size) {
  std::vector<cv::Point2d> points;
  if (!Outline(board, pose, M, D, points)) return false;
  for (const cv::Point2d& p : points)
    if (!(p.x >= 4 && p.y >= 4 && p.x <= size.width - 5 && p.y <= size.height - 5)) return false;
  return true;
}

struct Extent {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  void Add(const std::vector<cv::Point2d>& points) {
    for (const cv::Point2d& p : points) {
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  }
};

// An element of a matrix of any depth.
double Element(const cv::Mat& m, int row, int column) {
  cv::Mat value;
  m(cv::Rect(column, row, 1, 1)).convertTo(value, CV_64F);
  return value.at<double>(0, 0);
}

cv::Matx33d Rotation(const cv::Vec3d& axis_angle) {
  cv::Matx33d R;
  cv::Rodrigues(axis_angle, R);
  return R;
}

// Places the board, whose orientation is `R` in the left camera, at depth
// `depth`, shifted so that its outline in both cameras lies inside the image
// (with `margin` px) at relative position (ax, ay): 0 at the left or top
// limit, 1 at the right or bottom. `beyond` (0 for a whole view) then pushes
// it out over the nearer side, by that share of its width on average over
// the two cameras.
// False when it does not fit.
bool Place(const Board& board, const BoardRig& rig, const cv::Matx33d& R, double depth, double ax,
           double ay, double beyond, RigidPose& pose) {
  const cv::Rect2d region = KeepInRegion(board);
  const cv::Vec3d centre(region.x + region.width / 2, region.y + region.height / 2, 0);
  pose.R = R;
  pose.t = cv::Vec3d(0, 0, depth) - R * centre;
  const double fx = Element(rig.M1, 0, 0), fy = Element(rig.M1, 1, 1);
  const double margin = 4;
  // The last pose seen whole inside both images, to fall back on where the
  // way to the wanted place leaves the lens model's range (a strong
  // distortion whose image corners no ray reaches).
  RigidPose whole;
  bool have_whole = false, backed_off = false;
  for (int iteration = 0; iteration < 20; ++iteration) {
    std::vector<cv::Point2d> left_points, right_points;
    if (!Outline(board, pose, rig.M1, rig.D1, left_points) ||
        !Outline(board, RightPose(rig, pose), rig.M2, rig.D2, right_points)) {
      if (!have_whole) return false;
      pose.t = whole.t + 0.5 * (pose.t - whole.t);
      backed_off = true;
      continue;
    }
    Extent left, right;
    left.Add(left_points);
    right.Add(right_points);
    const double x0 = std::min(left.x0, right.x0), x1 = std::max(left.x1, right.x1);
    const double y0 = std::min(left.y0, right.y0), y1 = std::max(left.y1, right.y1);
    const double lo_x = margin - x0, hi_x = rig.size.width - 1 - margin - x1;
    const double lo_y = margin - y0, hi_y = rig.size.height - 1 - margin - y1;
    if (lo_x > hi_x || lo_y > hi_y) return false;
    if (lo_x <= 0 && hi_x >= 0 && lo_y <= 0 && hi_y >= 0) {
      whole = pose;
      have_whole = true;
    }
    const double sx = lo_x + ax * (hi_x - lo_x), sy = lo_y + ay * (hi_y - lo_y);
    const double z = (R * centre + pose.t)[2];
    if (std::abs(sx) < 0.05 && std::abs(sy) < 0.05) {
      if (beyond > 0) {
        // The two cameras' nearer edges, on average, that share out.
        const double width = left.x1 - left.x0;
        const double push = ax < 0.5
                                ? -(left.x0 + right.x0) / 2 - beyond * width
                                : rig.size.width - 1 - (left.x1 + right.x1) / 2 + beyond * width;
        pose.t[0] += push * z / fx;
      }
      return true;
    }
    // Damped: the shift changes the perspective of a tilted board.
    pose.t[0] += 0.9 * sx * z / fx;
    pose.t[1] += 0.9 * sy * z / fy;
  }
  if (!backed_off || !have_whole) return false;
  pose = whole;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

BoardRig BoardRig::Default(cv::Size size) {
  CV_Assert(size.width > 0 && size.height > 0);
  const double w = size.width, h = size.height;
  BoardRig rig;
  rig.size = size;
  rig.M1 = (cv::Mat_<double>(3, 3) << 0.7956 * w, 0, 0.5096 * w,  //
            0, 0.7983 * w, 0.4886 * h,                            //
            0, 0, 1);
  rig.D1 = (cv::Mat_<double>(1, 5) << -0.182, 0.047, 0.0008, -0.0005, -0.004);
  rig.M2 = (cv::Mat_<double>(3, 3) << 0.8075 * w, 0, 0.4909 * w,  //
            0, 0.8096 * w, 0.5126 * h,                            //
            0, 0, 1);
  rig.D2 = (cv::Mat_<double>(1, 5) << -0.118, 0.021, -0.0006, 0.0009, 0.002);
  const double degree = kPi / 180;
  cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.97 * degree, -1.12 * degree, 0.86 * degree);
  cv::Rodrigues(rvec, rig.R);
  rig.T = (cv::Mat_<double>(3, 1) << -0.12, 0.002, 0.001);
  return rig;
}

torvane::CalibrationParameters BoardRig::Calibration() const {
  return torvane::CalibrationParameters(M1.clone(), D1.clone(), M2.clone(), D2.clone(), R.clone(),
                                        T.clone());
}

std::vector<BoardPose> BoardPoses(const Board& board, const BoardRig& rig, int count,
                                  unsigned seed) {
  CV_Assert(count >= 0);
  torvane_calibrate::CheckBoard(board);
  CV_Assert(!rig.M1.empty() && !rig.M2.empty() && !rig.R.empty() && !rig.T.empty());
  // Where the board goes, in turn: the centre, the four corners, the four
  // edges; each with some jitter.
  static const double kAnchors[9][2] = {{0.5, 0.5}, {0, 0},   {1, 0},   {0, 1},  {1, 1},
                                        {0.5, 0},   {0, 0.5}, {1, 0.5}, {0.5, 1}};
  const cv::Rect2d region = KeepInRegion(board);
  const double fx = Element(rig.M1, 0, 0);
  const double degree = kPi / 180;
  std::vector<BoardPose> poses;
  cv::RNG rng(Mix(seed, 0x9f3a));
  for (int i = 0; i < count; ++i) {
    const double* anchor = kAnchors[i % 9];
    // Sizes spread over the cycle of anchors, so that each place sees near
    // and far boards; at the left and right limits mostly far ones, since a
    // near board there leaves the outer edge of one camera empty (the
    // disparity keeps it away from the edge the other camera binds).
    const double spread =
        std::fmod((i / 9) * 0.382 + (i % 9) * 0.618 / 9 + rng.uniform(0.0, 0.15), 1.0);
    const double share = anchor[0] == 0.5 ? 0.3 + 0.37 * spread : 0.2 + 0.25 * spread;
    const bool partial = board.kind == BoardKind::kCharuco && i % 4 == 3 && anchor[0] != 0.5;
    RigidPose pose;
    bool placed = false;
    double tilt_scale = 1;
    for (int attempt = 0; attempt < 40 && !placed; ++attempt) {
      const double tx = rng.uniform(-40.0, 40.0) * tilt_scale * degree;
      const double ty = rng.uniform(-40.0, 40.0) * tilt_scale * degree;
      const double roll = rng.uniform(-12.0, 12.0) * degree;
      const cv::Matx33d R = Rotation(cv::Vec3d(0, 0, roll)) * Rotation(cv::Vec3d(0, ty, 0)) *
                            Rotation(cv::Vec3d(tx, 0, 0));
      const double jx = std::min(1.0, std::max(0.0, anchor[0] + rng.uniform(-0.1, 0.1)));
      const double jy = std::min(1.0, std::max(0.0, anchor[1] + rng.uniform(-0.1, 0.1)));
      double depth = fx * region.width / (share * rig.size.width);
      for (int grow = 0; grow < 20 && !placed; ++grow, depth *= 1.08)
        placed = Place(board, rig, R, depth, jx, jy, partial ? 0.3 : 0, pose);
      if (attempt % 10 == 9) tilt_scale *= 0.8;
    }
    if (!placed) CV_Error(cv::Error::StsError, "cannot place the board in both cameras");
    poses.push_back(ToBoardPose(pose));
  }
  return poses;
}

BoardView RenderView(const Board& board, const BoardRig& rig, const BoardPose& pose,
                     const RenderSettings& settings, ViewKind kind) {
  CV_Assert(rig.size.width > 0 && rig.size.height > 0);
  CV_Assert(settings.supersample >= 1 && settings.supersample <= 16);
  torvane_calibrate::CheckBoard(board);
  const Texture texture = MakeTexture(board);
  const std::shared_ptr<const RayGrid> left_rays = RayGridOf(rig.M1, rig.D1, rig.size);
  const std::shared_ptr<const RayGrid> right_rays = RayGridOf(rig.M2, rig.D2, rig.size);

  BoardView view;
  view.kind = kind;
  view.pose = pose;
  const RigidPose left = FromBoardPose(pose);
  RigidPose right = RightPose(rig, left);
  if (kind == ViewKind::kMismatched) {
    // The right camera sees the board turned about its centre and moved
    // towards the middle of the image: the first of a few such poses that
    // keeps it whole there, else the smallest change.
    const cv::Rect2d region = KeepInRegion(board);
    const cv::Vec3d centre(region.x + region.width / 2, region.y + region.height / 2, 0);
    const cv::Vec3d c = right.R * centre + right.t;
    static const double kTurns[][4] = {{14, -10, 12, 0.08}, {-12, 9, -10, 0.06}, {9, 7, 8, 0.05},
                                       {-8, -7, 6, 0.04},   {7, -6, -6, 0.03},   {-6, 5, 5, 0.02}};
    const cv::Vec3d towards(c[0] > 0 ? -1 : 1, c[1] > 0 ? -1 : 1, 0);
    RigidPose chosen;
    for (const auto& turn : kTurns) {
      chosen.R = Rotation(cv::Vec3d(turn[0], turn[1], turn[2]) * (kPi / 180)) * right.R;
      chosen.t = c + turn[3] * c[2] * towards - chosen.R * centre;
      if (Inside(board, chosen, rig.M2, rig.D2, rig.size)) break;
    }
    right = chosen;
  }
  Truth(board, left, rig.M1, rig.D1, rig.size, view.truth_left, view.visible_left);
  Truth(board, right, rig.M2, rig.D2, rig.size, view.truth_right, view.visible_right);

  cv::Mat motion_left, motion_right;
  if (kind == ViewKind::kBlurred) {
    cv::RNG rng(Mix(settings.seed, 0xb1u));
    const double length = rng.uniform(15.0, 25.0), angle = rng.uniform(0.0, kPi);
    motion_left = MotionKernel(length, angle);
    motion_right = MotionKernel(length + rng.uniform(-2.0, 2.0), angle + rng.uniform(-0.1, 0.1));
  }
  view.left = Finish(RenderCamera(texture, *left_rays, left, settings.supersample), settings,
                     motion_left, Mix(settings.seed, 1));
  view.right = Finish(RenderCamera(texture, *right_rays, right, settings.supersample), settings,
                      motion_right, Mix(settings.seed, 2));
  return view;
}

std::vector<BoardView> RenderViews(const Board& board, const BoardRig& rig, int good, int bad,
                                   const RenderSettings& settings) {
  CV_Assert(good >= 0 && bad >= 0);
  const int count = good + bad;
  const std::vector<BoardPose> poses = BoardPoses(board, rig, count, settings.seed);
  // The bad views spread evenly among the good, alternately mismatched and
  // blurred.
  std::vector<ViewKind> kinds(count, ViewKind::kGood);
  for (int k = 0; k < bad; ++k) {
    const int at = static_cast<int>((static_cast<long long>(k) * 2 + 1) * count / (2 * bad));
    kinds[at] = k % 2 == 0 ? ViewKind::kMismatched : ViewKind::kBlurred;
  }
  std::vector<BoardView> views(count);
  cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      RenderSettings own = settings;
      own.seed = static_cast<unsigned>(Mix(settings.seed, 1000 + i));
      views[i] = RenderView(board, rig, poses[i], own, kinds[i]);
      char name[32];
      std::snprintf(name, sizeof name, "view%03d", i + 1);
      views[i].name = name;
    }
  });
  return views;
}

}  // namespace torvane_sim
