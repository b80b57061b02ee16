// The colour disparity pictures as an MJPG video in an AVI file, written by
// OpenCV's own encoder so that no FFmpeg is needed.
#include "video_out.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/videoio.hpp>
#include <stdexcept>

#include "options.hpp"

namespace torvane_depth {

namespace {

// The file holds a whole number of frames a second, at least one (the
// encoder refuses less): 29.97 is written as 30, 0.5 as 1.
double WholeRate(double fps) { return std::max(1.0, std::round(fps)); }

}  // namespace

struct VideoOut::Impl {
  cv::VideoWriter writer;
  cv::Size size;
};

VideoOut::VideoOut(const std::string& path, cv::Size size, double fps)
    : impl_(std::make_unique<Impl>()) {
  const std::string what = "cannot create video " + path;
  // The encoder takes only these spellings of the extension.
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext != ".avi" && ext != ".AVI" && ext != ".Avi")
    throw InputError(what + ": its name must end in .avi");
  if (!(fps > 0) || !std::isfinite(fps)) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", fps);
    throw InputError(what + " at " + rate + " frames a second");
  }
  if (size.width <= 0 || size.height <= 0) throw InputError(what + ": its frames have no pixels");
  impl_->size = size;
  errno = 0;
  if (!impl_->writer.open(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                          WholeRate(fps), size, true))
    throw InputError(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

// The writer completes the file (its index) as it is released.
VideoOut::~VideoOut() = default;

void VideoOut::Add(const cv::Mat& picture) {
  if (picture.type() != CV_8UC3 || picture.size() != impl_->size)
    throw std::invalid_argument("VideoOut::Add: the picture is not CV_8UC3 of the video's size");
  impl_->writer.write(picture);
}

}  // namespace torvane_depth
