#include "torvane/depthmap.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/same_bits.hpp"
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

// Restores OpenCV's thread count however a test ends.
struct RestoreThreads {
  int threads = cv::getNumThreads();
  ~RestoreThreads() { cv::setNumThreads(threads); }
};

// The shift and the 8-bit picture run on every core: on maps of every kind
// they give the bits of the OpenCV calls they stand for, at every thread
// count, and write into matrices of the right shape without reallocating.
TEST(DisparityConversions, GiveOpenCvsBitsAtEveryThreadCount) {
  // Rounding: -16 (no match), 0, the halves (8, 24, 40 and their negative
  // mirrors), quarters and the ends of the 16-bit range.
  const std::vector<short> values = {-16,  0,     8,     16,  24,    40,     63 * 16, -32,
                                     4,    -8,    -24,   -40, 7,     9,      -7,      -9,
                                     1000, -1000, 12345, 2,   32767, -32768, 32760,   -32760};
  auto cycle = [&](cv::Size size) {
    cv::Mat m(size, CV_16SC1);
    for (size_t i = 0; i < m.total(); ++i)
      m.ptr<short>()[i] = values[(i * 7 + i / 5) % values.size()];
    return m;
  };
  cv::Mat random(240, 320, CV_16SC1);
  cv::RNG(5).fill(random, cv::RNG::UNIFORM, -32768, 32768);
  cv::Mat matcher_like(480, 640, CV_16SC1);
  cv::RNG(6).fill(matcher_like, cv::RNG::UNIFORM, -16, 64 * 16);
  matcher_like.colRange(0, 64).setTo(-16);
  const cv::Mat wide = cycle({641, 97});
  struct Case {
    const char* what;
    cv::Mat map;
  };
  const std::vector<Case> cases = {
      {"rounding cases", wide},
      {"a row of them", cycle({static_cast<int>(values.size()), 1})},
      {"fewer than a vector", cycle({3, 2})},
      {"a column", cycle({1, 70000})},
      {"full range", random},
      {"matcher-like", matcher_like},
      {"a window into a map", wide(cv::Rect(3, 5, 600, 90))},
      {"one value", cv::Mat(300, 200, CV_16SC1, cv::Scalar(-16))},
      {"empty", cv::Mat(0, 0, CV_16SC1)},
  };
  const RestoreThreads restore;
  for (const Case& c : cases) {
    cv::Mat shifted, picture;
    c.map.convertTo(shifted, CV_16S, 1.0 / 16.0, 1.0);
    cv::normalize(c.map, picture, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
    for (int threads : {1, 2, 3, restore.threads}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
      cv::setNumThreads(threads);
      DepthMapImpl dm;
      dm.sgbm = cv::makePtr<FixedOutputMatcher>(c.map);
      cv::Mat disparity;
      dm.ComputeDisparity(cv::Mat(), cv::Mat(), disparity);
      EXPECT_TRUE(torvane_test::SameBits(shifted, disparity));
      const cv::Mat before = c.map.clone();
      cv::Mat out;
      dm.DisparityNormalized(c.map, out);
      EXPECT_TRUE(torvane_test::SameBits(picture, out));
      if (c.map.empty()) continue;
      EXPECT_TRUE(torvane_test::SameBits(before, c.map)) << "input unchanged";
      // Again, into the matrices of the first call.
      const uchar* disparity_data = disparity.data;
      const uchar* out_data = out.data;
      dm.ComputeDisparity(cv::Mat(), cv::Mat(), disparity);
      dm.DisparityNormalized(c.map, out);
      EXPECT_EQ(disparity.data, disparity_data);
      EXPECT_EQ(out.data, out_data);
      EXPECT_TRUE(torvane_test::SameBits(shifted, disparity));
      EXPECT_TRUE(torvane_test::SameBits(picture, out));
      // Into its own input.
      cv::Mat own = c.map.clone();
      dm.DisparityNormalized(own, own);
      EXPECT_TRUE(torvane_test::SameBits(picture, own));
    }
  }
}

// Maps of other types go to OpenCV's own calls: the same results, the same
// errors.
TEST(DisparityConversions, OtherTypesBehaveAsInOpenCv) {
  cv::Mat f(40, 50, CV_32FC1), c3(40, 50, CV_16SC3), u8(40, 50, CV_8UC1);
  cv::RNG(9).fill(f, cv::RNG::UNIFORM, -100.0, 100.0);
  cv::RNG(10).fill(c3, cv::RNG::UNIFORM, -500, 500);
  cv::RNG(11).fill(u8, cv::RNG::UNIFORM, 0, 256);
  DepthMapImpl dm;
  for (const cv::Mat& m : {f, c3, u8}) {
    SCOPED_TRACE(m.type());
    cv::Mat expected, out;
    cv::normalize(m, expected, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
    dm.DisparityNormalized(m, out);
    EXPECT_TRUE(torvane_test::SameBits(expected, out));
    m.convertTo(expected, CV_16S, 1.0 / 16.0, 1.0);
    dm.sgbm = cv::makePtr<FixedOutputMatcher>(m);
    dm.ComputeDisparity(cv::Mat(), cv::Mat(), out);
    EXPECT_TRUE(torvane_test::SameBits(expected, out));
  }
  // A matrix of more than two dimensions.
  const int dims[] = {3, 4, 5};
  cv::Mat cube(3, dims, CV_16SC1, cv::Scalar(3)), expected, out;
  cube.at<short>(1, 2, 3) = 90;
  cv::normalize(cube, expected, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
  dm.DisparityNormalized(cube, out);
  EXPECT_TRUE(torvane_test::SameBits(expected, out));
}

// A pair whose map holds regions of many sizes: square patches nearer than
// the background by one to three pixels, some touching the image's edges,
// beside the no-match band on the left and the occlusions the patches cast.
void PatchPair(cv::Mat& left, cv::Mat& right) {
  const cv::Size size(140, 72);
  left.create(size, CV_8UC1);
  cv::RNG(21).fill(left, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(left, left, cv::Size(3, 3), 0.8);
  cv::Mat d(size, CV_32SC1, cv::Scalar(6));
  const struct {
    int x, y, side, step;
  } patches[] = {{40, 0, 4, 2},    {60, 10, 6, 1}, {80, 30, 9, 3},  {100, 62, 10, 2},
                 {130, 20, 10, 1}, {50, 40, 3, 3}, {70, 55, 12, 1}, {115, 5, 7, 2}};
  for (const auto& p : patches)
    d(cv::Rect(p.x, p.y, p.side, p.side) & cv::Rect(cv::Point(), size)).setTo(6 + p.step);
  right.create(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      right.at<uchar>(y, x) = left.at<uchar>(y, std::min(x + d.at<int>(y, x), size.width - 1));
}

// The speckle filter through the matcher, against OpenCV's matcher: every
// window size from 1 to past the largest patch, so that each region of the
// map meets a window just below and just at its size, over ranges that join
// the patches to the background or not, on one thread and several.
TEST(DepthMapMatcher, SpeckleWindowsAroundEveryRegionSizeAreOpenCvs) {
  cv::Mat left, right;
  PatchPair(left, right);
  DepthMapImpl dm;
  const cv::Ptr<cv::StereoSGBM> reference = cv::StereoSGBM::create(0, 32, 3, 72, 288, 1, 63, 10);
  dm.sgbm->setNumDisparities(32);
  const RestoreThreads restore;
  for (int threads : {1, 3}) {
    cv::setNumThreads(threads);
    for (int range : {0, 1, 2, 32}) {
      reference->setSpeckleRange(range);
      dm.sgbm->setSpeckleRange(range);
      for (int window = 1; window <= 160; ++window) {
        reference->setSpeckleWindowSize(window);
        dm.sgbm->setSpeckleWindowSize(window);
        cv::Mat expected, ours;
        reference->compute(left, right, expected);
        dm.sgbm->compute(left, right, ours);
        ASSERT_TRUE(torvane_test::SameBits(expected, ours))
            << threads << " threads, range " << range << ", window " << window;
      }
    }
  }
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

// --- Reprojection to 3-D against OpenCV's own, bit for bit ---------------

// OpenCV's thread count for one scope.
class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(cv::getNumThreads()) { cv::setNumThreads(n); }
  ~ThreadCount() { cv::setNumThreads(saved_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int saved_;
};

const std::vector<int>& ThreadCounts() {
  static const std::vector<int> counts = {1, 2, 3, cv::getNumberOfCPUs()};
  return counts;
}

// OpenCV's cloud for a map that holds disparity plus one: Q with its last
// column reduced by its third.
cv::Matx44d Folded(const cv::Mat& q) {
  cv::Matx44d folded(q.ptr<double>());
  for (int i = 0; i < 4; ++i) folded(i, 3) -= folded(i, 2);
  return folded;
}

cv::Mat OpenCvCloud(const cv::Mat& map, const cv::Mat& q) {
  cv::Mat cloud;
  cv::reprojectImageTo3D(map, cloud, Folded(q), true, -1);
  return cloud;
}

// Q of a set-up of a 640x480 rig with a small rotation between the cameras.
cv::Mat SetUpQ() {
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(0.004, -0.011, 0.002), r);
  const torvane::CalibrationParameters calib(
      (cv::Mat_<double>(3, 3) << 512.3, 0, 321.7, 0, 511.8, 238.4, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.08, 0.03, 0.001, -0.0005, 0),
      (cv::Mat_<double>(3, 3) << 509.9, 0, 318.2, 0, 510.4, 242.1, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.07, 0.02, -0.001, 0.0004, 0), r,
      (cv::Mat_<double>(3, 1) << -0.0603, 0.0004, -0.0011));
  DepthMapImpl dm;
  dm.InitParams(calib, cv::Size(640, 480));
  return dm.Q.clone();
}

struct QCase {
  const char* name;
  cv::Mat q;  // as a set-up leaves it, before the shift is folded in
};

// A set-up's Q and crafted ones. The folded last column is Q(i,3) - Q(i,2).
std::vector<QCase> QCases() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"set-up", SetUpQ()},
      // Inexact entries in every column.
      {"dense", (cv::Mat_<double>(4, 4) << 0.8341, -0.0127, 0.3313, -271.93,  //
                 0.0219, 1.0734, -0.2718, -198.41,                            //
                 0.0031, -0.0047, 0.1291, 508.77,                             //
                 0.00013, 0.00021, 16.61, -0.377)},
      // X = (x - 3) / w, Y = -x / w with signed zeros at x = 0 (all terms but
      // the first product are -0 there when d < 0), Z huge, w = d - 2: zero
      // divisors, infinities and 0 * inf.
      {"zeros and infinities", (cv::Mat_<double>(4, 4) << 1, 0, 0, -3,  //
                                -1, -0.0, 0.0, -0.0,                    //
                                0, 1, 1e300, 1e300,                     //
                                0, 0, 1, -1)},
      // Every row the same, so w equals each numerator: at y = 1, d = 5 the
      // sum cancels. (-5 + 2^-50) + (1 - 2^-53) * 5 is 0 with the product
      // rounded first, as OpenCV does, and 3 * 2^-53 when a build fuses the
      // multiply and add...
      {"unfused products", (cv::Mat_<double>(4, 4) << 0, -5 + 0x1p-50, 1 - 0x1p-53, 1 - 0x1p-53,  //
                            0, -5 + 0x1p-50, 1 - 0x1p-53, 1 - 0x1p-53,                            //
                            0, -5 + 0x1p-50, 1 - 0x1p-53, 1 - 0x1p-53,                            //
                            0, -5 + 0x1p-50, 1 - 0x1p-53, 1 - 0x1p-53)},
      // ...and ((-5 + 5) + 2^-52) is 2^-52 but (-5 + (5 + 2^-52)) is 0.
      {"summation order", (cv::Mat_<double>(4, 4) << 0, -5, 1, 1 + 0x1p-52,  //
                           0, -5, 1, 1 + 0x1p-52,                            //
                           0, -5, 1, 1 + 0x1p-52,                            //
                           0, -5, 1, 1 + 0x1p-52)},
      // Sums that overflow, inf - inf, inf * 0 and a subnormal divisor.
      {"overflow", (cv::Mat_<double>(4, 4) << 1e308, 1e308, 0, 0,  //
                    1e308, -1e308, 0, 0,                           //
                    inf, 0, 1, 1,                                  //
                    0, 1e-320, 0, 0)},
  };
}

// A map of `type` with the values that matter for it, the smallest one
// (no match) among them.
cv::Mat MakeMap(int type, cv::Size size, uint64 seed) {
  cv::RNG rng(seed);
  cv::Mat map(size, type);
  switch (type) {
    case CV_16SC1:  // the matcher's range after the shift, and below it
      rng.fill(map, cv::RNG::UNIFORM, -3, 67);
      break;
    case CV_8UC1:
      rng.fill(map, cv::RNG::UNIFORM, 0, 256);
      break;
    case CV_32SC1: {
      // Past 2^24 a value and its float differ: the smallest value here is
      // not a float, so no pixel is within FLT_EPSILON of it.
      const int pool[] = {-16777217, -16777216, -5, 0, 70, 123456789, INT_MAX};
      for (int& v : cv::Mat_<int>(map)) v = pool[rng.uniform(0, 7)];
      break;
    }
    case CV_32FC1: {
      // Smallest value 0: 1e-8 and FLT_EPSILON are within FLT_EPSILON of it,
      // 1.2e-7 is not.
      const float pool[] = {0.f,     -0.f,   1e-8f,   FLT_EPSILON,
                            1.2e-7f, 1e-40f, FLT_MAX, std::numeric_limits<float>::infinity()};
      rng.fill(map, cv::RNG::UNIFORM, 0.f, 70.f);
      for (float& v : cv::Mat_<float>(map))
        if (rng.uniform(0, 5) == 0) v = pool[rng.uniform(0, 8)];
      break;
    }
  }
  return map;
}

// Every input type OpenCV takes, odd sizes and several thread counts, with
// a set-up's Q and crafted ones.
TEST(Disparity2PointCloud, SameBitsAsOpenCv) {
  const std::vector<cv::Size> sizes = {{1, 1}, {9, 1}, {1, 9}, {641, 479}};
  const int types[] = {CV_16SC1, CV_8UC1, CV_32SC1, CV_32FC1};
  for (const QCase& qc : QCases()) {
    DepthMapImpl dm;
    dm.Q = qc.q;
    for (int type : types) {
      for (const cv::Size& size : sizes) {
        const cv::Mat map = MakeMap(type, size, static_cast<uint64>(size.area() + type));
        const cv::Mat expected = OpenCvCloud(map, qc.q);
        for (int threads : ThreadCounts()) {
          SCOPED_TRACE(std::string(qc.name) + ", " + cv::typeToString(type) + ", " +
                       std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                       std::to_string(threads) + " threads");
          ThreadCount scope(threads);
          cv::Mat cloud;
          dm.Disparity2PointCloud(map, cloud);
          EXPECT_TRUE(torvane_test::SameBits(expected, cloud));
        }
      }
    }
  }
}

// The matcher's map: no-match pixels (0, the smallest value) get Z = 10000.
TEST(Disparity2PointCloud, NoMatchPixelsGetTheFarDepth) {
  DepthMapImpl dm;
  dm.Q = SetUpQ();
  cv::Mat map(48, 64, CV_16SC1);
  cv::RNG(5).fill(map, cv::RNG::UNIFORM, 1, 65);
  map.colRange(0, 7).setTo(0);
  map.at<short>(30, 40) = 0;
  cv::Mat cloud;
  dm.Disparity2PointCloud(map, cloud);
  EXPECT_TRUE(torvane_test::SameBits(OpenCvCloud(map, dm.Q), cloud));
  EXPECT_EQ(cloud.at<cv::Vec3f>(30, 40)[2], 10000.f);
  EXPECT_EQ(cloud.at<cv::Vec3f>(47, 6)[2], 10000.f);
  EXPECT_NE(cloud.at<cv::Vec3f>(47, 7)[2], 10000.f);
}

// A cloud of the right size and type is written where it is, also when it
// is a view into a larger buffer; a map that is a view is read as one.
TEST(Disparity2PointCloud, WritesIntoACloudOfTheRightShape) {
  DepthMapImpl dm;
  dm.Q = SetUpQ();
  const cv::Mat whole = MakeMap(CV_16SC1, cv::Size(80, 60), 3);
  const cv::Mat map = whole(cv::Rect(5, 4, 61, 47));
  const cv::Mat expected = OpenCvCloud(map, dm.Q);

  cv::Mat cloud(map.size(), CV_32FC3, cv::Scalar::all(-1));
  const uchar* data = cloud.data;
  dm.Disparity2PointCloud(map, cloud);
  EXPECT_EQ(cloud.data, data);
  EXPECT_TRUE(torvane_test::SameBits(expected, cloud));

  cv::Mat buffer(70, 90, CV_32FC3, cv::Scalar::all(-1));
  cv::Mat view = buffer(cv::Rect(11, 9, map.cols, map.rows));
  dm.Disparity2PointCloud(map, view);
  EXPECT_EQ(view.data, buffer.ptr(9, 11));
  EXPECT_TRUE(torvane_test::SameBits(expected, view));
  view.setTo(cv::Scalar::all(-1));
  EXPECT_EQ(cv::countNonZero(buffer.reshape(1) != -1), 0) << "nothing written outside the view";

  cv::Mat other(3, 3, CV_8UC1);  // wrong shape: replaced
  dm.Disparity2PointCloud(map, other);
  EXPECT_TRUE(torvane_test::SameBits(expected, other));
}

// A NaN with a payload of its own that survives the conversion to float.
double PayloadNaN(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// What OpenCV's own function handles differently goes to it: NaNs in Q or
// in a float map (kept to the bit), a map inside the cloud it is written to,
// an empty map, and maps it refuses.
TEST(Disparity2PointCloud, LeavesTheRestToOpenCv) {
  const std::vector<QCase> cases = QCases();
  for (const QCase& qc : cases) {
    SCOPED_TRACE(qc.name);
    cv::Mat nan_q = qc.q.clone();
    nan_q.at<double>(0, 0) = PayloadNaN(0x7ffd5a5000000000);
    nan_q.at<double>(2, 1) = PayloadNaN(0xfffb3c0000000000);
    nan_q.at<double>(3, 1) = PayloadNaN(0x7ff9230000000000);
    DepthMapImpl dm;
    dm.Q = nan_q;
    const cv::Mat map = MakeMap(CV_16SC1, cv::Size(33, 17), 9);
    cv::Mat cloud;
    dm.Disparity2PointCloud(map, cloud);
    EXPECT_TRUE(torvane_test::SameBits(OpenCvCloud(map, nan_q), cloud));

    dm.Q = qc.q;
    cv::Mat float_map = MakeMap(CV_32FC1, cv::Size(33, 17), 9);
    float_map.at<float>(4, 5) = std::nanf("0x2b2b");
    float_map.at<float>(16, 32) = -std::numeric_limits<float>::quiet_NaN();
    float_map.row(10).setTo(static_cast<float>(PayloadNaN(0x7ffe000000000000)));
    dm.Disparity2PointCloud(float_map, cloud);
    EXPECT_TRUE(torvane_test::SameBits(OpenCvCloud(float_map, qc.q), cloud));
  }

  DepthMapImpl dm;
  dm.Q = cases[0].q;
  cv::Mat ours(9, 20, CV_32FC3), theirs;
  cv::RNG(4).fill(ours, cv::RNG::UNIFORM, 0.f, 64.f);
  theirs = ours.clone();
  const auto inside = [](cv::Mat& m) { return cv::Mat(m.size(), CV_16SC1, m.data, m.step[0]); };
  dm.Disparity2PointCloud(inside(ours), ours);
  cv::reprojectImageTo3D(inside(theirs), theirs, Folded(dm.Q), true, -1);
  EXPECT_TRUE(torvane_test::SameBits(theirs, ours));

  cv::Mat cloud;
  dm.Disparity2PointCloud(cv::Mat(), cloud);
  EXPECT_TRUE(cloud.empty());
  EXPECT_THROW(dm.Disparity2PointCloud(cv::Mat(4, 4, CV_16UC1, cv::Scalar(3)), cloud),
               cv::Exception);
  EXPECT_THROW(dm.Disparity2PointCloud(cv::Mat(4, 4, CV_16SC2, cv::Scalar(3)), cloud),
               cv::Exception);
}

}  // namespace
