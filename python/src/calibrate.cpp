// torvane.calibrate: the stereo calibration of torvane-calibrate for NumPy
// images or image files.
//
// Everything Python owns is converted while the call holds the GIL: images
// are copied (as grey) into matrices of the call's own, paths taken as the
// bytes of their names. The reading, the detection and the solve then run
// with the GIL released, on data no other thread can reach.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "board.hpp"
#include "detect.hpp"
#include "frame.hpp"
#include "images.hpp"
#include "input_error.hpp"
#include "report.hpp"
#include "solve.hpp"
#include "torvane/calibration_parameters.hpp"

namespace torvane_python {

namespace {

// The types that help() shows for the arguments.
namespace arg_names {
TORVANE_ARG_NAME(Images, "Sequence[numpy.ndarray | str | os.PathLike]");
TORVANE_ARG_NAME(Str, "str");
TORVANE_ARG_NAME(Size, "tuple[int, int]");
TORVANE_ARG_NAME(Real, "float");
TORVANE_ARG_NAME(OptionalReal, "float | None");
TORVANE_ARG_NAME(Int, "int");
TORVANE_ARG_NAME(OptionalInt, "int | None");
TORVANE_ARG_NAME(Bool, "bool");
TORVANE_ARG_NAME(Reals, "Sequence[float]");
TORVANE_ARG_NAME(OptionalStrs, "Sequence[str] | None");
}  // namespace arg_names

using torvane_depth::InputError;

// torvane.Error, kept for the life of the interpreter, as the module is.
py::handle error_type;

// Raises torvane.Error whose text is `sentence` alone, as the program
// prints it; `code` is OpenCV's "bad argument".
[[noreturn]] void RaiseInputError(const std::string& sentence) {
  const py::str text = Text(sentence);
  py::object instance = py::reinterpret_borrow<py::object>(error_type)(text);
  instance.attr("code") = static_cast<int>(cv::Error::StsBadArg);
  instance.attr("err") = text;
  instance.attr("func") = "calibrate";
  instance.attr("file") = "";
  instance.attr("line") = 0;
  PyErr_SetObject(error_type.ptr(), instance.ptr());
  throw py::error_already_set();
}

// The core names the program's options ("--size", "--fix-principal-point");
// here they are the arguments of calibrate ("size", "fix_principal_point").
std::string ArgumentNames(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    const bool option = message.compare(i, 2, "--") == 0 && i + 2 < message.size() &&
                        message[i + 2] >= 'a' && message[i + 2] <= 'z' &&
                        (i == 0 || message[i - 1] == ' ' || message[i - 1] == '(');
    if (!option) {
      out += message[i++];
      continue;
    }
    size_t end = i + 2;
    while (end < message.size() && ((message[end] >= 'a' && message[end] <= 'z') ||
                                    (message[end] >= '0' && message[end] <= '9') ||
                                    (message[end] == '-' && end + 1 < message.size() &&
                                     message[end + 1] >= 'a' && message[end + 1] <= 'z')))
      ++end;
    std::string name = message.substr(i + 2, end - i - 2);
    if (name == "jobs") name = "threads";
    std::replace(name.begin(), name.end(), '-', '_');
    out += name;
    i = end;
  }
  return out;
}

std::string TypeName(const py::handle& obj) { return py::str(obj.get_type().attr("__name__")); }

bool IsPath(const py::handle& obj) {
  // Kept for the life of the interpreter, as the module is.
  static const py::handle path_like =
      py::object(py::module_::import("os").attr("PathLike")).release();
  return py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) ||
         py::isinstance(obj, path_like);
}

// A number for a float argument: a float or an int, NumPy's too, not a bool
// or text.
double Real(const py::handle& obj, const char* what) {
  const PyNumberMethods* methods = Py_TYPE(obj.ptr())->tp_as_number;
  const bool number = PyIndex_Check(obj.ptr()) || (methods && methods->nb_float);
  if (PyBool_Check(obj.ptr()) || !number)
    throw py::type_error(std::string(what) + " must be a number, not " + TypeName(obj));
  const double value = PyFloat_AsDouble(obj.ptr());
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// An int (NumPy's too, not a bool) from `least` to `most`; TypeError for
// another type, torvane.Error beyond the bounds.
long long Whole(const py::handle& obj, const char* what, long long least, long long most) {
  if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be an int, not " + TypeName(obj));
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < least || v > most)
    RaiseInputError(std::string(what) + " must be an int from " + std::to_string(least) + " to " +
                    std::to_string(most) + ", not " + std::string(py::str(index)));
  return v;
}

