// Command line of torvane-calibrate.
#ifndef TORVANE_TOOLS_CALIBRATE_OPTIONS_HPP
#define TORVANE_TOOLS_CALIBRATE_OPTIONS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "board.hpp"
#include "input_error.hpp"
#include "solve.hpp"

namespace torvane_calibrate_tool {

using torvane_depth::InputError;

// Frames of a video or camera taken by default: every 10th (neighbouring
// frames show nearly the same view).
constexpr size_t kDefaultVideoStep = 10;
// A camera read without --show keeps at most this many views.
constexpr size_t kMaxCameraViews = 1000;

struct Options {
  bool help = false;
  std::string left_dir, right_dir;      // pairs of files, paired by sorted name
  std::string video;                    // one side-by-side video
  std::string left_video, right_video;  // two videos
  int camera = -1;                      // a side-by-side camera, /dev/videoN
  // --frames K: every K-th pair of the input is used; 0 until given (then 1
  // for folders, kDefaultVideoStep for a video or a camera).
  size_t frames = 0;
  torvane_calibrate::Board board;
  torvane_calibrate::Settings settings;  // model, fixing options, ranges, threads
  std::string out;                       // one-file form
  std::string intrinsics, extrinsics;    // two-file form
  std::string report;                    // report folder
  uint64_t max_pixels = 0;               // per image read; 0: the default (2^28)
  bool show = false;                     // the live capture window

  bool Folders() const { return !left_dir.empty(); }
  bool Video() const { return !video.empty() || !left_video.empty(); }
  bool Camera() const { return camera >= 0; }
  // The step between used frames, with its default.
  size_t Step() const { return frames > 0 ? frames : Folders() ? 1 : kDefaultVideoStep; }
};

// Parses argv and checks the board; throws InputError naming the option at
// fault for anything it cannot take.
Options ParseOptions(int argc, char** argv);

const char* HelpText();

}  // namespace torvane_calibrate_tool

#endif  // TORVANE_TOOLS_CALIBRATE_OPTIONS_HPP
