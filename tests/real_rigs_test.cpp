// Rectification of raw pairs taken by real stereo rigs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "support/test_data.hpp"
#include "torvane/depthmap_cpu.hpp"

namespace {

using Corners = std::vector<cv::Point2f>;

// The corners are usable only when this returns true; after a failed search the list may be partly
// filled.
bool FindCorners(const cv::Mat& image, cv::Size board, Corners& corners) {
  cv::Mat gray;
  if (image.channels() == 3) {
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
  } else {
    // Shares the pixels with the input instead of copying them, which is fine as the calls below
    // only read the image.
    gray = image;
  }
  if (!cv::findChessboardCorners(gray, board, corners,
                                 cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
    return false;
  // The half-size of 11 gives a 23 x 23 window, and refinement stops after 30 rounds or once a
  // corner moves less than 0.01 pixel.
  cv::cornerSubPix(gray, corners, cv::Size(11, 11), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01));
  return true;
}

// Corners are matched by index, so call this only with two full boards of the same size; empty
// lists would give NaN.
double MeanRowOffset(const Corners& a, const Corners& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i].y - b[i].y);
  return sum / static_cast<double>(a.size());
}

// Rectifies a raw pair with the object and measures how far matching board
// corners are apart vertically; -1 when the board is not found.
double RectifiedRowOffset(torvane::DepthMapImpl& dm, const cv::Mat& raw_left,
                          const cv::Mat& raw_right, cv::Size board) {
  cv::Mat left, right;
  dm.RemapLeft(raw_left, left);
  dm.RemapRight(raw_right, right);
  Corners l, r;
  // A mean of absolute values cannot be negative, so -1 is free to mark failure. Callers must test
  // for it first, since -1 would also pass an upper limit such as 0.5.
  if (!FindCorners(left, board, l) || !FindCorners(right, board, r)) return -1;
  return MeanRowOffset(l, r);
}

// The 13 chessboard pairs of a real rig: calibrate them here, save the
// calibration, set the object up from the files and rectify every pair.
TEST(RealRigs, CalibratedChessboardPairsRectifyToTheSameRows) {
  TORVANE_REQUIRE_DATA("stereo-chessboard");
  const std::string dir = torvane_test::DataPath("stereo-chessboard");
  const cv::Size board(9, 6);
  // The numbering skips 10, so the list is spelled out, and index i in the loops below is not the
  // number of the image.
  const int numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14};

  std::vector<cv::Mat> lefts, rights;
  std::vector<Corners> left_corners, right_corners;
  std::vector<std::vector<cv::Point3f>> object;
  std::vector<cv::Point3f> model;
  // Lists the corners row by row, the order the detector uses, so index 10 is (1, 1, 0). The unit
  // is one board square, so the calibrated translation is in squares too; row offsets in pixels do
  // not depend on it.
  for (int y = 0; y < board.height; ++y)
    for (int x = 0; x < board.width; ++x)
      model.emplace_back(static_cast<float>(x), static_cast<float>(y), 0.f);
  for (int n : numbers) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d.jpg", n);
    const cv::Mat l = cv::imread(dir + "/left" + name, cv::IMREAD_GRAYSCALE);
    const cv::Mat r = cv::imread(dir + "/right" + name, cv::IMREAD_GRAYSCALE);
    // imread reports a missing or unreadable file by an empty matrix, not by an exception.
    ASSERT_FALSE(l.empty() || r.empty()) << name;
    Corners cl, cr;
    ASSERT_TRUE(FindCorners(l, board, cl) && FindCorners(r, board, cr)) << name;
    lefts.push_back(l);
    rights.push_back(r);
    left_corners.push_back(cl);
    right_corners.push_back(cr);
    // The calibration pairs its three lists by view, so the same model is added once per image
    // pair.
    object.push_back(model);
  }
  const cv::Size size = lefts[0].size();

  // These matrices are the starting point that CALIB_USE_INTRINSIC_GUESS requires below. The
  // aspect ratio of 0 lets both focal lengths be estimated independently.
  cv::Mat m1 = cv::initCameraMatrix2D(object, left_corners, size, 0);
  cv::Mat m2 = cv::initCameraMatrix2D(object, right_corners, size, 0);
  cv::Mat d1, d2, r, t, e, f;
  // With tangential terms held at zero and k3 fixed, only k1 and k2 are fitted for each lens.
  const double rms = cv::stereoCalibrate(
      object, left_corners, right_corners, m1, d1, m2, d2, size, r, t, e, f,
      cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_SAME_FOCAL_LENGTH | cv::CALIB_ZERO_TANGENT_DIST |
          cv::CALIB_FIX_K3,
      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-5));
  // Stops here on a poor fit, so that it is not mistaken for a rectification error later.
  ASSERT_LT(rms, 1.0) << "calibration of the real rig failed";

  // The two extensions select different syntaxes, so the setup below reads one YAML and one XML
  // file.
  const std::string intrinsics = testing::TempDir() + "real_rig_intrinsics.yml";
  const std::string extrinsics = testing::TempDir() + "real_rig_extrinsics.xml";
  torvane::CalibrationParameters calib(m1, d1, m2, d2, r, t);
  ASSERT_EQ(calib.Save(intrinsics), torvane::SUCCESS);
  ASSERT_EQ(calib.Save(extrinsics), torvane::SUCCESS);

  torvane::DepthMapImpl dm;
  dm.InitParams(intrinsics, extrinsics, size);
  double total = 0;
  for (size_t i = 0; i < lefts.size(); ++i) {
    SCOPED_TRACE(numbers[i]);
    // Shows that the raw pair is really misaligned, so a small offset afterwards is the work of
    // the remap.
    EXPECT_GT(MeanRowOffset(left_corners[i], right_corners[i]), 5.0) << "raw rows differ";
    const double offset = RectifiedRowOffset(dm, lefts[i], rights[i], board);
    ASSERT_GE(offset, 0) << "board not found after rectification";
    EXPECT_LT(offset, 0.5);
    total += offset;
  }
  // The average has a tighter limit than a single pair: thirteen pairs at 0.45 would each pass
  // above but fail here.
  EXPECT_LT(total / static_cast<double>(lefts.size()), 0.35);
  std::remove(intrinsics.c_str());
  std::remove(extrinsics.c_str());
}

// A held-out pair of another rig, with the XML calibration that rig's own
// tools wrote (rational distortion model, D as 1x14).
TEST(RealRigs, HeldOutPairOfAnotherRigRectifies) {
  TORVANE_REQUIRE_DATA("raw-pairs-with-calibration/roco321-owl-640x480");
  const std::string dir = torvane_test::DataPath("raw-pairs-with-calibration/roco321-owl-640x480");
  torvane::DepthMapImpl dm;
  dm.InitParams(dir + "/intrinsics.xml", dir + "/extrinsics.xml", cv::Size(640, 480));
  // These names carry no leading zeros, so the texts are inserted as they stand, giving left0.png
  // and left29.png.
  for (const char* n : {"0", "29"}) {
    SCOPED_TRACE(n);
    // Read without a grayscale flag, these arrive with three channels, so the remap works on
    // colour and FindCorners converts the result.
    const cv::Mat l = cv::imread(dir + "/left" + n + ".png"),
                  r = cv::imread(dir + "/right" + n + ".png");
    ASSERT_FALSE(l.empty() || r.empty());
    const double offset = RectifiedRowOffset(dm, l, r, cv::Size(9, 6));
    ASSERT_GE(offset, 0) << "board not found after rectification";
    EXPECT_LT(offset, 0.8);
  }
}

}  // namespace
