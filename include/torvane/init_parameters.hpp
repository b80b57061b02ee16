// The kit's initialisation parameters record and its file.
#ifndef TORVANE_INIT_PARAMETERS_HPP
#define TORVANE_INIT_PARAMETERS_HPP

#include <ostream>
#include <string>

#include "torvane/calibration_parameters.hpp"
#include "torvane/export.hpp"
#include "torvane/torvane.hpp"

namespace torvane {

/// Initialisation parameters: a name, a frame rate and, optionally, the
/// calibration that goes with them. A plain value record; not synchronised.
class TORVANE_EXPORT InitParameters {
 public:
  /// `name` "0", `framerate` 60, no calibration.
  InitParameters();
  /// Copies the name and frame rate and keeps the pointer as given (null allowed).
  InitParameters(const std::string& name, const int& framerate,
                 const CalibrationParameters* calib_params);
  ~InitParameters();

  /// Reads "name" (a string) and "framerate" (an integer) from an OpenCV
  /// persistence file. An absent key gives the empty string or 0 (not 60).
  /// `calib_params` is never changed. Returns SUCCESS, or
  /// ERROR_FILE_OPEN_FAILED after the line "Failed to open file: <path>" on
  /// std::cerr, with the record unchanged. A file that does not parse raises
  /// `cv::Exception` "cannot parse <path>: <reason>", also with the record
  /// unchanged; text known to break OpenCV's parser is refused the same way,
  /// as for `CalibrationParameters::Load`.
  ErrorCode Load(const std::string& path);

  /// Writes "name" and "framerate" (never the calibration) in the syntax the
  /// extension selects (.xml, .json, otherwise YAML; ".gz" compresses).
  /// Returns SUCCESS only when every byte reached the file, ERROR_FAILURE
  /// when a write failed, ERROR_FILE_OPEN_FAILED (one diagnostic line,
  /// nothing created) when the path cannot be opened.
  ErrorCode Save(const std::string& path);

  std::string name;  ///< The name, as text.
  int framerate;     ///< Frames per second.
  /// A calibration that goes with these parameters, or null. Not owned: the
  /// record never reads, copies or frees it; whoever sets it keeps it alive.
  const CalibrationParameters* calib_params;
};

}  // namespace torvane

/// Writes "name: <name>, framerate: <framerate>" with the stream's current
/// integer formatting; the calibration pointer is not printed. No newline.
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::InitParameters& params);

#endif  // TORVANE_INIT_PARAMETERS_HPP
