/*
 * Checks how the six-matrix calibration record holds and prints its fields. Construction and
 * copying pass cv::Mat headers on, so an in-place write to an element shows in the arguments, the
 * record and its copies alike. Giving a field or a variable a new matrix rebinds that one header
 * alone. Printing yields six labelled fields in a fixed order, with [] for an empty one.
 */
#include "torvane/calibration_parameters.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using torvane::CalibrationParameters;

cv::Mat Eye3() { return cv::Mat::eye(3, 3, CV_64F); }

TEST(CalibrationRecord, DefaultHasSixEmptyFieldsAndPrintsTheLabels) {
  const CalibrationParameters p;
  for (const cv::Mat* m : {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T}) EXPECT_TRUE(m->empty());
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(), "M1: [], D1: [], M2: [], D2: [], R: [], T: []");
}

TEST(CalibrationRecord, ConstructionSharesStorageWithTheArguments) {
  cv::Mat m1 = Eye3(), d = cv::Mat::zeros(1, 5, CV_64F), r = Eye3(),
          t = cv::Mat::ones(3, 1, CV_64F);
  CalibrationParameters p(m1, d, m1, d, r, t);

  m1.at<double>(0, 0) = 500.0;  // in place: seen by the record
  EXPECT_EQ(p.M1.at<double>(0, 0), 500.0);
  EXPECT_EQ(p.M1.data, p.M2.data) << "one matrix given twice is one storage";
  EXPECT_EQ(p.D1.data, d.data);

  m1 = cv::Mat(3, 3, CV_64F, cv::Scalar(0));  // a new matrix for the variable: not seen
  EXPECT_EQ(p.M1.at<double>(0, 0), 500.0);
}

TEST(CalibrationRecord, CopiesShareStorageUntilAFieldIsReplaced) {
  CalibrationParameters a(Eye3(), cv::Mat(), Eye3(), cv::Mat(), Eye3(),
                          cv::Mat::ones(3, 1, CV_64F));
  CalibrationParameters copied(a);
  CalibrationParameters assigned;
  assigned = a;

  a.T.at<double>(0) = -0.12;
  EXPECT_EQ(copied.T.at<double>(0), -0.12);
  EXPECT_EQ(assigned.T.at<double>(0), -0.12);

  // The assignment points copied.R at new zeros, while a.R and assigned.R still share the identity
  // matrix, hence the 1.0 below.
  copied.R = cv::Mat(3, 3, CV_64F, cv::Scalar(0));
  EXPECT_EQ(a.R.at<double>(0, 0), 1.0) << "replacing a copy's field leaves the source alone";
  EXPECT_EQ(assigned.R.data, a.R.data);
}

TEST(CalibrationRecord, PrintsEveryMatrixAsOpenCvDoesWithoutNewlineAtTheEnd) {
  const cv::Mat m = (cv::Mat_<double>(2, 2) << 1, 2, 3, 4);
  const cv::Mat t = (cv::Mat_<double>(3, 1) << -0.1, 0, 0);
  const CalibrationParameters p(m, cv::Mat(), m, cv::Mat(), m, t);
  std::ostringstream expected, mat, tt;
  mat << m;
  tt << t;
  expected << "M1: " << mat.str() << ", D1: [], M2: " << mat.str() << ", D2: [], R: " << mat.str()
           << ", T: " << tt.str();
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(), expected.str());
  // OpenCV breaks the line between rows, so a 2x2 matrix brings one newline inside the text and
  // none after it.
  EXPECT_NE(os.str().find('\n'), std::string::npos) << "several rows span several lines";
  EXPECT_NE(os.str().back(), '\n');
}

}  // namespace
