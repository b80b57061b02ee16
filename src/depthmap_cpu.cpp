// The CPU depth-map object: matcher set-up, rectification, disparity,
// normalisation and reprojection.
#include "torvane/depthmap_cpu.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration_files.hpp"
#include "point_cloud.hpp"
#include "stereo/post_convert.hpp"
#include "stereo/semi_global_matcher.hpp"

namespace torvane {

DepthMapImpl::DepthMapImpl()
    : sgbm(detail::SemiGlobalMatcher::create(0, 16, 3, 0, 0, 0, 0, 0, 0, 0, 0)) {
  sgbm->setPreFilterCap(63);
  sgbm->setBlockSize(3);
  sgbm->setP1(72);
  sgbm->setP2(288);
  sgbm->setMinDisparity(0);
  sgbm->setNumDisparities(64);
  sgbm->setUniquenessRatio(10);
  sgbm->setSpeckleWindowSize(100);
  sgbm->setSpeckleRange(32);
  sgbm->setDisp12MaxDiff(1);
}

DepthMapImpl::~DepthMapImpl() = default;

void DepthMapImpl::InitParams(const CalibrationParameters& calib, const cv::Size& size) {
  // OpenCV's rectification dereferences an empty camera matrix instead of
  // raising its error; refuse it here in the same way.
  if (calib.M1.empty())
    CV_Error(cv::Error::StsBadArg, "the calibration's left camera matrix M1 is empty");
  if (calib.M2.empty())
    CV_Error(cv::Error::StsBadArg, "the calibration's right camera matrix M2 is empty");

  // Compute into locals first: an OpenCV error leaves calibration and
  // products as they were.
  cv::Mat r1, p1, r2, p2, q, m11, m12, m21, m22;
  cv::stereoRectify(calib.M1, calib.D1, calib.M2, calib.D2, size, calib.R, calib.T, r1, r2, p1, p2,
                    q, cv::CALIB_ZERO_DISPARITY, 0, size);
  cv::initUndistortRectifyMap(calib.M1, calib.D1, r1, p1, size, CV_16SC2, m11, m12);
  cv::initUndistortRectifyMap(calib.M2, calib.D2, r2, p2, size, CV_16SC2, m21, m22);

  params = calib;
  R1 = r1;
  P1 = p1;
  R2 = r2;
  P2 = p2;
  Q = q;
  map11 = m11;
  map12 = m12;
  map21 = m21;
  map22 = m22;
}

void DepthMapImpl::InitParams(const cv::Size& size) { InitParams(params, size); }

void DepthMapImpl::InitParams(const std::string& intrinsics_path,
                              const std::string& extrinsics_path, const cv::Size& size) {
  // A fresh record: `params` may share storage with a caller's matrices,
  // which a read into it could overwrite.
  CalibrationParameters fresh;
  std::string failed;
  if (detail::LoadCalibration(fresh, intrinsics_path, extrinsics_path, &failed) != SUCCESS)
    CV_Error(cv::Error::StsError, "cannot set up the depth map: failed to open file: " + failed);
  InitParams(fresh, size);
}

void DepthMapImpl::RemapLeft(const cv::Mat& src, cv::Mat& dst) {
  cv::remap(src, dst, map11, map12, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
}

void DepthMapImpl::RemapRight(const cv::Mat& src, cv::Mat& dst) {
  cv::remap(src, dst, map21, map22, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
}

void DepthMapImpl::ComputeDisparity(const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity) {
  sgbm->compute(left, right, disparity);
  // Fixed point with four fractional bits to whole pixels plus one, in place
  // and in one pass (halves round to even): the matcher's no-match value -16
  // becomes 0. A host's own matcher may give other types, or nothing;
  // OpenCV converts (or releases) those as it always did.
  if (disparity.type() == CV_16SC1 && disparity.dims == 2 && !disparity.empty())
    detail::stereo::ShiftDisparity(disparity);
  else
    disparity.convertTo(disparity, CV_16S, 1.0 / 16.0, 1.0);
}

void DepthMapImpl::DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) {
  // cv::normalize(disparity, normalized, 0, 255, cv::NORM_MINMAX, CV_8U,
  // cv::noArray()), on every core for the maps ComputeDisparity gives.
  detail::stereo::NormalizeDisparity(disparity, normalized);
}

void DepthMapImpl::Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& cloud) {
  // The map holds true disparity plus one. Q * (x, y, d - 1, 1) equals
  // Q' * (x, y, d, 1) with Q's last column reduced by its third, so fold the
  // shift into a copy of Q, kept on the stack. Anything but the 4x4 CV_64F Q
  // of a set-up goes to OpenCV unchanged and raises its error there.
  if (Q.rows == 4 && Q.cols == 4 && Q.type() == CV_64FC1) {
    cv::Matx44d q(Q.ptr<double>());
    for (int i = 0; i < 4; ++i) q(i, 3) -= q(i, 2);
    detail::ReprojectTo3D(disparity, cloud, q);
  } else {
    cv::reprojectImageTo3D(disparity, cloud, Q, true, -1);
  }
}

}  // namespace torvane
