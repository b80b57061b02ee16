// The kit's camera identity record and its file.
#ifndef TORVANE_CAMERA_INFORMATION_HPP
#define TORVANE_CAMERA_INFORMATION_HPP

#include <ostream>
#include <string>

#include "torvane/export.hpp"
#include "torvane/torvane.hpp"

namespace torvane {

/// A camera's identity. A plain value record; not synchronised.
class TORVANE_EXPORT CameraInformation {
 public:
  /// Reads "sn", "ver", "pro", "mfr" (strings; absent: empty) and "pid",
  /// "vid" (integers; absent: 0, saturated into 0..65535) from an OpenCV
  /// persistence file. Returns SUCCESS, or ERROR_FILE_OPEN_FAILED after the
  /// line "Failed to open file: <path>" on std::cerr, with the record
  /// unchanged. A file that does not parse raises `cv::Exception` "cannot
  /// parse <path>: <reason>", also with the record unchanged; text known to
  /// break OpenCV's parser is refused the same way, as for
  /// `CalibrationParameters::Load`.
  ErrorCode Load(const std::string& path);

  /// Writes the six fields, the identifiers as plain integers, in the syntax
  /// the extension selects (.xml, .json, otherwise YAML; ".gz" compresses).
  /// Returns SUCCESS only when every byte reached the file, ERROR_FAILURE
  /// when a write failed, ERROR_FILE_OPEN_FAILED (one diagnostic line,
  /// nothing created) when the path cannot be opened.
  ErrorCode Save(const std::string& path);

  std::string sn;          ///< Serial number.
  std::string ver;         ///< Version.
  std::string pro;         ///< Product.
  std::string mfr;         ///< Manufacturer.
  unsigned short pid = 0;  ///< Product identifier.
  unsigned short vid = 0;  ///< Vendor identifier.
};

}  // namespace torvane

/// Writes "sn: <sn>, ver: <ver>, pro: <pro>, mfr: <mfr>, pid: 0x<pid>,
/// vid: 0x<vid>", the identifiers in lower-case hexadecimal without leading
/// zeros (300 prints as 0x12c). Only the integer base is switched for them,
/// and it is restored afterwards; no other flag is touched. No newline.
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::CameraInformation& info);

#endif  // TORVANE_CAMERA_INFORMATION_HPP
