// Running the frames of a source: reading, matching and writing at the same
// time on their own threads, the files written in frame order.
#ifndef TORVANE_TOOLS_DEPTH_RUN_HPP
#define TORVANE_TOOLS_DEPTH_RUN_HPP

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "frame.hpp"
#include "frame_source.hpp"
#include "video_out.hpp"
#include "viewer.hpp"

namespace torvane_depth {

struct RunSummary {
  std::vector<FrameOutput> results;  // in frame order, without their files
  double seconds = 0;                // wall time
  bool stopped = false;              // ended by Ctrl-C or the window
};

struct RunSinks {
  std::string out_dir;                   // the frames' files and frames.csv
  std::vector<std::string> truth_files;  // frame i's truth, when given
  VideoOut* video = nullptr;             // the colour pictures, when asked for
  Viewer* viewer = nullptr;              // the live view, when asked for
  bool progress = true;                  // progress lines on stderr
};

// Runs every frame of `source` on the processors, one worker thread each;
// one thread reads the source, and the calling thread writes each frame's
// files in frame order (several frames at a time, with one flush of the
// file system for all of them), adds the pictures to the video and the
// window, and writes frames.csv at the end. At most a few frames per worker
// are in flight. `stop` (set by a signal handler, or here when the window
// asks) ends the reading; every frame read by then is finished and written.
RunSummary RunFrames(FrameSource& source, const std::vector<FrameProcessor*>& processors,
                     const RunSinks& sinks, std::atomic<bool>& stop);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_RUN_HPP
