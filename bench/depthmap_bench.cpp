// The depth map's per-frame stages and whole frame, each beside the same
// OpenCV calls made directly with the same settings (the floor), on the
// synthetic rig's images at 640x480 and 1280x720 with the depth map's 64
// disparities, with 1, 2, 4, 8 and all threads of OpenCV's pool
// (cv::setNumThreads; the library's matcher and reprojection run on it).
// ComputeDisparity also at 1280x720 with 128 and 256 disparities (set through
// the depth map's matcher, and the floor's alike), and, on one thread, with
// the baseline kernels (no AVX2: cv::setUseOptimized(false) around the call).
// Besides time, each reports the heap allocations of one call in steady
// state ("allocs").
//
// Names: "<stage>/<library|floor|baseline>/<width>x<height>x<disparities>/t<threads>".
//
// Quick mode (--benchmark_min_time below 0.01 s, as CI runs it): the calls
// of the larger disparity ranges, up to a second each on the floor, run one
// timed iteration, and the baseline kernels skip 256 disparities.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "sim/synthetic_rig.hpp"
#include "torvane/depthmap.hpp"
#include "torvane/depthmap_cpu.hpp"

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

// What one benchmark runs on: the image size and the disparity range.
struct Case {
  cv::Size size;
  int disparities;
};

// The depth map's own range.
constexpr int kDefaultDisparities = 64;

// The library's object as the host holds it: created through the entry
// point and driven through the interface only; a range other than the
// depth map's is set on its matcher, as a host configures `sgbm`. The
// disparity map of the pair is computed only when `with_disparity`.
struct Library {
  explicit Library(const Case& c, bool with_disparity = true)
      : scene(SceneOf(c.size)), dm(depthmap_create(), depthmap_destroy) {
    if (c.disparities != kDefaultDisparities) {
      auto* impl = dynamic_cast<torvane::DepthMapImpl*>(dm.get());
      if (impl == nullptr) throw std::runtime_error("the depth map is not the CPU one");
      impl->sgbm->setNumDisparities(c.disparities);
    }
    dm->InitParams(scene.rig.Calibration(), c.size);
    dm->RemapLeft(scene.left, left);
    dm->RemapRight(scene.right, right);
    if (with_disparity) dm->ComputeDisparity(left, right, disparity);
  }
  const Scene& scene;
  std::unique_ptr<torvane::DepthMap, void (*)(torvane::DepthMap*)> dm;
  cv::Mat left, right, disparity;
};

