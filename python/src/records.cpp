// The kit's enumerations, records and utilities for Python.
//
// Every Load and Save runs on a copy of the record with the GIL released and
// stores its result back once the GIL is held again, so that other Python
// threads using the record meanwhile never meet a matrix header or a string
// that is half-way through being replaced.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "arrays.hpp"
#include "bindings.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/camera_information.hpp"
#include "torvane/imudata.hpp"
#include "torvane/init_parameters.hpp"
#include "torvane/log.hpp"
#include "torvane/resolution.hpp"
#include "torvane/torvane.hpp"
#include "torvane/utility.hpp"

namespace torvane_python {

namespace {

using namespace pybind11::literals;

// The library's printed form of `value` (its operator<< on a fresh stream).
template <typename T>
std::string Printed(const T& value) {
  // A new stream for each call starts with default flags, so hexadecimal or a precision set by one
  // print cannot leak into the next. The qualified name below considers only operators in the
  // global namespace and leaves out the stream's own members, which could print an enumeration as
  // a number.
  std::ostringstream os;
  ::operator<<(os, value);
  return os.str();
}

// ---------------------------------------------------------------- enumerations

template <typename Enum>
void BindEnum(py::module_& m, const char* name, const char* doc, Enum last,
              std::initializer_list<const char*> member_docs) {
  // py::arithmetic adds the ordering and bitwise operators, so members can also be ranked against
  // each other and against plain ints.
  py::enum_<Enum> e(m, name, py::arithmetic(), doc);
  // The members' names are the printer's, so there is one table of them, the
  // library's.
  auto member_doc = member_docs.begin();
  // The values must run from 0 to `last` without gaps, and the docs must be listed in the same
  // order, because both advance together. `last` itself is bound too, which is why each list ends
  // with "End marker.".
  for (int v = 0; v <= static_cast<int>(last); ++v, ++member_doc) {
    const Enum value = static_cast<Enum>(v);
    // The temporary string lives until the end of this statement, which is long enough because
    // pybind11 copies the name into a Python str.
    e.value(Printed(value).c_str(), value, member_doc != member_docs.end() ? *member_doc : nullptr);
  }
  // As cv2 does with OpenCV's constants: torvane.SUCCESS beside
  // torvane.ErrorCode.SUCCESS. The prefixes keep the five apart.
  e.export_values();
  // Replaces pybind11's "ErrorCode.SUCCESS": str() is the library's text,
  // "UNKNOWN" for a byte that names no member.
  e.attr("__str__") =
      py::cpp_function([](Enum value) { return Printed(value); }, py::name("__str__"),
                       py::is_method(e), "The member's name as the library prints it, or UNKNOWN.");
}

// Docs pair with members by position: a member added to one of the library's enumerations needs
// its doc at the matching place here, or the later docs move to the wrong members. As the members
// are exported to the module as well, a name used by two enumerations would leave just the later
// one there.
void BindEnums(py::module_& m) {
  BindEnum(m, "ErrorCode",
           "Result of an operation (a signed byte). Every Load and Save returns SUCCESS, "
           "ERROR_FAILURE (the file was not written completely) or ERROR_FILE_OPEN_FAILED; the "
           "other codes are vocabulary for the host program. Compares equal to its int value.",
           torvane::ERROR_LAST,
           {"The operation succeeded.", "Failed for a reason without a code of its own.",
            "A file could not be opened for reading or writing.", "Opening the camera failed.",
            "The operation needs an open camera.", "Grabbing a frame failed.",
            "Retrieving an image failed.", "The requested image is not ready yet.",
            "The feature the request needs is not active.", "End marker."});
  BindEnum(m, "Mode",
           "Computing back-end on which the features run (a signed byte). Compares equal to its "
           "int value.",
           torvane::MODE_LAST,
           {"Detected automatically.", "The processor (DepthMap).", "A graphics processor.",
            "End marker."});
  BindEnum(
      m, "View",
      "An image that the camera pipeline can deliver (a signed byte). Compares equal to its "
      "int value.",
      torvane::VIEW_LAST,
      {"Rectified left image.", "Rectified right image.", "Left image as the camera delivers it.",
       "Right image as the camera delivers it.", "Normalised 8-bit disparity picture.",
       "Disparity map before normalisation.", "3-D point cloud.", "End marker."});
  BindEnum(m, "Process",
           "A processing stage, numbered in the order in which the stages run (a signed byte). "
           "Compares equal to its int value.",
           torvane::PROC_LAST,
           {"Grabbing frames from the camera.", "Rectifying the stereo pair.",
            "Computing the disparity map.", "Computing the point cloud.", "End marker."});
  BindEnum(m, "Gravity",
           "The image corner to which DrawInfo anchors its text (a signed byte). Every value "
           "other than TOP_RIGHT, BOTTOM_LEFT and BOTTOM_RIGHT places text top-left. Compares "
           "equal to its int value.",
           torvane::GRAVITY_LAST,
           {"Top-left corner.", "Top-right corner.", "Bottom-left corner.", "Bottom-right corner.",
            "End marker."});
}

// ------------------------------------------------------------------ matrices

// "3x3 float64", "1x5x2 float32" (two channels), "empty".
std::string MatSummary(const cv::Mat& mat) {
  // Tested first, so an emptied field reads the same whatever type its header still carries.
  if (mat.empty()) return "empty";
  std::string s;
  // For a 1x5 float matrix of two channels this gives "1", then "x5"; the channel count adds "x2"
  // and the dtype ends the text: "1x5x2 float32". A single channel is not shown.
  for (int i = 0; i < mat.dims; ++i) s += (i ? "x" : "") + std::to_string(mat.size[i]);
  if (mat.channels() > 1) s += "x" + std::to_string(mat.channels());
  // Turning the dtype into text calls into Python, so callers must hold the GIL.
  return s + " " + std::string(py::str(DtypeOfDepth(mat.depth())));
}

// The inverse of ArrayFromMat for unpickling: any dtype it gives, 2-D or
// HxWxC, back into a matrix of the same type; (0, 0) gives an empty matrix.
// The state may come from anywhere, so everything is checked.
cv::Mat MatFromState(const py::handle& obj, const char* what) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(std::string(what) + " of the pickled state must be a numpy.ndarray");
  // reinterpret_borrow checks nothing itself and relies on the test above. It takes a reference of
  // its own, which keeps the array alive while its elements are copied.
  const py::array a = py::reinterpret_borrow<py::array>(obj);
  const int depth = DepthOfArray(a);
  // A negative depth means that no matrix type matches the dtype. It has to stop here, before
  // CV_MAKETYPE packs it into a type number.
  if (depth < 0)
    throw py::type_error(std::string(what) + " of the pickled state has an unusable dtype");
  if (a.ndim() != 2 && a.ndim() != 3)
    throw py::value_error(std::string(what) + " of the pickled state must be 2-D or HxWxC");
  // Any array with a zero side ends here, (0, 3) as well as (0, 0). The resulting matrix does not
  // keep the dtype, and the code below can count on at least one row, column and channel.
  if (a.size() == 0) return cv::Mat();
  // A 2-D array has one channel: float64 of shape (3, 3) becomes a 3x3 CV_64FC1 matrix, while
  // float32 of shape (1, 5, 2) becomes 1x5 CV_32FC2.
  const py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
  // NumPy's sizes are wider than the int a matrix keeps on 64-bit platforms, and a type number has
  // room for at most CV_CN_MAX channels. Testing before the casts below keeps a huge size from
  // wrapping round to a small one.
  if (channels > CV_CN_MAX || a.shape(0) > std::numeric_limits<int>::max() ||
      a.shape(1) > std::numeric_limits<int>::max())
    throw py::value_error(std::string(what) + " of the pickled state is too large a matrix");
  return CopyIntoMat(a, static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)),
                     CV_MAKETYPE(depth, static_cast<int>(channels)));
}

