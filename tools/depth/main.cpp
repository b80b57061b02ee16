// torvane-depth: stereo pairs in, from files, folders, videos or a camera;
// rectified images, disparity maps, pictures of them and coloured point
// clouds out.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "cli.hpp"
#include "frame.hpp"
#include "frame_source.hpp"
#include "images.hpp"
#include "io/file_io.hpp"
#include "library.hpp"
#include "media.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "run.hpp"
#include "sim/synthetic_rig.hpp"
#include "truth.hpp"
#include "video_out.hpp"
#include "viewer.hpp"

namespace fs = std::filesystem;
using namespace torvane_depth;

namespace {

std::atomic<bool> g_stop{false};

extern "C" void OnInterrupt(int) { g_stop.store(true); }

void CreateOutputFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir))
    throw InputError("cannot create output folder " + dir + ": " +
                     (ec ? ec.message() : std::string("not a folder")));
}

std::unique_ptr<FrameSource> OpenSource(const Options& o) {
  if (!o.left.empty()) return OpenPair(o.left, o.right);
  if (!o.left_dir.empty()) return OpenFolders(o.left_dir, o.right_dir, o.frames);
  // Videos and cameras through the media module, loaded for them only.
  if (!o.video.empty())
    return LoadMedia("video " + o.video).open_side_by_side_video(o.video, o.frames, o.max_pixels);
  if (!o.left_video.empty())
    return LoadMedia("video " + o.left_video)
        .open_video_pair(o.left_video, o.right_video, o.frames, o.max_pixels);
  return LoadMedia("camera " + std::to_string(o.camera)).open_camera(o.camera, o.frames);
}

std::unique_ptr<Viewer> OpenViewer() { return LoadMedia("--show").open_viewer(); }

// The truth files of the run, checked before anything is written.
std::vector<std::string> TruthFiles(const Options& o, const FrameSource& source) {
  std::vector<std::string> files;
  if (!o.truth.empty()) files.push_back(o.truth);
  if (!o.truth_dir.empty()) {
    files = ListFolder(o.truth_dir, "truth folder");
    const size_t count = source.Count();
    if (count > 0 && files.size() < count)
      throw InputError("truth folder " + o.truth_dir + " holds " + std::to_string(files.size()) +
                       " files for " + std::to_string(count) + " frames");
  }
  // The first map must read, with its scale, and fit the frames.
  if (!files.empty()) {
    const cv::Mat first = ReadTruth(files[0], o.truth_scale);
    if (first.size() != source.Size())
      throw InputError("ground truth " + files[0] + " is " + SizeText(first.size()) +
                       ", not the frames' " + SizeText(source.Size()));
  }
  return files;
}

void PrintSummary(const RunSummary& run, const std::string& out) {
  size_t done = 0;
  StageTimes total;
  TruthCounts truth;
  bool has_truth = false;
  for (const FrameOutput& r : run.results) {
    if (!r.ok) continue;
    ++done;
    total += r.times;
    if (r.has_truth) truth += r.truth, has_truth = true;
  }
  const size_t failed = run.results.size() - done;
  std::printf("frames: %zu done, %zu failed, in %.2f s (%.2f frames/s)%s\n", done, failed,
              run.seconds, run.seconds > 0 ? done / run.seconds : 0.0,
              run.stopped ? ", stopped" : "");
  if (done > 0) {
    const double n = static_cast<double>(done);
    std::printf(
        "mean per frame: read %.1f ms, rectify %.1f ms, disparity %.1f ms, pictures %.1f ms, "
        "cloud %.1f ms, write %.1f ms\n",
        total.read / n, total.rectify / n, total.disparity / n, total.pictures / n, total.cloud / n,
        total.write / n);
  }
  if (has_truth)
    std::printf(
        "against the truth: %.2f %% of known pixels matched; bad-1 %.2f %%, bad-2 %.2f %%, "
        "bad-4 %.2f %% of those\n",
        100 * truth.MatchedShare(), 100 * truth.Bad(1), 100 * truth.Bad(2), 100 * truth.Bad(4));
  std::printf("outputs in %s/ (per frame: %s/frames.csv)\n", out.c_str(), out.c_str());
}

