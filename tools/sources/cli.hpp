// What the programs' command lines and main functions have in common: the
// parsing of option values, the input's options, the start of a run and the
// report of its error.
#ifndef TORVANE_TOOLS_SOURCES_CLI_HPP
#define TORVANE_TOOLS_SOURCES_CLI_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace torvane_depth {

// The options that take a value, each with what it does with the value.
using OptionHandlers = std::map<std::string, std::function<void(const std::string&)>>;

// An option with a value as read from the command line.
struct OptionValue {
  std::string name;                                                  // the option, without "=VALUE"
  std::string value;                                                 // never empty
  const std::function<void(const std::string&)>* handler = nullptr;  // in the handlers given
};

// Reads the option at argv[i], one of `handlers`: "--name=value", or "--name"
// with the value in the next argument (then `i` is advanced past it). Throws
// InputError for an unknown option, a missing value and an empty one.
OptionValue TakeOptionValue(const OptionHandlers& handlers, int argc, char** argv, int& i);

// The options of a program's input, for an options struct `o` with the
// fields left_dir, right_dir, video, left_video, right_video (strings),
// camera (an int, N of /dev/videoN) and frames (a count): --left-dir,
// --right-dir, --video, --left-video, --right-video, --camera N (0 to 255)
// and --frames K (1 to `max_frames`). The handlers write to `o`, which must
// outlive them.
template <typename InputOptions>
OptionHandlers InputOptionHandlers(InputOptions& o, long max_frames);

// The items of the comma-separated list `text`, in order, empty ones
// included ("a,,b" gives "a", "" and "b"; "" gives "").
std::vector<std::string> SplitList(const std::string& text);

// `text` as a whole number from `lo` to `hi`; InputError naming `option`
// otherwise.
long ParseWhole(const std::string& option, const std::string& text, long lo, long hi);

// `text` as a finite number, above 0 when `positive`, else at least 0;
// InputError naming `option` otherwise.
double ParseNumber(const std::string& option, const std::string& text, bool positive);

// The start of a program's run, once its options are parsed. With `help`,
// prints `help_text` on stdout and returns false: the run is done. Else
// silences OpenCV's own log lines (the program reports each failure once;
// they would only repeat it), sets the largest image decoded (SetMaxPixels)
// to `max_pixels` and returns true.
bool StartRun(bool help, const char* help_text, uint64_t max_pixels);

// Runs a program's `body` and returns its exit status; an exception out of it
// is printed as one line on stderr, after "`program`: ", and gives status 2.
int RunMain(const char* program, const std::function<int()>& body);

template <typename InputOptions>
OptionHandlers InputOptionHandlers(InputOptions& o, long max_frames) {
  return {
      {"--left-dir", [&o](const std::string& v) { o.left_dir = v; }},
      {"--right-dir", [&o](const std::string& v) { o.right_dir = v; }},
      {"--video", [&o](const std::string& v) { o.video = v; }},
      {"--left-video", [&o](const std::string& v) { o.left_video = v; }},
      {"--right-video", [&o](const std::string& v) { o.right_video = v; }},
      {"--camera",
       [&o](const std::string& v) {
         o.camera = static_cast<decltype(o.camera)>(ParseWhole("--camera", v, 0, 255));
       }},
      {"--frames",
       [&o, max_frames](const std::string& v) {
         o.frames = static_cast<decltype(o.frames)>(ParseWhole("--frames", v, 1, max_frames));
       }},
  };
}

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_SOURCES_CLI_HPP
