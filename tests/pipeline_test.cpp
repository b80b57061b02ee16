// The whole depth pipeline on a synthetic rig with known geometry: raw,
// distorted images and a saved calibration in, metric points out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "sim/synthetic_rig.hpp"
#include "torvane/depthmap_cpu.hpp"

namespace {

using torvane::DepthMapImpl;
using torvane_sim::CompareDepth;
using torvane_sim::DepthStats;
using torvane_sim::SyntheticRig;

// Whole-pixel disparities of 15 to 40 pixels put rounding alone at up to
// 3 %; a disparity off by one pixel is 2.5 % to 6.5 % off in depth.
bool DepthIsMetric(const DepthStats& s) {
  // Depth goes with 1/disparity, so a constant one-pixel slip moves the signed median by at least
  // 2.5 %, well past the 1 % limit, while rounding errors of both signs largely cancel there. The
  // 4 % limit on the 95th percentile leaves room for the 3 % that rounding costs at 15 pixels. The
  // matched fraction keeps a cloud with few valid points from passing on those alone.
  return s.matched_fraction > 0.8 && std::abs(s.median_error) < 0.01 && s.p95_abs_error < 0.04;
}

std::string Describe(const DepthStats& s) {
  return "matched " + std::to_string(s.matched_fraction) + ", median error " +
         std::to_string(s.median_error) + ", 95th percentile |error| " +
         std::to_string(s.p95_abs_error);
}

class SyntheticPipeline : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The rig, the images and the saved file are made once for the suite and shared, so tests must
    // only read them.
    rig_ = new SyntheticRig(SyntheticRig::Default());
    rig_->Render(torvane_sim::DepthScene(), depth_left_, depth_right_);
    rig_->Render(torvane_sim::ChessboardScene(), board_left_, board_right_);
    path_ = testing::TempDir() + "synthetic_rig_calibration.yml";
    ASSERT_EQ(rig_->Calibration().Save(path_), torvane::SUCCESS);
  }
  static void TearDownTestSuite() {
    std::remove(path_.c_str());
    delete rig_;
  }

  static SyntheticRig* rig_;
  static cv::Mat depth_left_, depth_right_, board_left_, board_right_;
  static std::string path_;
};

SyntheticRig* SyntheticPipeline::rig_ = nullptr;
cv::Mat SyntheticPipeline::depth_left_, SyntheticPipeline::depth_right_;
cv::Mat SyntheticPipeline::board_left_, SyntheticPipeline::board_right_;
std::string SyntheticPipeline::path_;

// Returns an empty list when the board is not found, so callers must check for 9 x 6 = 54 corners
// before they index or average.
std::vector<cv::Point2f> FindBoard(const cv::Mat& image) {
  std::vector<cv::Point2f> corners;
  if (!cv::findChessboardCorners(image, cv::Size(9, 6), corners)) return {};
  // The window of 5 is a half-size, so each corner is refined within 11 x 11 pixels. The row
  // checks below work at half a pixel, which whole-pixel corners could not support.
  cv::cornerSubPix(image, corners, cv::Size(5, 5), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-4));
  return corners;
}

// Pairs corners by index, so both lists need the same length and order; two empty lists would give
// 0/0, a NaN.
double MeanRowOffset(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
  double sum = 0;
  // Absolute values keep opposite offsets from cancelling: +3 and -3 average to 3, not 0.
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i].y - b[i].y);
  return sum / static_cast<double>(a.size());
}

