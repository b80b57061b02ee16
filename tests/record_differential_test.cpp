// The four record loaders against OpenCV's own reading of the same files:
// the same outcome and, on success, the same values to the bit. The files are
// the real ones of the data folder, the fuzzers' seeds, what every Save
// writes, what OpenCV's calibration samples write, and the shapes that older
// writers and hand edits leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/same_bits.hpp"
#include "support/test_data.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/camera_information.hpp"
#include "torvane/init_parameters.hpp"

namespace {

namespace stdfs = std::filesystem;
using torvane::CalibrationParameters;
using torvane::CameraInformation;
using torvane::InitParameters;

const char* const kMatrixKeys[] = {"M1", "D1", "M2", "D2", "R", "T"};

// What one way of loading a file gave: success (or why not) and the values
// read, each under its key.
struct Reading {
  bool ok = false;
  std::string failure;
  std::vector<std::pair<std::string, cv::Mat>> matrices;
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::pair<std::string, int>> ints;
};

// ---- OpenCV's own reading: cv::FileStorage opened on the path, the loaders' calls.

bool OpenCvReads(const std::string& path, const std::function<void(const cv::FileStorage&)>& read,
                 std::string& failure) {
  try {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) {
      failure = "OpenCV does not open " + path;
      return false;
    }
    read(fs);
    return true;
  } catch (const std::exception& e) {
    failure = std::string("OpenCV: ") + e.what();
  }
  return false;
}

Reading OpenCvCalibration(const std::string& intrinsics, const std::string& extrinsics) {
  Reading r;
  std::vector<cv::Mat> m(6);
  const auto keys = [&](size_t first, size_t last) {
    return [&m, first, last](const cv::FileStorage& fs) {
      for (size_t i = first; i < last; ++i) cv::read(fs[kMatrixKeys[i]], m[i], cv::Mat());
    };
  };
  r.ok = OpenCvReads(intrinsics, keys(0, 4), r.failure) &&
         OpenCvReads(extrinsics, keys(4, 6), r.failure);
  if (r.ok)
    for (size_t i = 0; i < m.size(); ++i) r.matrices.emplace_back(kMatrixKeys[i], m[i]);
  return r;
}

Reading OpenCvInit(const std::string& path) {
  Reading r;
  std::string name;
  int framerate = 0;
  r.ok = OpenCvReads(
      path,
      [&](const cv::FileStorage& fs) {
        cv::read(fs["name"], name, std::string());
        cv::read(fs["framerate"], framerate, 0);
      },
      r.failure);
  if (r.ok) {
    r.strings = {{"name", name}};
    r.ints = {{"framerate", framerate}};
  }
  return r;
}

Reading OpenCvCamera(const std::string& path) {
  Reading r;
  std::string sn, ver, pro, mfr;
  int pid = 0, vid = 0;
  r.ok = OpenCvReads(
      path,
      [&](const cv::FileStorage& fs) {
        cv::read(fs["sn"], sn, std::string());
        cv::read(fs["ver"], ver, std::string());
        cv::read(fs["pro"], pro, std::string());
        cv::read(fs["mfr"], mfr, std::string());
        cv::read(fs["pid"], pid, 0);
        cv::read(fs["vid"], vid, 0);
      },
      r.failure);
  if (r.ok) {
    r.strings = {{"sn", sn}, {"ver", ver}, {"pro", pro}, {"mfr", mfr}};
    r.ints = {{"pid", std::clamp(pid, 0, 65535)}, {"vid", std::clamp(vid, 0, 65535)}};
  }
  return r;
}

// ---- The loaders. Each starts from a record whose every field differs from
// what any file here holds, so a field that a load leaves alone shows.

bool LoaderSucceeds(const std::function<torvane::ErrorCode()>& load, std::string& failure) {
  try {
    const torvane::ErrorCode rc = load();
    if (rc == torvane::SUCCESS) return true;
    failure = "error code " + std::to_string(static_cast<int>(rc));
  } catch (const cv::Exception& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a loader let out something other than cv::Exception: " << e.what();
    failure = e.what();
  }
  return false;
}

cv::Mat Stale() { return cv::Mat(1, 1, CV_16UC1, cv::Scalar(4242)); }

Reading OurCalibration(const std::string& intrinsics, const std::string* extrinsics) {
  Reading r;
  CalibrationParameters p(Stale(), Stale(), Stale(), Stale(), Stale(), Stale());
  r.ok = LoaderSucceeds(
      [&] { return extrinsics ? p.Load(intrinsics, *extrinsics) : p.Load(intrinsics); }, r.failure);
  if (r.ok) {
    const cv::Mat* fields[] = {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T};
    for (size_t i = 0; i < 6; ++i) r.matrices.emplace_back(kMatrixKeys[i], *fields[i]);
  }
  return r;
}

Reading OurInit(const std::string& path) {
  Reading r;
  InitParameters p("stale name", -777, nullptr);
  r.ok = LoaderSucceeds([&] { return p.Load(path); }, r.failure);
  if (r.ok) {
    r.strings = {{"name", p.name}};
    r.ints = {{"framerate", p.framerate}};
  }
  return r;
}

Reading OurCamera(const std::string& path) {
  Reading r;
  CameraInformation p{"stale sn", "stale ver", "stale pro", "stale mfr", 4242, 4343};
  r.ok = LoaderSucceeds([&] { return p.Load(path); }, r.failure);
  if (r.ok) {
    r.strings = {{"sn", p.sn}, {"ver", p.ver}, {"pro", p.pro}, {"mfr", p.mfr}};
    r.ints = {{"pid", p.pid}, {"vid", p.vid}};
  }
  return r;
}

// ---- Comparing.

void ExpectSame(const Reading& opencv, const Reading& ours) {
  if (opencv.ok != ours.ok) {
    ADD_FAILURE() << (opencv.ok ? "OpenCV reads the file, the loader refuses it: " + ours.failure
                                : "OpenCV refuses the file (" + opencv.failure +
                                      "), the loader reads it");
    return;
  }
  if (!opencv.ok) return;
  ASSERT_EQ(opencv.matrices.size(), ours.matrices.size());
  for (size_t i = 0; i < opencv.matrices.size(); ++i)
    EXPECT_TRUE(torvane_test::SameBits(opencv.matrices[i].second, ours.matrices[i].second))
        << opencv.matrices[i].first;
  EXPECT_EQ(opencv.strings, ours.strings);
  EXPECT_EQ(opencv.ints, ours.ints);
}

