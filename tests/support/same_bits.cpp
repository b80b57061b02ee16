/*
 * Compares two matrices for exact equality, shape and type first and then element by element, and
 * names in the failure text both shapes or the first element that differs.
 */
#include "support/same_bits.hpp"

#include <cstring>
#include <string>

namespace torvane_test {
namespace {

std::string Shape(const cv::Mat& m) {
  std::string s = std::to_string(m.dims) + "-d ";
  for (int i = 0; i < m.dims; ++i) s += (i ? "x" : "") + std::to_string(m.size[i]);
  return s + " " + cv::typeToString(m.type());
}

}  // namespace

::testing::AssertionResult SameBits(const cv::Mat& opencv, const cv::Mat& ours) {
  if (opencv.dims != ours.dims || opencv.size != ours.size || opencv.type() != ours.type())
    return ::testing::AssertionFailure()
           << "OpenCV reads " << Shape(opencv) << ", ours " << Shape(ours);
  if (opencv.total() == 0) return ::testing::AssertionSuccess();
  // Elements are addressed as one packed run from `data`, so a matrix with gaps between its rows
  // is copied into a continuous one first.
  const cv::Mat a = opencv.isContinuous() ? opencv : opencv.clone();
  const cv::Mat b = ours.isContinuous() ? ours : ours.clone();
  const size_t element = a.elemSize();
  for (size_t i = 0; i < a.total(); ++i)
    if (std::memcmp(a.data + i * element, b.data + i * element, element) != 0)
      return ::testing::AssertionFailure()
             << Shape(a) << ": element " << i << " has other bytes than OpenCV reads";
  return ::testing::AssertionSuccess();
}

}  // namespace torvane_test
