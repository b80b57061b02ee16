// A PNG encoder for the program's outputs: what OpenCV's writes (the same
// pixels, read back alike by any decoder), several times faster, through
// libdeflate.
#ifndef TORVANE_TOOLS_DEPTH_PNG_HPP
#define TORVANE_TOOLS_DEPTH_PNG_HPP

#include <opencv2/core.hpp>
#include <vector>

namespace torvane_depth {

// PNG of an 8-bit grey or BGR image or a 16-bit grey one: rows filtered with
// "Sub", compressed by libdeflate at its fastest level. The bytes depend on
// the pixels only. Throws std::runtime_error for another type.
std::vector<unsigned char> EncodePngFast(const cv::Mat& image);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_PNG_HPP
