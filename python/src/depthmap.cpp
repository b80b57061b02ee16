#include "bindings.hpp"

namespace torvane_python {

void BindDepthMap(pybind11::module_&) {}

}  // namespace torvane_python
