// Loading the media module from beside the program.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "input_error.hpp"
#include "media.hpp"

#ifndef TORVANE_MEDIA_DIR
#error "TORVANE_MEDIA_DIR must name the module's folder, relative to the program's"
#endif

namespace torvane_depth {

namespace {

// The folder of the running program, from /proc/self/exe; "" when unknown.
std::string ProgramFolder() {
  std::vector<char> path(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= path.size() - 1) return "";
  const std::string exe(path.data(), static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

// The module's paths to try, in order: beside the program, then where it is
// installed for it.
std::vector<std::string> Candidates() {
  const std::string folder = ProgramFolder();
  if (folder.empty()) return {};
  std::vector<std::string> paths{folder + "/" + kMediaModuleFile};
  const std::string installed = std::string(TORVANE_MEDIA_DIR);
  if (!installed.empty() && installed != ".")
    paths.push_back(folder + "/" + installed + "/" + kMediaModuleFile);
  return paths;
}

const MediaModule* Load(std::string& why) {
  const std::vector<std::string> paths = Candidates();
  if (paths.empty()) {
    why = "the program's own folder is unknown";
    return nullptr;
  }
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    ::dlerror();
    // RTLD_LOCAL: the module's libraries (Qt, FFmpeg, OpenCV's video and
    // window modules) keep their symbols to themselves.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      why = error != nullptr ? error : "it does not load";
      return nullptr;
    }
    using Entry = const MediaModule* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kMediaModuleEntry));
    const MediaModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->version != kMediaModuleVersion) {
      why = path + " is of another build of the program";
      return nullptr;
    }
    return module;
  }
  why = "it is not installed beside the program (looked for " + paths.front() +
        (paths.size() > 1 ? " and " + paths.back() : std::string()) + ")";
  return nullptr;
}

}  // namespace

const MediaModule& LoadMedia(const std::string& needed_for) {
  static std::mutex mutex;
  static const MediaModule* module = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (module == nullptr) {
    std::string why;
    module = Load(why);
    if (module == nullptr)
      throw InputError(needed_for + " needs the program's media module " + kMediaModuleFile +
                       ", which cannot be loaded: " + why);
  }
  return *module;
}

}  // namespace torvane_depth
