// A frame loop for profiling the matcher's stages: `ComputeDisparity` of the
// synthetic rig's rectified pair, called again and again for a given time,
// so that a sampling profiler (perf record) sees each stage's share; then
// the OpenCV calls around it, each timed on its own: the shift of
// `ComputeDisparity` (one `convertTo`), the two remaps and `cv::normalize`.
// Prints one "key value" line per figure, for bench/stage_budget.sh, and a
// hash of the disparity map, so that builds can be compared.
//
//   torvane_stage_driver [--size=WxH] [--disparities=N] [--threads=N]
//                        [--seconds=S] [--baseline] [--only-match]
//                        [--perf-ctl=CTL_FIFO,ACK_FIFO] [--frame-times=FILE]
//
// --baseline selects the kernels without AVX2 (cv::setUseOptimized(false)
// around the matcher's call); --only-match skips the OpenCV calls.
// --perf-ctl names the control and acknowledgement FIFOs of
// `perf record -D -1 --control fifo:CTL,ACK`: the profile is switched on for
// the matcher's loop only, not for the rendering and set-up before it.
// --frame-times writes the steady clock (CLOCK_MONOTONIC, seconds) at the
// start of each timed call, one a line, to place perf's samples
// (`perf record -k CLOCK_MONOTONIC`) in their frames.
// "clock_ghz" is the core's clock as a chain of dependent one-cycle
// additions sees it, measured before the loop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "sim/synthetic_rig.hpp"
#include "torvane/depthmap.hpp"
#include "torvane/depthmap_cpu.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Destroy {
  void operator()(torvane::DepthMap* object) const { depthmap_destroy(object); }
};

// Milliseconds per call of `call`, repeated for about `seconds`; the number
// of calls and the fastest one go to `calls` and `fastest_ms`, the clock at
// the start of each timed call to `starts`.
template <typename F>
double PerCall(double seconds, F&& call, long* calls = nullptr, double* fastest_ms = nullptr,
               std::vector<double>* starts = nullptr) {
  call();
  const Clock::time_point start = Clock::now();
  long n = 0;
  double elapsed = 0, fastest = 1e30;
  Clock::time_point before = start;
  do {
    if (starts != nullptr)
      starts->push_back(std::chrono::duration<double>(before.time_since_epoch()).count());
    call();
    ++n;
    const Clock::time_point after = Clock::now();
    fastest = std::min(fastest, std::chrono::duration<double, std::milli>(after - before).count());
    before = after;
    elapsed = std::chrono::duration<double>(after - start).count();
  } while (elapsed < seconds);
  if (calls != nullptr) *calls = n;
  if (fastest_ms != nullptr) *fastest_ms = fastest;
  return elapsed * 1e3 / n;
}

// Cycles per nanosecond: a chain of dependent additions, one cycle each.
double ClockGhz() {
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    unsigned long x = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 1000000; ++i) {
#if defined(__x86_64__) && defined(__GNUC__)
      asm volatile(".rept 100\n\taddq $1, %0\n\t.endr" : "+r"(x));
#else
      x += 100;
#endif
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::max(best, 1e8 / ns);
  }
  return best;
}

// Sends `command` to perf's control FIFO and waits for its acknowledgement.
void PerfControl(const std::string& ctl, const std::string& ack, const char* command) {
  if (ctl.empty()) return;
  if (FILE* f = std::fopen(ctl.c_str(), "w")) {
    std::fprintf(f, "%s\n", command);
    std::fclose(f);
  }
  if (ack.empty()) return;
  if (FILE* f = std::fopen(ack.c_str(), "r")) {
    char line[16];
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;
    std::fclose(f);
  }
}

