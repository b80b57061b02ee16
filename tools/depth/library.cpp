#include "library.hpp"

#include <dlfcn.h>

#include "options.hpp"
#include "outputs.hpp"

#ifndef TORVANE_LIBRARY_SONAME
#error "TORVANE_LIBRARY_SONAME must name the library to load"
#endif

namespace torvane_depth {

DepthMapLibrary::DepthMapLibrary(const std::string& path) {
  const std::string name = path.empty() ? TORVANE_LIBRARY_SONAME : path;
  if (!path.empty()) CheckReadable(path, "depth-map library");
  ::dlerror();
  // RTLD_LOCAL: a library given by path keeps its symbols to itself, even
  // when it is a second build of the one the program is linked with.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw InputError("cannot load the depth-map library " + name + ": " +
                     (why ? why : "unknown error"));
  }
  create_ = reinterpret_cast<decltype(create_)>(::dlsym(handle, "depthmap_create"));
  destroy_ = reinterpret_cast<decltype(destroy_)>(::dlsym(handle, "depthmap_destroy"));
  if (create_ == nullptr || destroy_ == nullptr)
    throw InputError("the library " + name +
                     " has no depthmap_create and depthmap_destroy entry points");
}

DepthMapLibrary::Object DepthMapLibrary::Create() const {
  return Object(create_(), Destroy{destroy_});
}

}  // namespace torvane_depth
