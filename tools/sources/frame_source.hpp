// Where the programs' frames come from: a pair of files, two folders, a
// side-by-side video, two videos or a camera. Each kind is one unit
// (source_*.cpp) behind this interface.
#ifndef TORVANE_TOOLS_SOURCES_FRAME_SOURCE_HPP
#define TORVANE_TOOLS_SOURCES_FRAME_SOURCE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "source_frame.hpp"

namespace torvane_depth {

// Reads frames one after the other; used by one thread at a time.
class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // The size of every frame, known once the source is open.
  virtual cv::Size Size() const = 0;

  // The number of frames when known in advance (files, and videos that say
  // so), else 0.
  virtual size_t Count() const = 0;

  // Frames per second where the source knows it (a video), else 0.
  virtual double Fps() const { return 0; }

  // The next frame; false at the end of the source. A frame that cannot be
  // read is returned with `error` set (a folder's bad file); a video that
  // stops decoding ends there.
  virtual bool Next(SourceFrame& frame) = 0;
};

// One pair of files, read when opened; throws InputError when either cannot
// be read or their sizes differ. The frame is named `name`, or after the left
// file without its extension.
std::unique_ptr<FrameSource> OpenPair(const std::string& left, const std::string& right,
                                      const std::string& name = "");

// The files of two folders, paired by sorted name (names starting with '.'
// skipped); frames are named after the left file without its extension. The
// first left image is read when opened, for the size. At most `max_frames`
// frames (0: all). Throws InputError.
std::unique_ptr<FrameSource> OpenFolders(const std::string& left_dir, const std::string& right_dir,
                                         size_t max_frames);

// The regular files of a folder in sorted name order (names starting with
// '.' skipped); throws InputError naming `what` when there are none.
std::vector<std::string> ListFolder(const std::string& dir, const std::string& what);

// A video's frames are named frame000001, frame000002, ...
std::string VideoFrameName(size_t index);

// One side-by-side stereo video: the left camera's image in the left half.
// At most `max_frames` frames (0: all), each of at most `max_pixels` pixels
// (0: kDefaultMaxPixels, 2^28), checked on the size the file declares
// before a frame is decoded and on the first frame. Throws InputError when
// the file does not open, declares no size or too large a one, holds no
// frame or has an odd width.
std::unique_ptr<FrameSource> OpenSideBySideVideo(const std::string& path, size_t max_frames,
                                                 uint64_t max_pixels = 0);

// Two videos, frames paired in order; the shorter one ends the run. Frames
// of at most `max_pixels` as above. Throws InputError when either does not
// open, declares no size or too large a one, or holds no frame, or their
// sizes differ.
std::unique_ptr<FrameSource> OpenVideoPair(const std::string& left, const std::string& right,
                                           size_t max_frames, uint64_t max_pixels = 0);

// A side-by-side camera, /dev/videoN, through OpenCV's videoio (V4L2). At
// most `max_frames` frames (0: until stopped). Throws InputError when it does
// not open or gives no frame.
std::unique_ptr<FrameSource> OpenCamera(int index, size_t max_frames);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_SOURCES_FRAME_SOURCE_HPP
