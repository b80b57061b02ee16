#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_data.hpp"
#include "torvane/calibration_parameters.hpp"

namespace {

using torvane::CalibrationParameters;
using torvane::ErrorCode;

std::string Temp(const std::string& name) { return testing::TempDir() + "calib_files_" + name; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool SameMatrix(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

::testing::AssertionResult SameRecord(const CalibrationParameters& a,
                                      const CalibrationParameters& b) {
  const cv::Mat* fa[] = {&a.M1, &a.D1, &a.M2, &a.D2, &a.R, &a.T};
  const cv::Mat* fb[] = {&b.M1, &b.D1, &b.M2, &b.D2, &b.R, &b.T};
  const char* names[] = {"M1", "D1", "M2", "D2", "R", "T"};
  for (int i = 0; i < 6; ++i)
    if (!SameMatrix(*fa[i], *fb[i])) return ::testing::AssertionFailure() << names[i] << " differs";
  return ::testing::AssertionSuccess();
}

// A record whose fields differ in size and element type.
CalibrationParameters Sample(double scale = 1.0) {
  return CalibrationParameters(
      (cv::Mat_<double>(3, 3) << 520 * scale, 0, 320.5, 0, 518.25, 240, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.04, 0.02 * scale, 1e-5, -2e-4, 0.001),
      (cv::Mat_<float>(3, 3) << 515, 0, 316, 0, 514, 244, 0, 0, 1), cv::Mat(),
      cv::Mat::eye(3, 3, CV_64F) * scale, (cv::Mat_<double>(3, 1) << -0.12 * scale, 1e-17, 3e20));
}

// The record's contents and storage before an operation that must not touch it.
struct Snapshot {
  explicit Snapshot(const CalibrationParameters& p)
      : copy(p.M1.clone(), p.D1.clone(), p.M2.clone(), p.D2.clone(), p.R.clone(), p.T.clone()) {
    const cv::Mat* f[] = {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T};
    for (const cv::Mat* m : f) data.push_back(m->data);
  }
  ::testing::AssertionResult Unchanged(const CalibrationParameters& p) const {
    const cv::Mat* f[] = {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T};
    for (int i = 0; i < 6; ++i)
      if (f[i]->data != data[static_cast<size_t>(i)])
        return ::testing::AssertionFailure() << "field " << i << " got new storage";
    return SameRecord(p, copy);
  }
  CalibrationParameters copy;
  std::vector<const uchar*> data;
};

struct LoadCase {
  std::string intrinsics, extrinsics;  // the one-file form when extrinsics is empty
};

void ExpectRaisesAndKeepsRecord(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.intrinsics + " | " + c.extrinsics);
    CalibrationParameters p = Sample();
    const Snapshot before(p);
    if (c.extrinsics.empty()) {
      EXPECT_THROW(p.Load(c.intrinsics), cv::Exception);
    } else {
      EXPECT_THROW(p.Load(c.intrinsics, c.extrinsics), cv::Exception);
    }
    EXPECT_TRUE(before.Unchanged(p));
  }
}

TEST(CalibrationFiles, RoundTripInEverySyntax) {
  struct Case {
    const char* suffix;
    std::string starts_with;
  };
  const Case cases[] = {
      {".yml", "%YAML:1.0"}, {".yaml", "%YAML:1.0"},  {".xml", "<?xml"},       {".json", "{"},
      {"", "%YAML:1.0"},     {".yml.gz", "\x1f\x8b"}, {".xml.gz", "\x1f\x8b"},
  };
  const CalibrationParameters saved = Sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string path = Temp(std::string("roundtrip") + c.suffix);
    CalibrationParameters source = saved;
    ASSERT_EQ(source.Save(path), torvane::SUCCESS);
    EXPECT_TRUE(SameRecord(source, saved)) << "Save leaves the record unchanged";
    EXPECT_EQ(ReadBytes(path).rfind(c.starts_with, 0), 0u);

    // OpenCV reads the file itself.
    cv::FileStorage fs(path, cv::FileStorage::READ);
    ASSERT_TRUE(fs.isOpened());
    cv::Mat m1, d2;
    fs["M1"] >> m1;
    fs["D2"] >> d2;
    EXPECT_TRUE(SameMatrix(m1, saved.M1));
    EXPECT_TRUE(d2.empty());
    fs.release();

    CalibrationParameters one, two;
    ASSERT_EQ(one.Load(path), torvane::SUCCESS);
    EXPECT_TRUE(SameRecord(one, saved));
    ASSERT_EQ(two.Load(path, path), torvane::SUCCESS);
    EXPECT_TRUE(SameRecord(two, saved));
    std::remove(path.c_str());
  }
}