TEST_F(SyntheticPipeline, RectifiedRowsLineUp) {
  const std::vector<cv::Point2f> raw_l = FindBoard(board_left_), raw_r = FindBoard(board_right_);
  ASSERT_EQ(raw_l.size(), 54u) << "the rendered board must be found";
  ASSERT_EQ(raw_r.size(), 54u);
  // Without this, a remap that changed nothing could pass the row check below.
  EXPECT_GT(MeanRowOffset(raw_l, raw_r), 2.0) << "the raw views are not aligned to begin with";

  DepthMapImpl dm;
  dm.InitParams(path_, path_, rig_->size);
  cv::Mat left, right;
  dm.RemapLeft(board_left_, left);
  dm.RemapRight(board_right_, right);
  const std::vector<cv::Point2f> l = FindBoard(left), r = FindBoard(right);
  ASSERT_EQ(l.size(), 54u);
  ASSERT_EQ(r.size(), 54u);
  for (size_t i = 0; i < l.size(); ++i) {
    SCOPED_TRACE(i);
    // Checked per corner rather than as a mean, so a local distortion error cannot hide among good
    // corners.
    EXPECT_NEAR(l[i].y, r[i].y, 0.5);
    EXPECT_GT(l[i].x, r[i].x) << "a point lies further left in the right view";
  }
}

TEST_F(SyntheticPipeline, PointCloudHasTheTrueDepth) {
  // Set up both ways from the saved file: they must agree.
  DepthMapImpl from_files, from_record;
  from_files.InitParams(path_, path_, rig_->size);
  torvane::CalibrationParameters loaded;
  ASSERT_EQ(loaded.Load(path_), torvane::SUCCESS);
  from_record.InitParams(loaded, rig_->size);
  // The infinity norm of the difference is the largest single deviation, so 0.0 demands equality
  // in every element.
  EXPECT_EQ(cv::norm(from_files.map11, from_record.map11, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(from_files.Q, from_record.Q, cv::NORM_INF), 0.0);

  DepthMapImpl& dm = from_files;
  cv::Mat left, right, disparity, cloud;
  // Remapping has to come before matching, because the disparity is a shift along a row and means
  // depth only once the rows line up.
  dm.RemapLeft(depth_left_, left);
  dm.RemapRight(depth_right_, right);
  dm.ComputeDisparity(left, right, disparity);
  dm.Disparity2PointCloud(disparity, cloud);
  ASSERT_EQ(cloud.type(), CV_32FC3);
  ASSERT_EQ(cloud.size(), disparity.size());

  cv::Mat plane;
  // The truth is built from this object's own R1 and P1, so it is in the same rectified left view
  // as the cloud, pixel for pixel. This needs InitParams to have run.
  const cv::Mat truth =
      SyntheticRig::RectifiedDepth(torvane_sim::DepthScene(), dm.R1, dm.P1, rig_->size, plane);
  const DepthStats ours = CompareDepth(cloud, truth, plane);
  EXPECT_TRUE(DepthIsMetric(ours)) << Describe(ours);

  // Unmatched pixels (0) sit at the far sentinel.
  for (int v = 0; v < disparity.rows; v += 7) {
    for (int u = 0; u < disparity.cols; u += 7) {
      if (disparity.at<short>(v, u) == 0) {
        ASSERT_EQ(cloud.at<cv::Vec3f>(v, u)[2], 10000.f);
      }
    }
  }

  // The check has teeth: reprojecting the stored value (disparity + 1) as it
  // stands, or matching with the cameras swapped, fails it.
  cv::Mat shifted_cloud;
  // A true shift of 20 is stored as 21, which puts the point at 20/21 of its depth, nearly 5 % too
  // close and beyond the median limit.
  cv::reprojectImageTo3D(disparity, shifted_cloud, dm.Q, true);
  const DepthStats shifted = CompareDepth(shifted_cloud, truth, plane);
  EXPECT_FALSE(DepthIsMetric(shifted)) << Describe(shifted);

  cv::Mat swapped_disparity, swapped_cloud;
  // Swapping the arguments reverses the sign of the true shift, so the matches lie on the opposite
  // side.
  dm.ComputeDisparity(right, left, swapped_disparity);
  dm.Disparity2PointCloud(swapped_disparity, swapped_cloud);
  const DepthStats swapped = CompareDepth(swapped_cloud, truth, plane);
  EXPECT_FALSE(DepthIsMetric(swapped)) << Describe(swapped);
}

}  // namespace
