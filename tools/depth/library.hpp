// The depth-map library, loaded at run time as the kit's host loads it.
#ifndef TORVANE_TOOLS_DEPTH_LIBRARY_HPP
#define TORVANE_TOOLS_DEPTH_LIBRARY_HPP

#include <memory>
#include <string>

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

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_DEPTH_LIBRARY_HPP
