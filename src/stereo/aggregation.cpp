// Path aggregation, baseline kernels: along each path r,
//   L_r(p, d) = C(p, d) + min(L_r(p - r, d), L_r(p - r, d -+ 1) + P1,
//                             min_k L_r(p - r, k) + P2) - min_k L_r(p - r, k)
// where C already holds + P2, so the last two terms cancel at the image
// border, where the previous costs are 0. Sums saturate to 16 bits in the
// order written in Step. On x86-64 the kernels work on 8 disparities at a time
// with SSE2, in the AVX2 kernels' operations; elsewhere in portable C++.
#include <algorithm>

#include "kernels.hpp"
#include "selection.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvane {
namespace detail {
namespace stereo {

#if defined(__SSE2__)

namespace {

inline __m128i Load(const int16_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i LoadU(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(int16_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }

// One step along a path: ((min(prev(k), prev(k -+ 1) +s P1, delta) -s delta)
// +s c, where delta is P2 + min_k prev(k) wrapped to 16 bits. Adding P1 with
// saturation keeps the order, so it is added once, to the smaller neighbour.
inline __m128i Step(const int16_t* prev, __m128i c, __m128i p1, __m128i delta) {
  const __m128i same = Load(prev);
  const __m128i side = _mm_adds_epi16(_mm_min_epi16(LoadU(prev - 1), LoadU(prev + 1)), p1);
  const __m128i m = _mm_min_epi16(_mm_min_epi16(same, side), delta);
  return _mm_adds_epi16(_mm_subs_epi16(m, delta), c);
}

// The signed minimum of the elements.
inline int16_t MinOf(__m128i v) {
  v = _mm_min_epi16(v, _mm_srli_si128(v, 8));
  v = _mm_min_epi16(v, _mm_srli_si128(v, 4));
  v = _mm_min_epi16(v, _mm_srli_si128(v, 2));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

// The signed minimum of the elements, in every element: the broadcast that a
// next step's delta needs, without a round trip through a scalar register.
inline __m128i MinAll(__m128i v) {
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_min_epi16(v, _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)),
                                              _MM_SHUFFLE(2, 3, 0, 1)));
}

// How a column's block costs come: loaded, or made from the row above
// subtracting first, or adding first.
enum class Cost { kLoad, kSubFirst, kAddFirst };

// The block costs of a row, and where they come from. Read into locals: the
// vector stores may alias anything, so members would be read again.
struct Costs {
  int16_t* c;
  const int16_t* above;
  const int16_t* add;
  const int16_t* sub;
};

template <Cost kMode>
inline __m128i BlockCost(const Costs& r, long at) {
  if (kMode == Cost::kLoad) return Load(r.c + at);
  const __m128i above = Load(r.above + at), add = Load(r.add + at), sub = Load(r.sub + at);
  const __m128i c = kMode == Cost::kAddFirst ? _mm_subs_epi16(_mm_adds_epi16(above, add), sub)
                                             : _mm_adds_epi16(_mm_subs_epi16(above, sub), add);
  Store(r.c + at, c);
  return c;
}

template <Cost kMode>
void ForwardColumns(PathRow& r, int x0, int x1) {
  const int d = r.d, st = r.stride;
  const __m128i p1 = _mm_set1_epi16(static_cast<int16_t>(r.p1));
  const __m128i max_cost = _mm_set1_epi16(kMaxCost);
  const __m128i p2 = _mm_set1_epi16(static_cast<int16_t>(r.p2));
  const Costs costs = {r.c, r.above, r.add, r.sub};
  __m128i h_min = _mm_set1_epi16(r.h_min);  // in every element
  for (int x = x0; x < x1; ++x) {
    const long left = PathSlot(x - 1, r.columns, r.prev_wrap);
    const long above = PathSlot(x, r.columns, r.prev_wrap);
    const long right = PathSlot(x + 1, r.columns, r.prev_wrap);
    const long cur = PathSlot(x, r.columns, r.cur_wrap);
    const int16_t* h_prev = r.h[(x - 1) & 1];
    int16_t* h_cur = r.h[x & 1];
    const int16_t* up_left = PathAt(r.prev, st, left, 0);
    const int16_t* up = PathAt(r.prev, st, above, 1);
    const int16_t* up_right = PathAt(r.prev, st, right, 2);
    int16_t* out1 = PathAt(r.cur, st, cur, 0);
    int16_t* out2 = PathAt(r.cur, st, cur, 1);
    int16_t* out3 = PathAt(r.cur, st, cur, 2);
    const __m128i delta0 = _mm_add_epi16(p2, h_min);
    const __m128i delta1 =
        _mm_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, left, 0)));
    const __m128i delta2 =
        _mm_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, above, 1)));
    const __m128i delta3 =
        _mm_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, right, 2)));
    const long at = static_cast<long>(x) * d;
    int16_t* s = r.s + at;
    __m128i m0 = max_cost, m1 = max_cost, m2 = max_cost, m3 = max_cost;
    for (int k = 0; k < d; k += 8) {
      const __m128i ck = BlockCost<kMode>(costs, at + k);
      const __m128i l0 = Step(h_prev + k, ck, p1, delta0);
      const __m128i l1 = Step(up_left + k, ck, p1, delta1);
      const __m128i l2 = Step(up + k, ck, p1, delta2);
      const __m128i l3 = Step(up_right + k, ck, p1, delta3);
      Store(h_cur + k, l0);
      Store(out1 + k, l1);
      Store(out2 + k, l2);
      Store(out3 + k, l3);
      m0 = _mm_min_epi16(m0, l0);
      m1 = _mm_min_epi16(m1, l1);
      m2 = _mm_min_epi16(m2, l2);
      m3 = _mm_min_epi16(m3, l3);
      Store(s + k, _mm_adds_epi16(_mm_adds_epi16(_mm_adds_epi16(l0, l1), l2), l3));
    }
    h_min = MinAll(m0);
    *PathMinAt(r.cur_min, cur, 0) = MinOf(m1);
    *PathMinAt(r.cur_min, cur, 1) = MinOf(m2);
    *PathMinAt(r.cur_min, cur, 2) = MinOf(m3);
  }
  r.h_min = static_cast<int16_t>(_mm_cvtsi128_si32(h_min));
}

}  // namespace