// --------------------------------------------------------------- calibration

const char kMatrixFieldDoc[] =
    " Reading gives a NumPy view of the record's matrix (float64 for what Python assigned; a "
    "loaded file may give another dtype): writing into it, as calib.M1[0, 0] = 5, changes the "
    "record. Assigning takes a copy of a float64 array, 2-D, or 1-D as one row; an empty array "
    "empties the field. An empty field reads as an empty (0, 0) array.";

// Assignment and the constructor convert through MatrixFromArray, which yields float64, but
// unpickling goes through MatFromState, because a loaded file may have brought in another dtype
// and the pickle has to give it back unchanged.
void BindCalibration(py::module_& m) {
  using torvane::CalibrationParameters;
  py::class_<CalibrationParameters> c(
      m, "CalibrationParameters",
      R"doc(The stereo calibration of a two-camera rig, as cv2.stereoCalibrate produces it.

Six matrices: M1, D1 (left camera matrix and distortion), M2, D2 (right) and
R, T (rotation and translation from the left to the right camera frame).
Nothing is validated and any field may be empty; DepthMap.InitParams decides
what is usable. str() is the library's printed form; the record pickles with
its six matrices, element types included. Not synchronised: threads sharing
one record must take turns.)doc");

  c.def(py::init<>(), "All six fields empty.");
  // The six arrays have no defaults, so a call gives either none of them or all six; anything
  // between matches neither constructor and raises TypeError.
  c.def(py::init([](const py::object& M1, const py::object& D1, const py::object& M2,
                    const py::object& D2, const py::object& R, const py::object& T) {
          return CalibrationParameters(MatrixFromArray(M1, "M1"), MatrixFromArray(D1, "D1"),
                                       MatrixFromArray(M2, "M2"), MatrixFromArray(D2, "D2"),
                                       MatrixFromArray(R, "R"), MatrixFromArray(T, "T"));
        }),
        "M1"_a, "D1"_a, "M2"_a, "D2"_a, "R"_a, "T"_a,
        "The six matrices, each a float64 NumPy array (2-D, or 1-D as one row), copied into "
        "the record.");

  // One table drives all six properties, so their getters, setters and docs stay alike. The
  // pointer to member names a field without needing a record at hand.
  struct Field {
    const char* name;
    cv::Mat CalibrationParameters::*member;
    const char* doc;
  };
  const Field fields[] = {
      {"M1", &CalibrationParameters::M1, "Left camera matrix (3x3), in pixels."},
      {"D1", &CalibrationParameters::D1,
       "Left distortion coefficients (1xN or Nx1, N of 4, 5, 8, 12 or 14)."},
      {"M2", &CalibrationParameters::M2, "Right camera matrix (3x3), in pixels."},
      {"D2", &CalibrationParameters::D2, "Right distortion coefficients (1xN or Nx1)."},
      {"R", &CalibrationParameters::R,
       "Rotation from the left to the right camera frame (3x3, or 3x1 Rodrigues)."},
      {"T", &CalibrationParameters::T,
       "Translation from the left to the right camera frame (3x1), in the calibration "
       "target's units; point clouds come out in them."},
  };
  for (const Field& f : fields) {
    // The lambdas outlive this function, and `fields` does not, so they capture copies of the
    // member pointer and of the name pointer. The name points to a string literal, which lasts as
    // long as the program.
    const auto member = f.member;
    const char* name = f.name;
    // The joined doc is a temporary; pybind11 copies the text during this call, so nothing refers
    // to it afterwards.
    c.def_property(
        f.name, [member](const CalibrationParameters& self) { return ArrayFromMat(self.*member); },
        [member, name](CalibrationParameters& self, const py::object& array) {
          // The conversion finishes before the assignment, so a refused array leaves the field as
          // it was. Assigning replaces the matrix header and does not write into the old elements:
          // arrays read from the field earlier keep showing the old values.
          self.*member = MatrixFromArray(array, name);
        },
        py::doc((std::string(f.doc) + kMatrixFieldDoc).c_str()));
  }

  c.def(
      "Load",
      [](CalibrationParameters& self, const std::string& path) {
        // A refusal raises a Python exception, so the check has to come while the GIL is still
        // held.
        RefuseNul(path, "path");
        CalibrationParameters work = self;  // shares the elements, as a direct read would
        torvane::ErrorCode code;
        {
          // The inner block ends the release before the shared record is touched. If Load throws,
          // unwinding leaves this block first, so the GIL is held again when pybind11 turns the
          // exception into a Python one, and the assignment to self is skipped.
          py::gil_scoped_release release;
          code = work.Load(path);
        }
        // Runs for every code that is returned, not just SUCCESS. It replaces all six headers, so
        // a field that another thread assigned during the read is overwritten; this is one reason
        // why threads sharing a record must take turns.
        self = work;
        return code;
      },
      "path"_a,
      R"doc(Reads the six matrices from one OpenCV persistence file (YAML, XML or JSON;
gzip-compressed when the name ends in .gz) under the keys M1, D1, M2, D2, R
and T. An absent key empties its field; other keys are ignored. A stored
matrix of a field's current size and type is written into the field's
storage, so arrays read from the field before see the new values.

Returns ErrorCode.SUCCESS, or ERROR_FILE_OPEN_FAILED (the line
"Failed to open file: <path>" on standard error, the record unchanged).
Raises torvane.Error "cannot parse <path>: <reason>" for a file that does
not parse, with the record unchanged. Runs without the GIL.)doc");
  // pybind11 tells the two forms of Load apart by the number of paths given.
  c.def(
      "Load",
      [](CalibrationParameters& self, const std::string& intrinsics_path,
         const std::string& extrinsics_path) {
        // Both paths are checked before either file is opened, so a bad second path cannot leave a
        // load half done.
        RefuseNul(intrinsics_path, "intrinsics_path");
        RefuseNul(extrinsics_path, "extrinsics_path");
        // One copy collects the matrices of both files and is assigned back after the whole Load
        // has returned, so an exception from either file leaves the headers in self as they were.
        CalibrationParameters work = self;
        torvane::ErrorCode code;
        {
          py::gil_scoped_release release;
          code = work.Load(intrinsics_path, extrinsics_path);
        }
        self = work;
        return code;
      },
      "intrinsics_path"_a, "extrinsics_path"_a,
      R"doc(As the one-file form, but reads M1, D1, M2 and D2 from the intrinsics file
and R and T from the extrinsics file; keys of the other group in either file
are ignored. Returns an ErrorCode; raises torvane.Error for a file that does
not parse. Runs without the GIL.)doc");
  c.def(
      "Save",
      [](const CalibrationParameters& self, const std::string& path) {
        RefuseNul(path, "path");
        // The copy holds its own references to the matrices' storage, so a thread that assigns a
        // field during the write cannot free elements still being written. The elements themselves
        // are shared, not duplicated.
        CalibrationParameters work = self;
        // Declared after `work`, so it is destroyed first. The code is computed without the GIL,
        // and the GIL is back before pybind11 converts that code into a Python ErrorCode.
        py::gil_scoped_release release;
        return work.Save(path);
      },
      "path"_a,
      R"doc(Writes the six matrices, empty ones included, to path (created or replaced),
as .xml, .json or otherwise YAML; a further .gz compresses it. cv2.FileStorage
reads the file back.

Returns ErrorCode.SUCCESS when every byte reached the file, ERROR_FAILURE when
a write failed (a full disk), ERROR_FILE_OPEN_FAILED (one line on standard
error, nothing created) when path cannot be opened. Runs without the GIL.)doc");

  c.def(
      "__str__", [](const CalibrationParameters& self) { return Text(Printed(self)); },
      "The library's printed form: \"M1: [...], D1: [...], ..., T: [...]\", each matrix as "
      "OpenCV prints it (several lines for several rows).");
  c.def(
      "__repr__",
      [](const CalibrationParameters& self) {
        // Unlike the reprs of the other records this is not written as a constructor call: it
        // leaves the elements out and so stays on one line.
        return "<torvane.CalibrationParameters M1=" + MatSummary(self.M1) +
               " D1=" + MatSummary(self.D1) + " M2=" + MatSummary(self.M2) +
               " D2=" + MatSummary(self.D2) + " R=" + MatSummary(self.R) +
               " T=" + MatSummary(self.T) + ">";
      },
      "The shapes and dtypes of the six matrices.");
  c.def(py::pickle(
      [](const CalibrationParameters& self) {
        // The state is read back by position, so this order, the same as the constructor's, is
        // part of the pickle format. Changing it would put the matrices of older pickles into the
        // wrong fields.
        return py::make_tuple(ArrayFromMat(self.M1), ArrayFromMat(self.D1), ArrayFromMat(self.M2),
                              ArrayFromMat(self.D2), ArrayFromMat(self.R), ArrayFromMat(self.T));
      },
      [](const py::tuple& state) {
        // The state may be any tuple, so its length is tested before it is indexed. The kind of
        // each entry is then tested by MatFromState, which puts the field's name into its error.
        if (state.size() != 6)
          throw py::value_error("CalibrationParameters state must hold six arrays");
        return CalibrationParameters(MatFromState(state[0], "M1"), MatFromState(state[1], "D1"),
                                     MatFromState(state[2], "M2"), MatFromState(state[3], "D2"),
                                     MatFromState(state[4], "R"), MatFromState(state[5], "T"));
      }));
}