int Int(const py::handle& obj, const char* what) {
  return static_cast<int>(Whole(obj, what, -(1LL << 30), 1LL << 30));
}

// True or False (NumPy's bool too).
bool Flag(const py::handle& obj, const char* what) {
  const bool numpy_bool = std::string(Py_TYPE(obj.ptr())->tp_name) == "numpy.bool_";
  if (!PyBool_Check(obj.ptr()) && !numpy_bool)
    throw py::type_error(std::string(what) + " must be a bool, not " + TypeName(obj));
  return PyObject_IsTrue(obj.ptr()) == 1;
}

// The items of a sequence argument as a list; TypeError for one path or
// one array, which would iterate into something else.
py::list Items(const py::handle& obj, const char* what, const char* expected) {
  if (IsPath(obj) || py::isinstance<py::array>(obj))
    throw py::type_error(std::string(what) + " must be a sequence of " + expected + ", not one " +
                         TypeName(obj));
  try {
    return py::list(py::reinterpret_borrow<py::object>(obj));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error(std::string(what) + " must be a sequence of " + expected + ", not " +
                         TypeName(obj));
  }
}

// One image of a pair: a path to read, or the grey pixels of an array.
struct Input {
  bool is_path = false;
  std::string path;  // the name's bytes, as os.fsencode gives them
  cv::Mat grey;      // the call's own copy
};

cv::Mat Grey(const cv::Mat& image) {
  cv::Mat grey;
  if (image.channels() == 3)
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  else if (image.channels() == 4)
    cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
  else
    grey = image.clone();
  return grey;
}

std::vector<Input> Inputs(const py::handle& obj, const char* what) {
  const py::list items = Items(obj, what, "images or paths");
  static const py::handle fsencode =
      py::object(py::module_::import("os").attr("fsencode")).release();
  std::vector<Input> inputs(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string item = std::string(what) + "[" + std::to_string(i) + "]";
    const py::object value = items[i];
    Input& input = inputs[i];
    if (py::isinstance<py::array>(value)) {
      // The array's pixels are read here, under the GIL: afterwards the call
      // works on its copy alone.
      input.grey = Grey(ImageFromArray(value, item.c_str()));
    } else if (IsPath(value)) {
      input.is_path = true;
      input.path = fsencode(value).cast<std::string>();
      RefuseNul(input.path, item.c_str());
      if (input.path.empty()) throw py::value_error(item + " is an empty path");
    } else {
      throw py::type_error(item + " must be a numpy.ndarray (uint8, HxW or HxWx3) or a path, not " +
                           TypeName(value));
    }
  }
  return inputs;
}

// What the reader says of an image given as an array.
std::string ArrayName(bool left, size_t index) {
  return std::string(left ? "lefts[" : "rights[") + std::to_string(index) + "]";
}

// Reads (or takes) both images of pair `index` as grey, of `size` unless it
// is empty (the first pair sets it); throws InputError.
void ReadPairOf(const Input& left, const Input& right, size_t index, const cv::Size& size,
                cv::Mat& left_grey, cv::Mat& right_grey) {
  if (left.is_path && right.is_path) {
    // As torvane-depth reads a pair: both headers checked before either
    // image is decoded.
    cv::Mat l, r;
    torvane_depth::ReadPair(left.path, right.path, size, l, r);
    left_grey = Grey(l);
    right_grey = Grey(r);
    return;
  }
  const auto side = [&](const Input& input, bool is_left, cv::Mat& grey) {
    const char* what = is_left ? "left image" : "right image";
    if (input.is_path) {
      torvane_depth::ImageLimits limits;
      limits.max_pixels = torvane_depth::MaxPixels();
      limits.size = size;
      grey = Grey(torvane_depth::DecodeImageBytes(torvane_depth::ReadFileBytes(input.path, what),
                                                  std::string(what) + " " + input.path, limits));
    } else {
      grey = input.grey;
      if (!size.empty() && grey.size() != size)
        throw InputError(ArrayName(is_left, index) + " is " + torvane_depth::SizeText(grey.size()) +
                         ", not the first pair's " + torvane_depth::SizeText(size));
    }
  };
  side(left, true, left_grey);
  side(right, false, right_grey);
  if (left_grey.size() != right_grey.size()) {
    const std::string l = left.is_path ? "left image " + left.path : ArrayName(true, index);
    const std::string r = right.is_path ? "right image " + right.path : ArrayName(false, index);
    throw InputError(l + " (" + torvane_depth::SizeText(left_grey.size()) + ") and " + r + " (" +
                     torvane_depth::SizeText(right_grey.size()) + ") differ in size");
  }
}

