/*
 * Turns a stereo pair into a disparity map and into the pictures, point cloud and table row
 * derived from it. Matcher settings come from one table, are checked singly and then in
 * combination, and are set on the matcher inside the depth-map object; RangeOf reads the resulting
 * disparity range back. FrameProcessor takes a frame through reading, rectifying, matching,
 * drawing, encoding and writing temporary files, and turns a failure into an error text in its
 * result. FramesCsvFile lists the results in frames.csv, replacing it by rename and alternating
 * between two copies so that an update can append instead of rewriting.
 */
#include "frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "images.hpp"
#include "outputs.hpp"
#include "torvane/depthmap_cpu.hpp"
#include "torvane/utility.hpp"

namespace torvane_depth {

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Wraps the text in quotes and doubles the quotes inside it, so that a"b becomes "a""b" and
// separators or line breaks stay within one field.
std::string CsvText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The colour picture of `disparity` on the scale of `range`; unmatched
// pixels black. The default range is the fixed scale of ColourDisparity.
void ColourRange(const cv::Mat& disparity, const DisparityRange& range, cv::Mat& picture) {
  if (range.min == 0 && range.count == 64) {
    ColourDisparity(disparity, picture);
    return;
  }
  // Stored value s is disparity s - 1; min to min + count span the scale.
  cv::Mat scaled;
  // Computes 255 * (s - 1 - min) / count, clamped to a byte. With min 16 and count 64, s = 17
  // gives 0, s = 49 the middle of the scale and s = 81 gives 255.
  disparity.convertTo(scaled, CV_8U, 255.0 / range.count, -255.0 * (1.0 + range.min) / range.count);
  cv::applyColorMap(scaled, picture, cv::COLORMAP_TURBO);
  // Done after colouring, because the no-match value and the smallest real disparity both scale to
  // 0 and the colour map does not paint 0 black. Only the original values still tell them apart.
  picture.setTo(cv::Scalar::all(0), disparity <= range.min);
}

// The index is OpenCV's mode number (MODE_SGBM 0, MODE_HH 1, MODE_SGBM_3WAY 2, MODE_HH4 3), so the
// order must not change.
const char* const kModeNames[] = {"sgbm", "hh", "sgbm3way", "hh4"};

}  // namespace

// The columns are setting, key, option, lowest and highest value, required multiple and whether
// the value must be odd. Rows must stand in the order of the MatcherSetting values, since
// CheckMatcherCombination uses a setting as the row index.
const std::array<MatcherSettingInfo, kMatcherSettingCount>& MatcherSettingInfos() {
  // The limits are those of OpenCV's matcher: disparities in 1/16 pixel, and
  // the no-match value below them, in 16 bits; a prefiltered pixel in a byte
  // (caps above 127 wrap); path costs in 16 bits. Block sizes are odd, as
  // its documentation asks (an even one is taken as the next odd one).
  static const std::array<MatcherSettingInfo, kMatcherSettingCount> infos = {{
      {MatcherSetting::kNumDisparities, "numDisparities", "--disparities", 16, 2048, 16, false},
      {MatcherSetting::kMinDisparity, "minDisparity", "--min-disparity", -2047, 2047, 1, false},
      {MatcherSetting::kBlockSize, "blockSize", "--block-size", 1, 255, 1, true},
      {MatcherSetting::kP1, "P1", "--p1", 1, 32766, 1, false},
      {MatcherSetting::kP2, "P2", "--p2", 2, 32767, 1, false},
      {MatcherSetting::kUniquenessRatio, "uniquenessRatio", "--uniqueness", 0, 100, 1, false},
      {MatcherSetting::kSpeckleWindowSize, "speckleWindowSize", "--speckle-window", 0, INT_MAX, 1,
       false},
      {MatcherSetting::kSpeckleRange, "speckleRange", "--speckle-range", 0, 32767, 1, false},
      {MatcherSetting::kDisp12MaxDiff, "disp12MaxDiff", "--disp12-max-diff", -1, 32767, 1, false},
      {MatcherSetting::kPreFilterCap, "preFilterCap", "--pre-filter-cap", 1, 127, 1, false},
      {MatcherSetting::kMode, "mode", "--mode", 0, 3, 1, false},
  }};
  return infos;
}

