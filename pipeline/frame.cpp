#include "frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "images.hpp"
#include "outputs.hpp"
#include "torvane/utility.hpp"

namespace torvane_depth {

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string CsvText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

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

FrameOutput FrameProcessor::Process(SourceFrame& frame) {
  FrameOutput out;
  out.index = frame.index;
  out.name = frame.name;
  if (frame.error.empty() && frame.left.empty() && !frame.left_path.empty()) {
    const auto start = Clock::now();
    try {
      ReadPair(frame.left_path, frame.right_path, settings_.size, frame.left, frame.right);
    } catch (const std::exception& e) {
      frame.error = e.what();
    }
    frame.read_ms = MsSince(start);
  }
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
    out.matched = disparity_.empty() ? 0.0
                                     : static_cast<double>(cv::countNonZero(disparity_)) /
                                           static_cast<double>(disparity_.total());
    if (!frame.truth.empty()) {
      out.truth = CompareWithTruth(disparity_, ReadTruth(frame.truth, s.truth_scale), frame.truth);
      out.has_truth = true;
    }

    // The pictures hold nothing that changes from run to run: the label
    // names the frame and the colour scale.
    const bool colour = saves("disparity_color") || s.keep_pictures;
    if (saves("disparity8")) object_.DisparityNormalized(disparity_, normalized_);
    if (colour) {
      ColourDisparity(disparity_, colour_);
      torvane::DrawInfo(colour_, frame.name + ", 0-64 px", torvane::TOP_LEFT, 10, 0, 0);
    }
    if (saves("rectcheck")) RectificationCheck(left_rect_, right_rect_, check_);
    if (saves("disparity16")) disparity_.convertTo(disparity16_, CV_16U);
    const auto t4 = Clock::now();

    const bool cloud = s.cloud && (saves("cloud") || s.keep_cloud);
    if (cloud) object_.Disparity2PointCloud(disparity_, cloud_);
    const auto t5 = Clock::now();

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
      out.files.push_back({WriteTemporary(path, bytes), path});
    }
    const auto t6 = Clock::now();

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
    out.ok = true;
  } catch (const cv::Exception& e) {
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

std::vector<std::string> FrameNames(const std::vector<std::string>& lefts) {
  namespace fs = std::filesystem;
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
    if (r.has_truth)
      std::snprintf(line, sizeof line, ",%llu,%.4f,%.4f,%.4f,%.4f",
                    static_cast<unsigned long long>(r.truth.known), r.truth.MatchedShare(),
                    r.truth.Bad(1), r.truth.Bad(2), r.truth.Bad(4));
    else
      std::snprintf(line, sizeof line, ",,,,,");
    csv += line;
  }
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
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev && opened.st_size == size;
}

}  // namespace

std::string FramesCsv(const std::vector<FrameOutput>& results) {
  bool truth = false;
  for (const FrameOutput& r : results) truth |= r.has_truth;
  return CsvFileText(results, results.size(), truth);
}

FramesCsvFile::FramesCsvFile(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/frames.csv") {}

FramesCsvFile::~FramesCsvFile() { Drop(spare_); }

void FramesCsvFile::Drop(Copy& copy) {
  if (!copy.name.empty()) ::unlink(copy.name.c_str());
  copy.fd.Reset();
  copy.name.clear();
  copy.rows = 0;
  copy.size = 0;
  copy.truth = false;
}

void FramesCsvFile::WriteSpare(const std::vector<FrameOutput>& results) {
  const size_t count = results.size();
  if (spare_.fd && spare_.truth == truth_ && spare_.rows <= count) {
    // The rows it lacks, appended: it is no one's frames.csv yet.
    std::string rows;
    for (size_t i = spare_.rows; i < count; ++i) AppendCsvRow(rows, results[i], truth_);
    int err = torvane::io::WriteAll(spare_.fd.Get(), rows.data(), rows.size());
    if (err == 0 && ::fdatasync(spare_.fd.Get()) != 0) err = errno;
    if (err != 0) {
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

void FramesCsvFile::Update(const std::vector<FrameOutput>& results) {
  if (results.size() < scanned_) scanned_ = 0, truth_ = false;
  for (; scanned_ < results.size(); ++scanned_) truth_ |= results[scanned_].has_truth;
  WriteSpare(results);

  // The copy that frames.csv names stays, under a hidden name, as the next
  // spare: the copy is ours only while frames.csv still names it, as we
  // left it.
  std::string kept;
  if (shown_.fd && links_) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
      kept = dir_ + "/.frames.csv.kept.tmp-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1));
      if (::link(path_.c_str(), kept.c_str()) == 0) break;
      const int err = errno;
      kept.clear();
      if (err == EEXIST) continue;
      // A folder without hard links: whole files from now on.
      if (err != ENOENT) links_ = false;
      break;
    }
    if (!kept.empty() && !IsFile(kept, shown_.fd.Get(), shown_.size)) {
      ::unlink(kept.c_str());
      kept.clear();
    }
  }
  if (::rename(spare_.name.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    if (!kept.empty()) ::unlink(kept.c_str());
    throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(err));
  }
  Copy replaced = std::move(shown_);
  shown_ = std::move(spare_);
  shown_.name.clear();
  spare_ = Copy();
  if (!kept.empty()) {
    replaced.name = kept;
    spare_ = std::move(replaced);
  }
  listed_ = static_cast<long>(results.size());
  const int err = torvane::io::SyncFolder(dir_);
  if (err != 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(err));
}

}  // namespace torvane_depth