// Every pair's grey images, read on up to `threads` threads (0: one per
// core), each image within `max_pixels`. The first pair is read first and
// sets the size of the others; of several failing pairs the first in the
// input is reported, whatever the threads did.
std::vector<torvane_calibrate::ImagePair> ReadPairs(std::vector<Input>& lefts,
                                                    std::vector<Input>& rights,
                                                    const std::vector<std::string>& names,
                                                    int threads, uint64_t max_pixels) {
  const size_t n = lefts.size();
  std::vector<torvane_calibrate::ImagePair> pairs(n);
  const auto read = [&](size_t i, const cv::Size& size) {
    pairs[i].name = names[i];
    ReadPairOf(lefts[i], rights[i], i, size, pairs[i].left, pairs[i].right);
    // The copies of the arrays now live in the pair alone.
    lefts[i].grey.release();
    rights[i].grey.release();
  };
  {
    const torvane_depth::ScopedMaxPixels limit(max_pixels);
    read(0, cv::Size());
  }
  const cv::Size size = pairs[0].left.size();
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{1};
  // The first pair known to fail: pairs after it need not be read, those
  // before it are, so the first failure of the input is always found.
  std::atomic<size_t> first_failure{n};
  const auto work = [&] {
    const torvane_depth::ScopedMaxPixels limit(max_pixels);
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) break;
      if (i > first_failure.load()) continue;
      try {
        read(i, size);
      } catch (...) {
        errors[i] = std::current_exception();
        size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  const size_t workers = std::min<size_t>(
      n - 1, static_cast<size_t>(threads > 0 ? threads : std::max(1, cv::getNumberOfCPUs())));
  std::vector<std::thread> pool;
  try {
    for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked for: the ones running, and this one, do the
    // rest.
  }
  work();
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return pairs;
}

struct Arguments {
  torvane_calibrate::Board board;
  torvane_calibrate::Settings settings;
  std::vector<Input> lefts, rights;
  std::vector<std::string> names;
  uint64_t max_pixels = 0;
};

torvane_calibrate::Board BoardOf(const py::handle& kind, const py::handle& size,
                                 const py::handle& square, const py::handle& marker,
                                 const py::handle& dictionary) {
  torvane_calibrate::Board board;
  if (!py::isinstance<py::str>(kind))
    throw py::type_error("board must be a str (\"chessboard\", \"charuco\" or \"circles\"), not " +
                         TypeName(kind));
  if (!py::isinstance<py::tuple>(size) && !py::isinstance<py::list>(size))
    throw py::type_error("size must be a (columns, rows) tuple, not " + TypeName(size));
  const py::sequence sides = py::reinterpret_borrow<py::sequence>(size);
  if (py::len(sides) != 2)
    throw py::type_error("size must be a (columns, rows) tuple of two ints, not of " +
                         std::to_string(py::len(sides)));
  const int columns = Int(sides[0], "size's columns"), rows = Int(sides[1], "size's rows");
  if (square.is_none())
    throw py::type_error(
        "calibrate() needs square: the distance between neighbouring corners (or circle "
        "centres), in metres");
  const double square_m = Real(square, "square");
  const double marker_m = marker.is_none() ? 0 : Real(marker, "marker");
  if (!py::isinstance<py::str>(dictionary))
    throw py::type_error("dictionary must be a str such as \"DICT_4X4_50\", not " +
                         TypeName(dictionary));
  try {
    board.kind = torvane_calibrate::ParseBoardKind(kind.cast<std::string>());
    if (board.kind == torvane_calibrate::BoardKind::kCharuco && marker.is_none())
      throw InputError(
          "marker must be given for a ChArUco board: the side of its markers, in metres");
    board.size = cv::Size(columns, rows);
    board.square = square_m;
    board.marker = marker_m;
    board.dictionary = dictionary.cast<std::string>();
    torvane_calibrate::CheckBoard(board);
  } catch (const InputError& e) {
    RaiseInputError(ArgumentNames(e.what()));
  }
  return board;
}

torvane_calibrate::Settings SettingsOf(const py::handle& model, const py::handle& fix_pp,
                                       const py::handle& fix_aspect, const py::handle& zero_tangent,
                                       const py::handle& same_focal, const py::handle& ranges,
                                       const py::handle& threads) {
  torvane_calibrate::Settings s;
  s.model = Int(model, "model");
  if (s.model != 5 && s.model != 8 && s.model != 12 && s.model != 14)
    RaiseInputError("model must be 5, 8, 12 or 14 distortion terms, not " +
                    std::to_string(s.model));
  s.fix_principal_point = Flag(fix_pp, "fix_principal_point");
  s.fix_aspect_ratio = Flag(fix_aspect, "fix_aspect_ratio");
  s.zero_tangent = Flag(zero_tangent, "zero_tangent");
  s.same_focal = Flag(same_focal, "same_focal");
  const py::list items = Items(ranges, "ranges", "ranges in metres");
  s.ranges.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string what = "ranges[" + std::to_string(i) + "]";
    const double r = Real(items[i], what.c_str());
    if (!std::isfinite(r) || r <= 0)
      RaiseInputError(what + " must be a range in metres above 0, not " +
                      std::string(py::repr(items[i])));
    s.ranges.push_back(r);
  }
  s.threads = static_cast<int>(Whole(threads, "threads", 0, 1LL << 30));
  return s;
}

