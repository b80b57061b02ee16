// Path aggregation, AVX2 kernels: the baseline's arithmetic, 16 disparities at
// a time.
#include "kernels.hpp"
#include "selection.hpp"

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
  return _mm256_adds_epi16(_mm256_subs_epi16(m, delta), c);
}

// The signed minimum of the elements: the unsigned minimum of the values
// offset by 2^15.
TORVANE_AVX2 inline int16_t MinOf(__m256i v) {
  const __m128i m =
      _mm_xor_si128(_mm_min_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)),
                    _mm_set1_epi16(static_cast<int16_t>(0x8000)));
  return static_cast<int16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(m)) ^ 0x8000);
}

// How a column's block costs come: loaded, or made from the row above
// subtracting first, or adding first.
enum class Cost { kLoad, kSubFirst, kAddFirst };

template <Cost kMode>
TORVANE_AVX2 inline __m256i BlockCost(const PathRow& r, long at) {
  if (kMode == Cost::kLoad) return Load(r.c + at);
  const __m256i above = Load(r.above + at), add = Load(r.add + at), sub = Load(r.sub + at);
  const __m256i c = kMode == Cost::kAddFirst
                        ? _mm256_subs_epi16(_mm256_adds_epi16(above, add), sub)
                        : _mm256_adds_epi16(_mm256_subs_epi16(above, sub), add);
  Store(r.c + at, c);
  return c;
}

template <Cost kMode>
TORVANE_AVX2 void ForwardColumns(PathRow& r, int x0, int x1) {
  const int d = r.d, st = r.stride;
  const __m256i p1 = _mm256_set1_epi16(static_cast<int16_t>(r.p1));
  const __m256i max_cost = _mm256_set1_epi16(kMaxCost);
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
    const __m256i delta0 = _mm256_set1_epi16(static_cast<int16_t>(r.p2 + r.h_min));
    const __m256i delta1 =
        _mm256_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, left, 0)));
    const __m256i delta2 =
        _mm256_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, above, 1)));
    const __m256i delta3 =
        _mm256_set1_epi16(static_cast<int16_t>(r.p2 + *PathMinAt(r.prev_min, right, 2)));
    const long at = static_cast<long>(x) * d;
    int16_t* s = r.s + at;
    __m256i m0 = max_cost, m1 = max_cost, m2 = max_cost, m3 = max_cost;
    for (int k = 0; k < d; k += 16) {
      const __m256i ck = BlockCost<kMode>(r, at + k);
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
      Store(s + k, _mm256_adds_epi16(_mm256_adds_epi16(_mm256_adds_epi16(l0, l1), l2), l3));
    }
    r.h_min = MinOf(m0);
    *PathMinAt(r.cur_min, cur, 0) = MinOf(m1);
    *PathMinAt(r.cur_min, cur, 1) = MinOf(m2);
    *PathMinAt(r.cur_min, cur, 2) = MinOf(m3);
  }
}

}  // namespace

TORVANE_AVX2 void ForwardAvx2(PathRow& r, int x0, int x1) {
  if (r.above == nullptr) return ForwardColumns<Cost::kLoad>(r, x0, x1);
  if (x0 == 0 && r.add_first) {
    ForwardColumns<Cost::kAddFirst>(r, 0, 1);
    x0 = 1;
  }
  if (x0 < x1) ForwardColumns<Cost::kSubFirst>(r, x0, x1);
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
    const int16_t* forward = r.s + static_cast<long>(x) * d;
    int16_t* s = r.column;
    __m256i m = max_cost, ms = max_cost;
    for (int k = 0; k < d; k += 16) {
      const __m256i l = Step(h_prev + k, Load(c + k), p1, delta);
      Store(h_cur + k, l);
      m = _mm256_min_epi16(m, l);
      const __m256i sum = _mm256_adds_epi16(Load(forward + k), l);
      Store(s + k, sum);
      ms = _mm256_min_epi16(ms, sum);
    }
    r.h_min = MinOf(m);
    const int16_t best_cost = MinOf(ms);
    // The first disparity with the smallest sum; none where every sum is
    // the largest cost.
    const __m256i target = _mm256_set1_epi16(best_cost);
    int best = -1;
    for (int k = 0; k < d && best_cost != kMaxCost; k += 16) {
      const unsigned mask =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(Load(s + k), target)));
      if (mask != 0) {
        best = k + __builtin_ctz(mask) / 2;
        break;
      }
    }
    SelectColumn(*r.select, x, s, best_cost, best);
  }
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