// ------------------------------------------------------------ init parameters

// InitParameters as Python holds it: with the Python record that
// calib_params points into, which keeps that record alive for as long as the
// pointer is set. Python can set the pointer only through calib_params, so it
// never dangles.
struct InitParametersRecord : torvane::InitParameters {
  InitParametersRecord() = default;
  // The base starts with a null pointer, and SetCalibration then sets pointer and owner together,
  // under the same type check as a later assignment. The initialiser of calib_owner has already
  // run when the body starts, so it does not undo this.
  InitParametersRecord(const std::string& name, int framerate, const py::object& calib)
      : torvane::InitParameters(name, framerate, nullptr) {
    SetCalibration(calib);
  }

  // The one place that changes the pointer and its owner. Both branches move the pointer first and
  // let go of the old owner afterwards, so calib_params never points into a record whose last
  // reference has just gone. A wrong type throws before either is touched.
  void SetCalibration(const py::object& calib) {
    if (calib.is_none()) {
      calib_params = nullptr;
      calib_owner = py::none();
      return;
    }
    // Instances of Python subclasses pass too. Testing before the cast gives a TypeError that
    // names the type received.
    if (!py::isinstance<torvane::CalibrationParameters>(calib))
      throw py::type_error("calib_params must be a CalibrationParameters or None, not " +
                           std::string(py::str(calib.get_type().attr("__name__"))));
    // Casting to a reference yields the address of the object inside the Python instance, not of a
    // copy, so later changes made from Python are visible through the pointer.
    calib_params = &calib.cast<const torvane::CalibrationParameters&>();
    calib_owner = calib;
  }

