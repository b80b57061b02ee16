// Memory bandwidth in the manner of STREAM: copy (a = b) and triad
// (a = b + s * c) over arrays of doubles far larger than the L3 cache, each
// thread on its own slice, best of several passes. Counts the bytes the loop
// names (16 per element for copy, 24 for triad), as STREAM does; the cache's
// read of each written line before it is written is not counted.
//
//   torvane_memory_bandwidth [THREADS...]   (default: 1)
//   TORVANE_BANDWIDTH_KIB=N sets each array's size (default 65536, 64 MiB);
//   arrays that fit a cache measure the cache, each pass then repeating the
//   loop so that it lasts as long as one over 64 MiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body(begin, end)` on `threads` threads over [0, n) and returns the
// seconds of the slowest.
template <typename F>
double Timed(int threads, size_t n, F body) {
  std::vector<std::thread> pool;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([=] { body(n * t / threads, n * (t + 1) / threads); });
  for (std::thread& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TORVANE_WIDE __attribute__((target("avx2")))
#else
#define TORVANE_WIDE
#endif

// The loops, at the vector width the matcher's kernels use.
TORVANE_WIDE void Copy(double* a, const double* b, size_t i0, size_t i1, int repeats) {
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = i0; i < i1; ++i) a[i] = b[i];
    asm volatile("" ::: "memory");
  }
}

TORVANE_WIDE void Triad(double* a, const double* b, const double* c, size_t i0, size_t i1,
                        int repeats) {
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = i0; i < i1; ++i) a[i] = b[i] + 3.0 * c[i];
    asm volatile("" ::: "memory");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* kib_env = std::getenv("TORVANE_BANDWIDTH_KIB");
  const size_t kib =
      std::max<size_t>(kib_env != nullptr ? std::strtoul(kib_env, nullptr, 10) : 65536, 4);
  const size_t n = kib * 1024 / sizeof(double);
  const int repeats = static_cast<int>(std::max<size_t>(65536 / kib, 1));
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts.push_back(1);

  std::unique_ptr<double[]> a(new double[n]), b(new double[n]), c(new double[n]);
  double* pa = a.get();
  const double* pb = b.get();
  const double* pc = c.get();
  // First touch on all threads of the largest count, so pages are mapped.
  const int most = *std::max_element(counts.begin(), counts.end());
  Timed(most, n, [&](size_t i0, size_t i1) {
    std::fill(a.get() + i0, a.get() + i1, 1.0);
    std::fill(b.get() + i0, b.get() + i1, 2.0);
    std::fill(c.get() + i0, c.get() + i1, 0.5);
  });

  std::printf("array_kib %zu\n", kib);
  for (int threads : counts) {
    double copy = 1e30, triad = 1e30;
    for (int pass = 0; pass < 8; ++pass) {
      copy = std::min(
          copy, Timed(threads, n, [=](size_t i0, size_t i1) { Copy(pa, pb, i0, i1, repeats); }));
      triad = std::min(triad, Timed(threads, n, [=](size_t i0, size_t i1) {
                         Triad(pa, pb, pc, i0, i1, repeats);
                       }));
    }
    std::printf("copy_gbs_t%d %.1f\ntriad_gbs_t%d %.1f\n", threads, 16.0 * n * repeats / copy / 1e9,
                threads, 24.0 * n * repeats / triad / 1e9);
  }
  // Keeps the stores.
  return a[n / 2] == 42.0 ? 3 : 0;
}