// Compares with the key or the option spelling, never both. The result points into the static
// table, so it stays valid and must not be freed; null means no such setting.
const MatcherSettingInfo* FindMatcherSetting(const std::string& name, bool by_key) {
  for (const MatcherSettingInfo& info : MatcherSettingInfos())
    if (name == (by_key ? info.key : info.option)) return &info;
  return nullptr;
}

const char* MatcherModeName(int mode) {
  return mode >= 0 && mode < 4 ? kModeNames[mode] : "unknown";
}

// The match is exact, case included; -1 stands for an unknown name.
int MatcherModeFromName(const std::string& name) {
  for (int mode = 0; mode < 4; ++mode)
    if (name == kModeNames[mode]) return mode;
  return -1;
}

int GetMatcherSetting(const cv::StereoSGBM& m, MatcherSetting setting) {
  switch (setting) {
    case MatcherSetting::kNumDisparities:
      return m.getNumDisparities();
    case MatcherSetting::kMinDisparity:
      return m.getMinDisparity();
    case MatcherSetting::kBlockSize:
      return m.getBlockSize();
    case MatcherSetting::kP1:
      return m.getP1();
    case MatcherSetting::kP2:
      return m.getP2();
    case MatcherSetting::kUniquenessRatio:
      return m.getUniquenessRatio();
    case MatcherSetting::kSpeckleWindowSize:
      return m.getSpeckleWindowSize();
    case MatcherSetting::kSpeckleRange:
      return m.getSpeckleRange();
    case MatcherSetting::kDisp12MaxDiff:
      return m.getDisp12MaxDiff();
    case MatcherSetting::kPreFilterCap:
      return m.getPreFilterCap();
    case MatcherSetting::kMode:
      return m.getMode();
  }
  // Reached only with a value that none of the cases names.
  return 0;
}

// Sets the value unchecked; ApplyMatcherSettings runs CheckMatcherValue before it gets here.
void SetMatcherSetting(cv::StereoSGBM& m, MatcherSetting setting, int v) {
  switch (setting) {
    case MatcherSetting::kNumDisparities:
      m.setNumDisparities(v);
      break;
    case MatcherSetting::kMinDisparity:
      m.setMinDisparity(v);
      break;
    case MatcherSetting::kBlockSize:
      m.setBlockSize(v);
      break;
    case MatcherSetting::kP1:
      m.setP1(v);
      break;
    case MatcherSetting::kP2:
      m.setP2(v);
      break;
    case MatcherSetting::kUniquenessRatio:
      m.setUniquenessRatio(v);
      break;
    case MatcherSetting::kSpeckleWindowSize:
      m.setSpeckleWindowSize(v);
      break;
    case MatcherSetting::kSpeckleRange:
      m.setSpeckleRange(v);
      break;
    case MatcherSetting::kDisp12MaxDiff:
      m.setDisp12MaxDiff(v);
      break;
    case MatcherSetting::kPreFilterCap:
      m.setPreFilterCap(v);
      break;
    case MatcherSetting::kMode:
      m.setMode(v);
      break;
  }
}

// Throws InputError unless the value fits its table row; by_key selects which spelling of the name
// the message uses. A block size of 6 is in range but even, and 40 disparities are in range but
// leave 8 when divided by 16, so both are refused.
void CheckMatcherValue(const MatcherSettingInfo& info, long value, bool by_key) {
  const std::string name = by_key ? info.key : info.option;
  // As an option the mode is given by name, so the message lists the names instead of a numeric
  // range.
  if (info.setting == MatcherSetting::kMode && !by_key) {
    if (value < 0 || value > 3) throw InputError(name + " takes sgbm, hh, sgbm3way or hh4");
    return;
  }
  const bool in_range = value >= info.lo && value <= info.hi;
  if (in_range && value % info.multiple == 0 && (!info.odd || value % 2 != 0)) return;
  std::string what = info.multiple > 1 ? "a multiple of " + std::to_string(info.multiple)
                     : info.odd        ? std::string("an odd whole number")
                                       : std::string("a whole number");
  throw InputError(name + " takes " + what + " from " + std::to_string(info.lo) + " to " +
                   std::to_string(info.hi) + ", not " + std::to_string(value));
}

