// The media module's one entry point: the video sources, the camera, the
// window and the video writer, as torvane_sources and torvane_depth_core
// build them.
#include "frame_source.hpp"
#include "media.hpp"
#include "video_out.hpp"
#include "viewer.hpp"

namespace {

using namespace torvane_depth;

std::unique_ptr<Viewer> OpenViewer() { return std::make_unique<Viewer>(); }

std::unique_ptr<VideoOut> OpenVideoOut(const std::string& path, cv::Size size, double fps) {
  return std::make_unique<VideoOut>(path, size, fps);
}

const MediaModule kModule = {
    kMediaModuleVersion, OpenSideBySideVideo, OpenVideoPair, OpenCamera, OpenViewer, OpenVideoOut,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const torvane_depth::MediaModule*
torvane_media_module() {
  return &kModule;
}