void ForwardBaseline(PathRow& r, int x0, int x1) {
  if (r.above == nullptr) return ForwardColumns<Cost::kLoad>(r, x0, x1);
  if (x0 == 0 && r.add_first) {
    ForwardColumns<Cost::kAddFirst>(r, 0, 1);
    x0 = 1;
  }
  if (x0 < x1) ForwardColumns<Cost::kSubFirst>(r, x0, x1);
}

void BackwardBaseline(PathRow& r, int columns) {
  const int d = r.d;
  const __m128i p1 = _mm_set1_epi16(static_cast<int16_t>(r.p1));
  const __m128i max_cost = _mm_set1_epi16(kMaxCost);
  const __m128i p2 = _mm_set1_epi16(static_cast<int16_t>(r.p2));
  __m128i h_min = _mm_set1_epi16(r.h_min);  // in every element
  for (int x = columns - 1; x >= 0; --x) {
    const int16_t* h_prev = r.h[(x + 1) & 1];
    int16_t* h_cur = r.h[x & 1];
    const __m128i delta = _mm_add_epi16(p2, h_min);
    const int16_t* c = r.c + static_cast<long>(x) * d;
    const int16_t* forward = r.s + static_cast<long>(x) * d;
    int16_t* s = r.column;
    __m128i m = max_cost, ms = max_cost;
    for (int k = 0; k < d; k += 8) {
      const __m128i l = Step(h_prev + k, Load(c + k), p1, delta);
      Store(h_cur + k, l);
      m = _mm_min_epi16(m, l);
      const __m128i sum = _mm_adds_epi16(Load(forward + k), l);
      Store(s + k, sum);
      ms = _mm_min_epi16(ms, sum);
    }
    h_min = MinAll(m);
    const __m128i target = MinAll(ms);
    const int16_t best_cost = static_cast<int16_t>(_mm_cvtsi128_si32(target));
    // The first disparity with the smallest sum; none where every sum is
    // the largest cost.
    int best = -1;
    for (int k = 0; k < d && best_cost != kMaxCost; k += 8) {
      const unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(Load(s + k), target)));
      if (mask != 0) {
        best = k + __builtin_ctz(mask) / 2;
        break;
      }
    }
    SelectColumn(*r.select, x, s, best_cost, best);
  }
  r.h_min = static_cast<int16_t>(_mm_cvtsi128_si32(h_min));
}

#else  // portable C++