// The file OpenCV's reading of `path` is taken from. OpenCV's reader of a
// file skips a UTF-8 byte-order mark when it finds the syntax but then parses
// the file again from its first byte, so it refuses such a file in every
// syntax (its reader of text in memory skips the mark). The loaders read such
// a file as OpenCV reads the same text without the mark.
std::string Reference(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.rfind("\xEF\xBB\xBF", 0) != 0) return path;
  const std::string copy = testing::TempDir() + "record_differential_without_mark" +
                           std::filesystem::path(path).extension().string();
  std::ofstream(copy, std::ios::binary) << text.substr(3);
  return copy;
}

// Runs the four loaders on `path` (the two-file form with it twice) beside
// OpenCV's reading and expects the same of each. The result says whether
// OpenCV read the file through all four, so that a group of files meant to be
// valid cannot pass by being refused on both sides.
::testing::AssertionResult ReadsAsOpenCv(const std::string& path) {
  SCOPED_TRACE(path);
  const std::string reference = Reference(path);
  const Reading calibration = OpenCvCalibration(reference, reference);
  const struct {
    const char* loader;
    const Reading opencv, ours;
  } ways[] = {
      {"CalibrationParameters::Load(path)", calibration, OurCalibration(path, nullptr)},
      {"CalibrationParameters::Load(path, path)", calibration, OurCalibration(path, &path)},
      {"InitParameters::Load", OpenCvInit(reference), OurInit(path)},
      {"CameraInformation::Load", OpenCvCamera(reference), OurCamera(path)},
  };
  std::string refused;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.loader);
    ExpectSame(way.opencv, way.ours);
    if (!way.opencv.ok && refused.empty()) refused = way.opencv.failure;
  }
  if (!refused.empty()) return ::testing::AssertionFailure() << path << ": " << refused;
  return ::testing::AssertionSuccess() << path;
}

// Files that OpenCV reads but the loaders refuse on purpose: every loader
// raises cv::Exception naming the file and `what`, and keeps its record.
void ExpectRefusedOnPurpose(const std::string& path, const std::string& what) {
  SCOPED_TRACE(path);
  const Reading readings[] = {OurCalibration(path, nullptr), OurCalibration(path, &path),
                              OurInit(path), OurCamera(path)};
  for (const Reading& r : readings) {
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.failure.find("cannot parse " + path + ": line "), std::string::npos) << r.failure;
    EXPECT_NE(r.failure.find(what), std::string::npos) << r.failure;
  }
}

::testing::AssertionResult PairReadsAsOpenCv(const std::string& intrinsics,
                                             const std::string& extrinsics) {
  SCOPED_TRACE("CalibrationParameters::Load(" + intrinsics + ", " + extrinsics + ")");
  const Reading opencv = OpenCvCalibration(intrinsics, extrinsics);
  ExpectSame(opencv, OurCalibration(intrinsics, &extrinsics));
  if (!opencv.ok) return ::testing::AssertionFailure() << opencv.failure;
  return ::testing::AssertionSuccess();
}

// ---- Files made at test time.

class RecordDifferential : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "record_differential_" + std::to_string(::getpid()) + "/";
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

 private:
  std::string dir_;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasRecordExtension(const stdfs::path& p) {
  const std::string ext = Lower(p.extension().string());
  return ext == ".yml" || ext == ".yaml" || ext == ".xml" || ext == ".json";
}

// ---- 1. The data folder: every file of calibration-files/, and every other
// YAML, XML or JSON file in it; the pairs of each folder with an intrinsics
// file, that file with every other record file beside it.

TEST_F(RecordDifferential, EveryFileOfTheDataFolder) {
  TORVANE_REQUIRE_DATA("calibration-files");
  TORVANE_REQUIRE_DATA("stereo-chessboard");
  TORVANE_REQUIRE_DATA("raw-pairs-with-calibration");
  const stdfs::path root = torvane_test::DataPath("");
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const stdfs::path relative = entry.path().lexically_relative(root);
    if (*relative.begin() == "calibration-files" || HasRecordExtension(entry.path()))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  int read = 0, pairs = 0;
  for (const stdfs::path& file : files)
    if (ReadsAsOpenCv(file.string())) ++read;
  for (const stdfs::path& intrinsics : files) {
    if (intrinsics.stem() != "intrinsics") continue;
    for (const stdfs::path& other : files)
      if (other != intrinsics && other.parent_path() == intrinsics.parent_path() &&
          HasRecordExtension(other)) {
        PairReadsAsOpenCv(intrinsics.string(), other.string());
        ++pairs;
      }
  }
  RecordProperty("files", static_cast<int>(files.size()));
  RecordProperty("read_by_opencv", read);
  RecordProperty("pairs", pairs);
  EXPECT_GT(read, 20) << "of " << files.size() << " files";
  EXPECT_GT(pairs, 15);
}

// ---- 2. The fuzzers' seeds.

TEST_F(RecordDifferential, FuzzSeeds) {
  int files = 0;
  for (const char* folder : {"calibration", "init_parameters", "camera_information"}) {
    std::vector<stdfs::path> seeds;
    for (const auto& entry :
         stdfs::directory_iterator(std::string(TORVANE_CORPUS_DIR) + "/" + folder))
      seeds.push_back(entry.path());
    std::sort(seeds.begin(), seeds.end());
    ASSERT_FALSE(seeds.empty()) << folder;
    for (const stdfs::path& seed : seeds) {
      EXPECT_TRUE(ReadsAsOpenCv(seed.string()));
      ++files;
    }
  }
  RecordProperty("files", files);
}

// ---- 3. What Save writes, in every syntax the name selects.

const char* const kSaveSuffixes[] = {
    ".yml",    ".yaml",    ".xml",    ".json",    "",    ".XML",    ".Json",
    ".yml.gz", ".yaml.gz", ".xml.gz", ".json.gz", ".gz", ".XML.gz", ".Json.gz",
};

