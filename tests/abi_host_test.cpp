// A host built without the project's headers: its own declaration of the
// calibration record and of the depth-map interface, written from the
// interface's table of operations, against the library loaded with dlopen.
// Each virtual slot is called and checked against the OpenCV calls it must
// make, so a slot moved, dropped or swapped fails here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace host {

// The calibration record: six matrices in this order and nothing else.
struct CalibrationParameters {
  cv::Mat M1, D1, M2, D2, R, T;
};

// Slot 1: the virtual destructor.
class Feature {
 public:
  virtual ~Feature() = default;
};

// Slots 2 to 7, in the interface's fixed order.
class DepthMap : public Feature {
 public:
  virtual void InitParams(const CalibrationParameters& calib, const cv::Size& size) = 0;
  virtual void RemapLeft(const cv::Mat& src, cv::Mat& dst) = 0;
  virtual void RemapRight(const cv::Mat& src, cv::Mat& dst) = 0;
  virtual void ComputeDisparity(const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity) = 0;
  virtual void DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) = 0;
  virtual void Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& cloud) = 0;
};

}  // namespace host

namespace {

bool Identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(AbiHost, EverySlotDoesItsOperation) {
  void* library = dlopen(TORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto create = reinterpret_cast<host::DepthMap* (*)()>(dlsym(library, "depthmap_create"));
  auto destroy = reinterpret_cast<void (*)(host::DepthMap*)>(dlsym(library, "depthmap_destroy"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);

  const cv::Size size(200, 150);
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(0.012, -0.02, 0.005), r);
  const host::CalibrationParameters calib{
      (cv::Mat_<double>(3, 3) << 160, 0, 101, 0, 161, 74, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.05, 0.02, 0.002, -0.001, 0),
      (cv::Mat_<double>(3, 3) << 158, 0, 98, 0, 158, 77, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.03, 0.01, -0.002, 0.001, 0),
      r,
      (cv::Mat_<double>(3, 1) << -0.1, 0.002, 0.001)};
  cv::Mat raw_left(size, CV_8UC1), raw_right(size, CV_8UC1);
  cv::RNG rng(5);
  rng.fill(raw_left, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(raw_left, raw_left, cv::Size(3, 3), 0.7);
  raw_right.setTo(0);
  raw_left.colRange(14, size.width).copyTo(raw_right.colRange(0, size.width - 14));

  // What each slot must compute, made directly with OpenCV.
  cv::Mat R1, R2, P1, P2, Q, m11, m12, m21, m22;
  cv::stereoRectify(calib.M1, calib.D1, calib.M2, calib.D2, size, calib.R, calib.T, R1, R2, P1, P2,
                    Q, cv::CALIB_ZERO_DISPARITY, 0, size);
  cv::initUndistortRectifyMap(calib.M1, calib.D1, R1, P1, size, CV_16SC2, m11, m12);
  cv::initUndistortRectifyMap(calib.M2, calib.D2, R2, P2, size, CV_16SC2, m21, m22);
  cv::Mat left, right, disparity, normalized, cloud;
  cv::remap(raw_left, left, m11, m12, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  cv::remap(raw_right, right, m21, m22, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  cv::Ptr<cv::StereoSGBM> sgbm =
      cv::StereoSGBM::create(0, 64, 3, 72, 288, 1, 63, 10, 100, 32, cv::StereoSGBM::MODE_SGBM);
  sgbm->compute(left, right, disparity);
  disparity.convertTo(disparity, CV_16S, 1.0 / 16, 1.0);
  cv::normalize(disparity, normalized, 0, 255, cv::NORM_MINMAX, CV_8U);
  cv::Matx44d q(Q.ptr<double>());
  for (int i = 0; i < 4; ++i) q(i, 3) -= q(i, 2);
  cv::reprojectImageTo3D(disparity, cloud, q, true, -1);

  host::DepthMap* dm = create();
  ASSERT_NE(dm, nullptr);
  dm->InitParams(calib, size);  // slot 2
  cv::Mat out;
  dm->RemapLeft(raw_left, out);  // slot 3
  EXPECT_TRUE(Identical(out, left)) << "RemapLeft";
  dm->RemapRight(raw_right, out);  // slot 4
  EXPECT_TRUE(Identical(out, right)) << "RemapRight";
  EXPECT_FALSE(Identical(left, right)) << "the two maps must differ for the check to mean much";
  dm->ComputeDisparity(left, right, out);  // slot 5
  EXPECT_TRUE(Identical(out, disparity)) << "ComputeDisparity";
  dm->DisparityNormalized(disparity, out);  // slot 6
  EXPECT_TRUE(Identical(out, normalized)) << "DisparityNormalized";
  dm->Disparity2PointCloud(disparity, out);  // slot 7
  EXPECT_TRUE(Identical(out, cloud)) << "Disparity2PointCloud";
  destroy(dm);

  // Slot 1 destroys the whole object through the root class.
  host::Feature* feature = create();
  delete feature;
  destroy(nullptr);
  dlclose(library);
}

}  // namespace
