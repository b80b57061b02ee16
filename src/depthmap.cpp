// The feature interfaces. Their destructors are defined here so that their
// type information and virtual tables live in the library.
#include "torvane/depthmap.hpp"

namespace torvane {

Feature::~Feature() = default;

DepthMap::~DepthMap() = default;

}  // namespace torvane