// Runs `source` with everything the options ask for; returns the summary.
// Every check that can fail on bad input comes before the output folder is
// created.
RunSummary RunInput(const Options& options, FrameSource& source, bool keep_cloud,
                    std::unique_ptr<Viewer> viewer = nullptr) {
  const cv::Size size = source.Size();
  const std::vector<std::string> truth_files = TruthFiles(options, source);
  const DepthMapLibrary library(options.library);
  torvane::CalibrationParameters calib;
  const bool calibrated = !options.rectified || options.focal > 0;
  if (!options.rectified) calib = LoadCalibration(options);
  if (options.rectified && options.focal > 0) calib = RectifiedRig(options, size);

  // One job per core by default: a frame on one core is the matcher at its
  // most efficient, and each frame's files are encoded beside the others;
  // cores left over go to the matchers (OpenCV's pool).
  // The cores this process may run on (its affinity and CPU quota), which
  // is what OpenCV's pool grants.
  const int cores = std::max(1, cv::getNumberOfCPUs());
  size_t workers =
      options.SinglePair() ? 1 : static_cast<size_t>(options.jobs > 0 ? options.jobs : cores);
  if (source.Count() > 0) workers = std::min(workers, source.Count());
  workers = std::max<size_t>(1, workers);
  // The first depth map's set-up (its rectification maps) has every core
  // while nothing else runs; the frames then share them out.
  cv::setNumThreads(cores);

  FrameProcessor::Settings settings;
  settings.out_dir = options.out;
  settings.size = size;
  settings.save = options.save;
  settings.rectified = options.rectified;
  settings.cloud = calibrated;
  settings.ply_ascii = options.ply_ascii;
  settings.truth_scale = options.truth_scale;
  settings.keep_pictures = options.show || !options.video_out.empty();
  settings.keep_cloud = keep_cloud;
  // Each worker's depth map, with its own copy of the matrices: separate
  // objects share nothing. The first is set up here, where a calibration
  // that cannot rectify fails before anything is written; the others on
  // their workers' threads as these start, beside each other and the
  // reading of the first frames.
  std::vector<DepthMapLibrary::Object> objects(workers);
  std::vector<torvane::CalibrationParameters> calibs(workers);
  std::vector<std::unique_ptr<FrameProcessor>> processors(workers);
  auto make = [&](size_t i) {
    objects[i] = library.Create();
    ApplyMatcherSettings(options.matcher, *objects[i], false);
    if (i == 0) settings.range = RangeOf(*objects[i]);
    if (calibrated) {
      calibs[i] =
          torvane::CalibrationParameters(calib.M1.clone(), calib.D1.clone(), calib.M2.clone(),
                                         calib.D2.clone(), calib.R.clone(), calib.T.clone());
      SetUp(*objects[i], calibs[i], size, options);
    }
    processors[i] = std::make_unique<FrameProcessor>(*objects[i], settings);
    return processors[i].get();
  };
  make(0);
  cv::setNumThreads(std::max(1, cores / static_cast<int>(workers)));

  if (options.show && !viewer) viewer = OpenViewer();
  CreateOutputFolder(options.out);
  std::unique_ptr<VideoOut> video;
  if (!options.video_out.empty())
    video = LoadMedia("--video-out")
                .open_video_out(options.video_out, size, source.Fps() > 0 ? source.Fps() : 10.0);

  RunSinks sinks;
  sinks.out_dir = options.out;
  sinks.truth_files = truth_files;
  sinks.video = video.get();
  sinks.viewer = viewer.get();
  sinks.progress = !options.SinglePair();
  RunSummary run = RunFrames(
      source, workers, [&](size_t i) { return i == 0 ? processors[0].get() : make(i); }, sinks,
      g_stop);
  // A file or a video has ended: the window stays until it is closed.
  if (viewer && !run.stopped) viewer->Hold(g_stop);
  return run;
}

