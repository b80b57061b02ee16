// Path aggregation, AVX2 kernels: the baseline's arithmetic, 16 disparities at
// a time.
#include "kernels.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

#define TORVANE_AVX2 __attribute__((target("avx2")))

namespace torvane {
namespace detail {
namespace stereo {
namespace {

TORVANE_AVX2 inline __m256i Load(const int16_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
TORVANE_AVX2 inline __m256i LoadU(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
TORVANE_AVX2 inline void Store(int16_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

TORVANE_AVX2 inline __m256i Step(const int16_t* prev, __m256i c, __m256i p1, __m256i delta) {
  const __m256i same = Load(prev);
  const __m256i below = _mm256_adds_epi16(LoadU(prev - 1), p1);
  const __m256i above = _mm256_adds_epi16(LoadU(prev + 1), p1);
  const __m256i m = _mm256_min_epi16(_mm256_min_epi16(same, below), _mm256_min_epi16(above, delta));
  return _mm256_add_epi16(_mm256_sub_epi16(m, delta), c);
}

// Costs are never negative, so the unsigned minimum is the signed one.
TORVANE_AVX2 inline int16_t MinOf(__m256i v) {
  const __m128i m = _mm_min_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<int16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(m)));
}

}  // namespace

TORVANE_AVX2 void ForwardAvx2(PathRow& r, int x0, int x1) {
  const int d = r.d, st = r.stride;
  const __m256i p1 = _mm256_set1_epi16(static_cast<int16_t>(r.p1));
  const __m256i max_cost = _mm256_set1_epi16(kMaxCost);
  for (int x = x0; x < x1; ++x) {
    const int16_t* h_prev = r.h[(x - 1) & 1];
    int16_t* h_cur = r.h[x & 1];
    const int16_t* up_left = PathAt(r.prev, st, x - 1, 0);
    const int16_t* up = PathAt(r.prev, st, x, 1);
    const int16_t* up_right = PathAt(r.prev, st, x + 1, 2);
    int16_t* out1 = PathAt(r.cur, st, x, 0);
    int16_t* out2 = PathAt(r.cur, st, x, 1);
    int16_t* out3 = PathAt(r.cur, st, x, 2);
    const __m256i delta0 = _mm256_set1_epi16(static_cast<int16_t>(r.p2 + r.h_min));
    const __m256i delta1 =
        _mm256_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, x - 1, 0)));
    const __m256i delta2 =
        _mm256_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, x, 1)));
    const __m256i delta3 =
        _mm256_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, x + 1, 2)));
    const int16_t* c = r.c + static_cast<long>(x) * d;
    int16_t* s = r.s + static_cast<long>(x) * d;
    __m256i m0 = max_cost, m1 = max_cost, m2 = max_cost, m3 = max_cost;
    for (int k = 0; k < d; k += 16) {
      const __m256i ck = Load(c + k);
      const __m256i l0 = Step(h_prev + k, ck, p1, delta0);
      const __m256i l1 = Step(up_left + k, ck, p1, delta1);
      const __m256i l2 = Step(up + k, ck, p1, delta2);
      const __m256i l3 = Step(up_right + k, ck, p1, delta3);
      Store(h_cur + k, l0);
      Store(out1 + k, l1);
      Store(out2 + k, l2);
      Store(out3 + k, l3);
      m0 = _mm256_min_epi16(m0, l0);
      m1 = _mm256_min_epi16(m1, l1);
      m2 = _mm256_min_epi16(m2, l2);
      m3 = _mm256_min_epi16(m3, l3);
      Store(s + k, _mm256_add_epi16(_mm256_add_epi16(l0, l1), _mm256_add_epi16(l2, l3)));
    }
    r.h_min = MinOf(m0);
    *PathMinAt(r.cur_min, x, 0) = MinOf(m1);
    *PathMinAt(r.cur_min, x, 1) = MinOf(m2);
    *PathMinAt(r.cur_min, x, 2) = MinOf(m3);
  }
}

TORVANE_AVX2 void BackwardAvx2(PathRow& r, int columns) {
  const int d = r.d;
  const __m256i p1 = _mm256_set1_epi16(static_cast<int16_t>(r.p1));
  const __m256i max_cost = _mm256_set1_epi16(kMaxCost);
  for (int x = columns - 1; x >= 0; --x) {
    const int16_t* h_prev = r.h[(x + 1) & 1];
    int16_t* h_cur = r.h[x & 1];
    const __m256i delta = _mm256_set1_epi16(static_cast<int16_t>(r.p2 + r.h_min));
    const int16_t* c = r.c + static_cast<long>(x) * d;
    int16_t* s = r.s + static_cast<long>(x) * d;
    __m256i m = max_cost, ms = max_cost;
    for (int k = 0; k < d; k += 16) {
      const __m256i l = Step(h_prev + k, Load(c + k), p1, delta);
      Store(h_cur + k, l);
      m = _mm256_min_epi16(m, l);
      const __m256i sum = _mm256_add_epi16(Load(s + k), l);
      Store(s + k, sum);
      ms = _mm256_min_epi16(ms, sum);
    }
    r.h_min = MinOf(m);
    const int16_t best_cost = MinOf(ms);
    // The first disparity with the smallest sum.
    const __m256i target = _mm256_set1_epi16(best_cost);
    int best = 0;
    for (int k = 0; k < d; k += 16) {
      const unsigned mask =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(Load(s + k), target)));
      if (mask != 0) {
        best = k + __builtin_ctz(mask) / 2;
        break;
      }
    }
    r.best_cost[x] = best_cost;
    r.best_d[x] = static_cast<int16_t>(best);
  }
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