cv::Mat Row(int type, const std::vector<double>& values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_64F);
  for (size_t i = 0; i < values.size(); ++i) m.at<double>(0, static_cast<int>(i)) = values[i];
  m.convertTo(m, type);
  return m;
}

double FromBits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

float FloatFromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::vector<CalibrationParameters> CalibrationRecords() {
  using dl = std::numeric_limits<double>;
  using fl = std::numeric_limits<float>;
  std::vector<CalibrationParameters> records;

  // A rig as the stereo sample leaves it: 14 coefficients, as a row and a column.
  const cv::Mat d14 = Row(
      CV_64F, {-0.28, 0.07, 1.9e-4, 1.7e-5, 0.011, 0.5, -0.02, 0.003, 0, 0, 1e-9, -1e-12, 0, 0});
  records.emplace_back(
      (cv::Mat_<double>(3, 3) << 458.654, 0, 367.215, 0, 457.296, 248.375, 0, 0, 1), d14,
      (cv::Mat_<double>(3, 3) << 457.587, 0, 379.999, 0, 456.134, 255.238, 0, 0, 1), d14.t(),
      cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(3, 1) << -0.110074, 0.000399, -0.000853));

  // One field of each depth, at its limits.
  cv::Mat floats(1, 12, CV_32F);
  const float float_values[] = {fl::quiet_NaN(),
                                -fl::quiet_NaN(),
                                FloatFromBits(0x7f800001u),  // signalling NaN
                                fl::infinity(),
                                -fl::infinity(),
                                fl::max(),
                                fl::lowest(),
                                fl::min(),
                                fl::denorm_min(),
                                -0.0f,
                                0.1f,
                                16777217.0f};
  std::memcpy(floats.data, float_values, sizeof float_values);
  records.emplace_back(Row(CV_8U, {0, 1, 127, 128, 255}), Row(CV_8S, {-128, -1, 0, 1, 127}),
                       Row(CV_16U, {0, 1, 32767, 32768, 65535}),
                       Row(CV_16S, {-32768, -1, 0, 1, 32767}),
                       (cv::Mat_<int>(2, 2) << INT_MIN, -1, 0, INT_MAX), floats);

  // Every special double, and single values of them.
  cv::Mat doubles(1, 21, CV_64F);
  const double double_values[] = {dl::quiet_NaN(),
                                  -dl::quiet_NaN(),
                                  FromBits(0x7ff0000000000001ull),  // signalling NaN
                                  FromBits(0x7ff8deadbeef0000ull),  // NaN with a payload
                                  dl::infinity(),
                                  -dl::infinity(),
                                  dl::max(),
                                  dl::lowest(),
                                  dl::min(),
                                  dl::denorm_min(),
                                  -dl::denorm_min(),
                                  1e-310,
                                  -0.0,
                                  0.0,
                                  1e308,
                                  -1e-300,
                                  0.1,
                                  1.0 / 3,
                                  M_PI,
                                  9007199254740993.0,
                                  -1e-17};
  std::memcpy(doubles.data, double_values, sizeof double_values);
  records.emplace_back(doubles, Row(CV_64F, {dl::quiet_NaN()}), Row(CV_64F, {-0.0}),
                       Row(CV_64F, {dl::infinity()}), Row(CV_32F, {-fl::infinity()}),
                       Row(CV_64F, {dl::denorm_min()}));

  // Channels, shapes and views: multi-channel fields of every depth, 1x1,
  // empty, n-dimensional, and a view into a larger matrix.
  cv::Mat c3(2, 2, CV_8UC3), c2(3, 4, CV_32FC2), c4(1, 2, CV_64FC4), s2(2, 1, CV_16SC2),
      i3(1, 2, CV_32SC3), b2(1, 3, CV_8SC2), w3(1, 1, CV_16UC3);
  cv::RNG rng(20240601);
  for (cv::Mat* m : {&c3, &b2, &w3}) rng.fill(*m, cv::RNG::UNIFORM, -1e6, 1e6);
  rng.fill(c2, cv::RNG::NORMAL, 0, 300);
  rng.fill(c4, cv::RNG::NORMAL, 0, 1e-3);
  s2 = cv::Scalar(-32768, 32767);
  i3 = cv::Scalar(INT_MIN, INT_MAX, 0);
  const int sizes[] = {2, 3, 4};
  cv::Mat cube(3, sizes, CV_32F), cube2(3, sizes, CV_64FC2);
  rng.fill(cube, cv::RNG::UNIFORM, -1, 1);
  rng.fill(cube2, cv::RNG::NORMAL, 0, 1e10);
  cv::Mat big(10, 10, CV_64F);
  rng.fill(big, cv::RNG::NORMAL, 0, 1);
  records.emplace_back(c3, c2, c4, cv::Mat(), cube, big(cv::Rect(3, 2, 4, 3)));
  records.emplace_back(s2, i3, b2, w3, cube2, Row(CV_8U, {7}));

  // A large matrix, and a smaller one with values of every magnitude.
  cv::Mat large(100, 100, CV_64F), large_f(30, 30, CV_32F);
  rng.fill(large, cv::RNG::NORMAL, 0, 1000);
  for (int i = 0; i < 30 * 30; ++i)
    large_f.at<float>(i) =
        static_cast<float>(rng.gaussian(1) * std::pow(10.0, rng.uniform(-45, 38)));
  records.emplace_back(large, large_f, cv::Mat(), cv::Mat(), cv::Mat::zeros(3, 3, CV_64F),
                       cv::Mat());

  records.emplace_back();  // nothing at all
  return records;
}