int Finish(const RunSummary& run, const Options& options) {
  PrintSummary(run, options.out);
  size_t failed = 0;
  for (const FrameOutput& r : run.results) failed += !r.ok;
  if (failed == 0) return 0;
  std::cerr << "torvane-depth: " << failed << " of " << run.results.size() << " frames failed:\n";
  for (const FrameOutput& r : run.results)
    if (!r.ok) std::cerr << "  " << r.name << ": " << r.error << '\n';
  return 1;
}

// The built-in default: a synthetic rig and scene with known depth.
int RunSynthetic(Options options) {
  // The window first: without a display, nothing is written.
  std::unique_ptr<Viewer> viewer;
  if (options.show) viewer = OpenViewer();
  CreateOutputFolder(options.out);
  const torvane_sim::SyntheticRig rig = torvane_sim::SyntheticRig::Default();
  const std::vector<torvane_sim::Plane> scene = torvane_sim::DepthScene();
  cv::Mat raw_left, raw_right;
  rig.Render(scene, raw_left, raw_right);

  const std::string prefix = options.out + "/synthetic";
  options.left = prefix + "_left_raw.png";
  options.right = prefix + "_right_raw.png";
  WriteFileAtomically(options.left, EncodePng(raw_left));
  WriteFileAtomically(options.right, EncodePng(raw_right));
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

  const std::unique_ptr<FrameSource> source = OpenPair(options.left, options.right, "synthetic");
  const RunSummary run = RunInput(options, *source, true, std::move(viewer));
  const FrameOutput& result = run.results.at(0);
  if (!result.ok) throw InputError(result.error);
  PrintSummary(run, options.out);

  cv::Mat R1, P1, plane_index;
  rig.LeftRectification(R1, P1);
  const cv::Mat truth =
      torvane_sim::SyntheticRig::RectifiedDepth(scene, R1, P1, rig.size, plane_index);
  const torvane_sim::DepthStats stats = torvane_sim::CompareDepth(result.cloud, truth, plane_index);
  std::printf(
      "depth against the truth: %.1f %% of pixels matched, median error of Z %+.2f %%, "
      "95th percentile |error| %.2f %%\n",
      100 * stats.matched_fraction, 100 * stats.median_error, 100 * stats.p95_abs_error);
  return 0;
}

// The matcher's settings, checked with a depth map's own before anything is
// read or written.
void CheckMatcher(const Options& options) {
  if (options.matcher.Empty()) return;
  const DepthMapLibrary library(options.library);
  const DepthMapLibrary::Object object = library.Create();
  ApplyMatcherSettings(options.matcher, *object, false);
}

int Run(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.help) {
    // In one write, whole, even to a reader that stops at the first line it
    // wants (grep -q) and closes the pipe: stdio would write it in blocks,
    // the later ones into the closed pipe.
    const std::string text = HelpText();
    std::fflush(stdout);
    torvane::io::WriteAll(1, text.data(), text.size());
    return 0;
  }
  if (!StartRun(options.help, HelpText(), options.max_pixels)) return 0;
  CheckMatcher(options);
  // Ctrl-C ends the reading; what has been read is finished and written.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  if (options.Synthetic()) return RunSynthetic(options);
  const std::unique_ptr<FrameSource> source = OpenSource(options);
  const RunSummary run = RunInput(options, *source, false);
  // One pair that fails is bad input.
  if (options.SinglePair() && !run.results.empty() && !run.results[0].ok)
    throw InputError(run.results[0].error);
  return Finish(run, options);
}

}  // namespace

int main(int argc, char** argv) {
  // Frames allocate buffers of megabytes and free them again; kept in the
  // heap rather than mapped and unmapped each time, their pages are not
  // faulted in anew for every frame.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return RunMain("torvane-depth", [&] { return Run(argc, argv); });
}
