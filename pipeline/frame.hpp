// One frame through the depth map: rectified, matched, drawn, reprojected,
// measured against its ground truth and encoded into the files it writes.
#ifndef TORVANE_PIPELINE_FRAME_HPP
#define TORVANE_PIPELINE_FRAME_HPP

#include <array>
#include <cstddef>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input_error.hpp"
#include "io/file_io.hpp"
#include "outputs.hpp"
#include "source_frame.hpp"
#include "torvane/depthmap.hpp"
#include "truth.hpp"

namespace torvane_depth {

// The matcher's settings a caller may change, as cv::StereoSGBM names them.
enum class MatcherSetting {
  kNumDisparities,
  kMinDisparity,
  kBlockSize,
  kP1,
  kP2,
  kUniquenessRatio,
  kSpeckleWindowSize,
  kSpeckleRange,
  kDisp12MaxDiff,
  kPreFilterCap,
  kMode,
};
constexpr size_t kMatcherSettingCount = 11;

// One setting's names and the whole numbers it takes (`multiple` > 1: only
// its multiples; `odd`: only odd values). Mode takes 0 to 3, the
// cv::StereoSGBM::MODE_* values; the program names them.
struct MatcherSettingInfo {
  MatcherSetting setting;
  const char* key;     // lowerCamel, as the getter and setter name it: "numDisparities"
  const char* option;  // torvane-depth's option: "--disparities"
  long lo, hi;
  int multiple;
  bool odd;
};

// Every setting, in the order of MatcherSetting.
const std::array<MatcherSettingInfo, kMatcherSettingCount>& MatcherSettingInfos();

// The setting whose key (`by_key`) or option is `name`, or null.
const MatcherSettingInfo* FindMatcherSetting(const std::string& name, bool by_key);

// The mode's name in torvane-depth's --mode ("sgbm", "hh", "sgbm3way",
// "hh4"), and back (-1 for an unknown name).
const char* MatcherModeName(int mode);
int MatcherModeFromName(const std::string& name);

// The value of one setting, and one set, through the matcher's getters and
// setters.
int GetMatcherSetting(const cv::StereoSGBM& matcher, MatcherSetting setting);
void SetMatcherSetting(cv::StereoSGBM& matcher, MatcherSetting setting, int value);

// Throws InputError unless `value` is one that `info` takes: one sentence
// naming the setting by its option (`by_key` false) or its key.
void CheckMatcherValue(const MatcherSettingInfo& info, long value, bool by_key);

// Throws InputError unless the matcher's settings go together: P2 above
// P1, and the disparities from the minimum on within the 16-bit fixed point
// (minimum plus number at most 2048). Named as CheckMatcherValue does.
void CheckMatcherCombination(const cv::StereoSGBM& matcher, bool by_key);

// The settings a run gives its depth maps' matchers; those not given keep
// the depth map's own.
struct MatcherSettings {
  std::array<std::optional<int>, kMatcherSettingCount> values;
  bool Empty() const;
};

// The matcher of a depth-map object: its `sgbm`, for the library's
// DepthMapImpl; null for any other kind of object.
cv::StereoSGBM* MatcherOf(torvane::DepthMap& object);

// Checks `settings` one by one, sets them on `object`'s matcher and checks
// them together with the matcher's others; throws InputError (named as
// CheckMatcherValue does) and then leaves the matcher as it was. With no
// settings, touches nothing. Not thread-safe for one object.
void ApplyMatcherSettings(const MatcherSettings& settings, torvane::DepthMap& object, bool by_key);

// The disparity range a matcher's settings give: the minimum and the number
// of disparities.
struct DisparityRange {
  int min = 0, count = 64;
  // The text of the colour picture's scale: "0-64 px", or "-16 to 112 px"
  // for a negative minimum.
  std::string Label() const;
};
DisparityRange RangeOf(torvane::DepthMap& object);

// Milliseconds spent in each stage of one frame.
struct StageTimes {
  double read = 0, rectify = 0, disparity = 0, pictures = 0, cloud = 0, write = 0;
  StageTimes& operator+=(const StageTimes& o);
};

// What a frame gives: its files' bytes, ready to be written, and its figures.
struct FrameOutput {
  size_t index = 0;
  std::string name;
  bool ok = false;
  std::string error;  // when not ok
  StageTimes times;
  size_t points = 0;   // of the cloud, when written
  double matched = 0;  // share of the pixels with a disparity
  bool has_truth = false;
  TruthCounts truth;
  std::vector<PendingFile> files;  // written under temporary names, to be committed
  cv::Mat left_rect, colour;       // for the video and the live view, when asked for
  cv::Mat cloud;                   // when asked for
};

// Runs frames one after the other on one depth-map object, which the caller
// has set up (or not, for rectified pairs without a cloud); keeps its
// matrices from frame to frame.
class FrameProcessor {
 public:
  struct Settings {
    std::string out_dir;         // where the files go
    cv::Size size;               // of every frame
    std::set<std::string> save;  // outputs to encode
    bool rectified = false;      // no remapping
    bool cloud = true;           // the object can reproject
    bool ply_ascii = false;
    double truth_scale = 0;
    bool keep_pictures = false;  // fill left_rect and colour
    bool keep_cloud = false;     // fill cloud
    // The matcher's range in force: the colour picture's scale and label,
    // the 16-bit picture's offset, what counts as matched (a stored value
    // above the minimum) and the truth's figures follow it.
    DisparityRange range;
  };
  FrameProcessor(torvane::DepthMap& object, Settings settings);