// Texts a name, version, product or maker may hold. OpenCV's writer puts a
// lone quote, or 'single' in JSON, into the file as it is, so that OpenCV
// cannot read it back; such texts are not here, as no file of them can be
// read by anyone.
std::vector<std::string> Texts() {
  return {"", " ", "left cam", "{left", "[0]", "}", "]", "{}", "  padded  ", "trailing space ",
          "\"quoted\"", "it's", "a\"b", "key: value", "a:b", ":", "Maker, Inc.", "#hash", "a # b",
          "back\\slash", "\\", "C:\\calib\\rig 1\\", "/dev/video0",
          "\xC3\xBCn\xC3\xAF"
          "c\xC3\xB8"
          "d\xC3\xA9 \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 "
          "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
          "0042", "1.2.3", "1e5", "-7", "0x1F", "12 monkeys", "<tag>", "a < b > c", "fish & chips",
          "&amp;", "a ]]> b", "<!-- x -->", "x {braces}", "x [brackets]", "- dash", "---", "...",
          "%YAML:1.0", "!tag", "!!str", "*star", "&anchor", "|pipe", "> folded", "@at", "`tick`",
          "true", "null", "~", ".nan", "-.Inf", "tab\there", "line\nbreak", "$HOME;a=b?c",
          // Near the writer's limit of 4096 bytes for a text.
          std::string(2000, 'x') + " " + std::string(2000, 'y')};
}

TEST_F(RecordDifferential, WhatSaveWrites) {
  int files = 0;
  // Saves the record under each suffix; the paths written, in that order.
  const auto save = [&](auto record, const std::string& stem,
                        const std::vector<std::string>& suffixes) {
    std::vector<std::string> paths;
    for (const std::string& suffix : suffixes) {
      const std::string path = Path(stem + suffix);
      EXPECT_EQ(record.Save(path), torvane::SUCCESS) << path;
      EXPECT_TRUE(ReadsAsOpenCv(path));
      paths.push_back(path);
      ++files;
    }
    return paths;
  };
  const std::vector<std::string> every(std::begin(kSaveSuffixes), std::end(kSaveSuffixes));
  // A text reads the same under any name of its syntax: each in the three
  // syntaxes, and in one further suffix, in turn.
  const auto syntaxes_and = [&](size_t i) {
    return std::vector<std::string>{".yml", ".xml", ".json", every[i % every.size()]};
  };

  const std::vector<CalibrationParameters> calibrations = CalibrationRecords();
  for (size_t i = 0; i < calibrations.size(); ++i) {
    const std::vector<std::string> paths =
        save(calibrations[i], "calibration" + std::to_string(i), every);
    // The two-file form over two syntaxes.
    for (size_t k = 0; k < paths.size(); ++k)
      EXPECT_TRUE(PairReadsAsOpenCv(paths[k], paths[(k + 1) % paths.size()]));
  }

  const std::vector<std::string> texts = Texts();
  const int framerates[] = {INT_MIN, INT_MAX, 0, -1, 1, 30, 60, 240, INT_MIN + 1};
  save(InitParameters("left cam", 30, nullptr), "init", every);
  for (size_t i = 0; i < texts.size(); ++i)
    save(InitParameters(texts[i], framerates[i % 9], nullptr), "init" + std::to_string(i),
         syntaxes_and(i));

  const unsigned short ids[] = {0, 1, 255, 256, 32767, 32768, 65534, 65535, 0x0483, 0x1d6b};
  save(CameraInformation{"SN0042", "1.2.3", "stereo kit", "Maker, Inc.", 0x0483, 0x1d6b}, "camera",
       every);
  for (size_t i = 0; i < texts.size(); i += 4) {
    CameraInformation info;
    std::string* fields[] = {&info.sn, &info.ver, &info.pro, &info.mfr};
    for (size_t f = 0; f < 4; ++f) *fields[f] = texts[(i + f) % texts.size()];
    info.pid = ids[(i / 4) % 10];
    info.vid = ids[(i / 4 + 3) % 10];
    save(info, "camera" + std::to_string(i), syntaxes_and(i / 4));
  }
  RecordProperty("files", files);
}

// ---- 4. What OpenCV's calibration samples write, with the FileStorage calls
// they make.

// One camera's calibration as calibrateCamera returns it, with its views.
struct CameraCalibration {
  cv::Size image_size{640, 480}, board_size{9, 6};
  float square_size = 50.f, aspect_ratio = 1.f;
  int flags = 0;
  cv::Mat camera_matrix, dist_coeffs;
  std::vector<cv::Mat> rvecs, tvecs;
  std::vector<float> reprojection_errors;
  std::vector<std::vector<cv::Point2f>> image_points;
  std::vector<cv::Point3f> grid_points;
  double average_error = 0;
};

CameraCalibration Calibrated(int views, int flags, int coefficients) {
  CameraCalibration c;
  c.flags = flags;
  c.camera_matrix = (cv::Mat_<double>(3, 3) << 657.46697810243404, 0, 319.5, 0, 657.46697810243404,
                     239.5, 0, 0, 1);
  c.dist_coeffs = cv::Mat::zeros(coefficients, 1, CV_64F);
  c.dist_coeffs.at<double>(0) = -0.41802327018241026;
  c.dist_coeffs.at<double>(1) = 0.50715243805833121;
  cv::RNG rng(views * 31 + flags);
  for (int v = 0; v < views; ++v) {
    c.rvecs.push_back(
        (cv::Mat_<double>(3, 1) << rng.gaussian(0.1), rng.gaussian(0.1), rng.uniform(-3.14, 3.14)));
    c.tvecs.push_back((cv::Mat_<double>(3, 1) << rng.uniform(-250., 250.), rng.uniform(-200., 200.),
                       rng.uniform(600., 1100.)));
    c.reprojection_errors.push_back(static_cast<float>(rng.uniform(0.2, 0.6)));
    std::vector<cv::Point2f> corners;
    for (int y = 0; y < c.board_size.height; ++y)
      for (int x = 0; x < c.board_size.width; ++x)
        corners.emplace_back(static_cast<float>(100 + 29.3 * x + rng.gaussian(2)),
                             static_cast<float>(80 + 29.1 * y + rng.gaussian(2)));
    c.image_points.push_back(corners);
  }
  for (int y = 0; y < c.board_size.height; ++y)
    for (int x = 0; x < c.board_size.width; ++x)
      c.grid_points.emplace_back(x * c.square_size, y * c.square_size,
                                 static_cast<float>(rng.gaussian(0.01)));
  c.average_error = 0.38441346462381665;
  return c;
}

