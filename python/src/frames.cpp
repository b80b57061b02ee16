#include "bindings.hpp"

namespace torvane_python {

void BindFrames(pybind11::module_&) {}

}  // namespace torvane_python
