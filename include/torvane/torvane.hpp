// The kit's shared enumerations: result codes, computing back-ends, views,
// processing stages and text corners, with their printed names.
#ifndef TORVANE_TORVANE_HPP
#define TORVANE_TORVANE_HPP

#include <cstdint>
#include <ostream>

#include "torvane/export.hpp"

namespace torvane {

/// Result of an operation. Every record `Load` and `Save` returns one of
/// `SUCCESS`, `ERROR_FAILURE` (the file could not be written completely) or
/// `ERROR_FILE_OPEN_FAILED`; the other codes are vocabulary for the host.
enum ErrorCode : std::int8_t {
  SUCCESS = 0,                      ///< The operation succeeded.
  ERROR_FAILURE,                    ///< Failed for a reason without a code of its own.
  ERROR_FILE_OPEN_FAILED,           ///< A file could not be opened for reading or writing.
  ERROR_CAMERA_OPEN_FAILED,         ///< Opening the camera failed.
  ERROR_CAMERA_NOT_OPENED,          ///< The operation needs an open camera.
  ERROR_CAMERA_GRAB_FAILED,         ///< Grabbing a frame failed.
  ERROR_CAMERA_RETRIEVE_FAILED,     ///< Retrieving an image failed.
  ERROR_CAMERA_RETRIEVE_NOT_READY,  ///< The requested image is not ready yet.
  ERROR_FEATURE_NOT_ACTIVATED,      ///< The feature the request needs is not active.
  ERROR_LAST                        ///< End marker.
};

/// Computing back-end on which the features run.
enum Mode : std::int8_t {
  MODE_AUTO_DETECT = 0,  ///< Detected automatically.
  MODE_CPU,              ///< The processor (`DepthMapImpl`).
  MODE_GPU,              ///< A graphics processor.
  MODE_LAST              ///< End marker.
};

/// An image that the camera pipeline can deliver.
enum View : std::int8_t {
  VIEW_LEFT = 0,                ///< Rectified left image.
  VIEW_RIGHT,                   ///< Rectified right image.
  VIEW_LEFT_UNRECTIFIED,        ///< Left image as the camera delivers it.
  VIEW_RIGHT_UNRECTIFIED,       ///< Right image as the camera delivers it.
  VIEW_DEPTH_MAP,               ///< Normalised 8-bit disparity picture.
  VIEW_DEPTH_MAP_UNNORMALIZED,  ///< Disparity map before normalisation.
  VIEW_POINT_CLOUD,             ///< 3-D point cloud.
  VIEW_LAST                     ///< End marker.
};

/// A processing stage, numbered in the order in which the stages run.
enum Process : std::int8_t {
  PROC_GRAB = 0,     ///< Grabbing frames from the camera.
  PROC_RECTIFY,      ///< Rectifying the stereo pair.
  PROC_DEPTH_MAP,    ///< Computing the disparity map.
  PROC_POINT_CLOUD,  ///< Computing the point cloud.
  PROC_LAST          ///< End marker.
};

/// The image corner to which `DrawInfo` anchors its text. Every value other
/// than `TOP_RIGHT`, `BOTTOM_LEFT` and `BOTTOM_RIGHT` places text top-left.
enum Gravity : std::int8_t {
  TOP_LEFT = 0,  ///< Top-left corner.
  TOP_RIGHT,     ///< Top-right corner.
  BOTTOM_LEFT,   ///< Bottom-left corner.
  BOTTOM_RIGHT,  ///< Bottom-right corner.
  GRAVITY_LAST   ///< End marker.
};

}  // namespace torvane

/// Each printer writes the member's name exactly as declared (end markers
/// included) and nothing else; any other byte value, negative ones included,
/// prints "UNKNOWN". No stream state is changed.
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::ErrorCode& code);
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::Mode& mode);
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::View& view);
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::Process& process);
TORVANE_EXPORT std::ostream& operator<<(std::ostream& os, const torvane::Gravity& gravity);

#endif  // TORVANE_TORVANE_HPP
