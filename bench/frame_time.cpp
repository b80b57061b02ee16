// The time of one frame of the library on one thread: rectify a raw left
// and right image, match them and reproject the disparity map, the images
// decoded (as grey) and the object set up beforehand. Prints the best and
// the median milliseconds per frame; the Python module's cost per frame is
// measured against it (python_overhead.py).
//
//   torvane_frame_time INTRINSICS EXTRINSICS LEFT RIGHT [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "torvane/calibration_parameters.hpp"
#include "torvane/depthmap.hpp"

namespace {

constexpr int kWarmUp = 3;

struct Destroy {
  void operator()(torvane::DepthMap* object) const { depthmap_destroy(object); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s INTRINSICS EXTRINSICS LEFT RIGHT [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc == 6 ? std::atoi(argv[5]) : 50;
  if (repeats < 1) {
    std::fprintf(stderr, "%s: REPEATS must be a positive number, not %s\n", argv[0], argv[5]);
    return 2;
  }
  torvane::CalibrationParameters calib;
  if (calib.Load(argv[1], argv[2]) != torvane::SUCCESS) return 2;
  const cv::Mat left = cv::imread(argv[3], cv::IMREAD_GRAYSCALE);
  const cv::Mat right = cv::imread(argv[4], cv::IMREAD_GRAYSCALE);
  if (left.empty() || right.empty() || left.size() != right.size()) {
    std::fprintf(stderr, "%s: the images are unreadable or of different sizes\n", argv[0]);
    return 2;
  }

  cv::setNumThreads(1);
  const std::unique_ptr<torvane::DepthMap, Destroy> depth(depthmap_create());
  depth->InitParams(calib, left.size());
  // Results are reused from frame to frame, as a host's would be.
  cv::Mat l, r, disparity, cloud;
  std::vector<double> ms;
  for (int i = 0; i < kWarmUp + repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    depth->RemapLeft(left, l);
    depth->RemapRight(right, r);
    depth->ComputeDisparity(l, r, disparity);
    depth->Disparity2PointCloud(disparity, cloud);
    const auto end = std::chrono::steady_clock::now();
    if (i >= kWarmUp) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median =
      ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("frame %dx%d, 1 thread: best %.3f ms, median %.3f ms over %d frames\n", left.cols,
              left.rows, ms.front(), median, repeats);
  return 0;
}
