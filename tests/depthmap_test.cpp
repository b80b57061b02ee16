#include "torvane/depthmap.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <thread>
#include <vector>

#include "torvane/depthmap_cpu.hpp"

namespace {

using torvane::DepthMapImpl;

TEST(DepthMapObject, MatcherHoldsItsFixedSettings) {
  DepthMapImpl dm;
  ASSERT_FALSE(dm.sgbm.empty());
  const cv::StereoSGBM& m = *dm.sgbm;
  EXPECT_EQ(m.getMinDisparity(), 0);
  EXPECT_EQ(m.getNumDisparities(), 64);
  EXPECT_EQ(m.getBlockSize(), 3);
  EXPECT_EQ(m.getP1(), 72);
  EXPECT_EQ(m.getP2(), 288);
  EXPECT_EQ(m.getDisp12MaxDiff(), 1);
  EXPECT_EQ(m.getPreFilterCap(), 63);
  EXPECT_EQ(m.getUniquenessRatio(), 10);
  EXPECT_EQ(m.getSpeckleWindowSize(), 100);
  EXPECT_EQ(m.getSpeckleRange(), 32);
  EXPECT_EQ(m.getMode(), cv::StereoSGBM::MODE_SGBM);
  for (const cv::Mat* mat :
       {&dm.R1, &dm.P1, &dm.R2, &dm.P2, &dm.Q, &dm.map11, &dm.map12, &dm.map21, &dm.map22})
    EXPECT_TRUE(mat->empty());
}

TEST(DepthMapObject, EntryPointsGiveIndependentObjects) {
  depthmap_destroy(nullptr);
  torvane::DepthMap* a = depthmap_create();
  torvane::DepthMap* b = depthmap_create();
  auto* ia = dynamic_cast<DepthMapImpl*>(a);
  auto* ib = dynamic_cast<DepthMapImpl*>(b);
  ASSERT_NE(ia, nullptr);
  ASSERT_NE(ib, nullptr);
  EXPECT_NE(ia->sgbm.get(), ib->sgbm.get());
  depthmap_destroy(b);
  cv::Mat img(32, 96, CV_8UC1), disparity;
  cv::randu(img, 0, 256);
  a->ComputeDisparity(img, img, disparity);
  EXPECT_EQ(disparity.size(), img.size());
  depthmap_destroy(a);
}

// A matcher that hands back a fixed fixed-point map, to drive the conversion.
class FixedOutputMatcher : public cv::StereoSGBM {
 public:
  explicit FixedOutputMatcher(cv::Mat output) : output_(std::move(output)) {}
  void compute(cv::InputArray, cv::InputArray, cv::OutputArray disparity) override {
    output_.copyTo(disparity);
  }
  int getMinDisparity() const override { return 0; }
  void setMinDisparity(int) override {}
  int getNumDisparities() const override { return 64; }
  void setNumDisparities(int) override {}
  int getBlockSize() const override { return 3; }
  void setBlockSize(int) override {}
  int getSpeckleWindowSize() const override { return 0; }
  void setSpeckleWindowSize(int) override {}
  int getSpeckleRange() const override { return 0; }
  void setSpeckleRange(int) override {}
  int getDisp12MaxDiff() const override { return 0; }
  void setDisp12MaxDiff(int) override {}
  int getPreFilterCap() const override { return 0; }
  void setPreFilterCap(int) override {}
  int getUniquenessRatio() const override { return 0; }
  void setUniquenessRatio(int) override {}
  int getP1() const override { return 0; }
  void setP1(int) override {}
  int getP2() const override { return 0; }
  void setP2(int) override {}
  int getMode() const override { return 0; }
  void setMode(int) override {}

 private:
  cv::Mat output_;
};

TEST(ComputeDisparity, ConvertsFixedPointToWholePixelsPlusOne) {
  struct Case {
    short matcher, result;
  };
  const std::vector<Case> cases = {
      {-16, 0}, {0, 1}, {8, 2}, {16, 2}, {24, 2}, {40, 4}, {63 * 16, 64}, {-32, -1}, {4, 1},
  };
  cv::Mat raw(1, static_cast<int>(cases.size()), CV_16SC1);
  for (size_t i = 0; i < cases.size(); ++i)
    raw.at<short>(0, static_cast<int>(i)) = cases[i].matcher;

  DepthMapImpl dm;
  dm.sgbm = cv::makePtr<FixedOutputMatcher>(raw);
  cv::Mat disparity(5, 5, CV_32FC3, cv::Scalar::all(7));  // whatever was there before
  dm.ComputeDisparity(cv::Mat(), cv::Mat(), disparity);
  ASSERT_EQ(disparity.type(), CV_16SC1);
  ASSERT_EQ(disparity.size(), raw.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].matcher);
    EXPECT_EQ(disparity.at<short>(0, static_cast<int>(i)), cases[i].result);
  }
}