// Checks rules that span several settings, reading them from the matcher and not from the request,
// so that a new value is also judged against settings the request left alone.
void CheckMatcherCombination(const cv::StereoSGBM& m, bool by_key) {
  const auto name = [&](MatcherSetting s) {
    const MatcherSettingInfo& info = MatcherSettingInfos()[static_cast<size_t>(s)];
    return std::string(by_key ? info.key : info.option);
  };
  if (m.getP2() <= m.getP1())
    throw InputError(name(MatcherSetting::kP2) + " (" + std::to_string(m.getP2()) +
                     ") must be above " + name(MatcherSetting::kP1) + " (" +
                     std::to_string(m.getP1()) + ")");
  // For example, a minimum of 1 with 2048 disparities ends at 2049 and is refused, although each
  // value is within its own limits.
  const long top = static_cast<long>(m.getMinDisparity()) + m.getNumDisparities();
  if (top > 2048)
    throw InputError(name(MatcherSetting::kMinDisparity) + " plus " +
                     name(MatcherSetting::kNumDisparities) + " must be at most 2048, not " +
                     std::to_string(top));
  // OpenCV's 3-way matcher divides by 100 minus the ratio.
  if (m.getMode() == cv::StereoSGBM::MODE_SGBM_3WAY && m.getUniquenessRatio() == 100)
    throw InputError(name(MatcherSetting::kUniquenessRatio) + " must be below 100 with " +
                     name(MatcherSetting::kMode) + (by_key ? " MODE_SGBM_3WAY" : " sgbm3way"));
}

// Asks whether a value was given, not what it is: a setting given as 0 still counts.
bool MatcherSettings::Empty() const {
  for (const auto& v : values)
    if (v) return false;
  return true;
}

// The matcher still belongs to the object, so the pointer must not be freed or outlive it. Null
// when the object is not a DepthMapImpl or holds no matcher.
cv::StereoSGBM* MatcherOf(torvane::DepthMap& object) {
  auto* impl = dynamic_cast<torvane::DepthMapImpl*>(&object);
  return impl != nullptr ? impl->sgbm.get() : nullptr;
}

// Applies all the settings or none: if a check throws, the matcher has the values it had before.
void ApplyMatcherSettings(const MatcherSettings& settings, torvane::DepthMap& object, bool by_key) {
  if (settings.Empty()) return;
  const auto& infos = MatcherSettingInfos();
  // Every single value is checked before the matcher is touched, so a refusal here needs no
  // undoing.
  for (size_t i = 0; i < kMatcherSettingCount; ++i)
    if (settings.values[i]) CheckMatcherValue(infos[i], *settings.values[i], by_key);
  cv::StereoSGBM* matcher = MatcherOf(object);
  if (matcher == nullptr)
    throw InputError("the depth-map library's object has no matcher whose settings can be set");
  // Settings the request leaves alone are recorded too, which keeps the restoring loop simple.
  std::array<int, kMatcherSettingCount> before{};
  for (size_t i = 0; i < kMatcherSettingCount; ++i)
    before[i] = GetMatcherSetting(*matcher, infos[i].setting);
  // All values go in before the combination is checked. Checking after each one would refuse a
  // valid request that raises P1 past the old P2 and P2 along with it.
  for (size_t i = 0; i < kMatcherSettingCount; ++i)
    if (settings.values[i]) SetMatcherSetting(*matcher, infos[i].setting, *settings.values[i]);
  try {
    CheckMatcherCombination(*matcher, by_key);
  } catch (...) {
    for (size_t i = 0; i < kMatcherSettingCount; ++i)
      SetMatcherSetting(*matcher, infos[i].setting, before[i]);
    throw;
  }
}

