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

// What every per-frame benchmark starts from, built outside the timed loop:
// an object set up for the benchmark's size, a textured raw left image, a
// right view shifted by 20 pixels and a disparity map of stored values.
struct Frame {
  explicit Frame(const benchmark::State& state) : size(SizeOf(state)) {
    dm.InitParams(Rig(size), size);
    left = Texture(size, 1);
    right = cv::Mat::zeros(size, CV_8UC1);
    left.colRange(20, size.width).copyTo(right.colRange(0, size.width - 20));
    disparity.create(size, CV_16SC1);
    cv::randu(disparity, 0, 65);
  }
  cv::Size size;
  torvane::DepthMapImpl dm;
  cv::Mat left, right, disparity, out;
};

void BM_InitParams(benchmark::State& state) {
  const cv::Size size = SizeOf(state);
  const torvane::CalibrationParameters calib = Rig(size);
  torvane::DepthMapImpl dm;
  for (auto _ : state) dm.InitParams(calib, size);
}

void BM_RemapLeft(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    f.dm.RemapLeft(f.left, f.out);
    benchmark::DoNotOptimize(f.out.data);
  }
  SetItems(state, f.size);
}

void BM_OpenCvRemap(benchmark::State& state) {
  Frame f(state);
  const cv::Mat m1 = f.dm.map11, m2 = f.dm.map12;
  for (auto _ : state) {
    cv::remap(f.left, f.out, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    benchmark::DoNotOptimize(f.out.data);
  }
  SetItems(state, f.size);
}

void BM_ComputeDisparity(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    f.dm.ComputeDisparity(f.left, f.right, f.out);
    benchmark::DoNotOptimize(f.out.data);
  }
  SetItems(state, f.size);
}

void BM_OpenCvSgbm(benchmark::State& state) {
  Frame f(state);
  const cv::Ptr<cv::StereoSGBM> sgbm = f.dm.sgbm;
  for (auto _ : state) {
    sgbm->compute(f.left, f.right, f.out);
    benchmark::DoNotOptimize(f.out.data);
  }
  SetItems(state, f.size);
}

void BM_Disparity2PointCloud(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    f.dm.Disparity2PointCloud(f.disparity, f.out);
    benchmark::DoNotOptimize(f.out.data);
  }
  SetItems(state, f.size);
}

void BM_OpenCvReproject(benchmark::State& state) {
  Frame f(state);
  const cv::Mat q = f.dm.Q;
  for (auto _ : state) {
    cv::reprojectImageTo3D(f.disparity, f.out, q, true, -1);
    benchmark::DoNotOptimize(f.out.data);
  }
  SetItems(state, f.size);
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