// strftime's "%c" of a fixed time, as the samples stamp their files.
std::string CalibrationTime() {
  std::tm t{};
  t.tm_year = 111;
  t.tm_mon = 7;
  t.tm_mday = 19;
  t.tm_hour = 20;
  t.tm_min = 44;
  t.tm_sec = 38;
  t.tm_wday = 5;
  char buf[1024];
  std::strftime(buf, sizeof buf - 1, "%c", &t);
  return buf;
}

// The views' rotation and translation vectors, one row of six per view.
cv::Mat ExtrinsicRows(const CameraCalibration& c) {
  cv::Mat rows;
  for (size_t v = 0; v < c.rvecs.size(); ++v) {
    cv::Mat row;
    cv::hconcat(c.rvecs[v].t(), c.tvecs[v].t(), row);
    rows.push_back(row);
  }
  return rows;
}

// The views' corners, one row of two-channel points per view.
cv::Mat ImagePointRows(const CameraCalibration& c) {
  cv::Mat rows;
  for (const std::vector<cv::Point2f>& view : c.image_points)
    rows.push_back(cv::Mat(view, true).reshape(2, 1));
  return rows;
}

// What calibration.cpp's saveCameraParams writes; `tutorial` for the keys
// of the tutorial's camera_calibration.cpp.
void WriteCameraParameters(const std::string& path, const CameraCalibration& c, bool tutorial,
                           bool fisheye, const std::string& time) {
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "calibration_time" << time.c_str();
  if (!c.rvecs.empty() || !c.reprojection_errors.empty())
    fs << (tutorial ? "nr_of_frames" : "nframes")
       << static_cast<int>(std::max(c.rvecs.size(), c.reprojection_errors.size()));
  fs << "image_width" << c.image_size.width;
  fs << "image_height" << c.image_size.height;
  fs << "board_width" << c.board_size.width;
  fs << "board_height" << c.board_size.height;
  fs << "square_size" << c.square_size;
  if (c.flags & cv::CALIB_FIX_ASPECT_RATIO && !fisheye)
    fs << (tutorial ? "fix_aspect_ratio" : "aspectRatio") << c.aspect_ratio;
  if (c.flags != 0) {
    // The list of flags: joined without spaces by the older sample, one
    // " +name" each by the tutorial.
    const std::string sep = tutorial ? " +" : "+";
    std::string comment = tutorial ? "flags:" : "flags: ";
    const std::pair<int, const char*> names[] = {
        {cv::CALIB_USE_INTRINSIC_GUESS, "use_intrinsic_guess"},
        {cv::CALIB_FIX_ASPECT_RATIO, "fix_aspectRatio"},
        {cv::CALIB_FIX_PRINCIPAL_POINT, "fix_principal_point"},
        {cv::CALIB_ZERO_TANGENT_DIST, "zero_tangent_dist"},
        {cv::CALIB_FIX_K1, "fix_k1"},
        {cv::CALIB_FIX_K2, "fix_k2"},
    };
    for (const auto& name : names)
      if (c.flags & name.first) comment += sep + name.second;
    fs.writeComment(comment);
  }
  fs << "flags" << c.flags;
  if (tutorial) fs << "fisheye_model" << fisheye;
  fs << "camera_matrix" << c.camera_matrix;
  fs << "distortion_coefficients" << c.dist_coeffs;
  fs << "avg_reprojection_error" << c.average_error;
  if (!c.reprojection_errors.empty())
    fs << "per_view_reprojection_errors" << cv::Mat(c.reprojection_errors);
  if (!c.rvecs.empty()) {
    fs.writeComment("a set of 6-tuples (rotation vector + translation vector) for each view");
    fs << "extrinsic_parameters" << ExtrinsicRows(c);
  }
  if (!c.image_points.empty()) fs << "image_points" << ImagePointRows(c);
  if (!c.grid_points.empty()) fs << "grid_points" << c.grid_points;
}

// stereo_calib.cpp's intrinsics.yml and extrinsics.yml; `rois` adds the
// valid rectangles, as some of its users do.
void WriteStereoParameters(const std::string& intrinsics, const std::string& extrinsics,
                           bool rois) {
  cv::Mat M1 = (cv::Mat_<double>(3, 3) << 534.8, 0, 335.2, 0, 534.8, 240.3, 0, 0, 1);
  cv::Mat M2 = (cv::Mat_<double>(3, 3) << 534.8, 0, 334.1, 0, 534.8, 241.6, 0, 0, 1);
  cv::Mat D1 = cv::Mat::zeros(1, 14, CV_64F), D2 = cv::Mat::zeros(1, 14, CV_64F);
  D1.at<double>(0) = -0.276;
  D1.at<double>(1) = -0.0184;
  D2.at<double>(0) = -0.291;
  D2.at<double>(4) = 0.115;
  cv::Mat R, T = (cv::Mat_<double>(3, 1) << -3.33, 0.0371, -0.00624);
  cv::Rodrigues(cv::Mat((cv::Mat_<double>(3, 1) << 0.0041, -0.0088, -0.0017)), R);
  cv::Mat R1, R2, P1, P2, Q;
  cv::Rect roi[2];
  cv::stereoRectify(M1, D1, M2, D2, cv::Size(640, 480), R, T, R1, R2, P1, P2, Q,
                    cv::CALIB_ZERO_DISPARITY, 1, cv::Size(640, 480), &roi[0], &roi[1]);
  cv::FileStorage fs(intrinsics, cv::FileStorage::WRITE);
  fs << "M1" << M1 << "D1" << D1 << "M2" << M2 << "D2" << D2;
  fs.release();
  fs.open(extrinsics, cv::FileStorage::WRITE);
  fs << "R" << R << "T" << T << "R1" << R1 << "R2" << R2 << "P1" << P1 << "P2" << P2 << "Q" << Q;
  if (rois) fs << "roi1" << roi[0] << "roi2" << roi[1];
}

// imagelist_creator.cpp's list of image names.
void WriteImageList(const std::string& path) {
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "images"
     << "[";
  for (const char* name : {"left01.jpg", "right01.jpg", "../data/left02.jpg",
                           "/home/user/calib images/right02.jpg", "C:\\calib\\left03.png"})
    fs << std::string(name);
  fs << "]";
}