// Minimum 0 and count 64 give "0-64 px"; minimum -16 and count 64 give "-16 to 48 px", where a
// dash would be hard to read after the minus sign.
std::string DisparityRange::Label() const {
  const int max = min + count;
  return std::to_string(min) + (min < 0 ? " to " : "-") + std::to_string(max) + " px";
}

// An object without a reachable matcher gets the default range.
DisparityRange RangeOf(torvane::DepthMap& object) {
  DisparityRange range;
  if (const cv::StereoSGBM* matcher = MatcherOf(object)) {
    range.min = matcher->getMinDisparity();
    range.count = matcher->getNumDisparities();
  }
  return range;
}

StageTimes& StageTimes::operator+=(const StageTimes& o) {
  read += o.read;
  rectify += o.rectify;
  disparity += o.disparity;
  pictures += o.pictures;
  cloud += o.cloud;
  write += o.write;
  return *this;
}

FrameProcessor::FrameProcessor(torvane::DepthMap& object, Settings settings)
    : object_(object), settings_(std::move(settings)) {}

// Failures while reading or processing are reported in the result's error and not thrown. The
// working matrices are members reused from frame to frame, so one processor must handle one frame
// at a time.
FrameOutput FrameProcessor::Process(SourceFrame& frame) {
  FrameOutput out;
  out.index = frame.index;
  out.name = frame.name;
  // Reads only when no one has yet: a frame that arrives with pixels or with an error is taken as
  // it is, together with its read time.
  if (frame.error.empty() && frame.left.empty() && !frame.left_path.empty()) {
    const auto start = Clock::now();
    try {
      ReadPair(frame.left_path, frame.right_path, settings_.size, frame.left, frame.right);
    } catch (const std::exception& e) {
      frame.error = e.what();
    }
    frame.read_ms = MsSince(start);
  }
  // Set before the error test, so that a frame that failed to read still reports the time it took.
  out.times.read = frame.read_ms;
  if (!frame.error.empty()) {
    out.error = frame.error;
    return out;
  }
  const Settings& s = settings_;
  auto saves = [&](const char* name) { return s.save.count(name) != 0; };
  try {
    const auto t1 = Clock::now();
    if (s.rectified) {
      // Assigning a matrix shares its pixels, so pairs that are already rectified are not copied.
      left_rect_ = frame.left;
      right_rect_ = frame.right;
    } else {
      object_.RemapLeft(frame.left, left_rect_);
      object_.RemapRight(frame.right, right_rect_);
    }
    // The matcher's penalties are set for one channel: colour is matched as
    // grey and kept for the cloud's colours.
    WithChannels(left_rect_, 1, left_grey_);
    WithChannels(right_rect_, 1, right_grey_);
    const auto t2 = Clock::now();

    object_.ComputeDisparity(left_grey_, right_grey_, disparity_);
    const auto t3 = Clock::now();
    // Matched: a stored value above the minimum, where the no-match value
    // lands.
    const int min_d = s.range.min;
    // With a minimum of 0 the no-match value is 0, so counting non-zero values needs no mask. With
    // a minimum of -16, a stored 0 is disparity -1 and a real match, so the comparison is needed.
    const int matched = disparity_.empty() ? 0
                        : min_d == 0       ? cv::countNonZero(disparity_)
                                           : cv::countNonZero(disparity_ > min_d);
    // A share from 0 to 1; the test for an empty map avoids dividing by zero.
    out.matched = disparity_.empty()
                      ? 0.0
                      : static_cast<double>(matched) / static_cast<double>(disparity_.total());
    // This runs inside the try block, so an exception from reading or comparing the ground truth
    // fails the whole frame.
    if (!frame.truth.empty()) {
      out.truth =
          CompareWithTruth(disparity_, ReadTruth(frame.truth, s.truth_scale), frame.truth, min_d);
      out.has_truth = true;
    }

    // The pictures hold nothing that changes from run to run: the label
    // names the frame and the colour scale.
    const bool colour = saves("disparity_color") || s.keep_pictures;
    if (saves("disparity8")) object_.DisparityNormalized(disparity_, normalized_);
    // Also needed when the picture is only kept in the result and not saved. The label comes after
    // the colouring, which would otherwise paint over it.
    if (colour) {
      ColourRange(disparity_, s.range, colour_);
      torvane::DrawInfo(colour_, frame.name + ", " + s.range.Label(), torvane::TOP_LEFT, 10, 0, 0);
    }
    if (saves("rectcheck")) RectificationCheck(left_rect_, right_rect_, check_);
    // 0 where no match whatever the minimum: stored value less the minimum.
    if (saves("disparity16")) disparity_.convertTo(disparity16_, CV_16U, 1.0, -min_d);
    const auto t4 = Clock::now();

    // The cloud is computed only if it is enabled and will be saved or kept.
    const bool cloud = s.cloud && (saves("cloud") || s.keep_cloud);
    if (cloud) object_.Disparity2PointCloud(disparity_, cloud_);
    const auto t5 = Clock::now();

    // Everything is encoded before the first file is written, so a failed encoding leaves no
    // temporary files behind.
    std::vector<std::pair<const char*, std::vector<unsigned char>>> encoded;
    if (saves("left_rect"))
      encoded.emplace_back("left_rect.png", EncodePng(left_rect_, PngPacking::kLiterals));
    if (saves("right_rect"))
      encoded.emplace_back("right_rect.png", EncodePng(right_rect_, PngPacking::kLiterals));
    if (saves("disparity16")) encoded.emplace_back("disparity16.png", EncodePng(disparity16_));
    if (saves("disparity8")) encoded.emplace_back("disparity8.png", EncodePng(normalized_));
    if (saves("disparity_color")) encoded.emplace_back("disparity_color.png", EncodePng(colour_));
    if (saves("rectcheck"))
      encoded.emplace_back("rectcheck.png", EncodePng(check_, PngPacking::kLiterals));
    if (cloud && saves("cloud"))
      encoded.emplace_back("cloud.ply",
                           EncodePly(cloud_, disparity_, left_rect_, s.ply_ascii, out.points));
    // Written here, on every worker; the writer makes them durable and
    // renames them into place in frame order.
    for (const auto& [suffix, bytes] : encoded) {
      const std::string path = s.out_dir + "/" + frame.name + "_" + suffix;
      // Each file is listed as soon as it is written. If a later one throws, the earlier ones are
      // in the list and are discarded below.
      out.files.push_back({WriteTemporary(path, bytes), path});
    }
    const auto t6 = Clock::now();

    // Clones, because the next frame overwrites the members and would change a result still in
    // use.
    if (s.keep_pictures) {
      out.left_rect = left_rect_.clone();
      out.colour = colour_.clone();
    }
    if (cloud && s.keep_cloud) out.cloud = cloud_.clone();
    // Encoding and writing the temporary files count as writing; the writer
    // adds its share of the flush.
    out.times.rectify = Ms(t1, t2);
    out.times.disparity = Ms(t2, t3);
    out.times.pictures = Ms(t3, t4);
    out.times.cloud = Ms(t4, t5);
    out.times.write = Ms(t5, t6);
    // Set last: an exception anywhere above skips it, and the cleanup after the handlers then
    // runs.
    out.ok = true;
  } catch (const cv::Exception& e) {
    // cv::Exception derives from std::exception, so its handler has to come first.
    out.error = "OpenCV error: " + ExceptionText(e);
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unknown error";
  }
  if (!out.ok) {
    DiscardFiles(out.files);
    out.files.clear();
  }
  return out;
}

