// Frames per second of the library alone on a sequence: rectify, match and
// reproject, no files, the images decoded beforehand; over several splits
// of the cores between frame workers and matcher threads, the best of them.
// The ceiling that torvane-depth's throughput is measured against.
//
//   torvane_library_fps INTRINSICS EXTRINSICS LEFT_DIR RIGHT_DIR
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "torvane/calibration_parameters.hpp"
#include "torvane/depthmap.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<cv::Mat> ReadFolder(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> images;
  for (const fs::path& f : files) images.push_back(cv::imread(f.string(), cv::IMREAD_GRAYSCALE));
  return images;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s INTRINSICS EXTRINSICS LEFT_DIR RIGHT_DIR\n", argv[0]);
    return 2;
  }
  torvane::CalibrationParameters calib;
  if (calib.Load(argv[1], argv[2]) != torvane::SUCCESS) return 2;
  const std::vector<cv::Mat> lefts = ReadFolder(argv[3]), rights = ReadFolder(argv[4]);
  if (lefts.empty() || lefts.size() != rights.size()) return 2;
  for (size_t i = 0; i < lefts.size(); ++i)
    if (lefts[i].empty() || rights[i].empty() || lefts[i].size() != lefts[0].size() ||
        rights[i].size() != lefts[0].size()) {
      std::fprintf(stderr, "%s: pair %zu is unreadable or of another size\n", argv[0], i);
      return 2;
    }
  // The cores this process may run on (its affinity and CPU quota), which
  // is what OpenCV's pool grants.
  const int cores = std::max(1, cv::getNumberOfCPUs());
  double best = 0;
  int best_workers = 0;
  for (int workers : {cores, std::max(1, cores / 2), std::max(1, cores / 4), 1}) {
    cv::setNumThreads(std::max(1, cores / workers));
    std::vector<torvane::DepthMap*> objects;
    for (int i = 0; i < workers; ++i) {
      objects.push_back(depthmap_create());
      objects.back()->InitParams(calib, lefts[0].size());
    }
    std::atomic<size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&, i] {
        cv::Mat l, r, d, c;
        for (size_t k = next++; k < lefts.size(); k = next++) {
          objects[i]->RemapLeft(lefts[k], l);
          objects[i]->RemapRight(rights[k], r);
          objects[i]->ComputeDisparity(l, r, d);
          objects[i]->Disparity2PointCloud(d, c);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double fps = lefts.size() / s;
    std::printf("library alone: %d workers x %d matcher threads: %.2f frames/s\n", workers,
                std::max(1, cores / workers), fps);
    if (fps > best) best = fps, best_workers = workers;
    for (torvane::DepthMap* o : objects) depthmap_destroy(o);
  }
  std::printf("best: %.2f frames/s (%d workers)\n", best, best_workers);
  return 0;
}