  // Copying the struct copies pointer and owner together, and each copy holds a reference of its
  // own. Making or destroying such a copy changes a Python reference count and so needs the GIL;
  // Load and Save therefore work on a plain InitParameters.
  py::object calib_owner = py::none();
};

void BindInitParameters(py::module_& m) {
  using torvane::InitParameters;
  // Python's InitParameters is the derived record, because that is the type which carries the
  // owner.
  py::class_<InitParametersRecord> c(
      m, "InitParameters",
      R"doc(Initialisation parameters: a name, a frame rate and, optionally, the
calibration that goes with them. str() is the library's printed form, which
leaves the calibration out; so do the record's files. Not synchronised.)doc");
  // The record is returned by value and moved into the Python instance. The pointer survives the
  // move because it points into the calibration's instance, not into this record.
  c.def(py::init([](const std::string& name, int framerate, const py::object& calib_params) {
          return InitParametersRecord(name, framerate, calib_params);
        }),
        "name"_a = "0", "framerate"_a = 60, "calib_params"_a = py::none(),
        "name (str), framerate (frames per second, an int) and calib_params (a "
        "CalibrationParameters or None); the defaults are the library's.");
  // These are members of the base; pybind11 accepts them because the bound record derives from it.
  c.def_readwrite("name", &InitParameters::name, "The name, as text (str).");
  c.def_readwrite("framerate", &InitParameters::framerate,
                  "Frames per second (int, signed 32-bit).");
  // The getter returns the stored owner itself, so after p.calib_params = calib the test
  // `p.calib_params is calib` is true.
  c.def_property(
      "calib_params", [](const InitParametersRecord& self) { return self.calib_owner; },
      [](InitParametersRecord& self, const py::object& calib) { self.SetCalibration(calib); },
      "The CalibrationParameters that goes with these parameters, or None. The record "
      "refers to it (it is not copied) and keeps it alive; Load and Save never touch it.");

  c.def(
      "Load",
      [](InitParametersRecord& self, const std::string& path) {
        RefuseNul(path, "path");
        // calib_params is neither read nor changed by Load; the copy's pointer
        // is left null so that only the GIL-holding code here handles it.
        InitParameters work(self.name, self.framerate, nullptr);
        torvane::ErrorCode code;
        {
          py::gil_scoped_release release;
          code = work.Load(path);
        }
        // Just the two fields that a file holds go back. Assigning the whole of `work` to the base
        // would also copy its null pointer and part calib_params from calib_owner.
        self.name = std::move(work.name);
        self.framerate = work.framerate;
        return code;
      },
      "path"_a,
      R"doc(Reads "name" (a string) and "framerate" (an integer) from an OpenCV
persistence file; an absent key gives "" or 0. calib_params is unchanged.
Returns ErrorCode.SUCCESS, or ERROR_FILE_OPEN_FAILED (one line on standard
error, the record unchanged); raises torvane.Error for a file that does not
parse. Runs without the GIL.)doc");
  c.def(
      "Save",
      [](const InitParametersRecord& self, const std::string& path) {
        RefuseNul(path, "path");
        // Name and frame rate are all that Save writes, so the copy carries no calibration pointer
        // and no Python reference into the code that runs without the GIL.
        InitParameters work(self.name, self.framerate, nullptr);
        py::gil_scoped_release release;
        return work.Save(path);
      },
      "path"_a,
      R"doc(Writes "name" and "framerate" (never the calibration) to path, as .xml,
.json or otherwise YAML (.gz compresses). Returns ErrorCode.SUCCESS,
ERROR_FAILURE when a write failed, or ERROR_FILE_OPEN_FAILED (one line on
standard error, nothing created). Runs without the GIL.)doc");
  c.def(
      "__str__",
      [](const InitParametersRecord& self) {
        // The cast hands the printer the library's own type, without the Python owner.
        return Text(Printed(static_cast<const InitParameters&>(self)));
      },
      "The library's printed form: \"name: <name>, framerate: <framerate>\".");
  c.def(
      "__repr__",
      [](const InitParametersRecord& self) {
        // A record made with the defaults gives torvane.InitParameters(name='0', framerate=60,
        // calib_params=None); the !r supplies the quotes and escapes of the name.
        return py::str("torvane.InitParameters(name={!r}, framerate={}, calib_params={!r})")
            .format(Text(self.name), self.framerate, self.calib_owner);
      },
      "The constructor call that rebuilds the record.");
  c.def(py::pickle(
      [](const InitParametersRecord& self) {
        // The owner enters the state as a Python object, so the calibration is pickled along with
        // the record. Two records that share one calibration still share one after being pickled
        // together.
        return py::make_tuple(self.name, self.framerate, self.calib_owner);
      },
      [](const py::tuple& state) {
        if (state.size() != 3) throw py::value_error("InitParameters state must hold 3 items");
        // The third item goes through SetCalibration like any other, so a state with something
        // else in that place raises TypeError.
        return InitParametersRecord(state[0].cast<std::string>(), state[1].cast<int>(), state[2]);
      }));
}

// --------------------------------------------------------- camera information

unsigned short Identifier(long long value, const char* what) {
  // The wide parameter type lets out-of-range numbers get this far and be named in the message.
  // Without the test the cast would wrap them: 65536 would be stored as 0 and -1 as 65535.
  if (value < 0 || value > 65535)
    throw py::value_error(std::string(what) + " must be from 0 to 65535, not " +
                          std::to_string(value));
  return static_cast<unsigned short>(value);
}

void BindCameraInformation(py::module_& m) {
  using torvane::CameraInformation;
  py::class_<CameraInformation> c(
      m, "CameraInformation",
      R"doc(A camera's identity: four texts and two 16-bit identifiers. str() is the
library's printed form, with the identifiers in hexadecimal; its files hold
them as plain integers. Not synchronised.)doc");
  c.def(py::init([](const std::string& sn, const std::string& ver, const std::string& pro,
                    const std::string& mfr, long long pid, long long vid) {
          // The values are matched to the fields by position, so their order here has to follow
          // the struct's. The narrowing to 16 bits happens inside Identifier, after its range
          // test.
          return CameraInformation{
              sn, ver, pro, mfr, Identifier(pid, "pid"), Identifier(vid, "vid")};
        }),
        "sn"_a = "", "ver"_a = "", "pro"_a = "", "mfr"_a = "", "pid"_a = 0, "vid"_a = 0,
        "The six fields; pid and vid from 0 to 65535 (ValueError otherwise).");
  c.def_readwrite("sn", &CameraInformation::sn, "Serial number (str).");
  c.def_readwrite("ver", &CameraInformation::ver, "Version (str).");
  c.def_readwrite("pro", &CameraInformation::pro, "Product (str).");
  c.def_readwrite("mfr", &CameraInformation::mfr, "Manufacturer (str).");
  // A setter of its own, where the texts use def_readwrite, so that an assignment obeys the same
  // range and raises the same ValueError as the constructor.
  c.def_property(
      "pid", [](const CameraInformation& self) { return self.pid; },
      [](CameraInformation& self, long long v) { self.pid = Identifier(v, "pid"); },
      "Product identifier, an int from 0 to 65535 (ValueError otherwise).");
  c.def_property(
      "vid", [](const CameraInformation& self) { return self.vid; },
      [](CameraInformation& self, long long v) { self.vid = Identifier(v, "vid"); },
      "Vendor identifier, an int from 0 to 65535 (ValueError otherwise).");
  c.def(
      "Load",
      [](CameraInformation& self, const std::string& path) {
        RefuseNul(path, "path");
        // The library fills this copy while other threads may run, so they see either all of the
        // old fields or, after the assignment below, all of the new ones.
        CameraInformation work = self;
        torvane::ErrorCode code;
        {
          py::gil_scoped_release release;
          code = work.Load(path);
        }
        // An exception from Load skips this line and leaves self as it was. The copy is not used
        // again, so its contents can be moved.
        self = std::move(work);
        return code;
      },
      "path"_a,
      R"doc(Reads "sn", "ver", "pro", "mfr" (strings; absent: "") and "pid", "vid"
(integers; absent: 0, saturated into 0..65535) from an OpenCV persistence
file. Returns ErrorCode.SUCCESS, or ERROR_FILE_OPEN_FAILED (one line on
standard error, the record unchanged); raises torvane.Error for a file that
does not parse. Runs without the GIL.)doc");
  c.def(
      "Save",
      [](const CameraInformation& self, const std::string& path) {
        RefuseNul(path, "path");
        CameraInformation work = self;
        py::gil_scoped_release release;
        return work.Save(path);
      },
      "path"_a,
      R"doc(Writes the six fields, the identifiers as plain integers, to path, as .xml,
.json or otherwise YAML (.gz compresses). Returns ErrorCode.SUCCESS,
ERROR_FAILURE when a write failed, or ERROR_FILE_OPEN_FAILED (one line on
standard error, nothing created). Runs without the GIL.)doc");
  c.def(
      "__str__", [](const CameraInformation& self) { return Text(Printed(self)); },
      "The library's printed form: \"sn: <sn>, ver: <ver>, pro: <pro>, mfr: <mfr>, pid: "
      "0x<pid>, vid: 0x<vid>\", the identifiers in lower-case hexadecimal.");
  c.def(
      "__repr__",
      [](const CameraInformation& self) {
        // The identifiers appear in decimal here, while str() shows them in hexadecimal. The texts
        // pass through Text as they do in __str__, and !r then adds the quotes.
        return py::str(
                   "torvane.CameraInformation(sn={!r}, ver={!r}, pro={!r}, mfr={!r}, "
                   "pid={}, vid={})")
            .format(Text(self.sn), Text(self.ver), Text(self.pro), Text(self.mfr), self.pid,
                    self.vid);
      },
      "The constructor call that rebuilds the record.");
  c.def(py::pickle(
      [](const CameraInformation& self) {
        return py::make_tuple(self.sn, self.ver, self.pro, self.mfr, self.pid, self.vid);
      },
      [](const py::tuple& state) {
        if (state.size() != 6) throw py::value_error("CameraInformation state must hold 6 items");
        // The identifiers are read wide and tested again, so a state that holds 70000 raises
        // ValueError and is not cut down to 16 bits.
        return CameraInformation{state[0].cast<std::string>(),
                                 state[1].cast<std::string>(),
                                 state[2].cast<std::string>(),
                                 state[3].cast<std::string>(),
                                 Identifier(state[4].cast<long long>(), "pid"),
                                 Identifier(state[5].cast<long long>(), "vid")};
      }));
}

// ----------------------------------------------------- resolution, IMU sample

void BindResolution(py::module_& m) {
  using torvane::Resolution;
  py::class_<Resolution> c(m, "Resolution",
                           "An image width and height in pixels. Any ints (signed 32-bit), zero "
                           "and negative included, are stored, compared and printed unchanged.");
  c.def(py::init<const int&, const int&>(), "width"_a, "height"_a,
        "width and height in pixels (ints).");
  c.def_readwrite("width", &Resolution::width, "Width in pixels (int).");
  c.def_readwrite("height", &Resolution::height, "Height in pixels (int).");
  // By that rule 65536 by 65536 gives 0, and -1 by 1 gives 4294967295, so the result is the true
  // area only for sides that are not negative and whose product stays below 2**32.
  c.def("Area", &Resolution::Area,
        "width times height modulo 2**32, as an int from 0 to 2**32 - 1 (a negative side is "
        "taken as its two's complement).");
  // Compared with an object of another type, both operators let Python fall back to its own rule,
  // so a Resolution is simply unequal to an int and no error is raised.
  c.def(py::self == py::self, "Equal widths and equal heights.");
  c.def(py::self != py::self, "Exactly the negation of ==.");
  // The form consists of fixed labels and digits, so the string can go straight to pybind11, which
  // decodes it as UTF-8.
  c.def(
      "__str__", [](const Resolution& self) { return Printed(self); },
      "The library's printed form: \"width: <width>, height: <height>\".");
  c.def(
      "__repr__",
      [](const Resolution& self) {
        return "torvane.Resolution(width=" + std::to_string(self.width) +
               ", height=" + std::to_string(self.height) + ")";
      },
      "The constructor call that rebuilds the record.");
  c.def(py::pickle([](const Resolution& self) { return py::make_tuple(self.width, self.height); },
                   [](const py::tuple& state) {
                     // The length is tested before the items are read; each cast then fails for an
                     // item that does not fit a signed 32-bit int.
                     if (state.size() != 2)
                       throw py::value_error("Resolution state must hold 2 items");
                     return Resolution(state[0].cast<int>(), state[1].cast<int>());
                   }));
}

// A float32 field takes any Python float: NaN and the infinities as they
// are, a finite value beyond float32's range refused (its conversion has no
// defined result).
float Float32(double value, const char* what) {
  // The comparison is made in double, before anything is narrowed: 1e39 is refused, while infinity
  // and NaN skip the test because isfinite is false for them.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
    throw py::value_error(std::string(what) + " is outside the float32 range");
  return static_cast<float>(value);
}

void BindIMUData(py::module_& m) {
  using torvane::IMUData;
  py::class_<IMUData> c(m, "IMUData",
                        "One accelerometer and gyroscope sample, in the device's own units and "
                        "time base (nothing is converted). str() is the library's printed form.");
  // The two time arguments have their exact widths, so pybind11 itself refuses -1 for time or
  // 40000 for time_offset with a TypeError. The other six arrive as double so that Float32 sees
  // the full value before narrowing it.
  c.def(py::init([](std::uint32_t time, std::int16_t time_offset, double accel_x, double accel_y,
                    double accel_z, double gyro_x, double gyro_y, double gyro_z) {
          // Filled by position: the order must stay that of the struct's fields.
          return IMUData{time,
                         time_offset,
                         Float32(accel_x, "accel_x"),
                         Float32(accel_y, "accel_y"),
                         Float32(accel_z, "accel_z"),
                         Float32(gyro_x, "gyro_x"),
                         Float32(gyro_y, "gyro_y"),
                         Float32(gyro_z, "gyro_z")};
        }),
        "time"_a = 0, "time_offset"_a = 0, "accel_x"_a = 0.0, "accel_y"_a = 0.0, "accel_z"_a = 0.0,
        "gyro_x"_a = 0.0, "gyro_y"_a = 0.0, "gyro_z"_a = 0.0,
        "The eight fields; every one 0 by default.");
  c.def_readwrite("time", &IMUData::time, "Time stamp (int, unsigned 32-bit).");
  c.def_readwrite("time_offset", &IMUData::time_offset,
                  "Signed offset that goes with time (int, signed 16-bit).");
  struct Field {
    const char* name;
    float IMUData::*member;
    const char* doc;
  };
  const Field fields[] = {
      {"accel_x", &IMUData::accel_x, "Acceleration along x (float32)."},
      {"accel_y", &IMUData::accel_y, "Acceleration along y (float32)."},
      {"accel_z", &IMUData::accel_z, "Acceleration along z (float32)."},
      {"gyro_x", &IMUData::gyro_x, "Angular rate about x (float32)."},
      {"gyro_y", &IMUData::gyro_y, "Angular rate about y (float32)."},
      {"gyro_z", &IMUData::gyro_z, "Angular rate about z (float32)."},
  };
  for (const Field& f : fields) {
    const auto member = f.member;
    const char* name = f.name;
    // The getter widens without loss, but the setter rounds to the nearest float32, so a field
    // assigned 0.1 no longer compares equal to 0.1 when read.
    c.def_property(
        f.name, [member](const IMUData& self) { return static_cast<double>(self.*member); },
        [member, name](IMUData& self, double v) { self.*member = Float32(v, name); },
        py::doc((std::string(f.doc) +
                 " Reads as the Python float of the stored float32; a finite value beyond "
                 "float32's range is refused (ValueError).")
                    .c_str()));
  }
  c.def(
      "__str__", [](const IMUData& self) { return Printed(self); },
      "The library's printed form: \"time: <time>, time_offset: <time_offset>, accel_x: "
      "<accel_x>, ..., gyro_z: <gyro_z>\", the floats with six significant digits.");
  c.def(
      "__repr__",
      [](const IMUData& self) {
        // str() keeps six significant digits; here each value is widened to double and !r prints
        // as many digits as are needed to read it back exactly. A stored 0.1 therefore shows as
        // 0.10000000149011612, which converts to the same float32 again.
        return py::str(
                   "torvane.IMUData(time={}, time_offset={}, accel_x={!r}, accel_y={!r}, "
                   "accel_z={!r}, gyro_x={!r}, gyro_y={!r}, gyro_z={!r})")
            .format(self.time, self.time_offset, static_cast<double>(self.accel_x),
                    static_cast<double>(self.accel_y), static_cast<double>(self.accel_z),
                    static_cast<double>(self.gyro_x), static_cast<double>(self.gyro_y),
                    static_cast<double>(self.gyro_z));
      },
      "The constructor call that rebuilds the sample.");
  c.def(py::pickle(
      [](const IMUData& self) {
        // The floats travel as Python floats, which hold every finite float32 value exactly, so
        // pickling does not round them.
        return py::make_tuple(self.time, self.time_offset, self.accel_x, self.accel_y, self.accel_z,
                              self.gyro_x, self.gyro_y, self.gyro_z);
      },
      [](const py::tuple& state) {
        if (state.size() != 8) throw py::value_error("IMUData state must hold 8 items");
        return IMUData{state[0].cast<std::uint32_t>(), state[1].cast<std::int16_t>(),
                       state[2].cast<float>(),         state[3].cast<float>(),
                       state[4].cast<float>(),         state[5].cast<float>(),
                       state[6].cast<float>(),         state[7].cast<float>()};
      }));
}

// ------------------------------------------------------------------ utilities

// DrawInfo places its text with int arithmetic, which must not overflow: the
// margin and offsets are refused when any coordinate the placement computes,
// for any corner, would leave the int range. The text is measured as DrawInfo
// measures it (its documented font, scale and thickness).
void CheckPlacement(const cv::Mat& img, const std::string& text, int margin, int offset_x,
                    int offset_y) {
  // Keeps OpenCV's own int measurement of the text far from overflowing.
  constexpr size_t kMaxText = size_t{1} << 24;
  // 1 << 24 is 16777216 bytes; a text of exactly that length still passes.
  if (text.size() > kMaxText) throw py::value_error("text is too long to draw (over 16 MiB)");
  int baseline = 0;
  // The height leaves out the part below the baseline, which is returned separately in `baseline`
  // and plays no role in the placement.
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1.0, 1, &baseline);
  // Widened to 64 bits, so the sums below cannot overflow themselves and the range test sees their
  // true values.
  const std::int64_t w = size.width, h = size.height, mg = margin;
  // For a 640x480 image, margin 10 and text measuring 100x10, these are left 10, right 530, top 20
  // and bottom 470.
  const std::int64_t left = mg, right = img.cols - mg - w, top = mg + h, bottom = img.rows - mg;
  // cols - margin is listed although `right` contains it, because an intermediate can leave the
  // range and come back: with 640 columns, margin -2147483648 and text 1000 wide it is 2147484288,
  // too large for an int, while `right` is 2147483288 and fits. `left` alone is the margin,
  // already an int.
  for (const std::int64_t v : {img.cols - mg, right, top, bottom, left + offset_x, right + offset_x,
                               top + offset_y, bottom + offset_y}) {
    // The corner asked for does not matter: margin 2147483647 is refused for text of any positive
    // height, since `top` exceeds the range even when the text would go bottom-right.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      throw py::value_error("margin, offset_x and offset_y put the text beyond the int range");
  }
}

