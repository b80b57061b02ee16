// torvane-depth's media module (libtorvane_media.so): what only videos,
// cameras and --show need (FFmpeg, OpenCV's videoio and highgui, and through
// them Qt and the codecs), kept out of the program so that a run on image
// files neither maps nor relocates them. The program loads the module when
// an option or input asks for it (LoadMedia); the module hands out the same
// objects that torvane_sources and torvane_depth_core give the programs that
// link them.
#ifndef TORVANE_TOOLS_MEDIA_MEDIA_HPP
#define TORVANE_TOOLS_MEDIA_MEDIA_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "frame_source.hpp"
#include "video_out.hpp"
#include "viewer.hpp"

namespace torvane_depth {

// The module's entry points, with the meaning of the functions of the same
// names (frame_source.hpp, viewer.hpp, video_out.hpp); each throws what
// they throw. The module is built with the program, from the same sources,
// so the objects cross between the two as C++ objects.
struct MediaModule {
  int version;  // kMediaModuleVersion
  std::unique_ptr<FrameSource> (*open_side_by_side_video)(const std::string& path,
                                                          size_t max_frames, uint64_t max_pixels);
  std::unique_ptr<FrameSource> (*open_video_pair)(const std::string& left, const std::string& right,
                                                  size_t max_frames, uint64_t max_pixels);
  std::unique_ptr<FrameSource> (*open_camera)(int index, size_t max_frames);
  std::unique_ptr<Viewer> (*open_viewer)();
  std::unique_ptr<VideoOut> (*open_video_out)(const std::string& path, cv::Size size, double fps);
};

// Changes whenever MediaModule changes: a module of another build is refused.
constexpr int kMediaModuleVersion = 1;

// The file name of the module, and the name of its one exported function,
// which returns its entry points (a static table, never null).
constexpr char kMediaModuleFile[] = "libtorvane_media.so";
constexpr char kMediaModuleEntry[] = "torvane_media_module";

// The module, loaded on the first call and kept for the life of the process:
// from the program's own folder (a build tree), else from the folder it is
// installed in beside the program (TORVANE_MEDIA_DIR, relative to the
// program's folder). `needed_for` names what asks for it ("--show", "video
// in.mp4"); when the module cannot be loaded, throws InputError with one
// sentence that names it and the module. Thread-safe.
const MediaModule& LoadMedia(const std::string& needed_for);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_MEDIA_MEDIA_HPP
