/*
 * Moves pixel and matrix data between NumPy and OpenCV, sharing memory where the layout permits
 * and copying otherwise. An incoming array is tested for being an ndarray, then for dtype,
 * dimensions, side lengths and emptiness, before its data is touched. Images and maps then go
 * through View, which falls back on CopyIntoMat; float64 matrices go straight to CopyIntoMat. On
 * the way out, ArrayFromMat ties the matrix's memory to the array's lifetime. A cv::Exception
 * thrown along the way reaches Python as torvane.Error once RegisterErrors has run.
 */
#include "arrays.hpp"

#include <limits>
#include <string>
#include <vector>

namespace torvane_python {

using namespace pybind11::literals;

namespace {

// numpy.ndarray only: no lists or other buffers turned into arrays behind
// the caller's back.
py::array AsArray(const py::handle& obj, const char* what, const char* expected) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(std::string(what) + " must be a numpy.ndarray of " + expected + ", not " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
  return py::reinterpret_borrow<py::array>(obj);
}

std::string DtypeName(const py::array& a) { return py::str(a.dtype()); }

std::string ShapeText(const py::array& a);

// A matrix's sides are ints: refuse anything longer.
void CheckSides(const py::array& a, const char* what) {
  // The later casts of shape values to int in View and MatrixFromArray rely on this bound.
  for (py::ssize_t i = 0; i < a.ndim(); ++i)
    if (a.shape(i) > std::numeric_limits<int>::max())
      throw py::value_error(std::string(what) + " is too large for a matrix (shape " +
                            ShapeText(a) + ")");
}

std::string ShapeText(const py::array& a) {
  // Written as Python prints a tuple: (480, 640, 3) for three dimensions, (5,) with its trailing
  // comma for one.
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

}  // namespace

cv::Mat CopyIntoMat(const py::array& a, int rows, int cols, int type) {
  // The matrix first (OpenCV raises its error when memory runs out), then
  // NumPy copies into it whatever the array's strides: one copy, and no
  // buffer of NumPy's own in between.
  cv::Mat m(rows, cols, type);
  const py::ssize_t esz = static_cast<py::ssize_t>(m.elemSize1());
  std::vector<py::ssize_t> strides;
  if (a.ndim() == 1) {
    strides = {esz};
  } else {
    // Strides come from the matrix and the shape from the array, so both must describe the same
    // elements. A 480x640 CV_8UC3 matrix gives strides of 1920, 3 and 1 bytes.
    strides = {static_cast<py::ssize_t>(m.step[0]), esz * m.channels()};
    if (a.ndim() == 3) strides.push_back(esz);
  }
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  // The view does not own the memory: it lives only for the copy, while `m`
  // holds it.
  py::array view(a.dtype(), shape, strides, m.data, py::none());
  // With none as its base, the view wraps m.data; without a base pybind11 would copy the buffer
  // and `m` would stay unfilled. Casting "no" makes NumPy raise rather than convert a dtype that
  // differs from the matrix's.
  py::module_::import("numpy").attr("copyto")(view, a, "casting"_a = "no");
  return m;
}

namespace {

// A matrix over `a` (rows, cols, channels of `depth`) when its layout
// allows it, else over a copy.
cv::Mat View(const py::array& a, int depth, int channels, bool must_view, const char* what) {
  const py::ssize_t rows = a.shape(0), cols = a.shape(1);
  const py::ssize_t esz = static_cast<py::ssize_t>(a.itemsize());
  // cv::Mat can express a gap between rows but not between pixels or channels, nor a negative
  // step. For a 480x640x3 uint8 array with strides (1920, 3, 1), taking every other row gives a
  // step of 3840 and is still viewed; every other column (pixel stride 6) or rows flipped (-1920)
  // is not.
  const bool viewable = a.strides(1) == esz * channels && (a.ndim() < 3 || a.strides(2) == esz) &&
                        a.strides(0) >= cols * esz * channels && a.strides(0) % esz == 0;
  const int type = CV_MAKETYPE(depth, channels);
  // The matrix holds no reference to the array, so the caller must keep the array alive while
  // using it. The const_cast also lets a read-only array through: only Image with must_view has
  // checked for writability, so other callers' matrices are for reading.
  if (viewable)
    return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), type,
                   const_cast<void*>(a.data()), static_cast<size_t>(a.strides(0)));
  if (must_view)
    throw py::value_error(std::string(what) +
                          " must be laid out as an image (each row's pixels contiguous, as "
                          "numpy.ascontiguousarray gives)");
  return CopyIntoMat(a, static_cast<int>(rows), static_cast<int>(cols), type);
}

cv::Mat Image(const py::handle& obj, const char* what, bool must_view) {
  const char* expected = "uint8, HxW or HxWx3";
  const py::array a = AsArray(obj, what, expected);
  if (!py::isinstance<py::array_t<uint8_t>>(a))
    throw py::type_error(std::string(what) + " must be uint8 (HxW or HxWx3), not " + DtypeName(a));
  // Any array that is not 3-D counts as one channel here, which leaves the ndim test below to
  // reject 0-D, 1-D and 4-D ones.
  const int channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
  if ((a.ndim() != 2 && a.ndim() != 3) || (channels != 1 && channels != 3 && channels != 4))
    throw py::value_error(std::string(what) + " must be HxW or HxWx3, not of shape " +
                          ShapeText(a) + " (HxWx1 and HxWx4 pass too)");
  // The dimension check has to come first, since View reads shape(0) and shape(1) without testing
  // that they exist.
  CheckSides(a, what);
  if (a.size() == 0)
    throw py::value_error(std::string(what) + " is empty (shape " + ShapeText(a) + ")");
  if (must_view && !a.writeable())
    throw py::value_error(std::string(what) + " must be writable: it is drawn into in place");
  return View(a, CV_8U, channels, must_view, what);
}

}  // namespace

