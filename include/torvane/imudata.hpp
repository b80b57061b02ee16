// One sample of the camera's inertial measurement unit.
#ifndef TORVANE_IMUDATA_HPP
#define TORVANE_IMUDATA_HPP

#include <cstdint>
#include <ostream>

#include "torvane/export.hpp"

namespace torvane {

/// One accelerometer and gyroscope sample, in the device's own units and
/// time base (the library converts nothing).
struct IMUData {
  std::uint32_t time;        ///< Time stamp.
  std::int16_t time_offset;  ///< Signed offset that goes with `time`.
  float accel_x;             ///< Acceleration along x.
  float accel_y;             ///< Acceleration along y.
  float accel_z;             ///< Acceleration along z.
  float gyro_x;              ///< Angular rate about x.
  float gyro_y;              ///< Angular rate about y.
  float gyro_z;              ///< Angular rate about z.
};

}  // namespace torvane

/// Writes "time: <time>, time_offset: <offset>, accel_x: ..., gyro_z: <gyro_z>",
/// the floats with the stream's current floating-point format and precision.
/// No stream state is changed; no newline.
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::IMUData& data);

#endif  // TORVANE_IMUDATA_HPP
