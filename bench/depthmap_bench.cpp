// The depth map's per-frame stages and whole frame, each beside the same
// OpenCV calls made directly with the same settings (the floor), on the
// synthetic rig's images at 640x480 and 1280x720, with 1, 2, 4, 8 and all
// threads of OpenCV's pool (cv::setNumThreads; the library's matcher and
// reprojection run on it). Besides time, each reports the heap allocations
// of one call in steady state ("allocs").
//
// Names: "<stage>/<library|floor>/<width>x<height>/t<threads>".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "sim/synthetic_rig.hpp"
#include "torvane/depthmap.hpp"

namespace {

using torvane_sim::SyntheticRig;

// The synthetic rig's raw pair of its depth scene, rendered once per size.
struct Scene {
  SyntheticRig rig;
  cv::Mat left, right;
};

const Scene& SceneOf(cv::Size size) {
  static std::map<std::pair<int, int>, Scene> scenes;
  auto it = scenes.find({size.width, size.height});
  if (it == scenes.end()) {
    Scene scene{SyntheticRig::Default(size), {}, {}};
    scene.rig.Render(torvane_sim::DepthScene(), scene.left, scene.right);
    it = scenes.emplace(std::make_pair(size.width, size.height), std::move(scene)).first;
  }
  return it->second;
}

// The library's object as the host holds it: created through the entry
// point and driven through the interface only.
struct Library {
  explicit Library(cv::Size size) : scene(SceneOf(size)), dm(depthmap_create(), depthmap_destroy) {
    dm->InitParams(scene.rig.Calibration(), size);
    dm->RemapLeft(scene.left, left);
    dm->RemapRight(scene.right, right);
    dm->ComputeDisparity(left, right, disparity);
  }
  const Scene& scene;
  std::unique_ptr<torvane::DepthMap, void (*)(torvane::DepthMap*)> dm;
  cv::Mat left, right, disparity;
};

// The same work written directly against OpenCV: rectification products and
// maps, a matcher configured alike, and Q with the map's +1 folded in.
struct Floor {
  explicit Floor(cv::Size size) : scene(SceneOf(size)) {
    const SyntheticRig& r = scene.rig;
    InitParams(r, size);
    sgbm = cv::StereoSGBM::create(0, 64, 3, 72, 288, 1, 63, 10, 100, 32, cv::StereoSGBM::MODE_SGBM);
    cv::Matx44d q(Q.ptr<double>());
    for (int i = 0; i < 4; ++i) q(i, 3) -= q(i, 2);
    q_shifted = q;
    RemapLeft(scene.left, left);
    RemapRight(scene.right, right);
    Disparity(left, right, disparity);
  }
  void InitParams(const SyntheticRig& r, cv::Size size) {
    cv::stereoRectify(r.M1, r.D1, r.M2, r.D2, size, r.R, r.T, R1, R2, P1, P2, Q,
                      cv::CALIB_ZERO_DISPARITY, 0, size);
    cv::initUndistortRectifyMap(r.M1, r.D1, R1, P1, size, CV_16SC2, map11, map12);
    cv::initUndistortRectifyMap(r.M2, r.D2, R2, P2, size, CV_16SC2, map21, map22);
  }
  void RemapLeft(const cv::Mat& raw, cv::Mat& out) const {
    cv::remap(raw, out, map11, map12, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  }
  void RemapRight(const cv::Mat& raw, cv::Mat& out) const {
    cv::remap(raw, out, map21, map22, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  }
  void Disparity(const cv::Mat& l, const cv::Mat& r, cv::Mat& out) {
    sgbm->compute(l, r, out);
    out.convertTo(out, CV_16S, 1.0 / 16.0, 1.0);
  }
  const Scene& scene;
  cv::Mat R1, R2, P1, P2, Q, map11, map12, map21, map22;
  cv::Ptr<cv::StereoSGBM> sgbm;
  cv::Matx44d q_shifted;
  cv::Mat left, right, disparity;
};

// Runs `call` once to size its outputs, then times it; reports pixels per
// second and the allocations of one call.
void Measure(benchmark::State& state, cv::Size size, const std::function<void()>& call) {
  call();
  const uint64_t before = torvane_bench::AllocationCount();
  for (auto _ : state) {
    call();
    benchmark::ClobberMemory();
  }
  const uint64_t allocations = torvane_bench::AllocationCount() - before;
  state.SetItemsProcessed(state.iterations() * size.area());
  if (torvane_bench::CountingAllocations())
    state.counters["allocs"] = static_cast<double>(allocations) / state.iterations();
}

void RegisterAll(cv::Size size, int threads) {
  const std::string tail = "/" + std::to_string(size.width) + "x" + std::to_string(size.height) +
                           "/t" + std::to_string(threads);
  auto add = [&](const std::string& name, void (*body)(benchmark::State&, cv::Size)) {
    // Set-up is once per size: measured with one thread only.
    if (name.rfind("InitParams", 0) == 0 && threads != 1) return;
    benchmark::RegisterBenchmark((name + tail).c_str(),
                                 [body, size, threads](benchmark::State& s) {
                                   cv::setNumThreads(threads);
                                   body(s, size);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("min", [](const std::vector<double>& v) {
          return *std::min_element(v.begin(), v.end());
        });
  };

  add("InitParams/library", [](benchmark::State& s, cv::Size size) {
    Library l(size);
    const torvane::CalibrationParameters calib = l.scene.rig.Calibration();
    Measure(s, size, [&] { l.dm->InitParams(calib, size); });
  });
  add("InitParams/floor", [](benchmark::State& s, cv::Size size) {
    Floor f(size);
    Measure(s, size, [&] { f.InitParams(f.scene.rig, size); });
  });

  add("RemapLeft/library", [](benchmark::State& s, cv::Size size) {
    Library l(size);
    cv::Mat out;
    Measure(s, size, [&] { l.dm->RemapLeft(l.scene.left, out); });
  });
  add("RemapLeft/floor", [](benchmark::State& s, cv::Size size) {
    Floor f(size);
    cv::Mat out;
    Measure(s, size, [&] { f.RemapLeft(f.scene.left, out); });
  });

  add("RemapRight/library", [](benchmark::State& s, cv::Size size) {
    Library l(size);
    cv::Mat out;
    Measure(s, size, [&] { l.dm->RemapRight(l.scene.right, out); });
  });
  add("RemapRight/floor", [](benchmark::State& s, cv::Size size) {
    Floor f(size);
    cv::Mat out;
    Measure(s, size, [&] { f.RemapRight(f.scene.right, out); });
  });

  add("ComputeDisparity/library", [](benchmark::State& s, cv::Size size) {
    Library l(size);
    cv::Mat out;
    Measure(s, size, [&] { l.dm->ComputeDisparity(l.left, l.right, out); });
  });
  add("ComputeDisparity/floor", [](benchmark::State& s, cv::Size size) {
    Floor f(size);
    cv::Mat out;
    Measure(s, size, [&] { f.Disparity(f.left, f.right, out); });
  });

  add("DisparityNormalized/library", [](benchmark::State& s, cv::Size size) {
    Library l(size);
    cv::Mat out;
    Measure(s, size, [&] { l.dm->DisparityNormalized(l.disparity, out); });
  });
  add("DisparityNormalized/floor", [](benchmark::State& s, cv::Size size) {
    Floor f(size);
    cv::Mat out;
    Measure(s, size, [&] {
      cv::normalize(f.disparity, out, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
    });
  });

  add("Disparity2PointCloud/library", [](benchmark::State& s, cv::Size size) {
    Library l(size);
    cv::Mat out;
    Measure(s, size, [&] { l.dm->Disparity2PointCloud(l.disparity, out); });
  });
  add("Disparity2PointCloud/floor", [](benchmark::State& s, cv::Size size) {
    Floor f(size);
    cv::Mat out;
    Measure(s, size, [&] { cv::reprojectImageTo3D(f.disparity, out, f.q_shifted, true, -1); });
  });

  // A whole frame: both remaps, matching, the 8-bit picture and the cloud,
  // into matrices that are passed back in frame after frame.
  add("Frame/library", [](benchmark::State& s, cv::Size size) {
    Library l(size);
    cv::Mat left, right, disparity, picture, cloud;
    Measure(s, size, [&] {
      l.dm->RemapLeft(l.scene.left, left);
      l.dm->RemapRight(l.scene.right, right);
      l.dm->ComputeDisparity(left, right, disparity);
      l.dm->DisparityNormalized(disparity, picture);
      l.dm->Disparity2PointCloud(disparity, cloud);
    });
  });
  add("Frame/floor", [](benchmark::State& s, cv::Size size) {
    Floor f(size);
    cv::Mat left, right, disparity, picture, cloud;
    Measure(s, size, [&] {
      f.RemapLeft(f.scene.left, left);
      f.RemapRight(f.scene.right, right);
      f.Disparity(left, right, disparity);
      cv::normalize(disparity, picture, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
      cv::reprojectImageTo3D(disparity, cloud, f.q_shifted, true, -1);
    });
  });
}

// The console output, then a table of library against floor per stage and
// size: with repetitions, the fastest repetition (the one least disturbed by
// the rest of the machine), else the one run.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      // "<stage>/<library|floor>/<size>/t<threads>"
      const std::string& name = run.run_name.function_name;
      const size_t t = name.rfind("/t");
      if (t == std::string::npos) continue;
      const int threads = std::stoi(name.substr(t + 2));
      const size_t a = name.find('/'), b = name.rfind('/', t - 1);
      if (a == std::string::npos || a == b) continue;
      Row& row = rows_[{{name.substr(b + 1, t - b - 1), threads}, name.substr(0, a)}];
      Side& side = name.compare(a + 1, b - a - 1, "library") == 0 ? row.library : row.floor;
      side.ms = run.GetAdjustedRealTime();
      const auto allocs = run.counters.find("allocs");
      side.allocs = allocs == run.counters.end() ? -1 : allocs->second.value;
      side.seen = true;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // By size, then stage in pipeline order.
    const std::vector<std::string> stages{"InitParams",
                                          "RemapLeft",
                                          "RemapRight",
                                          "ComputeDisparity",
                                          "DisparityNormalized",
                                          "Disparity2PointCloud",
                                          "Frame"};
    auto rank = [&](const std::string& stage) {
      return std::find(stages.begin(), stages.end(), stage) - stages.begin();
    };
    std::vector<std::pair<const Key, Row>*> ordered;
    for (auto& entry : rows_) ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(), [&](auto* x, auto* y) {
      const int wx = std::stoi(x->first.first.first), wy = std::stoi(y->first.first.first);
      if (wx != wy) return wx < wy;
      if (x->first.second != y->first.second) return rank(x->first.second) < rank(y->first.second);
      return x->first.first.second < y->first.first.second;
    });
    std::printf(
        "\n| stage | size | threads | library ms | floor ms | library / floor | allocs library | "
        "allocs floor |\n|---|---|---|---|---|---|---|---|\n");
    for (auto* entry : ordered) {
      const Row& r = entry->second;
      if (!r.library.seen || !r.floor.seen) continue;
      std::printf("| %s | %s | %d | %.3f | %.3f | %.3f | %.0f | %.0f |\n",
                  entry->first.second.c_str(), entry->first.first.first.c_str(),
                  entry->first.first.second, r.library.ms, r.floor.ms, r.library.ms / r.floor.ms,
                  r.library.allocs, r.floor.allocs);
    }
    std::fflush(stdout);
  }

 private:
  using Key = std::pair<std::pair<std::string, int>, std::string>;  // (size, threads), stage
  struct Side {
    bool seen = false;
    double ms = 0, allocs = -1;
  };
  struct Row {
    Side library, floor;
  };
  std::map<Key, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  // Thread counts to measure: --threads=1,2,4,8,all by default.
  std::string list = "1,2,4,8,all";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0)
      list = arg.substr(10);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  const int all = cv::getNumThreads();
  std::vector<int> counts;
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, end - start);
    const int n = item == "all" ? all : std::stoi(item);
    if (n >= 1 && std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
    start = end + 1;
  }
  benchmark::AddCustomContext("all_threads", std::to_string(all));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)})
    for (int n : counts) RegisterAll(size, n);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
