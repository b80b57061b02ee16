// torvane-calibrate: a stereo rig's calibration from views of a board, from
// folders, videos or a camera, optionally captured live; the kit's
// calibration files and a report out.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "board.hpp"
#include "cli.hpp"
#include "detect.hpp"
#include "frame_source.hpp"
#include "images.hpp"
#include "live.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "report.hpp"
#include "solve.hpp"

using namespace torvane_calibrate_tool;
using torvane_calibrate::ImagePair;
using torvane_calibrate::PairDetection;

namespace {

std::atomic<bool> g_stop{false};

extern "C" void OnInterrupt(int) { g_stop.store(true); }

std::unique_ptr<torvane_depth::FrameSource> OpenSource(const Options& o) {
  if (o.Folders()) return torvane_depth::OpenFolders(o.left_dir, o.right_dir, 0);
  if (!o.video.empty()) return torvane_depth::OpenSideBySideVideo(o.video, 0, o.max_pixels);
  if (!o.left_video.empty())
    return torvane_depth::OpenVideoPair(o.left_video, o.right_video, 0, o.max_pixels);
  return torvane_depth::OpenCamera(o.camera, 0);
}

cv::Mat Grey(const cv::Mat& image) {
  if (image.channels() == 1) return image;
  cv::Mat grey;
  cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return grey;
}

// Both images of a frame in grey; a frame that could not be read is bad
// input.
void ReadFrame(torvane_depth::SourceFrame& frame, cv::Size size, cv::Mat& left, cv::Mat& right) {
  if (!frame.error.empty()) throw InputError(frame.error);
  if (frame.left.empty())
    torvane_depth::ReadPair(frame.left_path, frame.right_path, size, frame.left, frame.right);
  left = Grey(frame.left);
  right = Grey(frame.right);
}

std::string BoardText(const torvane_calibrate::Board& b) {
  const char* kind = b.kind == torvane_calibrate::BoardKind::kChessboard ? "chessboard"
                     : b.kind == torvane_calibrate::BoardKind::kCharuco  ? "ChArUco board"
                                                                         : "circles grid";
  return std::string(kind) + " " + std::to_string(b.size.width) + "x" +
         std::to_string(b.size.height);
}

// "All cores" are those this process may run on (its affinity and CPU
// quota), as OpenCV counts them.
int Threads(const Options& o) {
  return o.settings.threads > 0 ? o.settings.threads : cv::getNumberOfCPUs();
}

// Calibrates from the detections, prints the figures and writes the
// outputs. Throws InputError when they give no calibration.
torvane_calibrate::Result CalibrateDetections(const Options& o,
                                              const std::vector<PairDetection>& detections,
                                              cv::Size size) {
  const size_t usable = static_cast<size_t>(std::count_if(
      detections.begin(), detections.end(), [](const PairDetection& d) { return d.Usable(); }));
  if (usable == 0)
    throw InputError("the " + BoardText(o.board) + " was found in none of the " +
                     std::to_string(detections.size()) + " pairs (check --board and --size)");
  std::cerr << "torvane-calibrate: board found in both images of " << usable << " of "
            << detections.size() << " pairs; calibrating\n";
  torvane_calibrate::Settings settings = o.settings;
  settings.threads = Threads(o);
  torvane_calibrate::Result result =
      torvane_calibrate::Calibrate(o.board, detections, size, settings);
  std::fputs(torvane_calibrate::Summary(result, o.board).c_str(), stdout);
  std::fflush(stdout);
  for (const torvane_calibrate::ViewReport& v : result.views) {
    if (!v.used) std::cerr << "torvane-calibrate: not used: " << v.name << ": " << v.reason << '\n';
    if (v.used && v.corners_dropped > 0)
      std::cerr << "torvane-calibrate: " << v.name << ": " << v.corners_dropped
                << (v.corners_dropped == 1 ? " corner" : " corners")
                << " dropped as outliers (residual over " << settings.corner_outlier
                << " times the RMS and 1 px)\n";
  }
  for (const std::string& path : WriteOutputs(o, result))
    std::cerr << "torvane-calibrate: wrote " << path << '\n';
  return result;
}

// The same from pairs of images (the views the live window took).
torvane_calibrate::Result CalibratePairs(const Options& o, const std::vector<ImagePair>& pairs,
                                         cv::Size size) {
  std::cerr << "torvane-calibrate: finding the " << BoardText(o.board) << " in " << pairs.size()
            << " pairs\n";
  return CalibrateDetections(o, torvane_calibrate::DetectPairs(o.board, pairs, Threads(o)), size);
}

// The detections of the pairs the run uses, every Step()-th of the source.
// The images are detected a batch at a time as they are read and then let
// go, so that a long video needs the memory of one batch, not of all its
// frames.
std::vector<PairDetection> ReadAndDetect(const Options& o, torvane_depth::FrameSource& source) {
  const int threads = Threads(o);
  const size_t batch = 4 * static_cast<size_t>(threads);
  std::cerr << "torvane-calibrate: finding the " << BoardText(o.board) << " in the pairs on "
            << threads << (threads == 1 ? " thread\n" : " threads\n");
  std::vector<PairDetection> detections;
  std::vector<ImagePair> pairs;
  const auto detect = [&] {
    for (PairDetection& d : torvane_calibrate::DetectPairs(o.board, pairs, threads))
      detections.push_back(std::move(d));
    pairs.clear();
  };
  const size_t step = o.Step();
  torvane_depth::SourceFrame frame;
  size_t read = 0;
  for (size_t index = 0; !g_stop.load() && source.Next(frame); ++index) {
    if (index % step != 0) continue;
    ImagePair pair;
    pair.name = frame.name;
    ReadFrame(frame, source.Size(), pair.left, pair.right);
    // The source may reuse its buffers for the next frame.
    if (pair.left.data == frame.left.data) pair.left = pair.left.clone();
    if (pair.right.data == frame.right.data) pair.right = pair.right.clone();
    pairs.push_back(std::move(pair));
    if (pairs.size() >= batch) detect();
    if (o.Camera() && ++read >= kMaxCameraViews) {
      std::cerr << "torvane-calibrate: " << kMaxCameraViews << " views read from the camera\n";
      break;
    }
  }
  if (!pairs.empty()) detect();
  if (detections.empty()) throw InputError("the input holds no pair");
  return detections;
}

// The live capture: frames shown as they come, views taken by coverage, c
// calibrates, the end of a video calibrates too.
int RunLive(const Options& o, torvane_depth::FrameSource& source) {
  LiveWindow window(o.board, source.Size());
  size_t calibrated_views = 0;  // views in the last calibration written
  auto calibrate = [&]() {
    const std::vector<ImagePair>& views = window.Views();
    if (views.empty())
      throw InputError("no view was taken: the board was never seen still in both images");
    const torvane_calibrate::Result result = CalibratePairs(o, views, source.Size());
    calibrated_views = views.size();
    char line[160];
    std::snprintf(line, sizeof line, "calibrated from %zu views: RMS %.3f px, epipolar %.3f px",
                  views.size(), result.rms, result.epipolar_rms);
    window.SetMessage(line);
  };

  torvane_depth::SourceFrame frame;
  cv::Mat left, right;
  bool ended = false;  // the source has no more frames
  while (!g_stop.load()) {
    if (!source.Next(frame)) {
      ended = true;
      break;
    }
    ReadFrame(frame, source.Size(), left, right);
    const LiveWindow::Request request = window.Look(left, right, frame.name);
    if (request == LiveWindow::Request::kQuit) break;
    if (request == LiveWindow::Request::kCalibrate) {
      // A failed calibration (too few views) is said in the window; the
      // capture goes on.
      try {
        calibrate();
      } catch (const InputError& e) {
        std::cerr << "torvane-calibrate: " << e.what() << '\n';
        window.SetMessage(e.what());
      }
    }
  }
  if (!ended) {
    if (calibrated_views == 0)
      std::cerr << "torvane-calibrate: ended with " << window.Views().size()
                << " views taken and nothing calibrated\n";
    return 0;
  }
  // The end of a video: its views are calibrated (unless that was done
  // with them all already), and the window stays with the result.
  std::cerr << "torvane-calibrate: end of the input, " << window.Views().size() << " views taken\n";
  window.SetStatus("end of the input: q ends");
  if (calibrated_views != window.Views().size() || calibrated_views == 0) calibrate();
  window.Hold(g_stop);
  return 0;
}

int Run(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (!torvane_depth::StartRun(options.help, HelpText(), options.max_pixels)) return 0;
  // --jobs also bounds the solve's threads, which are OpenCV's pool.
  if (options.settings.threads > 0) cv::setNumThreads(options.settings.threads);
  CheckOutputs(options);
  const std::unique_ptr<torvane_depth::FrameSource> source = OpenSource(options);
  // Ctrl-C ends the reading of a camera, whose frames are then calibrated,
  // and the live window.
  if (options.Camera() || options.show) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
  }
  if (options.Camera() && !options.show)
    std::cerr << "torvane-calibrate: reading camera " << options.camera << ", one frame in "
              << options.Step() << ", until Ctrl-C\n";
  if (options.show) return RunLive(options, *source);
  const std::vector<PairDetection> detections = ReadAndDetect(options, *source);
  // The camera is read: a further Ctrl-C ends the program.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  CalibrateDetections(options, detections, source->Size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return torvane_depth::RunMain("torvane-calibrate", [&] { return Run(argc, argv); });
}