// Gives one name per path, in the same order: the stem, or the whole file name where the stem is
// empty or occurs more than once. For a/im0.png, b/x.png and b/x.jpg the names are im0, x.png and
// x.jpg.
std::vector<std::string> FrameNames(const std::vector<std::string>& lefts) {
  namespace fs = std::filesystem;
  // A full pass of its own, because the first path with a repeated stem can be recognised only
  // after the later ones have been seen.
  std::set<std::string> stems, repeated;
  for (const std::string& p : lefts) {
    const std::string stem = fs::path(p).stem().string();
    if (!stems.insert(stem).second) repeated.insert(stem);
  }
  std::vector<std::string> names;
  for (const std::string& p : lefts) {
    std::string name = fs::path(p).stem().string();
    if (name.empty() || repeated.count(name)) name = fs::path(p).filename().string();
    names.push_back(name);
  }
  return names;
}

namespace {

// The column order must match AppendCsvRow, and the error column comes last with or without the
// truth columns.
std::string CsvHeader(bool truth) {
  std::string csv =
      "frame,status,matched,read_ms,rectify_ms,disparity_ms,pictures_ms,cloud_ms,write_ms";
  if (truth) csv += ",truth_known,truth_matched,bad1,bad2,bad4";
  csv += ",error\n";
  return csv;
}

void AppendCsvRow(std::string& csv, const FrameOutput& r, bool truth) {
  char line[512];
  const StageTimes& t = r.times;
  // A name is quoted only when it holds a separator or a quote, so that
  // the plain names of a sequence stay as they are.
  csv += r.name.find_first_of(",\"\r\n") == std::string::npos ? r.name : CsvText(r.name);
  std::snprintf(line, sizeof line, ",%s,%.4f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f", r.ok ? "ok" : "failed",
                r.matched, t.read, t.rectify, t.disparity, t.pictures, t.cloud, t.write);
  csv += line;
  if (truth) {
    // A frame without ground truth still gets five empty fields, so that its error stays in the
    // right column.
    if (r.has_truth)
      std::snprintf(line, sizeof line, ",%llu,%.4f,%.4f,%.4f,%.4f",
                    static_cast<unsigned long long>(r.truth.known), r.truth.MatchedShare(),
                    r.truth.Bad(1), r.truth.Bad(2), r.truth.Bad(4));
    else
      std::snprintf(line, sizeof line, ",,,,,");
    csv += line;
  }
  // Error text is free-form, so it is always quoted; a good frame leaves the field empty.
  csv += "," + (r.ok ? std::string() : CsvText(r.error)) + "\n";
}

// The whole file for the first `count` results, with or without the truth
// columns.
std::string CsvFileText(const std::vector<FrameOutput>& results, size_t count, bool truth) {
  std::string csv = CsvHeader(truth);
  for (size_t i = 0; i < count; ++i) AppendCsvRow(csv, results[i], truth);
  return csv;
}

// Whether `path` names the file open as `fd`, and it holds `size` bytes.
bool IsFile(const std::string& path, int fd, off_t size) {
  // Inode and device together identify a file, whatever its name. The size also shows whether
  // someone else has lengthened or cut it. If either lookup fails the answer is no.
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev && opened.st_size == size;
}

}  // namespace

