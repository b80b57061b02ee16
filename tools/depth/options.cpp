/*
 * Turns the command line into a checked Options, or throws InputError with a message for the user.
 * ParseOptions first builds a table from option names to small handlers that write into the
 * Options, then walks argv, passing each value to its handler and collecting file arguments in a
 * list, and lastly checks that the choices fit together. A handler sees one value at a time, so
 * conflicts between options come out only in that last stage. Its later checks lean on the earlier
 * ones: once two paired options are known to be both present or both absent, one of them stands
 * for the pair.
 */
#include "options.hpp"

#include <vector>

#include "cli.hpp"
#include "outputs.hpp"

namespace torvane_depth {

// The text starts on the same line as the raw string's parenthesis, so the output has no blank
// first line. Defaults and ranges are typed by hand here: a change to an initial value in Options,
// such as that of out, must be repeated in this text.
const char* HelpText() {
  return R"(usage: torvane-depth [OPTIONS]
       torvane-depth CALIBRATION [OPTIONS] INPUT
       torvane-depth --rectified [--focal F --baseline B] [OPTIONS] INPUT

Turns stereo pairs into rectified images, a disparity map, pictures of it
and a coloured point cloud, with the depth map of libtorvane_features loaded
at run time. With no input and no calibration it renders a synthetic rig and
scene, runs on them and reports how well the depth matches the truth.

Calibration (one form or the other):
  --calib FILE           one file holding M1 D1 M2 D2 R T
  --intrinsics FILE      M1 D1 M2 D2, as OpenCV's stereo calibration sample writes
  --extrinsics FILE      R T (and R1 R2 P1 P2 Q, which are not used)
  --rectified            the pairs are rectified already: no calibration, no
                         remapping; the cloud needs --focal and --baseline
  --focal F              focal length in pixels of the rectified pairs
  --baseline B           distance between the cameras (the cloud's unit)
  --cx X, --cy Y         principal point in pixels (default: the image centre)

Input (one form):
  LEFT RIGHT             one pair: PNG, JPEG, TIFF, BMP, PBM/PGM/PPM or WebP
                         images (OpenCV's pixels, EXIF orientation applied);
                         colour is matched as grey and kept for the cloud
  --left-dir DIR         a sequence: the files of the two folders are paired
  --right-dir DIR        by sorted file name (names starting with '.' skipped)
  --video FILE           a side-by-side stereo video (left camera on the left)
  --left-video FILE      two videos, frames paired in order
  --right-video FILE
  --camera N             a side-by-side stereo camera, /dev/videoN (Ctrl-C ends)
  --frames K             at most K frames

Ground truth (Middlebury's measures: matched share, bad-1, bad-2, bad-4):
  --truth FILE           disparity truth of one pair: PFM, or 8/16-bit PNG/PGM
  --truth-dir DIR        truth files of a sequence, paired by sorted name
  --truth-scale S        PNG/PGM truth: stored value per pixel of disparity

Matcher (the depth map's semi-global matcher; each option set through its
setter on every worker's depth map; the defaults are the depth map's):
  --disparities N        number of disparities, a multiple of 16 (default 64)
  --min-disparity N      the smallest disparity, -2047 to 2047 (default 0);
                         with --disparities at most 2048
  --block-size N         matched block, odd, 1 to 255 (default 3)
  --p1 N, --p2 N         smoothness penalties, P2 above P1 (default 72, 288)
  --uniqueness N         uniqueness ratio in per cent, 0 to 100 (default 10)
  --speckle-window N     largest speckle removed, in pixels; 0: none (default 100)
  --speckle-range N      disparity step within a speckle, 0 to 32767 (default 32)
  --disp12-max-diff N    left-right check in pixels; -1 or 0: none (default 1)
  --pre-filter-cap N     prefilter clip, 1 to 127 (default 63)
  --mode M               sgbm, hh, sgbm3way or hh4 (default sgbm)
The library's own kernels run sgbm at every setting above but the widest
blocks; OpenCV's own matcher runs the rest, with the same result at its
speed: hh, sgbm3way and hh4, other algorithms than the kernels', and blocks
whose (N + 1) x the largest pixel cost passes 32767 (in colour N over 56 at
the default cap, 33 at cap 127; in grey 172 and 102), where OpenCV's row
sums of pixel costs saturate.
The colour picture's scale runs from MIN to MIN + N (its label "0-64 px",
or "-16 to 112 px" for a negative minimum); disparity16 holds disparity + 1
- MIN (0 where no match); the matched share and the truth's figures count
the pixels matched in that range; disparity8 stays the library's picture,
stretched from the map's smallest to its largest value.

Output and running:
  --out DIR              output folder, created if missing (default: torvane-out)
  --save LIST            outputs to write, comma-separated, of left_rect,
                         right_rect, disparity16, disparity8, disparity_color,
                         rectcheck, cloud (default: all)
  --video-out FILE       the colour disparity pictures as an MJPG AVI video
  --show                 a window with the rectified left image and the
                         colour disparity, updated every frame (q or Esc ends)
  --jobs N               frames processed at once, each with its own depth
                         map (default: the number of cores)
  --max-pixels N         refuse an image (or video) whose header declares
                         more than N pixels, before it is decoded (default:
                         268435456, 16384x16384); an image is refused too
                         when its data cannot hold what its header declares
  --ply-ascii            write the point cloud as text PLY (default: binary)
  --library PATH         the depth-map library to load (default: the
                         installed libtorvane_features by its SONAME)
  -h, --help             this text

Exit status: 0 success (also when Ctrl-C or q ends a run: every frame
finished by then is written); 1 some frames of a sequence failed (they are
listed); 2 bad input (one message on stderr).
)";
}

namespace {

// Throws at the first name that OutputNames() does not hold, before the caller's set has been
// replaced. A name given twice counts once, since the result is a set.
std::set<std::string> ParseSave(const std::string& text) {
  std::set<std::string> names;
  for (const std::string& name : SplitList(text)) {
    bool known = false;
    for (const std::string& n : OutputNames()) known |= n == name;
    if (!known) {
      std::string list;
      // The parentheses matter: without them the conditional would yield either an empty string or
      // separator plus name, and as the list starts empty, no name would ever be added.
      for (const std::string& n : OutputNames()) list += (list.empty() ? "" : ", ") + n;
      throw InputError("--save names outputs of " + list + ", not \"" + name + "\"");
    }
    names.insert(name);
  }
  return names;
}

}  // namespace

// Returns a fully checked Options, except when help was asked for: then the checks on combinations
// are skipped, so a caller has to look at help before using anything else.
Options ParseOptions(int argc, char** argv) {
  Options o;
  // Everything is saved unless --save is given; its handler assigns a new set, so a list replaces
  // this one and does not add to it.
  o.save.insert(OutputNames().begin(), OutputNames().end());
  std::vector<std::string> positional;
  // Names of the options seen so far. A stored number alone cannot tell an option that was typed
  // from a default that was left, which the check on --focal, --baseline, --cx and --cy needs to
  // know.
  std::set<std::string> given;
  bool options_done = false;

  // Options with a value, and what each does with it: the input's, then
  // the program's own.
  OptionHandlers valued = InputOptionHandlers(o, 100000000);
  // The handlers hold references to the local o and so must not outlive this call. Each one added
  // here assigns, so when an option is repeated the last value stays.
  valued.insert({
      {"--calib", [&](const std::string& v) { o.calib = v; }},
      {"--intrinsics", [&](const std::string& v) { o.intrinsics = v; }},
      {"--extrinsics", [&](const std::string& v) { o.extrinsics = v; }},
      {"--out", [&](const std::string& v) { o.out = v; }},
      {"--save", [&](const std::string& v) { o.save = ParseSave(v); }},
      {"--video-out", [&](const std::string& v) { o.video_out = v; }},
      {"--focal", [&](const std::string& v) { o.focal = ParseNumber("--focal", v, true); }},
      {"--baseline",
       [&](const std::string& v) { o.baseline = ParseNumber("--baseline", v, true); }},
      {"--cx", [&](const std::string& v) { o.cx = ParseNumber("--cx", v, false); }},
      {"--cy", [&](const std::string& v) { o.cy = ParseNumber("--cy", v, false); }},
      {"--truth", [&](const std::string& v) { o.truth = v; }},
      {"--truth-dir", [&](const std::string& v) { o.truth_dir = v; }},
      {"--truth-scale",
       [&](const std::string& v) { o.truth_scale = ParseNumber("--truth-scale", v, true); }},
      {"--library", [&](const std::string& v) { o.library = v; }},
      {"--jobs",
       [&](const std::string& v) { o.jobs = static_cast<int>(ParseWhole("--jobs", v, 1, 1024)); }},
      {"--max-pixels",
       [&](const std::string& v) {
         // 1L << 40 is 1099511627776, which needs a 64-bit long. As the range starts at 1, a 0 in
         // max_pixels still means that the option was not given.
         o.max_pixels = static_cast<uint64_t>(ParseWhole("--max-pixels", v, 1, 1L << 40));
       }},
  });

  // The matcher's settings, checked one by one here and together once they
  // meet the depth map's own.
  for (const MatcherSettingInfo& info : MatcherSettingInfos()) {
    // info is captured by reference and used after this loop has ended, so the table behind
    // MatcherSettingInfos() has to stay alive and in place until the arguments are parsed.
    valued.insert({info.option, [&o, &info](const std::string& v) {
                     int value = 0;
                     if (info.setting == MatcherSetting::kMode) {
                       // A mode is given by name, and a negative result marks a name that is not
                       // known; the other settings are whole numbers with their limits in the
                       // table.
                       value = MatcherModeFromName(v);
                       if (value < 0)
                         throw InputError("--mode takes sgbm, hh, sgbm3way or hh4, not \"" + v +
                                          "\"");
                     } else {
                       value = static_cast<int>(ParseWhole(info.option, v, info.lo, info.hi));
                     }
                     // The value is stored only once this check has let it through.
                     CheckMatcherValue(info, value, false);
                     o.matcher.values[static_cast<size_t>(info.setting)] = value;
                   }});
  }

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" and an empty argument are too short to be options and count as files. After "--"
    // everything does, so an image called -left.png can still be named.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      // The walk goes on after a help option, so a value refused further along, such as an unknown
      // name for --save, still throws.
      o.help = true;
      continue;
    }
    // These three take no value and so bypass the handler table. The nested conditional picks the
    // member itself, so that the single assignment sets whichever flag was named.
    if (arg == "--ply-ascii" || arg == "--show" || arg == "--rectified") {
      (arg == "--ply-ascii" ? o.ply_ascii : arg == "--show" ? o.show : o.rectified) = true;
      continue;
    }
    const OptionValue option = TakeOptionValue(valued, argc, argv, i);
    (*option.handler)(option.value);
    // Recorded only after the handler has accepted the value.
    given.insert(option.name);
  }
  if (o.help) return o;