TEST(ComputeDisparity, RealMatcherFindsAShiftedPair) {
  cv::Mat left(96, 160, CV_8UC1), right = cv::Mat::zeros(96, 160, CV_8UC1), disparity;
  cv::RNG rng(7);
  rng.fill(left, cv::RNG::UNIFORM, 0, 256);
  left.colRange(12, 160).copyTo(right.colRange(0, 148));
  DepthMapImpl dm;
  dm.ComputeDisparity(left, right, disparity);
  ASSERT_EQ(disparity.type(), CV_16SC1);
  EXPECT_EQ(disparity.at<short>(48, 100), 13);
  EXPECT_EQ(disparity.at<short>(48, 0), 0) << "no match in the leftmost columns";
  EXPECT_THROW(dm.ComputeDisparity(left, right.rowRange(0, 50), disparity), cv::Exception);
}

TEST(DisparityNormalized, ScalesMinimumToZeroAndMaximumTo255) {
  cv::Mat map = (cv::Mat_<short>(1, 3) << 0, 32, 64);
  const cv::Mat before = map.clone();
  DepthMapImpl dm;
  cv::Mat picture;
  dm.DisparityNormalized(map, picture);
  ASSERT_EQ(picture.type(), CV_8UC1);
  ASSERT_EQ(picture.size(), map.size());
  EXPECT_EQ(picture.at<uchar>(0, 0), 0);
  EXPECT_EQ(picture.at<uchar>(0, 1), 128);
  EXPECT_EQ(picture.at<uchar>(0, 2), 255);
  EXPECT_EQ(cv::countNonZero(map != before), 0) << "input unchanged";
}

TEST(Disparity2PointCloud, NeedsASetUp) {
  DepthMapImpl dm;
  cv::Mat map = cv::Mat::ones(4, 4, CV_16SC1), cloud;
  EXPECT_THROW(dm.Disparity2PointCloud(map, cloud), cv::Exception);
  // ...and the object stays usable.
  cv::Mat picture;
  dm.DisparityNormalized(map, picture);
  EXPECT_EQ(picture.size(), map.size());
}

// One frame through an object: rectified pair, disparity map and cloud.
struct FrameOutputs {
  cv::Mat left, right, disparity, cloud;
};

FrameOutputs RunFrame(torvane::DepthMap& dm, const cv::Mat& raw_left, const cv::Mat& raw_right) {
  FrameOutputs out;
  dm.RemapLeft(raw_left, out.left);
  dm.RemapRight(raw_right, out.right);
  dm.ComputeDisparity(out.left, out.right, out.disparity);
  dm.Disparity2PointCloud(out.disparity, out.cloud);
  return out;
}

bool Identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Separate objects share nothing mutable: on separate threads, with one
// calibration record shared read-only by all, each gives the result one
// object gives alone.
TEST(ConcurrentObjects, SeparateObjectsOnSeparateThreadsAgree) {
  const cv::Size size(160, 120);
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(0.01, -0.01, 0.004), r);
  const torvane::CalibrationParameters calib(
      (cv::Mat_<double>(3, 3) << 130, 0, 81, 0, 130, 59, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.03, 0.01, 0.001, -0.001, 0),
      (cv::Mat_<double>(3, 3) << 129, 0, 79, 0, 129, 61, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.02, 0.01, -0.001, 0.001, 0), r,
      (cv::Mat_<double>(3, 1) << -0.1, 0.001, 0.002));
  cv::Mat raw_left(size, CV_8UC1), raw_right(size, CV_8UC1);
  cv::RNG rng(11);
  rng.fill(raw_left, cv::RNG::UNIFORM, 0, 256);
  rng.fill(raw_right, cv::RNG::UNIFORM, 0, 256);
  raw_left.colRange(10, size.width).copyTo(raw_right.colRange(0, size.width - 10));

  std::unique_ptr<torvane::DepthMap, void (*)(torvane::DepthMap*)> alone(depthmap_create(),
                                                                         depthmap_destroy);
  alone->InitParams(calib, size);
  const FrameOutputs reference = RunFrame(*alone, raw_left, raw_right);

  constexpr int kThreads = 4, kFrames = 3;
  std::vector<int> agreed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      torvane::DepthMap* dm = depthmap_create();
      dm->InitParams(calib, size);
      for (int f = 0; f < kFrames; ++f) {
        const FrameOutputs out = RunFrame(*dm, raw_left, raw_right);
        agreed[static_cast<size_t>(t)] +=
            Identical(out.left, reference.left) && Identical(out.right, reference.right) &&
            Identical(out.disparity, reference.disparity) && Identical(out.cloud, reference.cloud);
      }
      depthmap_destroy(dm);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(agreed[static_cast<size_t>(t)], kFrames) << t;
}

}  // namespace
