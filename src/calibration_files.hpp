// Reading a calibration from an intrinsics and an extrinsics file, telling
// which file could not be opened.
#ifndef TORVANE_SRC_CALIBRATION_FILES_HPP
#define TORVANE_SRC_CALIBRATION_FILES_HPP

#include <string>

#include "torvane/calibration_parameters.hpp"

namespace torvane {
namespace detail {

// The two-file Load of CalibrationParameters. When a file cannot be opened,
// `failed_path` (if given) receives its path.
ErrorCode LoadCalibration(CalibrationParameters& params, const std::string& intrinsics_path,
                          const std::string& extrinsics_path, std::string* failed_path);

}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_CALIBRATION_FILES_HPP