  // Files come as a pair or not at all: one path ends in "got 1 file argument", three in "got 3
  // file arguments".
  if (positional.size() == 2) {
    o.left = positional[0];
    o.right = positional[1];
  } else if (!positional.empty()) {
    throw InputError("expected the two images LEFT RIGHT, got " +
                     std::to_string(positional.size()) + " file argument" +
                     (positional.size() == 1 ? "" : "s"));
  }
  // Comparing the two empty() results is an exclusive or: it is true when just one of the pair was
  // given.
  if (o.left_dir.empty() != o.right_dir.empty())
    throw InputError("--left-dir and --right-dir go together");
  if (o.left_video.empty() != o.right_video.empty())
    throw InputError("--left-video and --right-video go together");
  // Each term adds 0 or 1, and a pair is counted by its left half, which the checks above make
  // enough. Two images together with --camera 0 give 1 + 1 = 2 and are refused; camera 0 is a real
  // device, hence the test for >= 0.
  const int inputs = !o.left.empty() + !o.left_dir.empty() + !o.video.empty() +
                     !o.left_video.empty() + (o.camera >= 0);
  if (inputs > 1)
    throw InputError(
        "give one input: LEFT RIGHT, --left-dir and --right-dir, --video, --left-video and "
        "--right-video, or --camera");
  if (o.intrinsics.empty() != o.extrinsics.empty())
    throw InputError("--intrinsics and --extrinsics go together");
  if (!o.calib.empty() && !o.intrinsics.empty())
    throw InputError("give either --calib or --intrinsics and --extrinsics, not both");
  // The two-file form is judged by intrinsics alone, since extrinsics is known to be there with
  // it.
  const bool calibrated = !o.calib.empty() || !o.intrinsics.empty();
  if (o.rectified && calibrated)
    throw InputError(
        "--rectified pairs need no calibration: drop --calib, --intrinsics and "
        "--extrinsics");
  if (!o.rectified && (given.count("--focal") || given.count("--baseline") || given.count("--cx") ||
                       given.count("--cy")))
    throw InputError("--focal, --baseline, --cx and --cy are for --rectified pairs");
  // Both start at 0, so leaving both out passes: rectified pairs can be matched without them.
  if ((o.focal > 0) != (o.baseline > 0)) throw InputError("--focal and --baseline go together");
  // The synthetic run brings its own rig, so a calibration without images most likely means a
  // forgotten input and is refused, not ignored.
  if (o.Synthetic() && (calibrated || o.rectified))
    throw InputError(
        "a calibration was given but no input (LEFT RIGHT, --left-dir and "
        "--right-dir, --video, --left-video and --right-video, or --camera)");
  if (!o.Synthetic() && !calibrated && !o.rectified)
    throw InputError(
        "images need a calibration: --calib FILE or --intrinsics FILE --extrinsics "
        "FILE, or --rectified for pairs that are rectified already");
  if (!o.truth.empty() && !o.SinglePair())
    throw InputError("--truth is for one pair LEFT RIGHT; a sequence takes --truth-dir");
  // Unlike the check on --truth, this one has to rule out two cases, a single pair and the
  // synthetic run, because a truth folder needs a sequence of frames to be paired with.
  if (!o.truth_dir.empty() && (o.SinglePair() || o.Synthetic()))
    throw InputError("--truth-dir is for a sequence; one pair LEFT RIGHT takes --truth");
  if (o.truth_scale > 0 && o.truth.empty() && o.truth_dir.empty())
    throw InputError("--truth-scale goes with --truth or --truth-dir");
  if (o.frames > 0 && (o.SinglePair() || o.Synthetic()))
    throw InputError("--frames is for a sequence, a video or a camera");
  return o;
}

}  // namespace torvane_depth
