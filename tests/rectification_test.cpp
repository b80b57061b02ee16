/*
 * Checks the set-up of a DepthMapImpl from a calibration, the maps and matrices that come out of
 * it, and the step from disparity to 3-D points. Most tests build a rig in memory, pass it to
 * InitParams as a record or through a file written by Save, and then look at the public matrices
 * or run images through the remapping. InitParams has to come first, since remapping without maps
 * raises. A failed InitParams must leave the earlier set-up in place, which is checked by
 * comparing buffer addresses. The last test repeats the set-up on real calibration files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_data.hpp"
#include "torvane/depthmap_cpu.hpp"

namespace {

using torvane::CalibrationParameters;
using torvane::DepthMapImpl;

// An ideal rig: no distortion, parallel cameras, 0.1 m apart, f = 200 px.
CalibrationParameters IdealRig(double f = 200.0) {
  // The principal point (160, 120) is the middle of a 320x240 image, the size this rig is used
  // with. The second camera gets a clone, as a plain cv::Mat copy would share the storage of the
  // first.
  const cv::Mat k = (cv::Mat_<double>(3, 3) << f, 0, 160, 0, f, 120, 0, 0, 1);
  return CalibrationParameters(k, cv::Mat(), k.clone(), cv::Mat(), cv::Mat::eye(3, 3, CV_64F),
                               (cv::Mat_<double>(3, 1) << -0.1, 0, 0));
}

// A rig with distortion and a small rotation.
CalibrationParameters RealisticRig() {
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(0.01, -0.02, 0.005), r);
  return CalibrationParameters((cv::Mat_<double>(3, 3) << 530, 0, 322, 0, 528, 238, 0, 0, 1),
                               (cv::Mat_<double>(1, 5) << -0.05, 0.03, 0.002, -0.001, -0.01),
                               (cv::Mat_<double>(3, 3) << 525, 0, 318, 0, 524, 243, 0, 0, 1),
                               (cv::Mat_<double>(1, 5) << -0.04, 0.02, -0.001, 0.002, -0.005), r,
                               (cv::Mat_<double>(3, 1) << -0.12, 0.001, 0.002));
}

// Addresses of the buffers behind the nine products and the first camera matrix. Equal lists
// before and after a call mean that none of these buffers was replaced.
std::vector<const uchar*> ProductStorage(const DepthMapImpl& dm) {
  return {dm.R1.data,    dm.P1.data,    dm.R2.data,    dm.P2.data,    dm.Q.data,
          dm.map11.data, dm.map12.data, dm.map21.data, dm.map22.data, dm.params.M1.data};
}

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "rectification_" + name;
}

TEST(Rectification, MapsHaveTheSetUpSizeAndFixedPointType) {
  DepthMapImpl dm;
  const CalibrationParameters calib = RealisticRig();
  dm.InitParams(calib, cv::Size(640, 480));
  EXPECT_EQ(dm.params.M1.data, calib.M1.data) << "the record is taken by sharing";
  for (const cv::Mat* map : {&dm.map11, &dm.map21}) {
    // The maps are OpenCV's fixed-point pair: the first holds whole source coordinates in two
    // signed 16-bit channels, the second holds indices into the interpolation table.
    EXPECT_EQ(map->type(), CV_16SC2);
    EXPECT_EQ(map->size(), cv::Size(640, 480));
  }
  EXPECT_EQ(dm.map12.type(), CV_16UC1);
  EXPECT_EQ(dm.Q.size(), cv::Size(4, 4));

  cv::Mat raw(480, 640, CV_8UC3, cv::Scalar(10, 200, 30)), rectified;
  dm.RemapLeft(raw, rectified);
  EXPECT_EQ(rectified.size(), raw.size());
  EXPECT_EQ(rectified.type(), CV_8UC3);
  // The whole source image has this one colour, so interpolation inside it returns the colour
  // unchanged. Near the edges the maps may point outside the image, so only the middle is checked.
  EXPECT_EQ(rectified.at<cv::Vec3b>(240, 320), cv::Vec3b(10, 200, 30));
  dm.RemapRight(raw, rectified);
  EXPECT_EQ(rectified.type(), CV_8UC3);

  dm.InitParams(calib, cv::Size(320, 240));
  EXPECT_EQ(dm.map11.size(), cv::Size(320, 240)) << "a second size replaces the maps";
  EXPECT_EQ(dm.map22.size(), cv::Size(320, 240));
}

// An empty D has to act as five zero coefficients, so both set-ups must give the same maps: the
// largest difference between elements is compared with exactly 0.
TEST(Rectification, EmptyDistortionMeansNone) {
  CalibrationParameters zero = RealisticRig(), none = RealisticRig();
  zero.D1 = cv::Mat::zeros(1, 5, CV_64F);
  zero.D2 = cv::Mat::zeros(1, 5, CV_64F);
  none.D1 = cv::Mat();
  none.D2 = cv::Mat();
  DepthMapImpl a, b;
  a.InitParams(zero, cv::Size(640, 480));
  b.InitParams(none, cv::Size(640, 480));
  EXPECT_EQ(cv::norm(a.map11, b.map11, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(a.map21, b.map21, cv::NORM_INF), 0.0);
}

TEST(Rectification, ProductsDependOnlyOnTheLastSetUp) {
  DepthMapImpl twice, once;
  // The first set-up differs in both rig and size, so anything kept from it would differ from
  // `once`, or make cv::norm raise on unequal sizes.
  twice.InitParams(IdealRig(), cv::Size(320, 240));
  twice.InitParams(RealisticRig(), cv::Size(640, 480));
  once.InitParams(RealisticRig(), cv::Size(640, 480));
  for (auto member : {&DepthMapImpl::R1, &DepthMapImpl::P1, &DepthMapImpl::R2, &DepthMapImpl::P2,
                      &DepthMapImpl::Q, &DepthMapImpl::map11, &DepthMapImpl::map12,
                      &DepthMapImpl::map21, &DepthMapImpl::map22})
    EXPECT_EQ(cv::norm(twice.*member, once.*member, cv::NORM_INF), 0.0);
}

TEST(Rectification, UnusableCalibrationRaisesAndKeepsThePreviousSetUp) {
  DepthMapImpl dm;
  cv::Mat raw(480, 640, CV_8UC1, cv::Scalar(1)), out;
  EXPECT_THROW(dm.RemapLeft(raw, out), cv::Exception) << "no set-up yet";

  dm.InitParams(RealisticRig(), cv::Size(640, 480));
  const std::vector<const uchar*> before = ProductStorage(dm);
  // An empty camera matrix is what a file with other key names loads as.
  const std::pair<const char*, cv::Mat CalibrationParameters::*> broken_fields[] = {
      {"M1 empty", &CalibrationParameters::M1},
      {"M2 empty", &CalibrationParameters::M2},
      {"T empty", &CalibrationParameters::T},
  };
  // `field` is a pointer to a member, so each pass takes a fresh rig and empties just that one
  // matrix. The exception must come before any product is replaced.
  for (const auto& [what, field] : broken_fields) {
    SCOPED_TRACE(what);
    CalibrationParameters broken = RealisticRig();
    broken.*field = cv::Mat();
    EXPECT_THROW(dm.InitParams(broken, cv::Size(640, 480)), cv::Exception);
    EXPECT_EQ(ProductStorage(dm), before);
  }
  CalibrationParameters short_distortion = RealisticRig();
  // OpenCV accepts 4, 5, 8, 12 or 14 distortion coefficients, so three are rejected.
  short_distortion.D1 = cv::Mat::zeros(1, 3, CV_64F);
  EXPECT_THROW(dm.InitParams(short_distortion, cv::Size(640, 480)), cv::Exception);
  dm.RemapLeft(raw, out);  // still usable
  EXPECT_EQ(out.size(), raw.size());
}

TEST(Rectification, SetUpFromFilesMatchesSetUpFromTheSavedRecord) {
  const std::string path = TempPath("saved.yml");
  CalibrationParameters calib = RealisticRig();
  ASSERT_EQ(calib.Save(path), torvane::SUCCESS);
  DepthMapImpl from_record, from_files;
  from_record.InitParams(calib, cv::Size(640, 480));
  // Save wrote everything into one file, so the same path serves as intrinsics and extrinsics. The
  // exact zeros below also need the doubles to survive being written as text.
  from_files.InitParams(path, path, cv::Size(640, 480));
  EXPECT_EQ(cv::norm(from_record.map11, from_files.map11, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(from_record.map22, from_files.map22, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(from_record.Q, from_files.Q, cv::NORM_INF), 0.0);
  std::remove(path.c_str());
}

TEST(Rectification, SetUpFromFilesNeverWritesIntoTheCallersMatrices) {
  const std::string path = TempPath("other_values.yml");
  CalibrationParameters other = RealisticRig();
  other.M1.at<double>(0, 0) = 600;  // same sizes and types, other values
  ASSERT_EQ(other.Save(path), torvane::SUCCESS);

  CalibrationParameters callers = RealisticRig();
  DepthMapImpl dm;
  dm.InitParams(callers, cv::Size(640, 480));  // the object now shares the caller's storage
  // OpenCV reuses a destination buffer whose size and type already match. Reading the file
  // straight into the shared matrices would therefore put 600 into the caller's M1 in place of
  // 530.
  dm.InitParams(path, path, cv::Size(640, 480));
  EXPECT_EQ(callers.M1.at<double>(0, 0), 530.0);
  EXPECT_EQ(dm.params.M1.at<double>(0, 0), 600.0);
  std::remove(path.c_str());
}

TEST(Rectification, SetUpFromAnUnopenableFileRaisesNamingItAndChangesNothing) {
  const std::string good = TempPath("good.yml"), missing = TempPath("missing.yml");
  ASSERT_EQ(IdealRig().Save(good), torvane::SUCCESS);
  struct Case {
    const char* what;
    std::string intrinsics, extrinsics;
    bool set_up_before;
  };
  const Case cases[] = {
      {"intrinsics missing, never set up", missing, good, false},
      {"intrinsics missing after a set-up", missing, good, true},
      {"extrinsics missing after a set-up", good, missing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DepthMapImpl dm;
    if (c.set_up_before) dm.InitParams(RealisticRig(), cv::Size(640, 480));
    const std::vector<const uchar*> before = ProductStorage(dm);
    testing::internal::CaptureStderr();
    try {
      // Asks for another size than the earlier set-up, so one that had gone part way would leave
      // 320x240 maps where 640x480 is expected below.
      dm.InitParams(c.intrinsics, c.extrinsics, cv::Size(320, 240));
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file: " + missing + "\n");
    EXPECT_EQ(ProductStorage(dm), before);
    if (c.set_up_before) {
      EXPECT_EQ(dm.map11.size(), cv::Size(640, 480));
    }
  }
  std::remove(good.c_str());
}

TEST(PointCloud, ReprojectsTheTrueDisparity) {
  DepthMapImpl dm;
  dm.InitParams(IdealRig(), cv::Size(320, 240));
  // Stored values are disparity + 1: 9 is a disparity of 8 pixels, 0 no match.
  cv::Mat map(240, 320, CV_16SC1, cv::Scalar(9));
  map.at<short>(10, 20) = 0;
  map.at<short>(100, 200) = 21;
  // A deep copy, since a plain one would share the pixels and hide a write to the input.
  const cv::Mat before = map.clone();
  cv::Mat cloud;
  dm.Disparity2PointCloud(map, cloud);
  ASSERT_EQ(cloud.type(), CV_32FC3);
  ASSERT_EQ(cloud.size(), map.size());
  // Depth is f * baseline / disparity: 200 * 0.1 / 8 = 2.5 m for a stored 9, and 1 m for a stored
  // 21. x is the distance from the principal point at the same scale: (200 - 160) * 0.1 / 20 = 0.2
  // m.
  EXPECT_NEAR(cloud.at<cv::Vec3f>(120, 160)[2], 200 * 0.1 / 8, 1e-4);
  EXPECT_NEAR(cloud.at<cv::Vec3f>(100, 200)[2], 200 * 0.1 / 20, 1e-4);
  EXPECT_NEAR(cloud.at<cv::Vec3f>(100, 200)[0], (200 - 160) * 0.1 / 20, 1e-4);
  // OpenCV's reprojection can give a depth of 10000 to pixels that hold the smallest disparity.
  // The single stored 0 lies below 9 and 21, so it is the one pixel marked here.
  EXPECT_EQ(cloud.at<cv::Vec3f>(10, 20)[2], 10000.f) << "the map's smallest value";
  EXPECT_EQ(cv::norm(map, before, cv::NORM_INF), 0.0) << "input unchanged";
}

// Real calibrations written by OpenCV's tools, with their quirks: D as 1x5,
// 1x14 and 14x1, three-digit exponents, CRLF line ends, no "---", XML,
// surplus keys, one file holding everything.
TEST(RealCalibrationFiles, LoadAndSetUp) {
  // Has to stand in the test body itself: the macro returns from the current function, either
  // skipping the test or, under CI, failing it.
  TORVANE_REQUIRE_DATA("calibration-files");
  struct Case {
    const char* folder;
    const char* intrinsics;
    const char* extrinsics;  // empty: the one-file form
    cv::Size size;
  };
  const Case cases[] = {
      {"dreameer-opencv33-320x240", "intrinsics.yml", "extrinsics.yml", {320, 240}},
      {"dreameer-opencv33-olddata-640x480", "intrinsics.yml", "extrinsics.yml", {640, 480}},
      {"alphasoyboi-ROCO321-owl-640x480-xml", "intrinsics.xml", "extrinsics.xml", {640, 480}},
      {"laoshen14789-opencv_sgbm-onefile", "intrinsics.yml", "", {640, 480}},
      {"zhanxiage1994-binocularDistance-xml", "intrinsics.xml", "rectifyData.xml", {1280, 800}},
      {"JoeyZhu-stereo_match", "intrinsics.yml", "extrinsics.yml", {1280, 720}},
      {"af-3-Stereo_Vision-1920x1080", "intrinsics.yml", "extrinsics.yml", {1920, 1080}},
      {"hothanh-OpenCV_Depth", "intrinsics.yml", "extrinsics.yml", {752, 480}},
      {"abhinavj30-Stereo-Vision-640x480", "intrinsics.yml", "extrinsics.yml", {640, 480}},
      {"wafgo-stereo-calibrate-1280x720", "intrinsics.yml", "extrinsics.yml", {1280, 720}},
      {"Cat-31-StereoCamera-320x240", "intrinsics.yml", "extrinsics.yml", {320, 240}},
      {"Barry-Liang-stereoCalibrate-640x512-swapped",
       "intrinsics.yml",
       "extrinsics.yml",
       {640, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string dir = torvane_test::DataPath(std::string("calibration-files/") + c.folder);
    ASSERT_FALSE(dir.empty());
    const std::string intrinsics = dir + "/" + c.intrinsics;
    CalibrationParameters calib;
    // An empty second name selects the one-file Load. Two-file folders are read twice, here by the
    // record's own Load and further down by InitParams from the paths.
    if (*c.extrinsics == '\0') {
      ASSERT_EQ(calib.Load(intrinsics), torvane::SUCCESS);
    } else {
      ASSERT_EQ(calib.Load(intrinsics, dir + "/" + c.extrinsics), torvane::SUCCESS);
    }
    EXPECT_EQ(calib.M1.size(), cv::Size(3, 3));
    // Counting elements, not rows or columns, lets the 1x5, 1x14 and 14x1 layouts pass alike.
    EXPECT_EQ(calib.D1.total(), calib.D2.total());
    EXPECT_EQ(calib.T.total(), 3u);

    DepthMapImpl dm;
    if (*c.extrinsics == '\0') {
      dm.InitParams(calib, c.size);
    } else {
      dm.InitParams(intrinsics, dir + "/" + c.extrinsics, c.size);
    }
    EXPECT_EQ(dm.map11.size(), c.size);
    // checkRange returns false on NaN or infinity, so a set-up that yields such values without
    // raising is still caught.
    EXPECT_TRUE(cv::checkRange(dm.Q)) << "finite disparity-to-depth matrix";
    EXPECT_TRUE(cv::checkRange(dm.P2));
  }
}

}  // namespace
