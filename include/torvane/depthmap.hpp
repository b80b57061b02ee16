// The depth-map feature interface and its two exported entry points.
#ifndef TORVANE_DEPTHMAP_HPP
#define TORVANE_DEPTHMAP_HPP

#include <opencv2/core.hpp>

#include "torvane/calibration_parameters.hpp"
#include "torvane/export.hpp"
#include "torvane/feature.hpp"

namespace torvane {

/// The depth map: rectifies a raw stereo pair, matches it into a disparity
/// map and turns that into an 8-bit picture or a 3-D point cloud.
///
/// The order of the virtual operations is part of the binary interface that
/// a separately built host calls through; it never changes.
///
/// Thread-safety: calls on one object must not overlap (set-up rewrites what
/// the per-frame operations read, and the matcher has scratch state). Separate
/// objects share nothing mutable and may run on separate threads. Errors are
/// OpenCV's, raised as `cv::Exception`; the object stays usable afterwards.
class TORVANE_EXPORT DepthMap : public Feature {
 public:
  ~DepthMap() override;

  /// Takes `calib` into the object (sharing its element storage) and computes
  /// the rectification products and maps for raw images of `size` pixels.
  /// Raises OpenCV's error for an unusable calibration; the object then keeps
  /// its previous set-up.
  virtual void InitParams(const CalibrationParameters& calib, const cv::Size& size) = 0;

  /// Rectifies a raw left image: `dst` gets the set-up size and `src`'s type,
  /// bilinearly interpolated, black where no source pixel maps. `src` is not
  /// copied. Needs a completed `InitParams`.
  virtual void RemapLeft(const cv::Mat& src, cv::Mat& dst) = 0;

  /// Rectifies a raw right image, as `RemapLeft` does for the left one.
  virtual void RemapRight(const cv::Mat& src, cv::Mat& dst) = 0;

  /// Matches two rectified 8-bit images of equal size and type. `disparity`
  /// becomes CV_16SC1 of `left`'s size holding the whole-pixel disparity plus
  /// one (halves rounded to even): 0 marks a pixel without a match, a matched
  /// pixel holds 1 to 64. Works without `InitParams`.
  virtual void ComputeDisparity(const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity) = 0;

  /// Scales `disparity` linearly so that its smallest element becomes 0 and
  /// its largest 255, into CV_8U with the input's size and channel count.
  /// The input is not modified. Works without `InitParams`.
  virtual void DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) = 0;

  /// Reprojects a map from `ComputeDisparity` to one point per pixel:
  /// `cloud` becomes CV_32FC3 of the map's size holding X, Y, Z in the
  /// rectified left camera frame, in the units of the calibration's `T`. The
  /// one that `ComputeDisparity` adds is taken off before reprojecting, so
  /// matched points lie at their true depth; pixels holding the map's
  /// smallest value (the unmatched ones, 0) get Z = 10000. Needs a completed
  /// `InitParams`.
  virtual void Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& cloud) = 0;
};

}  // namespace torvane

extern "C" {

/// Creates a new, independent CPU depth-map object with its matcher
/// configured. The caller owns it until it hands it to `depthmap_destroy`.
/// Throws what the allocation or OpenCV raises; never returns null.
TORVANE_EXPORT torvane::DepthMap* depthmap_create();

/// Destroys an object that `depthmap_create` returned; null is accepted and
/// ignored.
TORVANE_EXPORT void depthmap_destroy(torvane::DepthMap* object);
}

#endif  // TORVANE_DEPTHMAP_HPP