std::tuple<int, int, int, int> DrawInto(const py::object& image, const std::string& text,
                                        torvane::Gravity gravity, int margin, int offset_x,
                                        int offset_y) {
  // This matrix is a header over the array's own pixels, so what is drawn appears in the caller's
  // image. Both checks come before the drawing, so a refused call leaves the pixels unchanged.
  const cv::Mat img = WritableImageFromArray(image, "image");
  CheckPlacement(img, text, margin, offset_x, offset_y);
  // The GIL stays held: the matrix views the array's memory, which no other
  // thread may reallocate meanwhile.
  const cv::Rect r = torvane::DrawInfo(img, text, gravity, margin, offset_x, offset_y);
  // The rectangle goes out as four plain ints. Its y is the baseline and not the top edge: with y
  // 20 and height 10 the glyphs stand on row 20 and reach up to about row 10.
  return {r.x, r.y, r.width, r.height};
}

const char kDrawInfoDoc[] =
    R"doc(Draws text as one line into image, in place, anchored at the corner gravity,
in OpenCV's FONT_HERSHEY_PLAIN, scale 1, thickness 1, white.

image: a writable uint8 NumPy array, HxW or HxWx3 (or x4), each row's pixels
contiguous (as cv2 gives it); its pixels change, and so does every array
sharing them. A read-only or strided array is refused (ValueError).
gravity: a Gravity, or an int from -128 to 127 (any value other than
TOP_RIGHT, BOTTOM_LEFT and BOTTOM_RIGHT places text top-left).
margin: distance in pixels from the two edges meeting at the corner.
offset_x, offset_y: pixels added to the placed origin.