// The same work written directly against OpenCV: rectification products and
// maps, a matcher configured alike, and Q with the map's +1 folded in.
struct Floor {
  explicit Floor(const Case& c, bool with_disparity = true) : scene(SceneOf(c.size)) {
    const SyntheticRig& r = scene.rig;
    InitParams(r, c.size);
    sgbm = cv::StereoSGBM::create(0, c.disparities, 3, 72, 288, 1, 63, 10, 100, 32,
                                  cv::StereoSGBM::MODE_SGBM);
    cv::Matx44d q(Q.ptr<double>());
    for (int i = 0; i < 4; ++i) q(i, 3) -= q(i, 2);
    q_shifted = q;
    RemapLeft(scene.left, left);
    RemapRight(scene.right, right);
    if (with_disparity) Disparity(left, right, disparity);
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

// Registers `body` as "<name>/<size>x<disparities>/t<threads>", run with
// `threads` threads in OpenCV's pool; `once` limits it to one timed
// iteration.
void Register(const std::string& name, const Case& c, int threads, bool once,
              void (*body)(benchmark::State&, const Case&)) {
  const std::string full = name + "/" + std::to_string(c.size.width) + "x" +
                           std::to_string(c.size.height) + "x" + std::to_string(c.disparities) +
                           "/t" + std::to_string(threads);
  benchmark::internal::Benchmark* b =
      benchmark::RegisterBenchmark(full.c_str(),
                                   [body, c, threads](benchmark::State& s) {
                                     cv::setNumThreads(threads);
                                     body(s, c);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->ComputeStatistics("min", [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
          });
  if (once) b->Iterations(1);
}

// The matcher alone: library, floor and, on one thread and where `baseline`,
// the baseline kernels.
void RegisterMatcher(const Case& c, int threads, bool once, bool baseline) {
  Register("ComputeDisparity/library", c, threads, once, [](benchmark::State& s, const Case& c) {
    Library l(c, false);
    cv::Mat out;
    Measure(s, c.size, [&] { l.dm->ComputeDisparity(l.left, l.right, out); });
  });
  Register("ComputeDisparity/floor", c, threads, once, [](benchmark::State& s, const Case& c) {
    Floor f(c, false);
    cv::Mat out;
    Measure(s, c.size, [&] { f.Disparity(f.left, f.right, out); });
  });
  if (threads != 1 || !baseline) return;
  Register("ComputeDisparity/baseline", c, threads, once, [](benchmark::State& s, const Case& c) {
    Library l(c, false);
    cv::Mat out;
    Measure(s, c.size, [&] {
      cv::setUseOptimized(false);
      l.dm->ComputeDisparity(l.left, l.right, out);
      cv::setUseOptimized(true);
    });
  });
}

// Every stage and the whole frame at the depth map's own range.
void RegisterAll(const Case& c, int threads) {
  auto add = [&](const std::string& name, void (*body)(benchmark::State&, const Case&)) {
    // Set-up is once per size: measured with one thread only.
    if (name.rfind("InitParams", 0) == 0 && threads != 1) return;
    Register(name, c, threads, false, body);
  };

  add("InitParams/library", [](benchmark::State& s, const Case& c) {
    Library l(c, false);
    const torvane::CalibrationParameters calib = l.scene.rig.Calibration();
    Measure(s, c.size, [&] { l.dm->InitParams(calib, c.size); });
  });
  add("InitParams/floor", [](benchmark::State& s, const Case& c) {
    Floor f(c, false);
    Measure(s, c.size, [&] { f.InitParams(f.scene.rig, c.size); });
  });

  add("RemapLeft/library", [](benchmark::State& s, const Case& c) {
    Library l(c, false);
    cv::Mat out;
    Measure(s, c.size, [&] { l.dm->RemapLeft(l.scene.left, out); });
  });
  add("RemapLeft/floor", [](benchmark::State& s, const Case& c) {
    Floor f(c, false);
    cv::Mat out;
    Measure(s, c.size, [&] { f.RemapLeft(f.scene.left, out); });
  });

  add("RemapRight/library", [](benchmark::State& s, const Case& c) {
    Library l(c, false);
    cv::Mat out;
    Measure(s, c.size, [&] { l.dm->RemapRight(l.scene.right, out); });
  });
  add("RemapRight/floor", [](benchmark::State& s, const Case& c) {
    Floor f(c, false);
    cv::Mat out;
    Measure(s, c.size, [&] { f.RemapRight(f.scene.right, out); });
  });

  RegisterMatcher(c, threads, false, true);

  add("DisparityNormalized/library", [](benchmark::State& s, const Case& c) {
    Library l(c);
    cv::Mat out;
    Measure(s, c.size, [&] { l.dm->DisparityNormalized(l.disparity, out); });
  });
  add("DisparityNormalized/floor", [](benchmark::State& s, const Case& c) {
    Floor f(c);
    cv::Mat out;
    Measure(s, c.size, [&] {
      cv::normalize(f.disparity, out, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
    });
  });

  add("Disparity2PointCloud/library", [](benchmark::State& s, const Case& c) {
    Library l(c);
    cv::Mat out;
    Measure(s, c.size, [&] { l.dm->Disparity2PointCloud(l.disparity, out); });
  });
  add("Disparity2PointCloud/floor", [](benchmark::State& s, const Case& c) {
    Floor f(c);
    cv::Mat out;
    Measure(s, c.size, [&] { cv::reprojectImageTo3D(f.disparity, out, f.q_shifted, true, -1); });
  });

  // A whole frame: both remaps, matching, the 8-bit picture and the cloud,
  // into matrices that are passed back in frame after frame.
  add("Frame/library", [](benchmark::State& s, const Case& c) {
    Library l(c, false);
    cv::Mat left, right, disparity, picture, cloud;
    Measure(s, c.size, [&] {
      l.dm->RemapLeft(l.scene.left, left);
      l.dm->RemapRight(l.scene.right, right);
      l.dm->ComputeDisparity(left, right, disparity);
      l.dm->DisparityNormalized(disparity, picture);
      l.dm->Disparity2PointCloud(disparity, cloud);
    });
  });
  add("Frame/floor", [](benchmark::State& s, const Case& c) {
    Floor f(c, false);
    cv::Mat left, right, disparity, picture, cloud;
    Measure(s, c.size, [&] {
      f.RemapLeft(f.scene.left, left);
      f.RemapRight(f.scene.right, right);
      f.Disparity(left, right, disparity);
      cv::normalize(disparity, picture, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
      cv::reprojectImageTo3D(disparity, cloud, f.q_shifted, true, -1);
    });
  });
}

// The console output, then a table of library against floor per stage, size
// and range: with repetitions, the fastest repetition (the one least
// disturbed by the rest of the machine), else the one run. The baseline
// kernels get rows of their own, against the floor of the same thread count.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      // "<stage>/<side>/<width>x<height>x<disparities>/t<threads>"
      const std::string& name = run.run_name.function_name;
      const size_t t = name.rfind("/t");
      if (t == std::string::npos) continue;
      const size_t a = name.find('/'), b = name.rfind('/', t - 1);
      if (a == std::string::npos || a == b) continue;
      Key key;
      key.stage = name.substr(0, a);
      key.size = name.substr(b + 1, t - b - 1);
      key.threads = std::atoi(name.c_str() + t + 2);
      if (std::sscanf(key.size.c_str(), "%dx%dx%d", &key.width, &key.height, &key.disparities) != 3)
        continue;
      const std::string side = name.substr(a + 1, b - a - 1);
      Row& row = rows_[key];
      Side& out = side == "library" ? row.library : side == "floor" ? row.floor : row.baseline;
      out.ms = run.GetAdjustedRealTime();
      const auto allocs = run.counters.find("allocs");
      out.allocs = allocs == run.counters.end() ? -1 : allocs->second.value;
      out.seen = true;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\n| stage | size | threads | library ms | floor ms | library / floor | allocs library | "
        "allocs floor |\n|---|---|---|---|---|---|---|---|\n");
    auto print = [](const std::string& stage, const Key& key, const Side& ours, const Side& floor) {
      std::printf("| %s | %s | %d | %.3f | %.3f | %.3f | %.0f | %.0f |\n", stage.c_str(),
                  key.size.c_str(), key.threads, ours.ms, floor.ms, ours.ms / floor.ms, ours.allocs,
                  floor.allocs);
    };
    // By size and range, then stage in pipeline order, the baseline
    // kernels' rows after the matcher's.
    for (const auto& group : rows_) {
      const Key& key = group.first;
      const Row& r = group.second;
      if (r.floor.seen && r.library.seen) print(key.stage, key, r.library, r.floor);
      const bool last_of_stage = [&] {
        auto next = rows_.upper_bound(key);
        return next == rows_.end() || next->first.stage != key.stage ||
               next->first.size != key.size;
      }();
      if (!last_of_stage) continue;
      for (const auto& other : rows_) {
        const Key& k = other.first;
        if (k.stage == key.stage && k.size == key.size && other.second.baseline.seen &&
            other.second.floor.seen)
          print(k.stage + " (baseline kernels)", k, other.second.baseline, other.second.floor);
      }
    }
    std::fflush(stdout);
  }

 private:
  struct Key {
    std::string stage, size;
    int width = 0, height = 0, disparities = 0, threads = 0;
    int Rank() const {
      static const char* const kStages[] = {"InitParams",
                                            "RemapLeft",
                                            "RemapRight",
                                            "ComputeDisparity",
                                            "DisparityNormalized",
                                            "Disparity2PointCloud",
                                            "Frame"};
      int i = 0;
      for (const char* s : kStages) {
        if (stage == s) return i;
        ++i;
      }
      return i;
    }
    bool operator<(const Key& o) const {
      return std::make_tuple(width, height, disparities, Rank(), stage, threads) <
             std::make_tuple(o.width, o.height, o.disparities, o.Rank(), o.stage, o.threads);
    }
  };
  struct Side {
    bool seen = false;
    double ms = 0, allocs = -1;
  };
  struct Row {
    Side library, floor, baseline;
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
  // Quick mode: the larger ranges run one timed iteration.
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--benchmark_min_time=", 0) == 0) quick = std::atof(arg.c_str() + 21) < 0.01;
  }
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
    for (int n : counts) RegisterAll({size, kDefaultDisparities}, n);
  for (const int disparities : {128, 256})
    for (int n : counts)
      RegisterMatcher({cv::Size(1280, 720), disparities}, n, quick, !quick || disparities < 256);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