TEST(CalibrationFiles, DefaultRecordSavesSixEmptyMatrices) {
  const std::string path = Temp("empty.yml");
  ASSERT_EQ(CalibrationParameters().Save(path), torvane::SUCCESS);
  cv::FileStorage fs(path, cv::FileStorage::READ);
  std::vector<std::string> keys = fs.root().keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"M1", "D1", "M2", "D2", "R", "T"}));
  fs.release();
  CalibrationParameters loaded = Sample();
  ASSERT_EQ(loaded.Load(path), torvane::SUCCESS);
  EXPECT_TRUE(SameRecord(loaded, CalibrationParameters()));
}

TEST(CalibrationFiles, MissingKeysEmptyTheirFieldsAndOtherKeysAreIgnored) {
  const CalibrationParameters a = Sample(1.0), b = Sample(2.0);
  const std::string intrinsics = Temp("intrinsics_only.yml"), mixed = Temp("mixed.yml");
  {
    cv::FileStorage fs(intrinsics, cv::FileStorage::WRITE);
    fs << "M1" << a.M1 << "D1" << a.D1 << "M2" << a.M2 << "D2" << a.D2 << "Q" << a.R;
  }
  {
    // An extrinsics file that also carries intrinsic keys, in another order.
    cv::FileStorage fs(mixed, cv::FileStorage::WRITE);
    fs << "T" << b.T << "M1" << b.M1 << "R" << b.R << "D1" << b.D1 << "R" << b.R;
  }

  CalibrationParameters p = Sample(3.0);
  ASSERT_EQ(p.Load(intrinsics), torvane::SUCCESS);
  EXPECT_TRUE(SameMatrix(p.M1, a.M1));
  EXPECT_TRUE(p.R.empty() && p.T.empty()) << "absent keys empty their fields";

  // Two files: the intrinsic keys of the extrinsics file are ignored, and
  // vice versa.
  CalibrationParameters q = Sample(3.0);
  ASSERT_EQ(q.Load(mixed, mixed), torvane::SUCCESS);
  EXPECT_TRUE(SameMatrix(q.M1, b.M1));
  EXPECT_TRUE(q.M2.empty());
  ASSERT_EQ(q.Load(intrinsics, mixed), torvane::SUCCESS);
  EXPECT_TRUE(SameMatrix(q.M1, a.M1));
  EXPECT_TRUE(SameMatrix(q.R, b.R));
  EXPECT_TRUE(SameMatrix(q.T, b.T));
}

