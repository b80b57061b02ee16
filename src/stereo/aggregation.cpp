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

inline int Step(const int16_t* prev, int k, int c, int p1, int delta) {
  return c +
         std::min(std::min(static_cast<int>(prev[k]), prev[k - 1] + p1),
                  std::min(prev[k + 1] + p1, delta)) -
         delta;
}

}  // namespace

void ForwardBaseline(PathRow& r, int x0, int x1) {
  const int d = r.d, st = r.stride, p1 = r.p1, p2 = r.p2;
  for (int x = x0; x < x1; ++x) {
    const int16_t* h_prev = r.h[(x - 1) & 1];
    int16_t* h_cur = r.h[x & 1];
    const int16_t* up_left = PathAt(r.prev, st, x - 1, 0);
    const int16_t* up = PathAt(r.prev, st, x, 1);
    const int16_t* up_right = PathAt(r.prev, st, x + 1, 2);
    int16_t* out1 = PathAt(r.cur, st, x, 0);
    int16_t* out2 = PathAt(r.cur, st, x, 1);
    int16_t* out3 = PathAt(r.cur, st, x, 2);
    const int delta0 = p2 + r.h_min;
    const int delta1 = p2 + *PathMinAt(r.prev_min, x - 1, 0);
    const int delta2 = p2 + *PathMinAt(r.prev_min, x, 1);
    const int delta3 = p2 + *PathMinAt(r.prev_min, x + 1, 2);
    const int16_t* c = r.c + static_cast<long>(x) * d;
    int16_t* s = r.s + static_cast<long>(x) * d;
    int m0 = kMaxCost, m1 = kMaxCost, m2 = kMaxCost, m3 = kMaxCost;
    for (int k = 0; k < d; ++k) {
      const int l0 = Step(h_prev, k, c[k], p1, delta0);
      const int l1 = Step(up_left, k, c[k], p1, delta1);
      const int l2 = Step(up, k, c[k], p1, delta2);
      const int l3 = Step(up_right, k, c[k], p1, delta3);
      h_cur[k] = static_cast<int16_t>(l0);
      out1[k] = static_cast<int16_t>(l1);
      out2[k] = static_cast<int16_t>(l2);
      out3[k] = static_cast<int16_t>(l3);
      m0 = std::min(m0, l0);
      m1 = std::min(m1, l1);
      m2 = std::min(m2, l2);
      m3 = std::min(m3, l3);
      s[k] = static_cast<int16_t>(l0 + l1 + l2 + l3);
    }
    r.h_min = static_cast<int16_t>(m0);
    *PathMinAt(r.cur_min, x, 0) = static_cast<int16_t>(m1);
    *PathMinAt(r.cur_min, x, 1) = static_cast<int16_t>(m2);
    *PathMinAt(r.cur_min, x, 2) = static_cast<int16_t>(m3);
  }
}

void BackwardBaseline(PathRow& r, int columns) {
  const int d = r.d, p1 = r.p1, p2 = r.p2;
  for (int x = columns - 1; x >= 0; --x) {
    const int16_t* h_prev = r.h[(x + 1) & 1];
    int16_t* h_cur = r.h[x & 1];
    const int delta = p2 + r.h_min;
    const int16_t* c = r.c + static_cast<long>(x) * d;
    int16_t* s = r.s + static_cast<long>(x) * d;
    int m = kMaxCost, best_cost = kMaxCost, best = 0;
    for (int k = 0; k < d; ++k) {
      const int l = Step(h_prev, k, c[k], p1, delta);
      h_cur[k] = static_cast<int16_t>(l);
      m = std::min(m, l);
      const int sum = s[k] + l;
      s[k] = static_cast<int16_t>(sum);
      if (sum < best_cost) best_cost = sum, best = k;
    }
    r.h_min = static_cast<int16_t>(m);
    r.best_cost[x] = static_cast<int16_t>(best_cost);
    r.best_d[x] = static_cast<int16_t>(best);
  }
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
