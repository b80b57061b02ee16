// The kit's small records: printed forms and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "torvane/camera_information.hpp"
#include "torvane/imudata.hpp"
#include "torvane/init_parameters.hpp"
#include "torvane/resolution.hpp"

namespace {

using torvane::CameraInformation;
using torvane::ErrorCode;
using torvane::IMUData;
using torvane::InitParameters;
using torvane::Resolution;

std::string Temp(const std::string& name) { return testing::TempDir() + "records_" + name; }

// Formats into a fresh stream, so no flags carry over from one case to the next. `prepare` runs
// before the value is written and stands for a caller who has set the stream up; the null default
// makes an empty std::function, which tests false and is skipped.
template <typename T>
std::string Print(const T& value, const std::function<void(std::ostream&)>& prepare = nullptr) {
  std::ostringstream os;
  if (prepare) prepare(os);
  os << value;
  return os.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a loader opens it.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(PrintedForms, EveryRecord) {
  const torvane::CalibrationParameters calib;
  const CameraInformation camera{"SN-1", "2.0", "stereo", "maker", 300, 65535};
  // Ids of 1 and 0 have no letter digits, so under std::uppercase only the prefix could change: it
  // must stay "0x" and not become "0X".
  const CameraInformation ones{"", "", "", "", 1, 0};
  // The largest 32-bit time would print as -1 if it were treated as signed, while the offset must
  // keep its sign. With the default precision of six digits, 1e-7f goes to exponent form and
  // 123456.f still prints in full.
  const IMUData sample{
      std::numeric_limits<std::uint32_t>::max(), -1, 0.1f, -2.5f, 9.81f, 0.f, 1e-7f, 123456.f};
  const IMUData tenth{0, 0, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  const auto fixed2 = [](std::ostream& os) { os << std::fixed << std::setprecision(2); };
  const auto hex = [](std::ostream& os) { os << std::hex; };

  struct Case {
    const char* what;
    std::string printed, expected;
  };
  // The init framerate follows the stream's base, so 255 under std::hex is ff, without a prefix.
  // The camera ids are hex on a plain stream too: 300 = 1*256 + 2*16 + 12 gives 0x12c.
  const Case cases[] = {
      {"default init parameters", Print(InitParameters()), "name: 0, framerate: 60"},
      {"null calibration pointer", Print(InitParameters("left cam", 30, nullptr)),
       "name: left cam, framerate: 30"},
      {"calibration pointer not printed", Print(InitParameters("x", -5, &calib)),
       "name: x, framerate: -5"},
      {"framerate with the caller's base", Print(InitParameters("x", 255, nullptr), hex),
       "name: x, framerate: ff"},
      {"camera identifiers in hex", Print(camera),
       "sn: SN-1, ver: 2.0, pro: stereo, mfr: maker, pid: 0x12c, vid: 0xffff"},
      {"default camera record", Print(CameraInformation()),
       "sn: , ver: , pro: , mfr: , pid: 0x0, vid: 0x0"},
      {"show-base and upper case stay the caller's",
       Print(ones, [](std::ostream& os) { os << std::uppercase; }),
       "sn: , ver: , pro: , mfr: , pid: 0x1, vid: 0x0"},
      {"resolution", Print(Resolution(640, 480)), "width: 640, height: 480"},
      {"negative resolution", Print(Resolution(-1, 0)), "width: -1, height: 0"},
      {"all-bits time and -1 offset", Print(sample),
       "time: 4294967295, time_offset: -1, accel_x: 0.1, accel_y: -2.5, accel_z: 9.81, gyro_x: 0, "
       "gyro_y: 1e-07, gyro_z: 123456"},
      {"fixed notation, precision 2, set by the caller", Print(tenth, fixed2),
       "time: 0, time_offset: 0, accel_x: 0.10, accel_y: 0.10, accel_z: 0.10, gyro_x: 0.10, "
       "gyro_y: 0.10, gyro_z: 0.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.printed, c.expected);
  }
}

// The record prints its ids in hex, so it has to put the caller's base back; otherwise the 255
// written after it would come out in hex for a decimal or octal stream as well.
TEST(PrintedForms, CameraInformationRestoresTheStreamsBase) {
  CameraInformation info;
  info.pid = 300;
  struct Case {
    std::ios_base::fmtflags base;
    std::string after;  // 255 printed after the record
  };
  // The last case sets no base bit at all. Such a stream prints decimal, yet its base bits must
  // come back empty, so resetting to std::dec instead of restoring the saved flags would fail.
  const Case cases[] = {{std::ios_base::dec, "255"},
                        {std::ios_base::oct, "377"},
                        {std::ios_base::hex, "ff"},
                        {std::ios_base::fmtflags(), "255"}};
  for (const Case& c : cases) {
    std::ostringstream os;
    os.setf(c.base, std::ios_base::basefield);
    os << std::showbase << info << "|" << 255;
    const std::string out = os.str();
    SCOPED_TRACE(out);
    // One 0x is the record's own text and the other comes from std::showbase, which the record
    // leaves switched on.
    EXPECT_NE(out.find("pid: 0x0x12c"), std::string::npos) << "show-base is the caller's";
    EXPECT_EQ(out.substr(out.find('|') + 1), c.base == std::ios_base::oct   ? "0377"
                                             : c.base == std::ios_base::hex ? "0xff"
                                                                            : c.after);
    EXPECT_EQ(os.flags() & std::ios_base::basefield, c.base);
  }
}

TEST(Resolution, ComparisonsAndArea) {
  // `t` has the same area as `a`, and `w` differs in width alone, so an equality based on the area
  // or on the height only would fail.
  const Resolution a(640, 480), b(640, 480), t(480, 640), w(641, 480);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  for (const Resolution* other : {&t, &w}) {
    EXPECT_FALSE(a == *other);
    EXPECT_TRUE(a != *other);
    EXPECT_TRUE(*other != a);
  }
  EXPECT_EQ(a.Area(), 307200u);
  EXPECT_EQ(Resolution(0, 480).Area(), 0u);
  // 65536 * 65536 is exactly 2^32, which leaves 0; 70000 * 70000 = 4900000000 leaves 605032704,
  // and -2 * 3 becomes 4294967290.
  EXPECT_EQ(Resolution(65536, 65536).Area(), 0u) << "wraps modulo 2^32";
  EXPECT_EQ(Resolution(70000, 70000).Area(), static_cast<std::uint32_t>(70000ull * 70000ull));
  EXPECT_EQ(Resolution(-2, 3).Area(), static_cast<std::uint32_t>(-6));
}

TEST(InitParametersFile, RoundTripAndMissingKeys) {
  const torvane::CalibrationParameters calib;
  InitParameters saved("stereo-left", 25, &calib);
  for (const char* suffix : {".yml", ".xml", ".json"}) {
    SCOPED_TRACE(suffix);
    const std::string path = Temp(std::string("init") + suffix);
    ASSERT_EQ(saved.Save(path), torvane::SUCCESS);
    // Read with OpenCV directly, so that the exact key set is checked apart from Load: the
    // calibration pointer must leave no trace in the file.
    cv::FileStorage fs(path, cv::FileStorage::READ);
    EXPECT_EQ(fs.root().keys(), (std::vector<std::string>{"name", "framerate"}));
    fs.release();
    // Starts with values unlike the saved ones, so a field that Load skips shows up.
    InitParameters loaded("other", 1, nullptr);
    ASSERT_EQ(loaded.Load(path), torvane::SUCCESS);
    EXPECT_EQ(loaded.name, "stereo-left");
    EXPECT_EQ(loaded.framerate, 25);
    EXPECT_EQ(loaded.calib_params, nullptr) << "the reader keeps its own pointer";
    std::remove(path.c_str());
  }

  // Texts that OpenCV's stream operator would take for the bounds of a
  // collection (dropping the entries after them, or crashing on '}').
  for (const char* name : {"{left", "[0]", "}", "]", "{}"}) {
    for (const char* suffix : {".yml", ".xml", ".json"}) {
      SCOPED_TRACE(std::string(name) + suffix);
      // Both record types are saved to this one path in turn, so the second Save must replace the
      // first one's content.
      const std::string path = Temp(std::string("init_brackets") + suffix);
      InitParameters bracketed(name, 30, nullptr);
      ASSERT_EQ(bracketed.Save(path), torvane::SUCCESS);
      InitParameters loaded("other", 1, nullptr);
      ASSERT_EQ(loaded.Load(path), torvane::SUCCESS);
      EXPECT_EQ(loaded.name, name);
      EXPECT_EQ(loaded.framerate, 30);
      CameraInformation info{name, name, name, name, 1, 2};
      ASSERT_EQ(info.Save(path), torvane::SUCCESS);
      CameraInformation info_loaded;
      ASSERT_EQ(info_loaded.Load(path), torvane::SUCCESS);
      EXPECT_EQ(Print(info_loaded), Print(info));
    }
  }

  const std::string only_name = Temp("only_name.yml"), only_rate = Temp("only_rate.yml");
  WriteText(only_name, "%YAML:1.0\n---\nname: cam\n");
  WriteText(only_rate, "%YAML:1.0\n---\nframerate: 15\n");
  // One record takes both loads, starting from the default framerate of 60. The second file lacks
  // the name, so "cam" from the first load must give way to an empty string: Load replaces the
  // fields and does not merge.
  InitParameters p;
  ASSERT_EQ(p.Load(only_name), torvane::SUCCESS);
  EXPECT_EQ(p.name, "cam");
  EXPECT_EQ(p.framerate, 0) << "absent framerate is 0, not 60";
  ASSERT_EQ(p.Load(only_rate), torvane::SUCCESS);
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.framerate, 15);
}

TEST(CameraInformationFile, RoundTripMissingKeysAndSaturation) {
  // A serial made of digits must come back as text; read as a number, "0042" would lose its
  // leading zeros.
  CameraInformation saved{"0042", "1.2.3", "rig", "maker", 300, 65535};
  const std::string path = Temp("camera.yml");
  ASSERT_EQ(saved.Save(path), torvane::SUCCESS);
  cv::FileStorage fs(path, cv::FileStorage::READ);
  EXPECT_EQ(fs.root().keys(), (std::vector<std::string>{"sn", "ver", "pro", "mfr", "pid", "vid"}));
  EXPECT_TRUE(fs["pid"].isInt());
  EXPECT_EQ(static_cast<int>(fs["pid"]), 300);
  fs.release();
  CameraInformation loaded;
  loaded.ver = "stale";
  ASSERT_EQ(loaded.Load(path), torvane::SUCCESS);
  EXPECT_EQ(Print(loaded), Print(saved));

  struct Case {
    std::string body;
    unsigned short pid, vid;
  };
  // Out-of-range ids go to the nearest limit of unsigned short and do not wrap: -1 becomes 0,
  // where wrapping would give 65535, and 65536 becomes 65535, where wrapping would give 0. An
  // absent id reads as 0.
  const Case cases[] = {
      {"pid: -1\nvid: 65536\n", 0, 65535},
      {"pid: 65535\nvid: 0\n", 65535, 0},
      {"vid: 7\n", 0, 7},
      {"pid: -2147483648\nvid: 2147483647\n", 0, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The quotes make `sn` a string node; a bare 1 would be parsed as an integer.
    WriteText(path, "%YAML:1.0\n---\nsn: \"1\"\n" + c.body);
    CameraInformation info = saved;
    ASSERT_EQ(info.Load(path), torvane::SUCCESS);
    EXPECT_EQ(info.pid, c.pid);
    EXPECT_EQ(info.vid, c.vid);
    EXPECT_EQ(info.sn, "1");
    EXPECT_EQ(info.ver, "") << "an absent key empties its field";
  }
  std::remove(path.c_str());
}

TEST(RecordFiles, UnopenablePathsAndFullDevices) {
  const std::string missing = Temp("missing.yml"), in_missing_dir = Temp("no_dir/x.yml");
  const std::string dir = testing::TempDir();
  struct Case {
    const char* what;
    // The calls capture `init` and `camera` by reference and run in table order on the same two
    // objects, so a change made by one shows in the checks that follow.
    std::function<ErrorCode()> call;
    ErrorCode expected;
    std::string line;  // expected on stderr
  };
  InitParameters init("keep", 12, nullptr);
  CameraInformation camera;
  camera.sn = "keep";
  camera.pid = 9;
  // /dev/full opens normally but refuses writes for lack of space. That separates a failed write
  // (ERROR_FAILURE, nothing on stderr) from a failed open (ERROR_FILE_OPEN_FAILED and one line
  // naming the path).
  const Case cases[] = {
      {"init load, missing", [&] { return init.Load(missing); }, torvane::ERROR_FILE_OPEN_FAILED,
       "Failed to open file: " + missing + "\n"},
      {"init load, directory", [&] { return init.Load(dir); }, torvane::ERROR_FILE_OPEN_FAILED,
       "Failed to open file: " + dir + "\n"},
      {"init save, missing directory", [&] { return init.Save(in_missing_dir); },
       torvane::ERROR_FILE_OPEN_FAILED, "Failed to open file: " + in_missing_dir + "\n"},
      {"init save, full device", [&] { return init.Save("/dev/full"); }, torvane::ERROR_FAILURE,
       ""},
      {"camera load, missing", [&] { return camera.Load(missing); },
       torvane::ERROR_FILE_OPEN_FAILED, "Failed to open file: " + missing + "\n"},
      {"camera save, missing directory", [&] { return camera.Save(in_missing_dir); },
       torvane::ERROR_FILE_OPEN_FAILED, "Failed to open file: " + in_missing_dir + "\n"},
      {"camera save, full device", [&] { return camera.Save("/dev/full"); }, torvane::ERROR_FAILURE,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const ErrorCode rc = c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(Print(init), "name: keep, framerate: 12");
    EXPECT_EQ(camera.sn, "keep");
    EXPECT_EQ(camera.pid, 9);
  }
  struct stat st {};
  EXPECT_NE(::stat(in_missing_dir.c_str(), &st), 0);
  EXPECT_NE(::stat(missing.c_str(), &st), 0);
}

// A syntax error reaches the caller as cv::Exception and not as an ErrorCode, so code that calls
// Load has to handle both.
TEST(RecordFiles, MalformedFileRaisesAndLeavesTheRecordAlone) {
  const std::string path = Temp("malformed.yml");
  WriteText(path, "%YAML:1.0\n---\nname: [unclosed\n");
  InitParameters init("keep", 12, nullptr);
  CameraInformation camera;
  camera.sn = "keep";
  EXPECT_THROW(init.Load(path), cv::Exception);
  EXPECT_THROW(camera.Load(path), cv::Exception);
  EXPECT_EQ(init.name, "keep");
  EXPECT_EQ(init.framerate, 12);
  EXPECT_EQ(camera.sn, "keep");
  std::remove(path.c_str());
}

}  // namespace