// One result with ground truth is enough to give every row the truth columns.
std::string FramesCsv(const std::vector<FrameOutput>& results) {
  bool truth = false;
  for (const FrameOutput& r : results) truth |= r.has_truth;
  return CsvFileText(results, results.size(), truth);
}

// The path is built from the member, since the parameter has been moved from; this relies on dir_
// being declared before path_.
FramesCsvFile::FramesCsvFile(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/frames.csv") {}

// Removes only the hidden spare. The copy shown as frames.csv stays on disk.
FramesCsvFile::~FramesCsvFile() { Drop(spare_); }

void FramesCsvFile::Drop(Copy& copy) {
  if (!copy.name.empty()) ::unlink(copy.name.c_str());
  copy.fd.Reset();
  copy.name.clear();
  copy.rows = 0;
  copy.size = 0;
  copy.truth = false;
}

// Brings the spare up to date with the results. It appends only if the copy is open, has the same
// columns and holds no more rows than there are results. Rows already written are not compared, so
// earlier results must not change between calls.
void FramesCsvFile::WriteSpare(const std::vector<FrameOutput>& results) {
  const size_t count = results.size();
  if (spare_.fd && spare_.truth == truth_ && spare_.rows <= count) {
    // The rows it lacks, appended: it is no one's frames.csv yet.
    std::string rows;
    for (size_t i = spare_.rows; i < count; ++i) AppendCsvRow(rows, results[i], truth_);
    // The data is flushed here, before Update renames the copy into place, so that frames.csv does
    // not name unflushed rows.
    int err = torvane::io::WriteAll(spare_.fd.Get(), rows.data(), rows.size());
    if (err == 0 && ::fdatasync(spare_.fd.Get()) != 0) err = errno;
    if (err != 0) {
      // A failed write may have left half a row, so the copy is given up and the next update
      // writes a new one.
      Drop(spare_);
      throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(err));
    }
    spare_.rows = count;
    spare_.size += static_cast<off_t>(rows.size());
    return;
  }
  // A new copy, whole.
  Drop(spare_);
  const std::string text = CsvFileText(results, count, truth_);
  std::string temp;
  int err = torvane::io::WriteTemporary(path_, text.data(), text.size(), true, temp);
  if (err != 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(err));
  // Opened for appending, because a new descriptor starts at offset 0 and the next rows would
  // otherwise overwrite the header.
  torvane::io::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) {
    err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(err));
  }
  spare_.fd = std::move(fd);
  spare_.name = temp;
  spare_.rows = count;
  spare_.size = static_cast<off_t>(text.size());
  spare_.truth = truth_;
}

