// The colour disparity pictures as a video (to be written).
#include "video_out.hpp"

#include "options.hpp"

namespace torvane_depth {

struct VideoOut::Impl {};

VideoOut::VideoOut(const std::string& path, cv::Size, double) {
  throw InputError("cannot write video " + path + ": not supported yet");
}
VideoOut::~VideoOut() = default;
void VideoOut::Add(const cv::Mat&) {}

}  // namespace torvane_depth
