#include "options.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace torvane_depth {

const char* HelpText() {
  return R"(usage: torvane-depth [OPTIONS]
       torvane-depth (--calib FILE | --intrinsics FILE --extrinsics FILE) [OPTIONS] LEFT RIGHT
       torvane-depth (--calib FILE | --intrinsics FILE --extrinsics FILE) [OPTIONS]
                     --left-dir DIR --right-dir DIR

Turns raw stereo pairs into rectified images, a disparity map, pictures of it
and a coloured point cloud, with the depth map of libtorvane_features loaded
at run time. With no images and no calibration it renders a synthetic rig and
scene, runs on them and reports how well the depth matches the truth.

Calibration (one form or the other):
  --calib FILE           one file holding M1 D1 M2 D2 R T
  --intrinsics FILE      M1 D1 M2 D2, as OpenCV's stereo calibration sample writes
  --extrinsics FILE      R T (and R1 R2 P1 P2 Q, which are not used)

Input (one form or the other):
  LEFT RIGHT             one raw pair, any image OpenCV reads; colour is
                         matched as grey and kept for the point cloud
  --left-dir DIR         a sequence: the files of the two folders are paired
  --right-dir DIR        by sorted file name (names starting with '.' skipped)

Output and running:
  --out DIR              output folder, created if missing (default: torvane-out)
  --jobs N               frames processed at once, each with its own depth
                         map (default: the number of cores)
  --ply-ascii            write the point cloud as text PLY (default: binary)
  --library PATH         the depth-map library to load (default: the
                         installed libtorvane_features by its SONAME)
  -h, --help             this text

Exit status: 0 success; 1 some frames of a sequence failed (they are listed);
2 bad input (one message on stderr).
)";
}

namespace {

int ParseJobs(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024)
    throw InputError("--jobs takes a whole number from 1 to 1024, not \"" + text + "\"");
  return static_cast<int>(n);
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  bool jobs_given = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--ply-ascii") {
      o.ply_ascii = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    std::string* target = nullptr;
    if (arg == "--calib") target = &o.calib;
    if (arg == "--intrinsics") target = &o.intrinsics;
    if (arg == "--extrinsics") target = &o.extrinsics;
    if (arg == "--left-dir") target = &o.left_dir;
    if (arg == "--right-dir") target = &o.right_dir;
    if (arg == "--out") target = &o.out;
    if (arg == "--library") target = &o.library;
    const bool jobs = arg == "--jobs";
    if (target == nullptr && !jobs) throw InputError("unknown option " + arg);
    if (!has_value) {
      if (i + 1 >= argc) throw InputError(arg + " needs a value");
      value = argv[++i];
    }
    if (value.empty()) throw InputError(arg + " needs a non-empty value");
    if (jobs) {
      o.jobs = ParseJobs(value);
      jobs_given = true;
    } else {
      *target = value;
    }
  }
  if (o.help) return o;

  if (positional.size() == 2) {
    o.left = positional[0];
    o.right = positional[1];
  } else if (!positional.empty()) {
    throw InputError("expected the two images LEFT RIGHT, got " +
                     std::to_string(positional.size()) + " file argument" +
                     (positional.size() == 1 ? "" : "s"));
  }
  if (o.left_dir.empty() != o.right_dir.empty())
    throw InputError("--left-dir and --right-dir go together");
  if (!o.left.empty() && !o.left_dir.empty())
    throw InputError("give either LEFT RIGHT or --left-dir and --right-dir, not both");
  if (o.intrinsics.empty() != o.extrinsics.empty())
    throw InputError("--intrinsics and --extrinsics go together");
  if (!o.calib.empty() && !o.intrinsics.empty())
    throw InputError("give either --calib or --intrinsics and --extrinsics, not both");
  const bool calibrated = !o.calib.empty() || !o.intrinsics.empty();
  if (o.Synthetic() && calibrated)
    throw InputError(
        "a calibration was given but no images (LEFT RIGHT or --left-dir/--right-dir)");
  if (!o.Synthetic() && !calibrated)
    throw InputError(
        "images need a calibration: --calib FILE or --intrinsics FILE --extrinsics FILE");
  if (!jobs_given) o.jobs = 0;
  return o;
}

}  // namespace torvane_depth
