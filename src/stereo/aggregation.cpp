// Path aggregation, baseline kernels: along each path r,
//   L_r(p, d) = C(p, d) + min(L_r(p - r, d), L_r(p - r, d -+ 1) + P1,
//                             min_k L_r(p - r, k) + P2) - min_k L_r(p - r, k)
// where C already holds + P2, so the last two terms cancel at the image
// border, where the previous costs are 0.
#include <algorithm>

#include "kernels.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// One step along a path, in 16 bits: every term stays in range where the
// kernels run (see kGuardCost), so the compiler can keep it in vectors.
inline int16_t Step(const int16_t* prev, int k, int16_t c, int16_t p1, int16_t delta) {
  const int16_t a = std::min<int16_t>(prev[k], static_cast<int16_t>(prev[k - 1] + p1));
  const int16_t b = std::min<int16_t>(static_cast<int16_t>(prev[k + 1] + p1), delta);
  return static_cast<int16_t>(std::min(a, b) - delta + c);
}

inline int16_t MinOf(const int16_t* v, int n) {
  int16_t m = kMaxCost;
  for (int k = 0; k < n; ++k) m = std::min(m, v[k]);
  return m;
}

// The four forward paths of one column. Restrict-qualified parameters tell
// the compiler that the rows do not overlap, so that it vectorises the loop.
__attribute__((noinline)) void ForwardColumn(
    int d, int16_t p1, const int16_t* __restrict c, int16_t* __restrict s,
    const int16_t* __restrict h_prev, int16_t delta0, int16_t* __restrict h_cur,
    const int16_t* __restrict up_left, int16_t delta1, int16_t* __restrict out1,
    const int16_t* __restrict up, int16_t delta2, int16_t* __restrict out2,
    const int16_t* __restrict up_right, int16_t delta3, int16_t* __restrict out3) {
  for (int k = 0; k < d; ++k) {
    const int16_t l0 = Step(h_prev, k, c[k], p1, delta0);
    const int16_t l1 = Step(up_left, k, c[k], p1, delta1);
    const int16_t l2 = Step(up, k, c[k], p1, delta2);
    const int16_t l3 = Step(up_right, k, c[k], p1, delta3);
    h_cur[k] = l0;
    out1[k] = l1;
    out2[k] = l2;
    out3[k] = l3;
    s[k] = static_cast<int16_t>(l0 + l1 + l2 + l3);
  }
}

__attribute__((noinline)) void BackwardColumn(int d, int16_t p1, const int16_t* __restrict c,
                                              int16_t* __restrict s,
                                              const int16_t* __restrict h_prev, int16_t delta,
                                              int16_t* __restrict h_cur) {
  for (int k = 0; k < d; ++k) {
    const int16_t l = Step(h_prev, k, c[k], p1, delta);
    h_cur[k] = l;
    s[k] = static_cast<int16_t>(s[k] + l);
  }
}

}  // namespace

void ForwardBaseline(PathRow& r, int x0, int x1) {
  const int d = r.d, st = r.stride;
  const int16_t p1 = static_cast<int16_t>(r.p1), p2 = static_cast<int16_t>(r.p2);
  for (int x = x0; x < x1; ++x) {
    int16_t* h_cur = r.h[x & 1];
    int16_t* out1 = PathAt(r.cur, st, x, 0);
    int16_t* out2 = PathAt(r.cur, st, x, 1);
    int16_t* out3 = PathAt(r.cur, st, x, 2);
    const int16_t delta0 = static_cast<int16_t>(p2 + r.h_min);
    const int16_t delta1 = static_cast<int16_t>(p2 + *PathMinAt(r.prev_min, x - 1, 0));
    const int16_t delta2 = static_cast<int16_t>(p2 + *PathMinAt(r.prev_min, x, 1));
    const int16_t delta3 = static_cast<int16_t>(p2 + *PathMinAt(r.prev_min, x + 1, 2));
    ForwardColumn(d, p1, r.c + static_cast<long>(x) * d, r.s + static_cast<long>(x) * d,
                  r.h[(x - 1) & 1], delta0, h_cur, PathAt(r.prev, st, x - 1, 0), delta1, out1,
                  PathAt(r.prev, st, x, 1), delta2, out2, PathAt(r.prev, st, x + 1, 2), delta3,
                  out3);
    r.h_min = MinOf(h_cur, d);
    *PathMinAt(r.cur_min, x, 0) = MinOf(out1, d);
    *PathMinAt(r.cur_min, x, 1) = MinOf(out2, d);
    *PathMinAt(r.cur_min, x, 2) = MinOf(out3, d);
  }
}

void BackwardBaseline(PathRow& r, int columns) {
  const int d = r.d;
  const int16_t p1 = static_cast<int16_t>(r.p1), p2 = static_cast<int16_t>(r.p2);
  for (int x = columns - 1; x >= 0; --x) {
    int16_t* h_cur = r.h[x & 1];
    int16_t* s = r.s + static_cast<long>(x) * d;
    BackwardColumn(d, p1, r.c + static_cast<long>(x) * d, s, r.h[(x + 1) & 1],
                   static_cast<int16_t>(p2 + r.h_min), h_cur);
    r.h_min = MinOf(h_cur, d);
    const int16_t best_cost = MinOf(s, d);
    int best = 0;
    while (s[best] != best_cost) ++best;  // the first disparity with the smallest sum
    r.best_cost[x] = best_cost;
    r.best_d[x] = static_cast<int16_t>(best);
  }
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
