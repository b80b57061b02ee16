// Command line of torvane-depth.
#ifndef TORVANE_TOOLS_DEPTH_OPTIONS_HPP
#define TORVANE_TOOLS_DEPTH_OPTIONS_HPP

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame.hpp"
#include "input_error.hpp"

namespace torvane_depth {

struct Options {
  bool help = false;
  std::string calib;                    // one-file calibration
  std::string intrinsics, extrinsics;   // two-file calibration
  std::string left, right;              // one raw pair
  std::string left_dir, right_dir;      // a sequence of files
  std::string video;                    // one side-by-side video
  std::string left_video, right_video;  // two videos
  int camera = -1;                      // a side-by-side camera, /dev/videoN
  size_t frames = 0;                    // at most this many frames (0: all)
  std::string out = "torvane-out";
  std::set<std::string> save;      // outputs to write (all by default)
  std::string video_out;           // the colour pictures as a video
  bool show = false;               // the live view
  bool rectified = false;          // pairs already rectified
  double focal = 0, baseline = 0;  // for the cloud of rectified pairs
  double cx = -1, cy = -1;         // principal point; -1: the image centre
  std::string truth, truth_dir;    // ground-truth disparity
  double truth_scale = 0;          // PNG/PGM truth: stored value per pixel
  std::string library;             // empty: the installed library, by its SONAME
  int jobs = 0;                    // 0: one per core
  uint64_t max_pixels = 0;         // per image read; 0: the default (2^28)
  bool ply_ascii = false;
  MatcherSettings matcher;  // set on every depth map's matcher; the rest keep its own

  // No input and no calibration given: run on the built-in synthetic rig.
  bool Synthetic() const {
    return left.empty() && left_dir.empty() && video.empty() && left_video.empty() && camera < 0;
  }
  // One pair of files, whose failure is bad input.
  bool SinglePair() const { return !left.empty(); }
};

// Parses argv; throws InputError for anything it cannot take.
Options ParseOptions(int argc, char** argv);

const char* HelpText();

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_OPTIONS_HPP
