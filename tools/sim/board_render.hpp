// Calibration boards rendered through a known, distorted stereo rig: views
// in many poses with blur and noise, a few bad ones mixed in, each with the
// true corner positions. The calibration's tests and benchmarks measure
// against this truth.
#ifndef TORVANE_SIM_BOARD_RENDER_HPP
#define TORVANE_SIM_BOARD_RENDER_HPP

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "board.hpp"
#include "torvane/calibration_parameters.hpp"

namespace torvane_sim {

// A stereo rig: right = R * left + T (metres), as the calibration holds it.
struct BoardRig {
  cv::Size size{1280, 720};
  cv::Mat M1, D1, M2, D2, R, T;  // CV_64F; D1, D2 1x5 (k1 k2 p1 p2 k3) or longer

  // Two cameras with different focal lengths near 0.8 x width, principal
  // points off centre, distortion of a few percent with tangential terms, a
  // rotation of about a degree and a baseline of about 0.12 m, right camera
  // on the right.
  static BoardRig Default(cv::Size size = cv::Size(1280, 720));
  torvane::CalibrationParameters Calibration() const;
};

// A board pose in the left camera's frame: X_camera = rotation * X_board +
// translation (metres).
struct BoardPose {
  cv::Vec3d rvec, tvec;
};

struct RenderSettings {
  int supersample = 4;      // samples per pixel along each axis
  double blur_sigma = 0.5;  // px, Gaussian, after sampling
  double noise_sigma = 2;   // grey levels, Gaussian, deterministic from `seed`
  unsigned seed = 1;
};

// What a rendered view is.
enum class ViewKind {
  kGood,
  kMismatched,  // the right image shows the board in another pose
  kBlurred,     // heavy motion blur in both images
};

struct BoardView {
  std::string name;  // "view001", ...
  ViewKind kind = ViewKind::kGood;
  cv::Mat left, right;  // 8-bit grey, rig.size
  BoardPose pose;       // of the left image's board
  // The true image position of every board corner (Board::Corners, by id)
  // in each camera, and whether it lies inside the image and on the side of
  // the board that faces the camera.
  std::vector<cv::Point2d> truth_left, truth_right;
  std::vector<bool> visible_left, visible_right;
};

// `count` poses that fill the image of both cameras (the board near the
// edges and corners as well as the centre), at distances that make it cover
// a fifth to two thirds of the image width, tilted up to 40 degrees about
// both axes. The same for the same arguments.
std::vector<BoardPose> BoardPoses(const torvane_calibrate::Board& board, const BoardRig& rig,
                                  int count, unsigned seed);

// Renders the board at `pose` in both cameras: each pixel's rays are cast
// through the distorted camera model onto the board plane, `supersample`^2
// per pixel, and averaged; then blur and noise. The board is drawn as OpenCV
// 4.6 draws it (ChArUco through cv::aruco), with a white margin of one
// square around it on a mid-grey background.
BoardView RenderView(const torvane_calibrate::Board& board, const BoardRig& rig,
                     const BoardPose& pose, const RenderSettings& settings,
                     ViewKind kind = ViewKind::kGood);

// `good` good views and `bad` bad ones (alternately mismatched and
// blurred), the bad ones spread among the good; names in order. The same
// for the same arguments; rendered on all cores.
std::vector<BoardView> RenderViews(const torvane_calibrate::Board& board, const BoardRig& rig,
                                   int good, int bad, const RenderSettings& settings);

}  // namespace torvane_sim

#endif  // TORVANE_SIM_BOARD_RENDER_HPP
