#include "bindings.hpp"

namespace torvane_python {

void BindRecords(pybind11::module_&) {}

}  // namespace torvane_python