TEST(CalibrationFiles, UnopenablePathsGiveOneLineAndChangeNothing) {
  const std::string good = Temp("good.yml");
  ASSERT_EQ(Sample(2.0).Save(good), torvane::SUCCESS);
  const std::string missing = Temp("no_such_file.yml");
  const std::string in_missing_dir = Temp("no_such_dir/calib.yml");
  const std::string dir = testing::TempDir();

  struct Case {
    const char* what;
    std::string failing;
    std::function<ErrorCode(CalibrationParameters&)> call;
  };
  const std::vector<Case> cases = {
      {"one-file load of a missing file", missing,
       [&](CalibrationParameters& p) { return p.Load(missing); }},
      {"one-file load of a directory", dir, [&](CalibrationParameters& p) { return p.Load(dir); }},
      {"two-file load, intrinsics missing", missing,
       [&](CalibrationParameters& p) { return p.Load(missing, good); }},
      {"two-file load, extrinsics missing", missing,
       [&](CalibrationParameters& p) { return p.Load(good, missing); }},
      {"save into a missing directory", in_missing_dir,
       [&](CalibrationParameters& p) { return p.Save(in_missing_dir); }},
      {"save onto a directory", dir, [&](CalibrationParameters& p) { return p.Save(dir); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalibrationParameters p = Sample();
    const Snapshot before(p);
    testing::internal::CaptureStderr();
    const ErrorCode rc = c.call(p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, torvane::ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(err, "Failed to open file: " + c.failing + "\n");
    EXPECT_TRUE(before.Unchanged(p));
  }
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Exists(in_missing_dir));
}

TEST(CalibrationFiles, SaveReportsBytesThatDidNotReachTheFile) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Sample().Save("/dev/full"), torvane::ERROR_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CalibrationFiles, MalformedFilesRaiseAndLeaveTheRecordAlone) {
  const std::string good = Temp("good_for_malformed.yml");
  ASSERT_EQ(Sample(2.0).Save(good), torvane::SUCCESS);
  const std::string empty = Temp("empty_file.yml");
  WriteText(empty, "");
  // A key late in the file holds a string, not a matrix: the fields read
  // before it must not change either.
  const std::string bad_key = Temp("bad_key.yml");
  {
    std::string text = ReadBytes(good);
    text = text.substr(0, text.find("T: !!opencv-matrix")) + "T: \"not a matrix\"\n";
    WriteText(bad_key, text);
  }

  ExpectRaisesAndKeepsRecord({{empty, ""}, {bad_key, ""}, {good, bad_key}, {good, empty}});
}

TEST(CalibrationFiles, RealBrokenFilesRaiseAndLeaveTheRecordAlone) {
  TORVANE_REQUIRE_DATA("calibration-files/malformed");
  const std::string good = Temp("good_for_real_malformed.yml");
  ASSERT_EQ(Sample(2.0).Save(good), torvane::SUCCESS);
  const std::string conflict =
      torvane_test::DataPath("calibration-files/malformed/windowsub0406-merge-conflict");
  // T written as a plain sequence, not a matrix.
  const std::string sequence_t =
      torvane_test::DataPath("calibration-files/thaytan-stereo-calibration-K1K2-keys");
  ExpectRaisesAndKeepsRecord({{conflict + "/intrinsics.yml", ""},
                              {good, conflict + "/extrinsics1.yml"},
                              {good, sequence_t + "/extrinsics.yml"}});
}

TEST(CalibrationFiles, LoadWritesIntoSharedStorageOnlyWhenSizeAndTypeMatch) {
  const std::string same = Temp("share_same.yml"), other = Temp("share_other.yml");
  ASSERT_EQ(Sample(2.0).Save(same), torvane::SUCCESS);
  CalibrationParameters retyped = Sample(2.0);
  retyped.M1.convertTo(retyped.M1, CV_32F);
  ASSERT_EQ(retyped.Save(other), torvane::SUCCESS);

  CalibrationParameters p = Sample(1.0);
  const CalibrationParameters sharing = p;
  ASSERT_EQ(p.Load(same), torvane::SUCCESS);
  EXPECT_EQ(sharing.M1.at<double>(0, 0), 1040.0)
      << "same size and type: the shared storage is written";
  EXPECT_EQ(p.M1.data, sharing.M1.data);

  CalibrationParameters r = Sample(1.0);
  const CalibrationParameters sharing_r = r;
  ASSERT_EQ(r.Load(other), torvane::SUCCESS);
  EXPECT_EQ(r.M1.type(), CV_32F);
  EXPECT_EQ(sharing_r.M1.at<double>(0, 0), 520.0)
      << "other type: new storage, the copy keeps the old";
  EXPECT_EQ(sharing_r.T.at<double>(0), -0.24) << "fields of equal shape are still written in place";
}

}  // namespace