std::vector<std::string> NamesOf(const py::handle& names, const std::vector<Input>& lefts) {
  const size_t n = lefts.size();
  if (names.is_none()) {
    // Pairs of files are named as torvane-depth names frames; pairs given
    // as arrays by their index.
    if (std::all_of(lefts.begin(), lefts.end(), [](const Input& in) { return in.is_path; })) {
      std::vector<std::string> paths;
      for (const Input& in : lefts) paths.push_back(in.path);
      return torvane_depth::FrameNames(paths);
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::to_string(i));
    return out;
  }
  const py::list items = Items(names, "names", "str");
  if (items.size() != n)
    RaiseInputError("names holds " + std::to_string(items.size()) + " names for " +
                    std::to_string(n) + " pairs");
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    if (!py::isinstance<py::str>(items[i]))
      throw py::type_error("names[" + std::to_string(i) + "] must be a str, not " +
                           TypeName(items[i]));
    out.push_back(items[i].cast<std::string>());
  }
  return out;
}

uint64_t MaxPixelsOf(const py::handle& max_pixels) {
  if (max_pixels.is_none()) return torvane_depth::MaxPixels();
  return static_cast<uint64_t>(Whole(max_pixels, "max_pixels", 1, 1LL << 40));
}

namespace n = arg_names;

py::tuple Calibrate(const Arg<n::Images>& lefts, const Arg<n::Images>& rights,
                    const Arg<n::Str>& board, const Arg<n::Size>& size, const Arg<n::Real>& square,
                    const Arg<n::OptionalReal>& marker, const Arg<n::Str>& dictionary,
                    const Arg<n::Int>& model, const Arg<n::Bool>& fix_principal_point,
                    const Arg<n::Bool>& fix_aspect_ratio, const Arg<n::Bool>& zero_tangent,
                    const Arg<n::Bool>& same_focal, const Arg<n::Reals>& ranges,
                    const Arg<n::OptionalStrs>& names, const Arg<n::Int>& threads,
                    const Arg<n::OptionalInt>& max_pixels) {
  // The settings first, so that a bad one is refused before any image is
  // looked at.
  Arguments a;
  a.board = BoardOf(board.object, size.object, square.object, marker.object, dictionary.object);
  a.settings = SettingsOf(model.object, fix_principal_point.object, fix_aspect_ratio.object,
                          zero_tangent.object, same_focal.object, ranges.object, threads.object);
  a.max_pixels = MaxPixelsOf(max_pixels.object);
  a.lefts = Inputs(lefts.object, "lefts");
  a.rights = Inputs(rights.object, "rights");
  if (a.lefts.size() != a.rights.size())
    RaiseInputError("lefts holds " + std::to_string(a.lefts.size()) + " images and rights " +
                    std::to_string(a.rights.size()) + ": every left image needs its right one");
  if (a.lefts.empty()) RaiseInputError("lefts and rights hold no images");
  a.names = NamesOf(names.object, a.lefts);

  torvane_calibrate::Result result;
  std::string report, error;
  bool board_error = false;
  {
    py::gil_scoped_release release;
    try {
      std::vector<torvane_calibrate::PairDetection> detections;
      cv::Size image_size;
      {
        std::vector<torvane_calibrate::ImagePair> pairs =
            ReadPairs(a.lefts, a.rights, a.names, a.settings.threads, a.max_pixels);
        image_size = pairs[0].left.size();
        detections = torvane_calibrate::DetectPairs(a.board, pairs, a.settings.threads);
      }
      board_error = true;
      result = torvane_calibrate::Calibrate(a.board, detections, image_size, a.settings);
      report = torvane_calibrate::ReportJson(result, a.board);
    } catch (const InputError& e) {
      error = e.what();
      if (error.empty()) error = "the calibration failed";
    }
  }
  // The solve's messages may name a setting; the readers' name files only.
  if (!error.empty()) RaiseInputError(board_error ? ArgumentNames(error) : error);
  py::object parsed = py::module_::import("json").attr("loads")(Text(report));
  return py::make_tuple(py::cast(std::move(result.calibration)), parsed);
}