bool Flag(const char* arg, const char* name, const char** value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cv::Size size(640, 480);
  int disparities = 64, threads = 1;
  double seconds = 3;
  bool baseline = false, only_match = false;
  std::string perf_ctl, perf_ack, frame_times;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    if (Flag(argv[i], "--size", &value)) {
      if (std::sscanf(value, "%dx%d", &size.width, &size.height) != 2) {
        std::fprintf(stderr, "%s: --size takes WIDTHxHEIGHT, not \"%s\"\n", argv[0], value);
        return 2;
      }
    } else if (Flag(argv[i], "--disparities", &value)) {
      disparities = std::atoi(value);
    } else if (Flag(argv[i], "--threads", &value)) {
      threads = std::atoi(value);
    } else if (Flag(argv[i], "--seconds", &value)) {
      seconds = std::atof(value);
    } else if (Flag(argv[i], "--perf-ctl", &value)) {
      perf_ctl = value;
      const size_t comma = perf_ctl.find(',');
      if (comma != std::string::npos) {
        perf_ack = perf_ctl.substr(comma + 1);
        perf_ctl.resize(comma);
      }
    } else if (Flag(argv[i], "--frame-times", &value)) {
      frame_times = value;
    } else if (std::strcmp(argv[i], "--baseline") == 0) {
      baseline = true;
    } else if (std::strcmp(argv[i], "--only-match") == 0) {
      only_match = true;
    } else {
      std::fprintf(stderr, "%s: unknown argument \"%s\"\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (size.width < 16 || size.height < 16 || disparities < 16 || disparities % 16 != 0 ||
      threads < 1 || !(seconds > 0)) {
    std::fprintf(stderr, "%s: bad --size, --disparities, --threads or --seconds\n", argv[0]);
    return 2;
  }
  cv::setNumThreads(threads);

  const torvane_sim::SyntheticRig rig = torvane_sim::SyntheticRig::Default(size);
  cv::Mat raw_left, raw_right;
  rig.Render(torvane_sim::DepthScene(), raw_left, raw_right);
  std::unique_ptr<torvane::DepthMap, Destroy> dm(depthmap_create());
  auto* impl = dynamic_cast<torvane::DepthMapImpl*>(dm.get());
  if (impl == nullptr) {
    std::fprintf(stderr, "%s: the depth map is not the CPU one\n", argv[0]);
    return 1;
  }
  impl->sgbm->setNumDisparities(disparities);
  dm->InitParams(rig.Calibration(), size);
  cv::Mat left, right, disparity, picture;
  dm->RemapLeft(raw_left, left);
  dm->RemapRight(raw_right, right);

  std::printf("size %dx%d\ndisparities %d\nthreads %d\nclock_ghz %.3f\n", size.width, size.height,
              disparities, threads, ClockGhz());
  // Sizes the outputs and the matcher's buffers before the profile starts.
  dm->ComputeDisparity(left, right, disparity);
  PerfControl(perf_ctl, perf_ack, "enable");
  long calls = 0;
  double fastest = 0;
  std::vector<double> starts;
  if (!frame_times.empty()) starts.reserve(1 << 16);
  const double match = PerCall(
      seconds,
      [&] {
        if (baseline) cv::setUseOptimized(false);
        dm->ComputeDisparity(left, right, disparity);
        if (baseline) cv::setUseOptimized(true);
      },
      &calls, &fastest, frame_times.empty() ? nullptr : &starts);
  PerfControl(perf_ctl, perf_ack, "disable");
  if (!frame_times.empty()) {
    FILE* f = std::fopen(frame_times.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "%s: cannot write --frame-times file %s\n", argv[0],
                   frame_times.c_str());
      return 1;
    }
    for (double t : starts) std::fprintf(f, "%.9f\n", t);
    std::fclose(f);
  }
  // A hash of the disparity map, to compare builds.
  uint64_t hash = 14695981039346656037ull;
  for (int y = 0; y < disparity.rows; ++y) {
    const uint8_t* row = disparity.ptr<uint8_t>(y);
    for (size_t i = 0; i < disparity.cols * disparity.elemSize(); ++i)
      hash = (hash ^ row[i]) * 1099511628211ull;
  }
  std::printf("match_ms %.4f\nmatch_fastest_ms %.4f\nmatch_calls %ld\ndisparity_hash %016llx\n",
              match, fastest, calls, static_cast<unsigned long long>(hash));
  if (only_match) return 0;

  // The OpenCV calls, each on its own for a fraction of the time.
  const double part = std::max(0.2, seconds / 8);
  // In place, as the library does; the values do not change its speed.
  cv::Mat shifted = disparity.clone();
  std::printf("shift_ms %.4f\n",
              PerCall(part, [&] { shifted.convertTo(shifted, CV_16S, 1.0 / 16.0, 1.0); }));
  std::printf("remap_ms %.4f\n", PerCall(part, [&] {
                dm->RemapLeft(raw_left, left);
                dm->RemapRight(raw_right, right);
              }));
  std::printf("normalize_ms %.4f\n",
              PerCall(part, [&] { dm->DisparityNormalized(disparity, picture); }));
  return 0;
}
