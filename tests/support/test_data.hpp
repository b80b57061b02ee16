// Locating the real stereo data that the tests read.
#ifndef TORVANE_TESTS_TEST_DATA_HPP
#define TORVANE_TESTS_TEST_DATA_HPP

#include <string>

namespace torvane_test {

// Full path of `relative` inside the data folder the build was given, or
// empty when that folder is missing.
std::string DataPath(const std::string& relative);

// True when the tests run under CI (CI=true), where missing data is a failure.
bool UnderCi();

}  // namespace torvane_test

// Skips the current test when the data folder is missing, or fails it under CI.
#define TORVANE_REQUIRE_DATA(relative)                                                       \
  do {                                                                                       \
    if (::torvane_test::DataPath(relative).empty()) {                                        \
      if (::torvane_test::UnderCi()) FAIL() << "test data missing under CI: " << (relative); \
      GTEST_SKIP() << "test data not found: " << (relative);                                 \
    }                                                                                        \
  } while (0)

#endif  // TORVANE_TESTS_TEST_DATA_HPP