cv::Mat ImageFromArray(const py::handle& array, const char* what) {
  return Image(array, what, false);
}

cv::Mat WritableImageFromArray(const py::handle& array, const char* what) {
  return Image(array, what, true);
}

cv::Mat MapFromArray(const py::handle& obj, const char* what) {
  const py::array a = AsArray(obj, what, "int16, HxW");
  // An int16 array in the other byte order fails here too, because its dtype is not equivalent to
  // the native one.
  if (!py::isinstance<py::array_t<int16_t>>(a))
    throw py::type_error(std::string(what) + " must be int16 (HxW), not " + DtypeName(a));
  if (a.ndim() != 2)
    throw py::value_error(std::string(what) + " must be HxW, not of shape " + ShapeText(a));
  CheckSides(a, what);
  if (a.size() == 0)
    throw py::value_error(std::string(what) + " is empty (shape " + ShapeText(a) + ")");
  return View(a, CV_16S, 1, false, what);
}

cv::Mat MatrixFromArray(const py::handle& obj, const char* what) {
  const py::array a = AsArray(obj, what, "float64, 1-D or 2-D");
  if (!py::isinstance<py::array_t<double>>(a))
    throw py::type_error(std::string(what) + " must be float64, not " + DtypeName(a));
  if (a.ndim() != 1 && a.ndim() != 2)
    throw py::value_error(std::string(what) + " must be 1-D or 2-D, not of shape " + ShapeText(a));
  CheckSides(a, what);
  // Unlike images and maps, emptiness is no error; the original shape, such as (0, 5), is lost.
  if (a.size() == 0) return cv::Mat();
  // A 1-D array of 5 values becomes a 1x5 matrix, not a column.
  const int rows = a.ndim() == 1 ? 1 : static_cast<int>(a.shape(0));
  const int cols = static_cast<int>(a.ndim() == 1 ? a.shape(0) : a.shape(1));
  return CopyIntoMat(a, rows, cols, CV_64F);
}

py::dtype DtypeOfDepth(int depth) {
  switch (depth) {
    case CV_8U:
      return py::dtype::of<uint8_t>();
    case CV_8S:
      return py::dtype::of<int8_t>();
    case CV_16U:
      return py::dtype::of<uint16_t>();
    case CV_16S:
      return py::dtype::of<int16_t>();
    case CV_32S:
      return py::dtype::of<int32_t>();
    case CV_32F:
      return py::dtype::of<float>();
    case CV_64F:
      return py::dtype::of<double>();
    case CV_16F:
      // Half floats have no standard C++ type for dtype::of here, so the dtype is looked up by
      // name.
      return py::dtype("float16");
    default:
      throw py::type_error("a matrix of a depth NumPy has no dtype for");
  }
}

int DepthOfArray(const py::array& a) {
  if (py::isinstance<py::array_t<uint8_t>>(a)) return CV_8U;
  if (py::isinstance<py::array_t<int8_t>>(a)) return CV_8S;
  if (py::isinstance<py::array_t<uint16_t>>(a)) return CV_16U;
  if (py::isinstance<py::array_t<int16_t>>(a)) return CV_16S;
  if (py::isinstance<py::array_t<int32_t>>(a)) return CV_32S;
  if (py::isinstance<py::array_t<float>>(a)) return CV_32F;
  if (py::isinstance<py::array_t<double>>(a)) return CV_64F;
  // The counterpart of the by-name case in DtypeOfDepth: kind, item size and byte order are tested
  // by hand, so a byte-swapped float16 falls through to -1.
  if (a.dtype().kind() == 'f' && a.itemsize() == 2 && a.dtype().attr("isnative").cast<bool>())
    return CV_16F;
  return -1;
}

