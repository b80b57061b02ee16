// The parts of the module, each binding one area of the library.
#ifndef TORVANE_PYTHON_BINDINGS_HPP
#define TORVANE_PYTHON_BINDINGS_HPP

#include <pybind11/pybind11.h>

namespace torvane_python {

// Enumerations, records (CalibrationParameters, InitParameters,
// CameraInformation, Resolution, IMUData) and the utilities (DrawInfo,
// Exec, log_print).
void BindRecords(pybind11::module_& m);

// DepthMap. Needs the records bound first.
void BindDepthMap(pybind11::module_& m);

// The program's frame code for torvane.distributed (_FrameRunner,
// _frames_csv). Needs the records bound first.
void BindFrames(pybind11::module_& m);

// calibrate: the stereo calibration of torvane-calibrate. Needs the
// records and torvane.Error registered first.
void BindCalibrate(pybind11::module_& m);

}  // namespace torvane_python

#endif  // TORVANE_PYTHON_BINDINGS_HPP
