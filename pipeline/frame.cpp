#include "frame.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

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

std::string FramesCsv(const std::vector<FrameOutput>& results) {
  bool truth = false;
  for (const FrameOutput& r : results) truth |= r.has_truth;
  std::string csv =
      "frame,status,matched,read_ms,rectify_ms,disparity_ms,pictures_ms,cloud_ms,write_ms";
  if (truth) csv += ",truth_known,truth_matched,bad1,bad2,bad4";
  csv += ",error\n";
  char line[512];
  for (const FrameOutput& r : results) {
    const StageTimes& t = r.times;
    // A name is quoted only when it holds a separator or a quote, so that
    // the plain names of a sequence stay as they are.
    csv += r.name.find_first_of(",\"\r\n") == std::string::npos ? r.name : CsvText(r.name);
    std::snprintf(line, sizeof line, ",%s,%.4f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f",
                  r.ok ? "ok" : "failed", r.matched, t.read, t.rectify, t.disparity, t.pictures,
                  t.cloud, t.write);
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
  return csv;
}

}  // namespace torvane_depth
