// The CPU depth-map object.
#ifndef TORVANE_DEPTHMAP_CPU_HPP
#define TORVANE_DEPTHMAP_CPU_HPP

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <string>

#include "torvane/calibration_parameters.hpp"
#include "torvane/depthmap.hpp"
#include "torvane/export.hpp"

namespace torvane {

/// The depth map computed on the CPU with a semi-global block matcher.
///
/// The matcher is configured once, at construction: minimum disparity 0,
/// 64 disparities, block size 3, P1 72, P2 288, disp12MaxDiff 1,
/// preFilterCap 63, uniqueness ratio 10, speckle window 100, speckle range 32,
/// `MODE_SGBM`. It is the library's own `cv::StereoSGBM`, which gives OpenCV's
/// result for the same settings bit for bit, on the threads of OpenCV's pool
/// (`cv::setNumThreads`). All rectification work is done by `InitParams`;
/// each remap is then one `cv::remap` with the stored fixed-point maps;
/// `Disparity2PointCloud` gives `cv::reprojectImageTo3D`'s result, also on
/// the pool's threads.
///
/// The data members are public for inspection of the set-up products; they
/// are written only by the object itself. Not thread-safe: see `DepthMap`.
class TORVANE_EXPORT DepthMapImpl : public DepthMap {
 public:
  DepthMapImpl();
  ~DepthMapImpl() override;

  DepthMapImpl(const DepthMapImpl&) = delete;
  DepthMapImpl& operator=(const DepthMapImpl&) = delete;

  void InitParams(const CalibrationParameters& calib, const cv::Size& size) override;
  void RemapLeft(const cv::Mat& src, cv::Mat& dst) override;
  void RemapRight(const cv::Mat& src, cv::Mat& dst) override;
  void ComputeDisparity(const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity) override;
  void DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) override;
  void Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& cloud) override;

  /// Sets up for raw images of `size` pixels from the calibration the object
  /// already holds. On an OpenCV error the previous products stay in place.
  void InitParams(const cv::Size& size);

  /// Reads the calibration from an intrinsics file (M1, D1, M2, D2) and an
  /// extrinsics file (R, T), then sets up for `size`. The files are read into
  /// a fresh record, so matrices the caller shares with the object are never
  /// written. When a file cannot be opened, its one diagnostic line is
  /// written and `cv::Exception` naming that path is raised; on that or any
  /// other error the object keeps its calibration and products unchanged.
  void InitParams(const std::string& intrinsics_path, const std::string& extrinsics_path,
                  const cv::Size& size);

  CalibrationParameters params;  ///< The calibration in use (may share storage with the caller's).
  cv::Mat R1;                    ///< Rectification rotation of the left camera (3x3, CV_64F).
  cv::Mat P1;                    ///< Left projection matrix in the rectified frame (3x4, CV_64F).
  cv::Mat R2;                    ///< Rectification rotation of the right camera.
  cv::Mat P2;                    ///< Right projection matrix in the rectified frame.
  cv::Mat Q;                     ///< Disparity-to-depth matrix (4x4, CV_64F), for true disparities.
  cv::Mat map11;                 ///< Left map, integer positions (CV_16SC2, set-up size).
  cv::Mat map12;                 ///< Left map, interpolation table indices (CV_16UC1).
  cv::Mat map21;                 ///< Right map, integer positions (CV_16SC2).
  cv::Mat map22;                 ///< Right map, interpolation table indices (CV_16UC1).
  cv::Ptr<cv::StereoSGBM> sgbm;  ///< The matcher; the object's only handle on it.
};

}  // namespace torvane

#endif  // TORVANE_DEPTHMAP_CPU_HPP
