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

// An argument taken as it comes and checked by the binding itself, so that
// the messages name what was expected rather than pybind11's overload
// mismatch; `Name::name` (a pybind11 const_name) is the type that help()
// shows for it. Declare names with TORVANE_ARG_NAME.
template <typename Name>
struct Arg {
  pybind11::object object;
};

// Declares `type`, a name for Arg whose text in help() is `text`.
#define TORVANE_ARG_NAME(type, text)                                 \
  struct type {                                                      \
    static constexpr auto name = pybind11::detail::const_name(text); \
  }

}  // namespace torvane_python

namespace pybind11 {
namespace detail {

template <typename Name>
struct type_caster<torvane_python::Arg<Name>> {
  PYBIND11_TYPE_CASTER(torvane_python::Arg<Name>, Name::name);
  bool load(handle src, bool) {
    value.object = reinterpret_borrow<object>(src);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // TORVANE_PYTHON_BINDINGS_HPP
