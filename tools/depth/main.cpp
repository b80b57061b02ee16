// torvane-depth: raw stereo pairs in; rectified images, disparity maps,
// pictures of them and coloured point clouds out.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "outputs.hpp"
#include "pipeline.hpp"
#include "sim/synthetic_rig.hpp"

namespace fs = std::filesystem;
using namespace torvane_depth;

namespace {

void CreateOutputFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir))
    throw InputError("cannot create output folder " + dir + ": " +
                     (ec ? ec.message() : std::string("not a folder")));
}

std::string StemOf(const std::string& path) {
  const std::string stem = fs::path(path).stem().string();
  return stem.empty() ? std::string("frame") : stem;
}

void PrintSummary(const RunSummary& run, const std::string& out) {
  size_t done = 0;
  StageTimes total;
  for (const FrameResult& r : run.results) {
    if (!r.ok) continue;
    ++done;
    total += r.times;
  }
  const size_t failed = run.results.size() - done;
  std::printf("frames: %zu done, %zu failed, in %.2f s (%.2f frames/s)\n", done, failed,
              run.seconds, run.seconds > 0 ? done / run.seconds : 0.0);
  if (done > 0) {
    const double n = static_cast<double>(done);
    std::printf(
        "mean per frame: read %.1f ms, rectify %.1f ms, disparity %.1f ms, pictures %.1f ms, "
        "cloud %.1f ms, write %.1f ms\n",
        total.read / n, total.rectify / n, total.disparity / n, total.pictures / n, total.cloud / n,
        total.write / n);
  }
  std::printf("outputs in %s/\n", out.c_str());
}

// One pair on one object; returns the processor so that its cloud can be
// inspected. Any failure is bad input.
RunSummary RunPair(const Options& options, const Frame& frame, cv::Mat* cloud = nullptr) {
  const DepthMapLibrary library(options.library);
  const torvane::CalibrationParameters calib = LoadCalibration(options);
  const auto start = std::chrono::steady_clock::now();
  cv::Mat left, right;
  ReadPair(frame, cv::Size(), left, right);
  const double read_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  DepthMapLibrary::Object object = library.Create();
  SetUp(*object, calib, left.size(), options);
  CreateOutputFolder(options.out);

  FrameProcessor processor(*object, left.size(), options.out, options.ply_ascii);
  RunSummary run;
  run.results.push_back(processor.Process(frame, left, right, read_ms));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!run.results[0].ok) throw InputError(run.results[0].error);
  if (cloud != nullptr) *cloud = processor.cloud().clone();
  return run;
}

int RunSequence(const Options& options) {
  const std::vector<Frame> frames = ListSequence(options.left_dir, options.right_dir);
  const DepthMapLibrary library(options.library);
  const torvane::CalibrationParameters calib = LoadCalibration(options);
  // The image size of the whole sequence is the first left image's.
  const cv::Size size = ReadImage(frames[0].left, "left image").size();
  int jobs = options.jobs;
  if (jobs <= 0) jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  CreateOutputFolder(options.out);

  const RunSummary run = RunFrames(library, calib, size, frames, options, jobs);
  PrintSummary(run, options.out);
  size_t failed = 0;
  for (const FrameResult& r : run.results) failed += !r.ok;
  if (failed == 0) return 0;
  std::cerr << "torvane-depth: " << failed << " of " << frames.size() << " frames failed:\n";
  for (size_t i = 0; i < frames.size(); ++i)
    if (!run.results[i].ok)
      std::cerr << "  " << frames[i].name << ": " << run.results[i].error << '\n';
  return 1;
}

// The built-in default: a synthetic rig and scene with known depth.
int RunSynthetic(Options options) {
  CreateOutputFolder(options.out);
  const torvane_sim::SyntheticRig rig = torvane_sim::SyntheticRig::Default();
  const std::vector<torvane_sim::Plane> scene = torvane_sim::DepthScene();
  cv::Mat raw_left, raw_right;
  rig.Render(scene, raw_left, raw_right);

  const std::string prefix = options.out + "/synthetic";
  Frame frame{"synthetic", prefix + "_left_raw.png", prefix + "_right_raw.png"};
  WriteFileAtomically(frame.left, EncodePng(raw_left));
  WriteFileAtomically(frame.right, EncodePng(raw_right));
  // The calibration is saved beside its final name and renamed into place,
  // keeping the extension that selects the syntax.
  options.calib = prefix + "_calibration.yml";
  const std::string temp =
      options.out + "/.synthetic_calibration.tmp-" + std::to_string(::getpid()) + ".yml";
  if (rig.Calibration().Save(temp) != torvane::SUCCESS ||
      std::rename(temp.c_str(), options.calib.c_str()) != 0) {
    std::remove(temp.c_str());
    throw InputError("cannot write " + options.calib);
  }

  cv::Mat cloud;
  const RunSummary run = RunPair(options, frame, &cloud);
  PrintSummary(run, options.out);

  cv::Mat R1, P1, plane_index;
  rig.LeftRectification(R1, P1);
  const cv::Mat truth =
      torvane_sim::SyntheticRig::RectifiedDepth(scene, R1, P1, rig.size, plane_index);
  const torvane_sim::DepthStats stats = torvane_sim::CompareDepth(cloud, truth, plane_index);
  std::printf(
      "depth against the truth: %.1f %% of pixels matched, median error of Z %+.2f %%, "
      "95th percentile |error| %.2f %%\n",
      100 * stats.matched_fraction, 100 * stats.median_error, 100 * stats.p95_abs_error);
  return 0;
}

int Run(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return 0;
  }
  // Failures are reported here, once each; OpenCV's own log lines would only
  // repeat them.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  if (options.Synthetic()) return RunSynthetic(options);
  if (options.Sequence()) return RunSequence(options);
  const RunSummary run = RunPair(options, Frame{StemOf(options.left), options.left, options.right});
  PrintSummary(run, options.out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const InputError& e) {
    std::cerr << "torvane-depth: " << e.what() << '\n';
  } catch (const cv::Exception& e) {
    std::cerr << "torvane-depth: OpenCV error: " << (e.err.empty() ? e.what() : e.err.c_str())
              << '\n';
  } catch (const std::exception& e) {
    std::cerr << "torvane-depth: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "torvane-depth: unknown error\n";
  }
  return 2;
}