// The tutorial's settings, as its Settings::write puts them under "Settings".
void WriteTutorialSettings(const std::string& path) {
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "Settings"
     << "{"
     << "BoardSize_Width" << 9 << "BoardSize_Height" << 6 << "Square_Size" << 50.f
     << "Calibrate_Pattern" << std::string("CHESSBOARD") << "Calibrate_NrOfFrameToUse" << 25
     << "Calibrate_FixAspectRatio" << 1.f << "Calibrate_AssumeZeroTangentialDistortion" << true
     << "Calibrate_FixPrincipalPointAtTheCenter" << true << "Write_DetectedFeaturePoints" << true
     << "Write_extrinsicParameters" << true << "Write_gridPoints" << false << "Write_outputFileName"
     << std::string("out_camera_data.xml") << "Show_UndistortedImage" << true
     << "Input_FlipAroundHorizontalAxis" << false << "Input_Delay" << 100 << "Input"
     << std::string("images/CameraCalibration/VID5/VID5.xml") << "}";
}

TEST_F(RecordDifferential, WhatOpenCvsCalibrationSamplesWrite) {
  const int fixed =
      cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_ZERO_TANGENT_DIST;
  const struct {
    const char* name;
    CameraCalibration calibration;
    bool tutorial, fisheye;
    std::string time;
  } cameras[] = {
      {"calibration", Calibrated(8, fixed, 8), false, false, CalibrationTime()},
      {"calibration_noflags", Calibrated(3, 0, 5), false, false, CalibrationTime()},
      {"calibration_noviews", Calibrated(0, cv::CALIB_USE_INTRINSIC_GUESS, 5), false, false,
       "08/19/11 20:44:38"},
      {"tutorial", Calibrated(8, fixed | cv::CALIB_FIX_K1, 5), true, false, CalibrationTime()},
      {"tutorial_fisheye", Calibrated(4, cv::CALIB_FIX_K2, 4), true, true,
       "2011\xE5\xB9\xB4"
       "08\xE6\x9C\x88"
       "19\xE6\x97\xA5 20:44:38"},
  };
  int files = 0;
  for (const char* suffix : {".yml", ".xml", ".json", ".yml.gz"}) {
    SCOPED_TRACE(suffix);
    std::vector<std::string> paths;
    for (const auto& camera : cameras) {
      const std::string path = Path(std::string(camera.name) + suffix);
      WriteCameraParameters(path, camera.calibration, camera.tutorial, camera.fisheye, camera.time);
      paths.push_back(path);
    }
    const std::string intrinsics = Path(std::string("intrinsics") + suffix);
    const std::string extrinsics = Path(std::string("extrinsics") + suffix);
    const std::string extrinsics_rois = Path(std::string("extrinsics_rois") + suffix);
    WriteStereoParameters(intrinsics, extrinsics, false);
    WriteStereoParameters(Path(std::string("unused") + suffix), extrinsics_rois, true);
    paths.insert(paths.end(), {intrinsics, extrinsics, extrinsics_rois});
    paths.push_back(Path(std::string("image_list") + suffix));
    WriteImageList(paths.back());
    paths.push_back(Path(std::string("settings") + suffix));
    WriteTutorialSettings(paths.back());

    for (const std::string& path : paths) EXPECT_TRUE(ReadsAsOpenCv(path));
    EXPECT_TRUE(PairReadsAsOpenCv(intrinsics, extrinsics));
    EXPECT_TRUE(PairReadsAsOpenCv(intrinsics, extrinsics_rois));
    EXPECT_TRUE(PairReadsAsOpenCv(paths.front(), extrinsics)) << "a one-camera file as intrinsics";
    files += static_cast<int>(paths.size());
  }
  RecordProperty("files", files);
}

// ---- 5. Older writers and hand edits.

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

const std::string kBom = "\xEF\xBB\xBF";

// As OpenCV 2.x on Windows wrote it: no "---", three-digit exponents.
const std::string kOldYaml = R"(%YAML:1.0
M1: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 3.7907385253906250e+002, 0., 1.5734277343750000e+002, 0.,
       3.7907385253906250e+002, 1.1854199218750000e+002, 0., 0., 1. ]
D1: !!opencv-matrix
   rows: 1
   cols: 5
   dt: d
   data: [ -4.1802327018241026e-001, 5.0715243805833121e-001, 0., 0.,
       -5.7843596847939704e-001 ]
M2: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 3.8074572753906250e+002, 0., 1.6245599365234375e+002, 0.,
       3.8074572753906250e+002, 1.2057534790039062e+002, 0., 0., 1. ]
D2: !!opencv-matrix
   rows: 5
   cols: 1
   dt: d
   data: [ -3.9e-001, 1.2e+000, 0., 0., -4.4e+000 ]
R: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 9.9993e-001, 2.3e-003, -1.1e-002, -2.2e-003, 9.9999e-001,
       6.0e-003, 1.1e-002, -6.0e-003, 9.9992e-001 ]
T: !!opencv-matrix
   rows: 3
   cols: 1
   dt: d
   data: [ -1.7130000000000001e+000, -3.2000000000000002e-003,
       3.0099999999999998e-002 ]
)";

// Written by hand: the long tag, fields in another order, flow sequences
// broken anywhere, comments everywhere, integers in a double matrix.
const std::string kHandYaml = R"(%YAML 1.0
---
# rig calibration, edited by hand
M1: !<tag:yaml.org,2002:opencv-matrix>
   rows: 3
   cols: 3
   dt: d
   data: [ 520, 0, 320.5,
           0, 518.25, 240,
           0, 0, 1 ]   # row by row
D1: !<tag:yaml.org,2002:opencv-matrix>
   dt: d
   # k1 k2 p1 p2 k3
   rows: 1
   cols: 5
   data: [
       -0.04, 0.02, 1e-5,
       -2e-4, +1.5E+000
       ]
