// The printed form of an inertial sample.
#include "torvane/imudata.hpp"

// Puts the sample into the stream as comma-separated label and value pairs without a line end; the
// axis readings are cast to double, so they print as numbers, not characters.
std::ostream& operator<<(std::ostream& os, const torvane::IMUData& data) {
  return os << "time: " << data.time << ", time_offset: " << data.time_offset
            << ", accel_x: " << static_cast<double>(data.accel_x)
            << ", accel_y: " << static_cast<double>(data.accel_y)
            << ", accel_z: " << static_cast<double>(data.accel_z)
            << ", gyro_x: " << static_cast<double>(data.gyro_x)
            << ", gyro_y: " << static_cast<double>(data.gyro_y)
            << ", gyro_z: " << static_cast<double>(data.gyro_z);
}
