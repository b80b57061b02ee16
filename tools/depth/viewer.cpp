// The live view (to be written).
#include "viewer.hpp"

#include "options.hpp"

namespace torvane_depth {

struct Viewer::Impl {};

Viewer::Viewer() { throw InputError("--show is not supported yet"); }
Viewer::~Viewer() = default;
bool Viewer::Show(const cv::Mat&, const cv::Mat&, double) { return false; }

}  // namespace torvane_depth
