// The compiled part of the torvane package.
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"

// Builds the _torvane module when Python imports it, running the binding functions in turn: errors
// and records first, then depth map, frames and calibration.
PYBIND11_MODULE(_torvane, m) {
  m.doc() = "The stereo kit's depth map and shared records (the compiled part of torvane).";
  m.attr("__version__") = TORVANE_VERSION;
  torvane_python::RegisterErrors(m);
  torvane_python::BindRecords(m);
  torvane_python::BindDepthMap(m);
  torvane_python::BindFrames(m);
  torvane_python::BindCalibrate(m);
}
