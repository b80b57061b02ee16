// The two entry points through which the host obtains and returns a depth map.
#include "torvane/depthmap.hpp"
#include "torvane/depthmap_cpu.hpp"

extern "C" {

torvane::DepthMap* depthmap_create() { return new torvane::DepthMapImpl(); }

void depthmap_destroy(torvane::DepthMap* object) { delete object; }
}