  // Reads the frame's files if it has not been read, and processes it.
  // Never throws: a failure is reported in the output.
  FrameOutput Process(SourceFrame& frame);

 private:
  torvane::DepthMap& object_;
  Settings settings_;
  cv::Mat left_rect_, right_rect_, left_grey_, right_grey_, disparity_, normalized_, cloud_;
  cv::Mat colour_, check_, disparity16_;
};

// The names of a sequence's frames from their left images' paths: each
// file's name without its extension, or with it where two left files share
// that stem (or it has none).
std::vector<std::string> FrameNames(const std::vector<std::string>& lefts);

// frames.csv: a header line and one row per frame. The truth columns are
// there when any frame has its truth.
std::string FramesCsv(const std::vector<FrameOutput>& results);

// frames.csv kept listing the frames committed so far, so that a run that
// dies leaves it naming the frames whose files it wrote. Each update
// replaces the file atomically: a complete, flushed file is renamed over
// it, so that it holds FramesCsv of the frames of one update or of the
// next, never part of one. The cost of an update is that of the rows added
// since the one before: two copies are kept, the one frames.csv names and a
// hidden one (".frames.csv.kept.tmp-<pid>-<n>", or WriteTemporary's name
// for frames.csv), which is brought up to date by appending and renamed
// over frames.csv, while a hard link keeps the copy it replaces as the next
// hidden one. Where the folder takes no hard links, each update writes the
// whole file. Used from one thread.
class FramesCsvFile {
 public:
  // Touches nothing on disk: frames.csv in `dir` is replaced at the first
  // update.
  explicit FramesCsvFile(std::string dir);
  // Removes the hidden copy.
  ~FramesCsvFile();
  FramesCsvFile(const FramesCsvFile&) = delete;
  FramesCsvFile& operator=(const FramesCsvFile&) = delete;

  // Makes frames.csv hold FramesCsv(results), flushed to the disk with its
  // folder's entry. `results` holds those of the update before and more
  // after them, unchanged. Throws std::runtime_error naming frames.csv; the
  // file then holds what it held before, or, when only the flush of the
  // folder failed, the new content.
  void Update(const std::vector<FrameOutput>& results);

  // The number of frames frames.csv lists after the last update, or -1
  // before the first.
  long Listed() const { return listed_; }

 private:
  struct Copy {
    torvane::io::UniqueFd fd;  // open for writing, at its end
    std::string name;          // the hidden name, for the spare copy
    size_t rows = 0;           // the frames it lists
    off_t size = 0;            // its bytes
    bool truth = false;        // with the truth columns
  };
  void Drop(Copy& copy);
  void WriteSpare(const std::vector<FrameOutput>& results);

  const std::string dir_, path_;
  Copy shown_, spare_;  // the copy frames.csv names; the hidden one
  bool truth_ = false;  // any frame so far has its truth
  size_t scanned_ = 0;  // frames looked at for `truth_`
  bool links_ = true;   // the folder takes hard links
  long listed_ = -1;
};

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_FRAME_HPP