namespace {

// One step along a path: ((min(prev(k), prev(k -+ 1) +s P1, delta) -s delta)
// +s c, where delta is P2 + min_k prev(k) wrapped to 16 bits. With P1 > 0,
// v +s P1 is min(v, cap) + P1 for cap = 32767 - P1; and as the minimum m is at
// most delta, m -s delta is max(m, floor) - delta for the `floor` of Floor.
inline int16_t Step(const int16_t* prev, int k, int16_t c, int16_t p1, int16_t cap, int16_t delta,
                    int16_t floor) {
  const int16_t a =
      std::min<int16_t>(prev[k], static_cast<int16_t>(std::min(prev[k - 1], cap) + p1));
  const int16_t b = std::min<int16_t>(static_cast<int16_t>(std::min(prev[k + 1], cap) + p1), delta);
  return AddSat(static_cast<int16_t>(std::max(std::min(a, b), floor) - delta), c);
}

// The smallest m - delta that 16 bits hold, plus delta.
inline int16_t Floor(int16_t delta) {
  return static_cast<int16_t>(delta >= 0 ? delta - 32768 : -32768);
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
  const int16_t cap = static_cast<int16_t>(kMaxCost - p1);
  const int16_t f0 = Floor(delta0), f1 = Floor(delta1), f2 = Floor(delta2), f3 = Floor(delta3);
  for (int k = 0; k < d; ++k) {
    const int16_t l0 = Step(h_prev, k, c[k], p1, cap, delta0, f0);
    const int16_t l1 = Step(up_left, k, c[k], p1, cap, delta1, f1);
    const int16_t l2 = Step(up, k, c[k], p1, cap, delta2, f2);
    const int16_t l3 = Step(up_right, k, c[k], p1, cap, delta3, f3);
    h_cur[k] = l0;
    out1[k] = l1;
    out2[k] = l2;
    out3[k] = l3;
    s[k] = AddSat(AddSat(AddSat(l0, l1), l2), l3);
  }
}

__attribute__((noinline)) void BackwardColumn(int d, int16_t p1, const int16_t* __restrict c,
                                              const int16_t* __restrict s, int16_t* __restrict sum,
                                              const int16_t* __restrict h_prev, int16_t delta,
                                              int16_t* __restrict h_cur) {
  const int16_t cap = static_cast<int16_t>(kMaxCost - p1), floor = Floor(delta);
  for (int k = 0; k < d; ++k) {
    const int16_t l = Step(h_prev, k, c[k], p1, cap, delta, floor);
    h_cur[k] = l;
    sum[k] = AddSat(s[k], l);
  }
}

}  // namespace

void ForwardBaseline(PathRow& r, int x0, int x1) {
  const int d = r.d, st = r.stride;
  if (r.above != nullptr) {
    long from = static_cast<long>(x0) * d, n = static_cast<long>(x1 - x0) * d;
    if (x0 == 0 && r.add_first) {
      BlockCostBaseline(r.above, r.add, r.sub, d, true, r.c);
      from += d;
      n -= d;
    }
    BlockCostBaseline(r.above + from, r.add + from, r.sub + from, static_cast<int>(n), false,
                      r.c + from);
  }
  const int16_t p1 = static_cast<int16_t>(r.p1), p2 = static_cast<int16_t>(r.p2);
  for (int x = x0; x < x1; ++x) {
    const long left = PathSlot(x - 1, r.columns, r.prev_wrap);
    const long above = PathSlot(x, r.columns, r.prev_wrap);
    const long right = PathSlot(x + 1, r.columns, r.prev_wrap);
    const long cur = PathSlot(x, r.columns, r.cur_wrap);
    int16_t* h_cur = r.h[x & 1];
    int16_t* out1 = PathAt(r.cur, st, cur, 0);
    int16_t* out2 = PathAt(r.cur, st, cur, 1);
    int16_t* out3 = PathAt(r.cur, st, cur, 2);
    const int16_t delta0 = static_cast<int16_t>(p2 + r.h_min);
    const int16_t delta1 = static_cast<int16_t>(p2 + *PathMinAt(r.prev_min, left, 0));
    const int16_t delta2 = static_cast<int16_t>(p2 + *PathMinAt(r.prev_min, above, 1));
    const int16_t delta3 = static_cast<int16_t>(p2 + *PathMinAt(r.prev_min, right, 2));
    ForwardColumn(d, p1, r.c + static_cast<long>(x) * d, r.s + static_cast<long>(x) * d,
                  r.h[(x - 1) & 1], delta0, h_cur, PathAt(r.prev, st, left, 0), delta1, out1,
                  PathAt(r.prev, st, above, 1), delta2, out2, PathAt(r.prev, st, right, 2), delta3,
                  out3);
    r.h_min = MinOf(h_cur, d);
    *PathMinAt(r.cur_min, cur, 0) = MinOf(out1, d);
    *PathMinAt(r.cur_min, cur, 1) = MinOf(out2, d);
    *PathMinAt(r.cur_min, cur, 2) = MinOf(out3, d);
  }
}

void BackwardBaseline(PathRow& r, int columns) {
  const int d = r.d;
  const int16_t p1 = static_cast<int16_t>(r.p1), p2 = static_cast<int16_t>(r.p2);
  for (int x = columns - 1; x >= 0; --x) {
    int16_t* h_cur = r.h[x & 1];
    int16_t* s = r.column;
    BackwardColumn(d, p1, r.c + static_cast<long>(x) * d, r.s + static_cast<long>(x) * d, s,
                   r.h[(x + 1) & 1], static_cast<int16_t>(p2 + r.h_min), h_cur);
    r.h_min = MinOf(h_cur, d);
    const int16_t best_cost = MinOf(s, d);
    // The first disparity with the smallest sum; none where every sum is
    // the largest cost.
    int best = -1;
    if (best_cost != kMaxCost)
      for (best = 0; s[best] != best_cost;) ++best;
    SelectColumn(*r.select, x, s, best_cost, best);
  }
}

#endif  // __SSE2__

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
