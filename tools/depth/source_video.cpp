// Frames from videos and cameras (to be written).
#include <cstdio>

#include "frame_source.hpp"
#include "options.hpp"

namespace torvane_depth {

std::string VideoFrameName(size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "frame%06zu", index + 1);
  return name;
}

std::unique_ptr<FrameSource> OpenSideBySideVideo(const std::string& path, size_t) {
  throw InputError("cannot read video " + path + ": not supported yet");
}
std::unique_ptr<FrameSource> OpenVideoPair(const std::string& left, const std::string&, size_t) {
  throw InputError("cannot read video " + left + ": not supported yet");
}
std::unique_ptr<FrameSource> OpenCamera(int index, size_t) {
  throw InputError("cannot open camera " + std::to_string(index) + ": not supported yet");
}

}  // namespace torvane_depth
