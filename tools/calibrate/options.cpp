/*
 * Turns the command line into an Options value, or throws InputError with a sentence for the user.
 * Options that take a value go through a table of handlers, the shared input ones joined by this
 * program's own, and plain switches through a table of pointers to bools; both write straight into
 * the result. Rules that involve several options are checked only after the whole line is read, so
 * options may come in any order. The help text is kept by hand beside the parser, and a change to
 * an option, default or limit has to be made in both.
 */
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "cli.hpp"

namespace torvane_calibrate_tool {

// The text is a raw string, printed with the line breaks and columns it has here. It ends at the
// first closing parenthesis followed directly by a double quote, so that pair must not occur
// within it.
const char* HelpText() {
  return R"(usage: torvane-calibrate INPUT --board KIND --size COLSxROWS --square METRES
                         [OPTIONS] OUTPUT...

Calibrates a stereo rig from views of a planar board: finds the board in
every pair (on all cores), calibrates each camera, then both together,
drops views and corners far off the others (each listed with its reason),
prints the figures that tell whether to trust the result and writes the
calibration in the files that torvane-depth reads.

Input (one form):
  --left-dir DIR         pairs of images: the files of the two folders are
  --right-dir DIR        paired by sorted file name (names starting with '.'
                         skipped); PNG, JPEG, TIFF, BMP, PBM/PGM/PPM or WebP
  --video FILE           a side-by-side stereo video (left camera on the left)
  --left-video FILE      two videos, frames paired in order
  --right-video FILE
  --camera N             a side-by-side stereo camera, /dev/videoN; without
                         --show its frames are read until Ctrl-C (at most
                         1000 views are kept), then calibrated
  --frames K             use every K-th pair of the input (default: every pair
                         of folders, every 10th frame of a video or a camera);
                         not with --show, which picks its views itself

Board:
  --board KIND           chessboard (default), charuco or circles (a symmetric
                         grid of circles)
  --size COLSxROWS       inner corners of a chessboard, circles of a circles
                         grid, squares of a ChArUco board (for example 9x6)
  --square METRES        distance between neighbouring corners or circle
                         centres, in metres (the calibration's unit)
  --marker METRES        ChArUco: the side of a marker, less than --square
  --dictionary NAME      ChArUco: OpenCV's dictionary (default: DICT_4X4_50)

Solve:
  --model N              distortion terms: 5 (default; k1 k2 p1 p2 k3),
                         8 (rational), 12 (thin prism) or 14 (tilted sensor)
  --fix-principal-point  keep each principal point at the image centre
  --fix-aspect-ratio     keep fy / fx of each camera at 1
  --zero-tangent         no tangential distortion (p1 = p2 = 0)
  --same-focal           one focal length for both cameras
  --ranges LIST          ranges in metres, comma-separated, for the expected
                         depth error (default: 1,2,5)
  --jobs N               threads for the detection and the solve (default 0:
                         one per core); the result is the same for any N
  --max-pixels N         refuse an image (or video) whose header declares
                         more than N pixels, before it is decoded (default:
                         268435456, 16384x16384)

Output (at least one):
  --out FILE             the calibration in one file: M1 D1 M2 D2 R T
  --intrinsics FILE      the calibration in two files, as OpenCV's stereo
  --extrinsics FILE      sample writes them: M1 D1 M2 D2, and R T R1 R2 P1 P2 Q
                         (rectification with zero disparity at infinity,
                         alpha 1)
  --report DIR           report.json and pictures of the corners used and
                         dropped and of the residuals, in DIR (made if missing)
  The file's extension picks the syntax: .xml, .json, otherwise YAML; a
  further .gz compresses it. Every file is replaced atomically: it holds its
  old content or all of the new.

Live capture:
  --show                 with --camera or a video: a window with both views,
                         the board drawn where it is found, and bars for the
                         coverage of the board's position (x, y), size and
                         skew in the left image. A view is taken by itself when
                         the board is still in both images (its corners moved
                         less than 1.5 px since the previous frame) and differs
                         from every view taken so far; the set is good enough
                         when every bar is full and 15 views are taken. Keys:
                         c calibrates with the views taken and writes the
                         outputs (again with more views later), q (or Esc,
                         closing the window, Ctrl-C) ends, with the outputs
                         of the last c if any. The end of a video calibrates
                         too; the window then stays with the result until q.
                         Needs a display.
  -h, --help             this text

The figures (RMS errors as OpenCV gives them: the square root of the mean
squared distance between the detected and the projected corners; the row
error after rectification; the baseline and its uncertainty; depth errors)
go to stdout; progress, skipped and dropped views go to stderr.

Exit status: 0 success (also when q ends the live capture); 2 bad input,
which includes a board found in no pair, too few usable views, folders of
different lengths and an image that cannot be read: one sentence, the last
line on stderr (lines before it are progress).
)";
}

namespace {

using torvane_depth::ParseWhole;

double ParsePositive(const std::string& option, const std::string& text) {
  return torvane_depth::ParseNumber(option, text, true);
}

// Keeps the order and any duplicates: "1,2,5" gives {1, 2, 5}. One bad item refuses the whole
// list, and the message quotes the list as typed.
std::vector<double> ParseRanges(const std::string& text) {
  std::vector<double> ranges;
  for (const std::string& item : torvane_depth::SplitList(text)) {
    // strtod reports overflow through errno but never clears it, so an old error would otherwise
    // condemn a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    // Each test catches something else: "5m" stops at the m, "1e999" sets errno, and strtod
    // accepts "inf" and "nan", which only isfinite refuses, since nan <= 0 is false.
    if (item.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0)
      throw InputError("--ranges takes positive distances in metres, comma-separated, not \"" +
                       text + "\"");
    ranges.push_back(v);
  }
  return ranges;
}

}  // namespace

// Errors in a single argument are thrown while reading, in the order of the command line; errors
// in the combination come afterwards, so the user sees just the first problem found.
Options ParseOptions(int argc, char** argv) {
  Options o;
  // Names of the options with a value seen so far. It detects repeats, and later tells an option
  // that was given from one left at its default. Switches are not recorded, as repeating one
  // changes nothing.
  std::set<std::string> given;
  // Options with a value, and what each does with it: the input's, then
  // the program's own.
  torvane_depth::OptionHandlers valued = torvane_depth::InputOptionHandlers(o, 1000000);
  // The handlers capture `o` by reference and so may only be used during this call. A handler that
  // throws ends the parsing at its argument.
  valued.insert({
      {"--board",
       [&](const std::string& v) { o.board.kind = torvane_calibrate::ParseBoardKind(v); }},
      {"--size",
       [&](const std::string& v) { o.board.size = torvane_calibrate::ParseBoardSize(v); }},
      {"--square", [&](const std::string& v) { o.board.square = ParsePositive("--square", v); }},
      {"--marker", [&](const std::string& v) { o.board.marker = ParsePositive("--marker", v); }},
      {"--dictionary", [&](const std::string& v) { o.board.dictionary = v; }},
      {"--model",
       [&](const std::string& v) {
         // The limits 0 and 99 are only a first bound, which also keeps the cast to int lossless;
         // 6 lies within them and is refused by the next test.
         const long m = ParseWhole("--model", v, 0, 99);
         if (m != 5 && m != 8 && m != 12 && m != 14)
           throw InputError("--model takes 5, 8, 12 or 14 distortion terms, not \"" + v + "\"");
         o.settings.model = static_cast<int>(m);
       }},
      {"--ranges", [&](const std::string& v) { o.settings.ranges = ParseRanges(v); }},
      {"--jobs",
       [&](const std::string& v) {
         // 0 is kept as it is: the main program reads it as one thread per CPU available and then
         // leaves OpenCV's pool alone.
         o.settings.threads = static_cast<int>(ParseWhole("--jobs", v, 0, 1024));
       }},
      {"--max-pixels",
       [&](const std::string& v) {
         // The upper limit of 2^40 needs a long of 64 bits, as on 64-bit Linux.
         o.max_pixels = static_cast<uint64_t>(ParseWhole("--max-pixels", v, 1, 1L << 40));
       }},
      {"--out", [&](const std::string& v) { o.out = v; }},
      {"--intrinsics", [&](const std::string& v) { o.intrinsics = v; }},
      {"--extrinsics", [&](const std::string& v) { o.extrinsics = v; }},
      {"--report", [&](const std::string& v) { o.report = v; }},
  });
  // The pointers lead into `o`, so a switch is set by writing through its entry; a new one needs
  // only a line here and one in the help text.
  const std::map<std::string, bool*> flags = {
      {"--fix-principal-point", &o.settings.fix_principal_point},
      {"--fix-aspect-ratio", &o.settings.fix_aspect_ratio},
      {"--zero-tangent", &o.settings.zero_tangent},
      {"--same-focal", &o.settings.same_focal},
      {"--show", &o.show},
  };

  // `i` is also handed to TakeOptionValue, so that a value standing in the next argument is
  // consumed with its option and not read as an argument of its own.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      // Reading goes on after a help request, so a malformed argument later on the line still
      // throws.
      o.help = true;
      continue;
    }
    // There are no positional arguments: a bare word, an empty argument and a lone "-" all end
    // here.
    if (arg.size() < 2 || arg[0] != '-')
      throw InputError("unexpected argument \"" + arg +
                       "\": give the input with --left-dir and --right-dir, --video, "
                       "--left-video and --right-video, or --camera");
    // The match is exact, so "--show=1" is not taken for the switch and goes on to the options
    // with a value.
    if (const auto flag = flags.find(arg); flag != flags.end()) {
      *flag->second = true;
      continue;
    }
    const torvane_depth::OptionValue option = torvane_depth::TakeOptionValue(valued, argc, argv, i);
    // insert reports whether the name was new. The check precedes the handler, so a second value
    // is never applied over the first.
    if (!given.insert(option.name).second)
      throw InputError(option.name + " is given more than once");
    (*option.handler)(option.value);
  }
  // Must come before the checks below, or --help alone would be refused for its missing input. The
  // options may be incomplete here.
  if (o.help) return o;

  // The two sides differ exactly when one folder was given without the other. After this and the
  // next check, the left name alone stands for its pair.
  if (o.left_dir.empty() != o.right_dir.empty())
    throw InputError("--left-dir and --right-dir go together");
  if (o.left_video.empty() != o.right_video.empty())
    throw InputError("--left-video and --right-video go together");
  // Each form of input counts as 0 or 1, so a pair counts once: --video with --camera gives 2, and
  // none at all gives 0.
  const int inputs = !o.left_dir.empty() + !o.video.empty() + !o.left_video.empty() + o.Camera();
  if (inputs != 1)
    throw InputError(std::string(inputs == 0 ? "no input" : "more than one input") +
                     ": give --left-dir and --right-dir, --video, --left-video and "
                     "--right-video, or --camera");
  if (o.show && o.Folders())
    throw InputError("--show is for a video or a camera, not for --left-dir and --right-dir");
  if (o.show && o.frames > 0)
    throw InputError("--frames is not for --show, which takes its views by itself");

  // Tested before CheckBoard so that a forgotten option gets a sentence naming it.
  if (o.board.size.empty())
    throw InputError("--size is needed: the board's COLSxROWS (for example 9x6)");
  // Written as a negation so that a NaN would be refused too, which `square <= 0` would let
  // through.
  if (!(o.board.square > 0))
    throw InputError(
        "--square is needed: the distance between neighbouring corners, in metres (for "
        "example 0.025)");
  const bool charuco = o.board.kind == torvane_calibrate::BoardKind::kCharuco;
  if (charuco && !(o.board.marker > 0))
    throw InputError("--marker is needed for a ChArUco board: the side of a marker, in metres");
  // Looks at what was given, not at the values: the dictionary has a default, so its value cannot
  // show whether the user asked for it.
  if (!charuco && (given.count("--marker") || given.count("--dictionary")))
    throw InputError("--marker and --dictionary are for --board charuco");
  // The board's size is checked again for its kind (a ChArUco board counts
  // squares), with the marker against the square and the dictionary.
  torvane_calibrate::CheckBoard(o.board);

  if (o.intrinsics.empty() != o.extrinsics.empty())
    throw InputError("--intrinsics and --extrinsics go together");
  // The extrinsics need no test of their own, as the check above made sure that both are given or
  // neither.
  if (o.out.empty() && o.intrinsics.empty() && o.report.empty())
    throw InputError(
        "no output: give --out FILE, --intrinsics FILE --extrinsics FILE, or --report DIR");
  // Empty names are skipped, or two outputs not asked for would count as the same file. Names are
  // compared as typed, and --report is left out because it names a folder.
  std::set<std::string> files;
  for (const std::string* f : {&o.out, &o.intrinsics, &o.extrinsics})
    if (!f->empty() && !files.insert(*f).second)
      throw InputError("--out, --intrinsics and --extrinsics name the same file " + *f);
  return o;
}

}  // namespace torvane_calibrate_tool
