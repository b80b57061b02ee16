// Comparing a matrix a loader read with the one OpenCV reads.
#ifndef TORVANE_TESTS_SAME_BITS_HPP
#define TORVANE_TESTS_SAME_BITS_HPP

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace torvane_test {

// Same dims, sizes and type, and the same bytes in every element (so NaNs
// compare by their bits and -0.0 differs from 0.0).
::testing::AssertionResult SameBits(const cv::Mat& opencv, const cv::Mat& ours);

}  // namespace torvane_test

#endif  // TORVANE_TESTS_SAME_BITS_HPP
