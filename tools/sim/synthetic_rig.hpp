// A deterministic synthetic stereo rig with known geometry: two distorted
// cameras, a small rotation and a baseline between them, and a scene of
// textured fronto-parallel rectangles at known depths rendered into raw
// images by casting every pixel's ray through the distorted camera model.
#ifndef TORVANE_SIM_SYNTHETIC_RIG_HPP
#define TORVANE_SIM_SYNTHETIC_RIG_HPP

#include <opencv2/core.hpp>
#include <vector>

#include "torvane/calibration_parameters.hpp"

namespace torvane_sim {

// A rectangle at depth `z` (metres, left camera frame) covering `extent` in
// X and Y; an empty extent covers the whole plane. Nearer planes hide farther
// ones.
struct Plane {
  enum Texture { kNoise, kChessboard };
  double z;
  cv::Rect2d extent;
  Texture texture;
  // Noise: feature size in metres. Chessboard: square size in metres; the
  // board has 10 x 7 squares (9 x 6 inner corners), centred in `extent`,
  // with a white margin around it.
  double cell;
};

struct SyntheticRig {
  cv::Size size{640, 480};
  cv::Mat M1, D1, M2, D2;  // camera matrices, distortion k1 k2 p1 p2 k3
  cv::Mat R, T;            // right = R * left + T, metres

  // Focal lengths near 520 px, distortion of a few percent, a rotation of
  // about a degree and a 0.12 m baseline with the right camera on the right.
  static SyntheticRig Default();
  // The same rig with cameras of `size` pixels: focal lengths and principal
  // points scaled with the width, the vertical field of view cut to fit.
  static SyntheticRig Default(cv::Size size);

  torvane::CalibrationParameters Calibration() const;

  // Raw 8-bit grey images as the two cameras see `scene`.
  void Render(const std::vector<Plane>& scene, cv::Mat& left, cv::Mat& right) const;

  // True Z, in the rectified left frame given by R1 and P1, of the scene point
  // seen at each rectified left pixel (CV_64FC1); `plane_index` (CV_32SC1)
  // receives which plane it lies on, -1 for none.
  // R1 and P1 as the depth map's set-up computes them for this rig.
  void LeftRectification(cv::Mat& R1, cv::Mat& P1) const;

  static cv::Mat RectifiedDepth(const std::vector<Plane>& scene, const cv::Mat& R1,
                                const cv::Mat& P1, cv::Size size, cv::Mat& plane_index);
};

// How a point cloud's Z compares with the true depth, over the pixels well
// inside one plane and right of the columns that can have no match.
struct DepthStats {
  double matched_fraction = 0;  // of the pixels evaluated
  double median_error = 0;      // signed, relative to the true depth
  double p95_abs_error = 0;     // 95th percentile of |relative error|
};

// `cloud` is CV_32FC3 with Z = 10000 or non-finite where unmatched; `truth`
// and `plane_index` come from RectifiedDepth.
DepthStats CompareDepth(const cv::Mat& cloud, const cv::Mat& truth, const cv::Mat& plane_index);

// A scene for matching: a noise-textured wall at 4 m and a board at 1.6 m.
std::vector<Plane> DepthScene();

// Frame `index` of a sequence: the scene above with the board moved a little
// nearer and sideways from frame to frame (depth 1.3 to 2.0 m).
std::vector<Plane> SequenceScene(int index);

// A scene for row alignment: a chessboard at 1.5 m before a noise wall.
std::vector<Plane> ChessboardScene();

}  // namespace torvane_sim

#endif  // TORVANE_SIM_SYNTHETIC_RIG_HPP
