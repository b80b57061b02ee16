// The depth pipeline of torvane-depth: the depth-map library loaded at run
// time, the calibration, and frames processed by one or more workers.
#ifndef TORVANE_TOOLS_DEPTH_PIPELINE_HPP
#define TORVANE_TOOLS_DEPTH_PIPELINE_HPP

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "options.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/depthmap.hpp"

namespace torvane_depth {

// The library, opened with dlopen; the program reaches the depth map only
// through the two entry points and the DepthMap interface.
class DepthMapLibrary {
 public:
  struct Destroy {
    void (*destroy)(torvane::DepthMap*);
    void operator()(torvane::DepthMap* object) const { destroy(object); }
  };
  using Object = std::unique_ptr<torvane::DepthMap, Destroy>;

  // `path` empty: the SONAME. Throws InputError. The library stays loaded
  // for the life of the process.
  explicit DepthMapLibrary(const std::string& path);
  Object Create() const;

 private:
  torvane::DepthMap* (*create_)() = nullptr;
  void (*destroy_)(torvane::DepthMap*) = nullptr;
};

// Reads the calibration the options name and checks that its matrices are
// present and usable; throws InputError with a sentence naming the file.
torvane::CalibrationParameters LoadCalibration(const Options& options);

// Sets up `object` for `size`, turning OpenCV's error into InputError.
void SetUp(torvane::DepthMap& object, const torvane::CalibrationParameters& calib,
           const cv::Size& size, const Options& options);

// Reads an image for matching (8-bit, grey or BGR); throws InputError.
cv::Mat ReadImage(const std::string& path, const std::string& what);

struct Frame {
  std::string name;  // output file stem
  std::string left, right;
};

// Reads both images of a frame and checks that they are of one size, and of
// `size` unless it is empty; throws InputError.
void ReadPair(const Frame& frame, const cv::Size& size, cv::Mat& left, cv::Mat& right);

// Milliseconds spent in each stage of one frame.
struct StageTimes {
  double read = 0, rectify = 0, disparity = 0, pictures = 0, cloud = 0, write = 0;
  StageTimes& operator+=(const StageTimes& o);
};

struct FrameResult {
  bool ok = false;
  std::string error;  // when not ok
  StageTimes times;
  size_t points = 0;
};

// Runs one frame after another on one depth-map object, writing the outputs
// into the folder; keeps its matrices from frame to frame.
class FrameProcessor {
 public:
  FrameProcessor(torvane::DepthMap& object, cv::Size size, std::string out_dir, bool ply_ascii);
  // Reads the pair and processes it. Never throws: a failure is reported in
  // the result.
  FrameResult Process(const Frame& frame);
  // Processes a pair already read by ReadPair in `read_ms`. Never throws.
  FrameResult Process(const Frame& frame, const cv::Mat& left, const cv::Mat& right,
                      double read_ms);
  const cv::Mat& cloud() const { return cloud_; }

 private:
  torvane::DepthMap& object_;
  cv::Size size_;
  std::string out_dir_;
  bool ply_ascii_;
  cv::Mat left_rect_, right_rect_, left_grey_, right_grey_, disparity_, normalized_, cloud_;
  cv::Mat colour_, check_, disparity16_;
};

// The frames of a sequence: the files of the two folders paired by sorted
// name. Throws InputError.
std::vector<Frame> ListSequence(const std::string& left_dir, const std::string& right_dir);

struct RunSummary {
  std::vector<FrameResult> results;  // in the order of the frames
  double seconds = 0;                // wall time
};

// Processes `frames` with `jobs` workers, each with its own object, reporting
// progress on stderr.
RunSummary RunFrames(const DepthMapLibrary& library, const torvane::CalibrationParameters& calib,
                     const cv::Size& size, const std::vector<Frame>& frames, const Options& options,
                     int jobs);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_PIPELINE_HPP