py::str Text(const std::string& s) {
  // The length is passed explicitly, so a NUL inside the text does not end it. The result is a new
  // reference, which is why it is stolen below rather than borrowed.
  PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

void RefuseNul(const std::string& s, const char* what) {
  if (s.find('\0') != std::string::npos)
    throw py::value_error(std::string(what) + " must not contain a NUL byte");
}

py::array ArrayFromMat(const cv::Mat& mat) {
  // Tested before the depth and dimensions, so an empty matrix of any type gives the same float64
  // array.
  if (mat.empty()) return py::array_t<double>(std::vector<py::ssize_t>{0, 0});
  // The depth lookup and the assertion run before `keep` is allocated, so a throw from either
  // leaves nothing to free.
  const py::dtype dtype = DtypeOfDepth(mat.depth());
  CV_Assert(mat.dims == 2);
  const py::ssize_t esz = static_cast<py::ssize_t>(mat.elemSize1());
  const int cn = mat.channels();
  // Using step[0] rather than the row's width keeps submatrices right: a 100-pixel-wide region of
  // a continuous 640-wide CV_8UC3 matrix has a row stride of 1920, not 300.
  std::vector<py::ssize_t> shape = {mat.rows, mat.cols},
                           strides = {static_cast<py::ssize_t>(mat.step[0]), esz * cn};
  if (cn > 1) shape.push_back(cn), strides.push_back(esz);
  // The capsule holds a header of the matrix, and with it a reference to
  // its memory, for as long as the array lives.
  auto* keep = new cv::Mat(mat);
  py::capsule owner(keep, [](void* p) { delete static_cast<cv::Mat*>(p); });
  // Passing the capsule as base stops pybind11 from copying the data. The hold is only as strong
  // as the matrix's own: a header over foreign memory, such as View can return, counts no
  // references.
  return py::array(dtype, shape, strides, keep->data, owner);
}

cv::Size SizeFromTuple(const py::handle& obj, const char* what) {
  if (!py::isinstance<py::tuple>(obj) && !py::isinstance<py::list>(obj))
    throw py::type_error(std::string(what) + " must be a (width, height) tuple");
  const py::sequence s = py::reinterpret_borrow<py::sequence>(obj);
  // Python's bool is a subclass of int and passes; NumPy's integer scalars are not and raise
  // TypeError.
  if (py::len(s) != 2 || !py::isinstance<py::int_>(s[0]) || !py::isinstance<py::int_>(s[1]))
    throw py::type_error(std::string(what) + " must be a (width, height) tuple of two ints");
  const long long w = s[0].cast<long long>(), h = s[1].cast<long long>();
  // Compared as long long before narrowing: 4294967297 would otherwise become a width of 1. Zero
  // is accepted, and so is exactly 1 << 30.
  if (w < 0 || h < 0 || w > (1 << 30) || h > (1 << 30))
    throw py::value_error(std::string(what) + " must hold a width and a height of 0 or more");
  return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

void RegisterErrors(py::module_& m) {
  // Static so that the translator, a lambda without captures, can reach it after this function
  // returns.
  static py::handle error;
  // Kept for the life of the interpreter, as the module is.
  error = PyErr_NewExceptionWithDoc(
      "torvane.Error",
      "An OpenCV error raised by the library: `code` is OpenCV's error code (cv.Error), "
      "`err` its description, `func`, `file` and `line` where it was raised; str() is "
      "OpenCV's whole message.",
      PyExc_RuntimeError, nullptr);
  m.add_object("Error", error);
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // Only cv::Exception is caught; anything else leaves the translator again, and pybind11
      // offers it to the next one.
      if (p) std::rethrow_exception(p);
    } catch (const cv::Exception& e) {
      // OpenCV's texts may hold a path that is not UTF-8.
      py::object instance = py::reinterpret_borrow<py::object>(error)(Text(e.what()));
      instance.attr("code") = e.code;
      instance.attr("err") = Text(e.err);
      instance.attr("func") = Text(e.func);
      instance.attr("file") = Text(e.file);
      instance.attr("line") = e.line;
      // Raising the prepared instance, rather than a type and a message, is what carries the
      // attributes set above to the Python caller.
      PyErr_SetObject(error.ptr(), instance.ptr());
    }
  });
}

}  // namespace torvane_python
