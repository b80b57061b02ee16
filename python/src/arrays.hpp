// NumPy arrays and OpenCV matrices, both ways, and OpenCV's errors as
// torvane.Error: what every binding of the module uses.
#ifndef TORVANE_PYTHON_ARRAYS_HPP
#define TORVANE_PYTHON_ARRAYS_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>
#include <string>

namespace torvane_python {

namespace py = pybind11;

// An 8-bit image: uint8, HxW (grey) or HxWxC with C of 1, 3 or 4 (BGR, as
// cv2 gives it). The matrix views the array's memory when each row's pixels
// are contiguous and rows are a whole number of bytes apart; otherwise it
// holds a copy. Raises TypeError for another dtype and ValueError for
// another shape or an empty array, naming `what` and what was expected.
cv::Mat ImageFromArray(const py::handle& array, const char* what);

// A disparity map: int16 HxW, viewed or copied as ImageFromArray says.
cv::Mat MapFromArray(const py::handle& array, const char* what);

// A matrix of the records: float64, 1-D (taken as one row) or 2-D; always a
// copy the matrix owns, so later changes to the array do not reach it. An
// empty array gives an empty matrix.
cv::Mat MatrixFromArray(const py::handle& array, const char* what);

// A matrix of `rows` x `cols` and `type` holding a copy of `array`, which
// must be of that many elements, of the dtype of `type`'s depth, and 1-D
// (for one row), 2-D or HxWxC; OpenCV's error when memory runs out.
cv::Mat CopyIntoMat(const py::array& array, int rows, int cols, int type);

// An image DrawInfo writes into: as ImageFromArray, but the matrix must
// view the array itself, so it also has to be writable and laid out as a
// matrix can view it; ValueError otherwise.
cv::Mat WritableImageFromArray(const py::handle& array, const char* what);

// The array of a matrix: it shares the matrix's memory, which it keeps
// alive; 2-D for one channel, HxWxC for more. An empty matrix gives an
// empty float64 array of shape (0, 0).
py::array ArrayFromMat(const cv::Mat& mat);

// (width, height), two non-negative ints; TypeError or ValueError otherwise.
cv::Size SizeFromTuple(const py::handle& size, const char* what);

// The dtype of matrices of `depth` (CV_8U ... CV_16F).
py::dtype DtypeOfDepth(int depth);

// The depth of matrices of `array`'s dtype, or -1 for a dtype no matrix has
// (another byte order among them).
int DepthOfArray(const py::array& array);

// Text for Python that never fails: bytes that are not UTF-8 (a path or a
// name read from a file) become U+FFFD.
py::str Text(const std::string& s);

// Refuses a text that the C library takes as a C string: a NUL byte would
// cut it short. ValueError naming `what`.
void RefuseNul(const std::string& s, const char* what);

// torvane.Error, a RuntimeError with OpenCV's code (`code`) and message,
// and the translation of cv::Exception into it.
void RegisterErrors(py::module_& m);

}  // namespace torvane_python

#endif  // TORVANE_PYTHON_ARRAYS_HPP
