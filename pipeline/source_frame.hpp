// One frame of a sequence as its source hands it to the frame pipeline.
#ifndef TORVANE_PIPELINE_SOURCE_FRAME_HPP
#define TORVANE_PIPELINE_SOURCE_FRAME_HPP

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

namespace torvane_depth {

// One frame as read: both images decoded, or the reason they could not be.
struct SourceFrame {
  size_t index = 0;     // 0, 1, ... in the order of the source
  std::string name;     // output file stem: the left file's, or frame000001, ...
  cv::Mat left, right;  // 8-bit, grey or BGR, of the source's size
  // Files still to be read, by the worker that takes the frame (so that
  // decoding runs on every worker), when `left` is empty.
  std::string left_path, right_path;
  std::string truth;   // path of this frame's ground-truth map, or empty
  double read_ms = 0;  // reading and decoding
  std::string error;   // when not empty the frame failed; the run goes on
};

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_SOURCE_FRAME_HPP
