// A short run of the depth map: creates the object through its entry point,
// computes the disparity of a generated pair whose right view is the left one
// shifted by a known number of pixels, and prints what it found.
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "torvane/depthmap.hpp"
#include "torvane/depthmap_cpu.hpp"

int main() {
  constexpr int kShift = 20;
  cv::Mat left(240, 320, CV_8UC1);
  cv::RNG rng(1);
  rng.fill(left, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(left, left, cv::Size(3, 3), 0.8);
  cv::Mat right = cv::Mat::zeros(left.size(), left.type());
  left.colRange(kShift, left.cols).copyTo(right.colRange(0, left.cols - kShift));

  torvane::DepthMap* dm = depthmap_create();
  cv::Mat disparity, picture;
  dm->ComputeDisparity(left, right, disparity);
  dm->DisparityNormalized(disparity, picture);

  if (auto* impl = dynamic_cast<torvane::DepthMapImpl*>(dm)) {
    const cv::StereoSGBM& m = *impl->sgbm;
    std::cout << "matcher: minDisparity " << m.getMinDisparity() << ", numDisparities "
              << m.getNumDisparities() << ", blockSize " << m.getBlockSize() << ", P1 " << m.getP1()
              << ", P2 " << m.getP2() << ", disp12MaxDiff " << m.getDisp12MaxDiff()
              << ", preFilterCap " << m.getPreFilterCap() << ", uniquenessRatio "
              << m.getUniquenessRatio() << ", speckleWindowSize " << m.getSpeckleWindowSize()
              << ", speckleRange " << m.getSpeckleRange() << ", mode " << m.getMode() << "\n";
  }
  const cv::Mat matched = disparity.colRange(64, disparity.cols);
  std::cout << "disparity: " << disparity.cols << "x" << disparity.rows << " CV_16SC1"
            << ", median stored value " <<
      [&] {
        cv::Mat flat = matched.clone().reshape(1, 1);
        cv::sort(flat, flat, cv::SORT_ASCENDING);
        return flat.at<short>(0, flat.cols / 2);
      }() << " (shift "
            << kShift << " + 1)"
            << ", unmatched "
            << disparity.total() - static_cast<size_t>(cv::countNonZero(disparity)) << " pixels\n";
  std::cout << "picture: " << picture.cols << "x" << picture.rows << " CV_8UC1\n";
  depthmap_destroy(dm);
  return 0;
}
