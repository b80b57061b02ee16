// Running the frames of a source: reading, matching and writing at the same
// time on their own threads, the files written in frame order.
#ifndef TORVANE_TOOLS_DEPTH_RUN_HPP
#define TORVANE_TOOLS_DEPTH_RUN_HPP

#include <atomic>
#include <cstddef>
#include <functional>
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

// The stages of a run, where a test can make it fail (RunSinks::fault).
enum class RunStage {
  kRead,     // the reading thread, after the source has given a frame
  kProcess,  // a worker, before it processes a frame
  kCommit,   // the writer, before it commits a batch of frames' files
  kCsv,      // the writer, before it updates frames.csv
  kVideo,    // the writer, before it adds a frame's picture to the video
  kViewer,   // the writer, before it shows a frame in the window
};

struct RunSinks {
  std::string out_dir;                   // the frames' files and frames.csv
  std::vector<std::string> truth_files;  // frame i's truth, when given
  VideoOut* video = nullptr;             // the colour pictures, when asked for
  Viewer* viewer = nullptr;              // the live view, when asked for
  bool progress = true;                  // progress lines on stderr
  // For tests only, empty in the program: called at each stage with the
  // index of the frame (for kCommit and kCsv, of the batch's first frame,
  // or the number of frames for frames.csv at the end of a run without
  // any); what it throws is taken as that stage's failure.
  std::function<void(RunStage, size_t)> fault;
};

// Runs every frame of `source` on the processors, one worker thread each;
// one thread reads the source, and the calling thread writes each frame's
// files in frame order (several frames at a time, with one flush of the
// file system for all of them), updates frames.csv after each of these
// batches, and adds the pictures to the video and the window. frames.csv
// (FramesCsvFile) is whole whenever the run dies, and lists the frames in
// order from the first, each with all its files there, whole; only the
// files of the batch after them, which was being renamed into place, may
// be there unlisted. First the temporary files that a dead run left in the
// folder are removed (RemoveDeadTemporaries). At most a few frames per worker are
// in flight. `stop` (set by a signal handler, or here when the window asks)
// ends the reading; every frame read by then is finished and written.
//
// A frame that fails is reported in its result and the run goes on; so is
// a batch whose files cannot be committed. Whatever else fails ends the
// run with that failure's exception, rethrown here once every thread has
// ended (never std::terminate), and the first failure only:
//  - the source (reading stops; the frames read are finished and written),
//  - the video or the window (the same),
//  - a worker, outside its frame's own errors, or frames.csv (nothing more
//    is written: the frames in flight are dropped with their temporary
//    files; frames.csv lists the frames of the batches before, which for
//    a failed frames.csv leaves that batch's files unlisted),
//  - anything else on the calling thread (as the last).
RunSummary RunFrames(FrameSource& source, const std::vector<FrameProcessor*>& processors,
                     const RunSinks& sinks, std::atomic<bool>& stop);

// Makes worker `i`'s processor on that worker's own thread, as it starts;
// the processor (and what it uses) stays the caller's and must live until
// RunFrames returns. What it throws fails the run as a worker's failure.
using ProcessorMaker = std::function<FrameProcessor*(size_t)>;

// RunFrames with `workers` workers, each of which first makes its processor
// with `make`: the workers' depth maps are set up beside each other while
// the first frames are read, not one after the other before them.
RunSummary RunFrames(FrameSource& source, size_t workers, const ProcessorMaker& make,
                     const RunSinks& sinks, std::atomic<bool>& stop);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_RUN_HPP
