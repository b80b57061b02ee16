// Per-frame cost of the depth map beside the same OpenCV calls made
// directly, at 640x480 and 1280x720.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "torvane/depthmap_cpu.hpp"

namespace {

cv::Size SizeOf(const benchmark::State& state) {
  return cv::Size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

torvane::CalibrationParameters Rig(cv::Size size) {
  const double f = 0.8 * size.width;
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(0.01, -0.02, 0.005), r);
  return torvane::CalibrationParameters(
      (cv::Mat_<double>(3, 3) << f, 0, size.width / 2.0 + 2, 0, f, size.height / 2.0 - 2, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.05, 0.03, 0.002, -0.001, -0.01),
      (cv::Mat_<double>(3, 3) << f * 0.99, 0, size.width / 2.0, 0, f * 0.99, size.height / 2.0, 0,
       0, 1),
      (cv::Mat_<double>(1, 5) << -0.04, 0.02, -0.001, 0.002, -0.005), r,
      (cv::Mat_<double>(3, 1) << -0.12, 0.001, 0.002));
}

cv::Mat Texture(cv::Size size, int seed) {
  cv::Mat img(size, CV_8UC1);
  cv::RNG rng(static_cast<uint64_t>(seed));
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(3, 3), 0.8);
  return img;
}

void SetItems(benchmark::State& state, cv::Size size) {
  state.SetItemsProcessed(state.iterations() * size.area());
  state.counters["pixels"] = size.area();
}

void BM_InitParams(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  const torvane::CalibrationParameters calib = Rig(size);
  torvane::DepthMapImpl dm;
  for (auto _ : state) dm.InitParams(calib, size);
}

void BM_RemapLeft(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  torvane::DepthMapImpl dm;
  dm.InitParams(Rig(size), size);
  const cv::Mat raw = Texture(size, 1);
  cv::Mat out;
  for (auto _ : state) {
    dm.RemapLeft(raw, out);
    benchmark::DoNotOptimize(out.data);
  }
  SetItems(state, size);
}

void BM_OpenCvRemap(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  torvane::DepthMapImpl dm;
  dm.InitParams(Rig(size), size);
  const cv::Mat raw = Texture(size, 1), m1 = dm.map11, m2 = dm.map12;
  cv::Mat out;
  for (auto _ : state) {
    cv::remap(raw, out, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    benchmark::DoNotOptimize(out.data);
  }
  SetItems(state, size);
}

void BM_ComputeDisparity(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  torvane::DepthMapImpl dm;
  const cv::Mat left = Texture(size, 1);
  cv::Mat right = cv::Mat::zeros(size, CV_8UC1), disparity;
  left.colRange(20, size.width).copyTo(right.colRange(0, size.width - 20));
  for (auto _ : state) {
    dm.ComputeDisparity(left, right, disparity);
    benchmark::DoNotOptimize(disparity.data);
  }
  SetItems(state, size);
}

void BM_OpenCvSgbm(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  torvane::DepthMapImpl dm;
  const cv::Ptr<cv::StereoSGBM> sgbm = dm.sgbm;
  const cv::Mat left = Texture(size, 1);
  cv::Mat right = cv::Mat::zeros(size, CV_8UC1), disparity;
  left.colRange(20, size.width).copyTo(right.colRange(0, size.width - 20));
  for (auto _ : state) {
    sgbm->compute(left, right, disparity);
    benchmark::DoNotOptimize(disparity.data);
  }
  SetItems(state, size);
}

void BM_Disparity2PointCloud(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  torvane::DepthMapImpl dm;
  dm.InitParams(Rig(size), size);
  cv::Mat disparity(size, CV_16SC1), cloud;
  cv::randu(disparity, 0, 65);
  for (auto _ : state) {
    dm.Disparity2PointCloud(disparity, cloud);
    benchmark::DoNotOptimize(cloud.data);
  }
  SetItems(state, size);
}

void BM_OpenCvReproject(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  torvane::DepthMapImpl dm;
  dm.InitParams(Rig(size), size);
  cv::Mat disparity(size, CV_16SC1), cloud;
  cv::randu(disparity, 0, 65);
  const cv::Mat q = dm.Q;
  for (auto _ : state) {
    cv::reprojectImageTo3D(disparity, cloud, q, true, -1);
    benchmark::DoNotOptimize(cloud.data);
  }
  SetItems(state, size);
}

#define TORVANE_SIZES ->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_InitParams) TORVANE_SIZES;
BENCHMARK(BM_RemapLeft) TORVANE_SIZES;
BENCHMARK(BM_OpenCvRemap) TORVANE_SIZES;
BENCHMARK(BM_ComputeDisparity) TORVANE_SIZES;
BENCHMARK(BM_OpenCvSgbm) TORVANE_SIZES;
BENCHMARK(BM_Disparity2PointCloud) TORVANE_SIZES;
BENCHMARK(BM_OpenCvReproject) TORVANE_SIZES;

}  // namespace

BENCHMARK_MAIN();
