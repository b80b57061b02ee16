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
  // CV_64F. M1, M2 3x3 without skew; D1, D2 1xN of OpenCV's model with N 4,
  // 5, 8, 12 or 14 (the tilt terms of 14 must be zero); R 3x3 or a 3x1
  // rotation vector; T 3x1.
  cv::Mat M1, D1, M2, D2, R, T;

  // Two cameras with different focal lengths near 0.8 x width (fy slightly
  // above fx), principal points off centre, barrel distortion of a few
  // percent with tangential terms (k1 -0.18 left, -0.12 right), a rotation
  // of about a degree about each axis and T = (-0.12, 0.002, 0.001) m: the
  // right camera on the right.
  static BoardRig Default(cv::Size size = cv::Size(1280, 720));
  // Copies of the six matrices.
  torvane::CalibrationParameters Calibration() const;
};

// A board pose in the left camera's frame: X_camera = rotation * X_board +
// translation (metres).
struct BoardPose {
  cv::Vec3d rvec, tvec;
};

struct RenderSettings {
  int supersample = 4;      // samples per pixel along each axis, 1..16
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
// edges and corners as well as the centre, in a cycle of nine places), at
// distances that make it cover a fifth to two thirds of the image width,
// tilted up to 40 degrees about both axes and turned up to 12 degrees in the
// image. Every corner of the board is seen by both cameras, with the
// pattern's outer squares and half its margin inside both images; except,
// for ChArUco, every fourth pose at the left or right edge of the image,
// which the edge cuts (a partial view). Where a lens leaves the image's
// corners beyond its model's one-to-one range (no ray reaches them), a board
// meant for a corner stops as near to it as it stays whole. The same for the
// same arguments.
// Throws InputError for a bad board (CheckBoard), cv::Exception when the
// board cannot be placed whole in both images.
std::vector<BoardPose> BoardPoses(const torvane_calibrate::Board& board, const BoardRig& rig,
                                  int count, unsigned seed);

// Renders the board at `pose` in both cameras: each pixel's rays are cast
// through the distorted camera model onto the board plane, `supersample`^2
// per pixel, each averaging the board over its footprint, and averaged;
// then blur and noise. A corner's rendered position agrees with its truth
// to about 0.01 px. The board is drawn as OpenCV 4.6 draws it (ChArUco
// through cv::aruco::CharucoBoard::draw, its corner i at chessboardCorners[i]),
// with a white margin of one square around it on a mid-grey (128)
// background. kMismatched: the right image shows the board turned by 9 to 21
// degrees about its centre and moved, whole where it can be; its truth is
// that pose's. kBlurred: a line blur of 15 to 25 px in both images. The
// noise comes from `settings.seed`. The same bytes for the same arguments,
// on any number of threads; runs on cv::parallel_for_. Thread-safe. The
// rays of each camera are kept for the next calls.
BoardView RenderView(const torvane_calibrate::Board& board, const BoardRig& rig,
                     const BoardPose& pose, const RenderSettings& settings,
                     ViewKind kind = ViewKind::kGood);

// `good` good views and `bad` bad ones (alternately mismatched and
// blurred, the first mismatched), the bad ones spread evenly among the good,
// at BoardPoses(board, rig, good + bad, settings.seed); names "view001", ...
// in order. Each view's noise has its own seed drawn from `settings.seed`.
// The same bytes for the same arguments, on any number of threads; views
// rendered in parallel (cv::parallel_for_).
std::vector<BoardView> RenderViews(const torvane_calibrate::Board& board, const BoardRig& rig,
                                   int good, int bad, const RenderSettings& settings);

}  // namespace torvane_sim

#endif  // TORVANE_SIM_BOARD_RENDER_HPP