// With one more result per call, the first two updates write whole copies A and B. The third
// appends rows 2 and 3 to A, which still held one row, and swaps it with B; the fourth appends
// rows 3 and 4 to B.
void FramesCsvFile::Update(const std::vector<FrameOutput>& results) {
  // A shorter list than last time is taken as a new one, so the search for ground truth starts
  // again.
  if (results.size() < scanned_) scanned_ = 0, truth_ = false;
  // Looks only at results added since the last call. When the first ground truth appears, the
  // spare's columns no longer fit and WriteSpare replaces it whole.
  for (; scanned_ < results.size(); ++scanned_) truth_ |= results[scanned_].has_truth;
  WriteSpare(results);

  // The copy that frames.csv names stays, under a hidden name, as the next
  // spare: the copy is ours only while frames.csv still names it, as we
  // left it.
  std::string kept;
  if (shown_.fd && links_) {
    // Shared by all objects in the process; with the process id it keeps their hidden names apart.
    static std::atomic<unsigned> counter{0};
    for (;;) {
      kept = dir_ + "/.frames.csv.kept.tmp-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1));
      // A second name for the same file. Without it, the rename below would remove the file's last
      // name and there would be nothing to reuse.
      if (::link(path_.c_str(), kept.c_str()) == 0) break;
      const int err = errno;
      kept.clear();
      // The name is already taken, so the next number is tried.
      if (err == EEXIST) continue;
      // A folder without hard links: whole files from now on.
      if (err != ENOENT) links_ = false;
      // If frames.csv was missing there is nothing to keep this time, but links stay in use for
      // later updates.
      break;
    }
    // Checked through the new link, not through frames.csv, which another process could replace
    // between the check and the link.
    if (!kept.empty() && !IsFile(kept, shown_.fd.Get(), shown_.size)) {
      ::unlink(kept.c_str());
      kept.clear();
    }
  }
  // The rename replaces the old file in one step, so a reader opening frames.csv finds either the
  // old table or the new one.
  if (::rename(spare_.name.c_str(), path_.c_str()) != 0) {
    // Saved first, because unlink may change errno. The spare keeps its name and rows, so a later
    // update can try again with it.
    const int err = errno;
    if (!kept.empty()) ::unlink(kept.c_str());
    throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(err));
  }
  Copy replaced = std::move(shown_);
  shown_ = std::move(spare_);
  // The temporary name no longer exists after the rename, and an empty name keeps Drop from
  // unlinking anything.
  shown_.name.clear();
  spare_ = Copy();
  // The old copy brings its row count, size and columns along, which tell the next WriteSpare what
  // to append.
  if (!kept.empty()) {
    replaced.name = kept;
    spare_ = std::move(replaced);
  }
  listed_ = static_cast<long>(results.size());
  // Makes the rename itself durable. It comes after the bookkeeping, so if it throws, the object
  // still matches what is on disk.
  const int err = torvane::io::SyncFolder(dir_);
  if (err != 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(err));
}

}  // namespace torvane_depth