constexpr const char* kCalibrateDoc =
    R"doc(Calibrates a stereo rig from views of a planar board, as torvane-calibrate does.

Returns (calib, report): calib is a CalibrationParameters (M1 D1 M2 D2 R T,
float64; R and T take left-camera points into the right camera's frame, T in
metres), ready for DepthMap.InitParams and Save; report is a dict with the
keys of torvane-calibrate's report.json: rms, rms_left, rms_right,
epipolar_rms (px, OpenCV's convention: the square root of the mean squared
2-D distance), views (a list of {name, used, reason, error_left,
error_right}, in input order), baseline and baseline_sigma (m), sigmas (one
standard deviation of each parameter), square, square_measured (m),
coverage_left, coverage_right, cross_validation_px,
cross_validation_predicted_px, depth_error ({range, error} in m), warnings
and image_size.

lefts, rights: sequences of equal length, pair i being lefts[i] and
rights[i]. Each item is a uint8 NumPy image (HxW grey or HxWx3 BGR, as cv2
gives it; HxWx4 passes too), copied before the work starts, or the path of
an image file (str, bytes or os.PathLike), read as torvane-depth reads
images: every image of at most max_pixels pixels (None: the program's
default), all of the first pair's size. Images are calibrated as grey.
board: "chessboard", "charuco" or "circles".
size: (columns, rows): inner corners of a chessboard, circles of a
symmetric circles grid, squares of a ChArUco board.
square: metres between neighbouring corners or circle centres (required).
marker, dictionary: a ChArUco board's marker side in metres (required for
ChArUco) and OpenCV's dictionary name.
model: distortion terms, 5, 8 (rational), 12 (thin prism) or 14 (tilted).
fix_principal_point, fix_aspect_ratio, zero_tangent, same_focal: what the
solve keeps fixed.
ranges: metres at which the report gives the expected depth error.
names: the views' names in the report; by default the left files' names
without extension (as torvane-depth names frames), or the index for pairs
given as arrays.
threads: threads for reading and detection, 0 for one per core. The result
is the same for any count.

A view where either camera misses the board is skipped, and views or corners
far off the others are dropped; the report lists each with its reason.
Raises torvane.Error with one sentence for bad input: lefts and rights of
unequal length, an unreadable image or one of another size, a bad board or
setting, 2 usable views or fewer (no board found). TypeError for an argument
of the wrong type. Releases the GIL while it reads, detects and solves.)doc";

}  // namespace

void BindCalibrate(py::module_& m) {
  error_type = py::object(m.attr("Error")).release();
  m.def("calibrate", &Calibrate, py::arg("lefts"), py::arg("rights"),
        py::arg("board") = "chessboard", py::arg("size") = py::make_tuple(9, 6), py::arg("square"),
        py::arg("marker") = py::none(), py::arg("dictionary") = "DICT_4X4_50", py::arg("model") = 5,
        py::arg("fix_principal_point") = false, py::arg("fix_aspect_ratio") = false,
        py::arg("zero_tangent") = false, py::arg("same_focal") = false,
        py::arg("ranges") = py::make_tuple(1, 2, 5), py::arg("names") = py::none(),
        py::arg("threads") = 0, py::arg("max_pixels") = py::none(), kCalibrateDoc);
}

}  // namespace torvane_python