R: !!opencv-matrix { rows: 3, cols: 1, dt: d, data: [ 0.001, -0.002, 3e-3 ] }
T: !!opencv-matrix
   rows: 3
   cols: 1
   dt: f
   data: [ -0.12, .Nan, -.Inf ]

name: "left cam"   # after a value
framerate: 30
)";

const std::string kOldXml = R"(<?xml version="1.0"?>
<opencv_storage>
<!-- written by an older calibration tool -->
<M1 type_id="opencv-matrix">
  <rows>3</rows>
  <cols>3</cols>
  <dt>d</dt>
  <data>
    3.7907385253906250e+002 0. 1.5734277343750000e+002 0.
    3.7907385253906250e+002 1.1854199218750000e+002 0. 0. 1.</data></M1>
<D1 type_id="opencv-matrix">
  <rows>1</rows>
  <cols>5</cols>
  <dt>d</dt>
  <!-- k1 k2 p1 p2 k3 -->
  <data>
    -4.18e-001 5.07e-001 0. 0. -5.78e-001</data></D1>
<R type_id='opencv-matrix'>
	<rows>3</rows>
	<cols>1</cols>
	<dt>d</dt>
	<data>1e-003 -2.0E-3 .Nan</data></R>
<T type_id="opencv-matrix"><rows>3</rows><cols>1</cols><dt>f</dt><data>-1.2e-001 0 1</data></T>
<name>"left cam"</name>
<framerate>30</framerate>
<sn>"0042"</sn>
<ver>"1.2.3"</ver>
<pro>stereo kit</pro>
<mfr>Smith &amp; Sons &lt;cameras&gt;</mfr>
<pid>0x0483</pid>
<vid> 7531 </vid>
</opencv_storage>
)";

const std::string kPythonJson = R"({
    "M1": {
        "type_id": "opencv-matrix",
        "rows": 3,
        "cols": 3,
        "dt": "d",
        "data": [520.0, 0.0, 320.5, 0.0, 518.25, 240.0, 0.0, 0.0, 1.0]
    },
    "D1": {
        "type_id": "opencv-matrix",
        "rows": 1,
        "cols": 5,
        "dt": "d",
        "data": [-0.04, 0.02, 1e-05, -0.0002, 3.79e+002]
    },
    "name": "über \"cam\" a\\b \t",
    "framerate": 30,
    "sn": "0042",
    "pid": 1155,
    "vid": 7531
})";

// The same keys written first, and then added by a second storage opened
// to append, in each syntax.
void WriteAppended(const std::string& path) {
  {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    fs << "M1" << cv::Mat::eye(3, 3, CV_64F) << "D1" << cv::Mat::zeros(1, 5, CV_64F);
    fs << "name"
       << "first part";
  }
  cv::FileStorage fs(path, cv::FileStorage::APPEND);
  fs << "R" << cv::Mat::eye(3, 3, CV_64F) << "T" << (cv::Mat_<double>(3, 1) << -0.12, 0, 0);
  fs << "framerate" << 25 << "sn"
     << "appended";
}

