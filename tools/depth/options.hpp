// Command line of torvane-depth.
#ifndef TORVANE_TOOLS_DEPTH_OPTIONS_HPP
#define TORVANE_TOOLS_DEPTH_OPTIONS_HPP

#include <stdexcept>
#include <string>

namespace torvane_depth {

// Bad input of any kind: the program prints the message and exits with 2.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  bool help = false;
  std::string calib;                   // one-file calibration
  std::string intrinsics, extrinsics;  // two-file calibration
  std::string left, right;             // one raw pair
  std::string left_dir, right_dir;     // a sequence
  std::string out = "torvane-out";
  std::string library;  // empty: the installed library, by its SONAME
  int jobs = 0;         // 0: one per core
  bool ply_ascii = false;

  // No images and no calibration given: run on the built-in synthetic rig.
  bool Synthetic() const { return left.empty() && left_dir.empty(); }
  bool Sequence() const { return !left_dir.empty(); }
};

// Parses argv; throws InputError for anything it cannot take.
Options ParseOptions(int argc, char** argv);

const char* HelpText();

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_OPTIONS_HPP
