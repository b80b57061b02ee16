// One frame through the depth map: rectified, matched, drawn, reprojected,
// measured against its ground truth and encoded into the files it writes.
#ifndef TORVANE_PIPELINE_FRAME_HPP
#define TORVANE_PIPELINE_FRAME_HPP

#include <cstddef>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input_error.hpp"
#include "outputs.hpp"
#include "source_frame.hpp"
#include "torvane/depthmap.hpp"
#include "truth.hpp"

namespace torvane_depth {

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

// frames.csv: a header line and one row per frame.
std::string FramesCsv(const std::vector<FrameOutput>& results);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_FRAME_HPP