With W x H the text size cv2.getTextSize measures, the origin (the text's
bottom-left baseline point) is (margin, margin + H) top-left,
(cols - margin - W, margin + H) top-right, (margin, rows - margin)
bottom-left, (cols - margin - W, rows - margin) bottom-right, then moved by
the offsets; nothing is clamped. Returns (x, y, width, height): the origin and
W, H, in pixels; the glyphs lie above y.)doc";

void BindUtilities(py::module_& m) {
  // Registered first for calls that pass a Gravity. A plain int does not convert to the
  // enumeration, so such a call falls through to the overload below.
  m.def("DrawInfo", &DrawInto, "image"_a, "text"_a, "gravity"_a, "margin"_a, "offset_x"_a,
        "offset_y"_a, kDrawInfoDoc);
  m.def(
      "DrawInfo",
      [](const py::object& image, const std::string& text, int gravity, int margin, int offset_x,
         int offset_y) {
        // Tested while still an int, because the cast to a signed byte would wrap: 200 would turn
        // into -56 and be taken for a different value.
        if (gravity < std::numeric_limits<std::int8_t>::min() ||
            gravity > std::numeric_limits<std::int8_t>::max())
          throw py::value_error("gravity must be a Gravity or an int from -128 to 127, not " +
                                std::to_string(gravity));
        // Values in range that name no corner are passed on as they are; from here both overloads
        // share one path.
        return DrawInto(image, text, static_cast<torvane::Gravity>(static_cast<int8_t>(gravity)),
                        margin, offset_x, offset_y);
      },
      "image"_a, "text"_a, "gravity"_a, "margin"_a, "offset_x"_a, "offset_y"_a,
      "As above, with the corner given as an int from -128 to 127.");

  m.def(
      "Exec",
      [](const std::string& command) {
        // The command is handed over as a C string, which ends at its first NUL, so anything
        // behind one would be dropped without notice.
        RefuseNul(command, "command");
        std::string output;
        {
          // Other Python threads go on running while the command does. `output` is declared
          // outside this block so that it can become a Python object once the GIL is back.
          py::gil_scoped_release release;
          output = torvane::Exec(command.c_str());
        }
        // Returned as bytes because the output need not be valid UTF-8; a std::string would be
        // decoded into a str, which fails on other bytes.
        return py::bytes(output);
      },
      "command"_a,
      R"doc(Runs command (a str) through the system shell and returns every byte it
writes to its standard output, as bytes, NUL bytes included. Standard input
and error stay the process's; the exit status is not reported (a failing
command returns what it wrote, often b""). The command line is run as given:
the caller answers for its contents. Raises RuntimeError when the command
cannot be started or its output cannot be read, ValueError for a NUL in
command. Blocks, without the GIL, until the command has finished.)doc");

  m.def(
      "log_print",
      [](const std::string& text) {
        RefuseNul(text, "text");
        // `text` is pybind11's C++ copy of the argument, so no Python object is touched without
        // the GIL. Waiting for the diagnostic lock with the GIL released also lets a thread that
        // holds the lock and needs the GIL carry on.
        py::gil_scoped_release release;
        ::log_print(std::cerr, "%s", text);
      },
      "text"_a,
      R"doc(Writes text and a newline to the process's standard error (file descriptor 2,
through C++'s std::cerr, not sys.stderr) and flushes it, under the library's
diagnostic lock, so that its lines and the library's never interleave. The
text is written literally: a % in it is not a conversion. Raises ValueError
for a NUL in text. Runs without the GIL.)doc");
}

}  // namespace

void BindRecords(py::module_& m) {
  // The enumerations come first because pybind11 writes a function's signature when it is defined:
  // Load and Save return ErrorCode and DrawInfo takes a Gravity, and a type not yet registered
  // would appear there under its C++ name.
  BindEnums(m);
  BindCalibration(m);
  BindInitParameters(m);
  BindCameraInformation(m);
  BindResolution(m);
  BindIMUData(m);
  BindUtilities(m);
}

}  // namespace torvane_python