TEST_F(RecordDifferential, OlderWritersAndHandEdits) {
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"old.yml", kOldYaml},
      {"old_with_marker.yml", "%YAML:1.0\n---\n" + kOldYaml.substr(10)},
      {"old_yaml_1_0.yml", "%YAML 1.0\n" + kOldYaml.substr(10)},
      {"old_crlf.yml", Crlf(kOldYaml)},
      {"old_no_final_newline.yml", kOldYaml.substr(0, kOldYaml.size() - 1)},
      {"hand.yml", kHandYaml},
      {"hand_crlf.yml", Crlf(kHandYaml)},
      {"hand.yml.gz", kHandYaml},  // a .gz name over plain text, which OpenCV reads
      {"old.xml", kOldXml},
      {"old_crlf.xml", Crlf(kOldXml)},
      {"old_utf8.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + kOldXml.substr(21)},
      {"old_no_final_newline.xml", kOldXml.substr(0, kOldXml.size() - 1)},
      {"python.json", kPythonJson},
      {"python_crlf.json", Crlf(kPythonJson)},
      {"python_line.json", R"({"name": "left cam", "framerate": 30})"},
      {"compact.json", R"({"sn":"0042","ver":"1.2.3","pro":"kit","mfr":"A, B","pid":1155})"},
      {"camera_by_hand.yml",
       "%YAML:1.0\n---\n# typed in by hand\nsn: \"0042\"\nver: \"1.2.3\"\npro: stereo kit   \n"
       "mfr: \"Maker, Inc.\"\npid: 0x0483\nvid: 0x1D6B\n"},
      {"camera_out_of_range.yml", "%YAML:1.0\nsn: \"0042\"\npid: 70000\nvid: -5\n"},
      {"init_by_hand.yml", "%YAML:1.0\n---\nname: left cam\nframerate: 29.97\n...\n"},
      {"init_quoted_number.yml", "%YAML:1.0\n---\nname: 30\nframerate: \"30\"\n"},
      {"init_twice.yml", "%YAML:1.0\n---\nname: first\nframerate: 30\nname: second\n"},
      {"only_header.yml", "%YAML:1.0\n"},
      {"only_markers.yml", "%YAML:1.0\n---\n"},
      {"only_root.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n"},
      {"empty_object.json", "{}"},
      // out_camera_data.yml's shape: other keys, a comment, old exponents.
      {"out_camera_data.yml",
       "%YAML:1.0\ncalibration_Time: \"08/19/11 20:44:38\"\nnrOfFrames: 8\nimage_Width: 640\n"
       "square_Size: 50.\nFixAspectRatio: 1.\n"
       "# flags:  +fix_aspectRatio +fix_principal_point +zero_tangent_dist\nflagValue: 14\n"
       "Camera_Matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
       "   data: [ 6.5746697810243404e+002, 0., 3.1950000000000000e+002, 0.,\n"
       "       6.5746697810243404e+002, 2.3950000000000000e+002, 0., 0., 1. ]\n"
       "Avg_Reprojection_Error: 3.8441346462381665e-001\n"},
      // VID5.xml's shape: names one a line, no final newline.
      {"vid5.xml",
       "<?xml version=\"1.0\"?>\n<opencv_storage>\n<images>\nimages/VID5/xx1.jpg\n"
       "images/VID5/xx2.jpg\n</images>\n</opencv_storage>"},
      // in_VID5.xml's shape: nested settings, comments over lines, tabs, blanks.
      {"in_vid5.xml",
       "<?xml version=\"1.0\"?>\n<opencv_storage>\n<Settings>\n  <!-- inner corners -->\n"
       "  <BoardSize_Width> 9</BoardSize_Width>\n  <BoardSize_Height>6</BoardSize_Height>\n  \n"
       "  <Calibrate_Pattern>\"CHESSBOARD\"</Calibrate_Pattern>\n  <!-- The input.\n"
       "\t\tAn image list -> \"/tmp/list.xml\"\n\t\t-->\n"
       "  <Input>\"images/VID5/VID5.xml\"</Input>\n  <Input_Delay>100</Input_Delay>\t\n"
       "  <Calibrate_FixAspectRatio> 1 </Calibrate_FixAspectRatio>\n</Settings>\n"
       "</opencv_storage>\n"},
  };
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"empty.yml", ""},
      {"pyyaml_without_header.yml", "framerate: 30\nname: left cam\n"},
      // Typed by hand, but not numbers or texts to OpenCV.
      {"unquoted_version.yml", "%YAML:1.0\n---\nver: 1.2.3\n"},
      {"unquoted_version.xml",
       "<?xml version=\"1.0\"?>\n<opencv_storage>\n<ver>1.2.3</ver>\n</opencv_storage>\n"},
      {"capital_exponent.yml",
       "%YAML:1.0\n---\nD1: !!opencv-matrix\n   rows: 1\n   cols: 1\n"
       "   dt: d\n   data: [ -2E-4 ]\n"},
      // An escaped '/', as PHP writes it.
      {"escaped_slash.json", "{\"name\": \"left\\/right\"}"},
      // Python's json module: non-ASCII as \\u escapes, and NaN.
      {"python_ascii.json", "{\"mfr\": \"\\u00fcber\", \"pid\": 1}"},
      {"python_nan.json",
       "{\"T\": {\"type_id\": \"opencv-matrix\", \"rows\": 1, \"cols\": 1, "
       "\"dt\": \"d\", \"data\": [NaN]}}"},
  };
  int files = 0;
  for (const auto& t : texts) {
    EXPECT_TRUE(ReadsAsOpenCv(Write(t.name, t.text)));
    ++files;
  }
  for (const auto& t : refused) {
    EXPECT_FALSE(ReadsAsOpenCv(Write(t.name, t.text)));
    ++files;
  }

  // Storages that other tools' FileStorage calls leave.
  std::vector<std::string> written;
  for (const char* suffix : {".yml", ".xml", ".json"}) {
    written.push_back(Path(std::string("appended") + suffix));
    WriteAppended(written.back());
    written.push_back(Path(std::string("nothing") + suffix));
    cv::FileStorage(written.back(), cv::FileStorage::WRITE).release();
  }
  // A syntax other than the name's, chosen by a format flag.
  const std::pair<const char*, int> forced[] = {{"xml_inside.yml", cv::FileStorage::FORMAT_XML},
                                                {"json_inside.xml", cv::FileStorage::FORMAT_JSON},
                                                {"yaml_inside.json", cv::FileStorage::FORMAT_YAML},
                                                {"yaml_inside.txt", cv::FileStorage::FORMAT_YAML}};
  for (const auto& f : forced) {
    written.push_back(Path(f.first));
    cv::FileStorage fs(written.back(), cv::FileStorage::WRITE | f.second);
    fs << "M1" << cv::Mat::eye(3, 3, CV_64F) << "name"
       << "forced";
  }
  {
    written.push_back(Path("encoding.xml"));
    cv::FileStorage fs(written.back(), cv::FileStorage::WRITE, "UTF-8");
    fs << "M1" << cv::Mat::eye(3, 3, CV_32F) << "mfr"
       << "\xC3\xBC";
  }
  for (const std::string& path : written) EXPECT_TRUE(ReadsAsOpenCv(path));

  // Refused on purpose, with a sentence that names them: base64 matrices
  // (FileStorage::WRITE_BASE64), and integers with a leading zero, which
  // OpenCV reads as octal numbers (so a serial number "0042" typed without
  // quotes reads as an empty text).
  for (const char* suffix : {".yml", ".xml", ".json"}) {
    const std::string path = Path(std::string("base64") + suffix);
    {
      cv::FileStorage fs(path, cv::FileStorage::WRITE_BASE64);
      cv::Mat big(20, 20, CV_64F);
      cv::randn(big, 0, 1e3);
      fs << "M1" << big << "T" << (cv::Mat_<float>(3, 1) << -0.12f, 0.f, 1e-30f) << "name"
         << "base64";
    }
    ExpectRefusedOnPurpose(path, "base64 data");
  }
  ExpectRefusedOnPurpose(Write("octal_by_hand.yml", "%YAML:1.0\n---\nsn: 0042\npid: 0x0483\n"),
                         "leading zero");
  ExpectRefusedOnPurpose(Write("octal_by_hand.xml",
                               "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                               "<sn>0042</sn>\n</opencv_storage>\n"),
                         "leading zero");
  files += static_cast<int>(written.size());
  EXPECT_TRUE(PairReadsAsOpenCv(Path("old.yml"), Path("old.xml")));
  EXPECT_TRUE(PairReadsAsOpenCv(Path("hand_crlf.yml"), Path("appended.json")));
  RecordProperty("files", files);
}

// Files with a byte-order mark read as OpenCV reads them without it.
TEST_F(RecordDifferential, ByteOrderMarks) {
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"bom.yml", kOldYaml},
      {"bom_crlf.yml", Crlf(kOldYaml)},
      {"bom_marker.yml", "%YAML:1.0\n---\nname: cam\nframerate: 30\n"},
      {"bom.xml", kOldXml},
      {"bom.json", kPythonJson},
  };
  for (const auto& t : texts) EXPECT_TRUE(ReadsAsOpenCv(Write(t.name, kBom + t.text)));
}

}  // namespace
