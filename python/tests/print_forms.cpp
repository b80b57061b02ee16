// Prints the C++ printed forms that the Python records must reproduce: for
// each case its label, a NUL byte, the printed form and a NUL byte. The
// records here are built again, value for value, by test_records.py; the
// enumerations are printed for every byte value, members and others alike.
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "torvane/calibration_parameters.hpp"
#include "torvane/camera_information.hpp"
#include "torvane/imudata.hpp"
#include "torvane/init_parameters.hpp"
#include "torvane/resolution.hpp"
#include "torvane/torvane.hpp"

namespace {

// Each case passes through one helper, which formats a value with its own operator<< in memory and
// then writes it to standard output. The main function builds fixed records covering defaults,
// limits and awkward text, emits them in a set order, then sweeps five enumerations through the
// same helper. The exit status reports whether the output stream stayed usable.
template <typename T>
void Emit(const std::string& label, const T& value) {
  // A new stream for each case keeps formatting flags set by one operator<< from leaking into the
  // next.
  std::ostringstream os;
  os << value;
  // The separators are single chars, so they are written as bytes; inside a string literal a NUL
  // would end the text. Matrix forms can span several lines, so a newline could not mark the end.
  std::cout << label << '\0' << os.str() << '\0';
}

template <typename Enum>
void EmitEveryByte(const std::string& name) {
  // The counter is an int because an int8_t could never exceed 127 and the loop would not end.
  // Labels run from "/-128" to "/127".
  for (int v = std::numeric_limits<std::int8_t>::min();
       v <= std::numeric_limits<std::int8_t>::max(); ++v)
    Emit(name + "/" + std::to_string(v), static_cast<Enum>(static_cast<std::int8_t>(v)));
}

}  // namespace

int main() {
  // D1 is a row and D2 a column, so both vector layouts get printed, with magnitudes from 1e-7 to
  // 123456.789.
  const torvane::CalibrationParameters rig(
      (cv::Mat_<double>(3, 3) << 432.28941776183257, 0, 352.12284469604492, 0, 431.5, 239.453125, 0,
       0, 1),
      (cv::Mat_<double>(1, 5) << -0.1, 1e-7, 0.0012345, -3.5e-4, 123456.789),
      (cv::Mat_<double>(3, 3) << 430.0, 0, 320.25, 0, 430.0, 240.75, 0, 0, 1),
      (cv::Mat_<double>(5, 1) << 0.25, -0.5, 0, 0, 1.0 / 3.0),
      (cv::Mat_<double>(3, 3) << 0.99996595210059580, -3.1512309768623665e-4,
       -8.2459285094009394e-3, 3.2088816063571065e-4, 0.99999970503419311, 6.9782685183844377e-4,
       8.2457061757747838e-3, -7.0044911313210570e-4, 0.99996575826410317),
      (cv::Mat_<double>(3, 1) << -64.849750221804257, 0.41286760980447179, 2.0645548672322911));

  Emit("calibration/empty", torvane::CalibrationParameters());
  Emit("calibration/rig", rig);

  Emit("init/default", torvane::InitParameters());
  // The percent signs would be altered if the text were ever used as a format string.
  Emit("init/with-calibration", torvane::InitParameters("left %s 100%", -25, &rig));
  Emit("init/utf8", torvane::InitParameters("Kamera \xc3\xbc", 0, nullptr));

  Emit("camera/default", torvane::CameraInformation());
  Emit("camera/full", torvane::CameraInformation{"SN-0042", "1.2.3", "owl", "roco", 300, 65535});
  // Small ids show that the hex has no padding: 0x1 and 0x0.
  Emit("camera/one", torvane::CameraInformation{"", "", "", "", 1, 0});

  Emit("resolution/vga", torvane::Resolution(640, 480));
  Emit("resolution/negative", torvane::Resolution(-1, 0));
  Emit("resolution/extremes",
       torvane::Resolution(std::numeric_limits<int>::max(), std::numeric_limits<int>::min()));

  Emit("imu/zero", torvane::IMUData{});
  Emit("imu/full", torvane::IMUData{std::numeric_limits<std::uint32_t>::max(), -1, 0.1f, -2.5f,
                                    1e-8f, 3.4e38f, -0.0f, 123456.789f});
  Emit("imu/infinite", torvane::IMUData{1, std::numeric_limits<std::int16_t>::min(),
                                        std::numeric_limits<float>::infinity(), 0, 0, 0, 0, 0});

  EmitEveryByte<torvane::ErrorCode>("ErrorCode");
  EmitEveryByte<torvane::Mode>("Mode");
  EmitEveryByte<torvane::View>("View");
  EmitEveryByte<torvane::Process>("Process");
  EmitEveryByte<torvane::Gravity>("Gravity");
  // Stream error bits persist, so one test here also catches a write that failed in an earlier
  // case.
  return std::cout.good() ? 0 : 1;
}
