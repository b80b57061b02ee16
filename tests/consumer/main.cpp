// A tiny program built against an installed tree of the library.
#include <iostream>
#include <torvane/calibration_parameters.hpp>
#include <torvane/depthmap.hpp>
#include <torvane/torvane.hpp>

int main() {
  torvane::DepthMap* dm = depthmap_create();
  cv::Mat img(48, 96, CV_8UC1), disparity;
  cv::randu(img, 0, 256);
  dm->ComputeDisparity(img, img, disparity);
  depthmap_destroy(dm);
  std::cout << torvane::SUCCESS << " " << disparity.cols << "x" << disparity.rows << " "
            << torvane::CalibrationParameters() << "\n";
  return disparity.size() == img.size() ? 0 : 1;
}
