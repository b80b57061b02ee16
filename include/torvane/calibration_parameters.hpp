// The stereo calibration record of a two-camera rig.
#ifndef TORVANE_CALIBRATION_PARAMETERS_HPP
#define TORVANE_CALIBRATION_PARAMETERS_HPP

#include <opencv2/core.hpp>
#include <ostream>
#include <string>

#include "torvane/export.hpp"
#include "torvane/torvane.hpp"

namespace torvane {

/// The stereo calibration of a two-camera rig, as `cv::stereoCalibrate`
/// produces it.
///
/// A plain value record: the six matrices are reference-counted `cv::Mat`
/// handles. Construction from matrices, copying and assignment share element
/// storage with the source (no element is copied), so an in-place change of
/// an element is seen through every record that shares it, while giving one
/// field a different matrix affects only that field. Nothing is validated;
/// any field may be empty. `cv::stereoRectify` decides what is usable.
///
/// Not synchronised: concurrent use of one record must be serialised by its
/// users.
class TORVANE_EXPORT CalibrationParameters {
 public:
  /// All six fields empty.
  CalibrationParameters();
  /// Each field becomes a further handle on the corresponding argument's
  /// element storage, in field order.
  CalibrationParameters(const cv::Mat& M1, const cv::Mat& D1, const cv::Mat& M2, const cv::Mat& D2,
                        const cv::Mat& R, const cv::Mat& T);
  ~CalibrationParameters();

  /// Reads all six matrices from one OpenCV persistence file (YAML, XML or
  /// JSON, gzip-compressed when so named) under the keys "M1", "D1", "M2",
  /// "D2", "R", "T". Other keys are ignored; an absent key leaves its field
  /// empty. All or nothing: every key is read before any field changes, so
  /// on an error or exception the record is as before. A stored matrix of the
  /// field's current size and type is written into the field's existing
  /// storage (records sharing it see the new values); otherwise the field
  /// gets new storage.
  ///
  /// Returns SUCCESS, or ERROR_FILE_OPEN_FAILED after writing the line
  /// "Failed to open file: <path>" to std::cerr. A file that does not parse,
  /// or a key that holds no matrix, raises `cv::Exception` whose message is
  /// "cannot parse <path>: <reason>". Text known to break OpenCV's parser (a
  /// NUL byte anywhere, after unpacking a ".gz" name; a YAML map entry with
  /// an empty key) is refused that way before OpenCV sees it, and no other
  /// exception escapes.
  ErrorCode Load(const std::string& path);

  /// As the one-file form, but reads "M1", "D1", "M2", "D2" from the
  /// intrinsics file and "R", "T" from the extrinsics file; keys of the other
  /// group in either file are ignored. If either file fails, nothing changes.
  ErrorCode Load(const std::string& intrinsics_path, const std::string& extrinsics_path);

  /// Writes the six matrices (empty ones included) in field order to `path`,
  /// creating or replacing the file, in the syntax its extension selects:
  /// .xml, .json, otherwise YAML; a further ".gz" compresses it with gzip, as
  /// OpenCV reads it back. The record is unchanged.
  ///
  /// Returns SUCCESS only when every byte reached the file (a regular file is
  /// synced); ERROR_FAILURE when a write failed (a full disk); and
  /// ERROR_FILE_OPEN_FAILED, after the one diagnostic line and creating
  /// nothing, when the path cannot be opened for writing.
  ErrorCode Save(const std::string& path);

  cv::Mat M1;  ///< Left camera matrix (3x3, usually CV_64F), pixels.
  cv::Mat D1;  ///< Left distortion coefficients (1xN or Nx1, N of 4, 5, 8, 12 or 14).
  cv::Mat M2;  ///< Right camera matrix (3x3), pixels.
  cv::Mat D2;  ///< Right distortion coefficients.
  cv::Mat R;   ///< Rotation from the left to the right camera frame (3x3 or 3x1 Rodrigues).
  cv::Mat T;   ///< Translation from the left to the right camera frame (3x1), in the
               ///< calibration target's units; the depth of a point cloud comes out in them.
};

}  // namespace torvane

/// Writes "M1: <M1>, D1: <D1>, M2: <M2>, D2: <D2>, R: <R>, T: <T>", each
/// matrix as OpenCV's default formatter prints it (several lines for several
/// rows, "[]" when empty). No newline or flush follows.
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os,
                                        const torvane::CalibrationParameters& params);

#endif  // TORVANE_CALIBRATION_PARAMETERS_HPP
