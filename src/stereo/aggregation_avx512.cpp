// Path aggregation, AVX-512 kernels: the AVX2 kernels' arithmetic on 32
// disparities at a time, and on 16 at the end where the count is an odd
// multiple of 16. Rows of costs are 64-byte aligned only where d is a multiple
// of 32, so every 512-bit access is an unaligned one.
#include <algorithm>

#include "aggregation_avx2.hpp"
#include "selection.hpp"

#ifdef TORVANE_STEREO_AVX2

// GCC 12's AVX-512 headers start some intrinsics (extracts, broadcasts) from
// a deliberately undefined vector, which -Wmaybe-uninitialized reports once
// they are inlined (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define TORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi")))

namespace torvane {
namespace detail {
namespace stereo {
namespace {

using namespace avx2;

TORVANE_AVX512 inline __m512i Load512(const int16_t* p) { return _mm512_loadu_si512(p); }
TORVANE_AVX512 inline void Store512(int16_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
// A store past the caches, to 32-byte aligned `p`.
TORVANE_AVX512 inline void Stream512(int16_t* p, __m512i v) {
  _mm256_stream_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(v));
  _mm256_stream_si256(reinterpret_cast<__m256i*>(p + 16), _mm512_extracti64x4_epi64(v, 1));
}

// Lane tables for the neighbours' costs: element i of Below(a, before) is
// a[i - 1] (before[31] for i = 0), of Above(a, after) a[i + 1] (after[0] for
// i = 31).
alignas(64) constexpr int16_t kBelowIndex[32] = {63, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
alignas(64) constexpr int16_t kAboveIndex[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The path costs of 32 disparities from those of the previous pixel on the
// path: `same` at the same disparities, `below` and `above` at one less and
// one more (see Step in the AVX2 kernels).
TORVANE_AVX512 inline __m512i Step512(__m512i same, __m512i below, __m512i above, __m512i c,
                                      __m512i p1, __m512i delta) {
  const __m512i side = _mm512_adds_epi16(_mm512_min_epi16(below, above), p1);
  const __m512i m = _mm512_min_epi16(_mm512_min_epi16(same, side), delta);
  return _mm512_adds_epi16(_mm512_subs_epi16(m, delta), c);
}

// The same from a vector of path costs in memory, its guards beside it.
TORVANE_AVX512 inline __m512i Step512(const int16_t* prev, __m512i c, __m512i p1, __m512i delta) {
  return Step512(Load512(prev), Load512(prev - 1), Load512(prev + 1), c, p1, delta);
}

// The elementwise minimum of the two halves.
TORVANE_AVX512 inline __m256i Fold(__m512i v) {
  return _mm256_min_epi16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
}

TORVANE_AVX512 inline __m512i Broadcast(int16_t v) { return _mm512_set1_epi16(v); }

// DeltaOf on a vector folded once, into every element of a 512-bit one.
TORVANE_AVX512 inline __m512i DeltaOf512(__m256i folded, __m128i bias) {
  return _mm512_broadcastw_epi16(_mm_add_epi16(OffsetMin(folded), bias));
}

// The rows of a frame's costs hold d values per column, so the last vector of
// a column whose d is an odd multiple of 16 has 16 lanes of disparities:
// there loads take only those lanes (the others read as zero, or as the
// largest cost), stores write only those, and the path costs' other lanes are
// set to the guard, which keeps them out of every minimum and makes lane 16
// the guard of disparity d.
template <bool kPartial>
struct Lanes {
  static constexpr __mmask32 kMask = kPartial ? 0xffffu : 0xffffffffu;
};

template <bool kPartial>
TORVANE_AVX512 inline __m512i LoadLanes(const int16_t* p) {
  if (!kPartial) return Load512(p);
  return _mm512_maskz_loadu_epi16(Lanes<true>::kMask, p);
}
template <bool kPartial>
TORVANE_AVX512 inline void StoreLanes(int16_t* p, __m512i v) {
  if (!kPartial) return Store512(p, v);
  _mm512_mask_storeu_epi16(p, Lanes<true>::kMask, v);
}
// The guard in the lanes beyond the disparities.
template <bool kPartial>
TORVANE_AVX512 inline __m512i Guarded(__m512i v, __m512i guard) {
  if (!kPartial) return v;
  return _mm512_mask_mov_epi16(guard, Lanes<true>::kMask, v);
}

// Guarded and StoreLanes where `partial`, plain otherwise.
TORVANE_AVX512 inline __m512i GuardedIf(bool partial, __m512i v, __m512i guard) {
  return partial ? Guarded<true>(v, guard) : v;
}
TORVANE_AVX512 inline void StoreLanesIf(bool partial, int16_t* p, __m512i v) {
  if (partial)
    StoreLanes<true>(p, v);
  else
    Store512(p, v);
}

template <Cost kMode, bool kPartial, bool kStream>
TORVANE_AVX512 inline __m512i BlockCost512(const CostRows& r, long at) {
  if (kMode == Cost::kLoad) return LoadLanes<kPartial>(r.c + at);
  const __m512i above = LoadLanes<kPartial>(r.above + at), add = LoadLanes<kPartial>(r.add + at),
                sub = LoadLanes<kPartial>(r.sub + at);
  const __m512i c = kMode == Cost::kAddFirst
                        ? _mm512_subs_epi16(_mm512_adds_epi16(above, add), sub)
                        : _mm512_adds_epi16(_mm512_subs_epi16(above, sub), add);
  if (!kPartial && kStream)
    Stream512(r.c + at, c);
  else
    StoreLanes<kPartial>(r.c + at, c);
  return c;
}

// A vector of horizontal path costs from memory (the guard in the lanes
// beyond the disparities), and back.
template <bool kPartial>
TORVANE_AVX512 inline __m512i LoadPath(const int16_t* p, __m512i guard) {
  if (!kPartial) return Load512(p);
  return _mm512_mask_loadu_epi16(guard, Lanes<true>::kMask, p);
}

// A row's horizontal path costs between memory and registers, `kV` vectors,
// the last of them partial where `kPartial`.
template <int kV, bool kPartial>
TORVANE_AVX512 inline void LoadCosts(const int16_t* p, __m512i guard, __m512i* v) {
  for (int j = 0; j < kV; ++j)
    v[j] = j + 1 < kV ? Load512(p + 32 * j) : LoadPath<kPartial>(p + 32 * j, guard);
}
template <int kV, bool kPartial>
TORVANE_AVX512 inline void StoreCosts(int16_t* p, const __m512i* v) {
  for (int j = 0; j < kV; ++j) {
    if (j + 1 < kV)
      Store512(p + 32 * j, v[j]);
    else
      StoreLanes<kPartial>(p + 32 * j, v[j]);
  }
}

// The forward paths of one row, a column at a time. The horizontal path's
// costs of the previous column stay in registers, `kV` vectors of 32
// disparities, the last of them partial where `kPartial`: the neighbours'
// costs are lanes of the next and previous vectors, never a reload of what
// the previous column has just stored. The buffers `h` hold them only at the
// ends of a call.
template <int kV, bool kPartial>
struct Forward {
  CostRows rows;
  // Slot of column x in the row above and in this row: (x & mask) + 1
  // (see PathSlot; a whole row's mask is all ones).
  int prev_mask, cur_mask;
  const int16_t* prev;
  const int16_t* prev_min;
  int16_t* cur_path;
  int16_t* cur_min;
  bool stream;
  int16_t* sums;
  int d, columns, prev_wrap, cur_wrap;
  long stride;  // elements per vector of path costs
  long slot3;   // elements per slot: three vectors
  // The row above's slots of columns x - 1 and x: their path costs and minima.
  const int16_t* above_path;
  const int16_t* above_min;
  const int16_t* left_path;
  const int16_t* left_min;
  __m512i hv[kV];
  __m512i delta0;
};

// The constants of the forward and backward passes.
struct PassConstants {
  __m512i p1, p2, guard, below_index, above_index;
  __m128i bias;  // P2 + 2^15 (see DeltaOf)
};

TORVANE_AVX512 inline PassConstants MakeConstants(const PathRow& r) {
  PassConstants k;
  k.p1 = Broadcast(static_cast<int16_t>(r.p1));
  k.p2 = Broadcast(static_cast<int16_t>(r.p2));
  k.guard = Broadcast(kGuardCost);
  k.below_index = _mm512_load_si512(kBelowIndex);
  k.above_index = _mm512_load_si512(kAboveIndex);
  k.bias = _mm_set1_epi16(static_cast<int16_t>(r.p2 + 0x8000));
  return k;
}

// Step on the horizontal path's costs `h[j]` in registers: the neighbours at
// one disparity less and more are lanes of the vectors beside it (the guard
// beyond the first and the last).
template <int kV>
TORVANE_AVX512 inline __m512i StepBeside(const __m512i* h, int j, __m512i c, __m512i delta,
                                         const PassConstants& k) {
  const __m512i before = j > 0 ? h[j - 1] : k.guard;
  const __m512i after = j + 1 < kV ? h[j + 1] : k.guard;
  return Step512(h[j], _mm512_permutex2var_epi16(h[j], k.below_index, before),
                 _mm512_permutex2var_epi16(h[j], k.above_index, after), c, k.p1, delta);
}

template <int kV, bool kPartial>
TORVANE_AVX512 inline void ForwardBegin(Forward<kV, kPartial>& f, const PathRow& r, int x0,
                                        const PassConstants& k) {
  f.rows = {r.c, r.above, r.add, r.sub, r.stream};
  f.prev = r.prev;
  f.prev_min = r.prev_min;
  f.cur_path = r.cur;
  f.cur_min = r.cur_min;
  f.stream = r.stream;
  f.sums = r.s;
  f.d = r.d;
  f.columns = r.columns;
  f.prev_wrap = r.prev_wrap;
  f.cur_wrap = r.cur_wrap;
  f.stride = r.stride;
  f.slot3 = 3 * f.stride;
  f.prev_mask = r.prev_wrap != 0 ? r.prev_wrap - 1 : -1;
  f.cur_mask = r.cur_wrap != 0 ? r.cur_wrap - 1 : -1;
  const long left = PathSlot(x0 - 1, r.columns, r.prev_wrap);
  const long above = PathSlot(x0, r.columns, r.prev_wrap);
  f.left_path = r.prev + left * f.slot3 + kGuard;
  f.left_min = r.prev_min + left * 4;
  f.above_path = r.prev + above * f.slot3 + kGuard;
  f.above_min = r.prev_min + above * 4;
  LoadCosts<kV, kPartial>(r.h[(x0 - 1) & 1], k.guard, f.hv);
  f.delta0 = Broadcast(static_cast<int16_t>(r.p2 + r.h_min));
}

template <int kV, bool kPartial>
TORVANE_AVX512 inline void ForwardEnd(const Forward<kV, kPartial>& f, PathRow& r, int x1) {
  StoreCosts<kV, kPartial>(r.h[(x1 - 1) & 1], f.hv);
  r.h_min = MinOfDelta(_mm512_castsi512_si256(f.delta0), r.p2);
}

template <Cost kMode, bool kStream, int kV, bool kPartial>
TORVANE_AVX512 __attribute__((always_inline)) inline void ForwardColumn(Forward<kV, kPartial>& f,
                                                                        const PassConstants& k,
                                                                        int x) {
  const int d = f.d;
  const long st = f.stride;
  // Paths 1, 2 and 3 come from the row above's columns x - 1, x and x + 1.
  // Past the last column, a ring's zero slot; a whole row has one there.
  long right = ((x + 1) & f.prev_mask) + 1;
  if (f.prev_wrap != 0 && x + 1 >= f.columns) right = 0;
  const int16_t* right_path = f.prev + right * f.slot3 + kGuard;
  const int16_t* right_min = f.prev_min + right * 4;
  const int16_t* up_left = f.left_path;
  const int16_t* up = f.above_path + st;
  const int16_t* up_right = right_path + 2 * st;
  const __m512i delta1 = _mm512_add_epi16(Broadcast(f.left_min[0]), k.p2);
  const __m512i delta2 = _mm512_add_epi16(Broadcast(f.above_min[1]), k.p2);
  const __m512i delta3 = _mm512_add_epi16(Broadcast(right_min[2]), k.p2);
  f.left_path = f.above_path;
  f.left_min = f.above_min;
  f.above_path = right_path;
  f.above_min = right_min;
  const long cur = (x & f.cur_mask) + 1;
  int16_t* out1 = f.cur_path + cur * f.slot3 + kGuard;
  int16_t* out2 = out1 + st;
  int16_t* out3 = out2 + st;
  const long at = static_cast<long>(x) * d;
  int16_t* s = f.sums + at;
  __m512i m0 = k.guard, m1 = k.guard, m2 = k.guard, m3 = k.guard;
  __m512i next[kV];
  for (int j = 0; j < kV; ++j) {
    const int o = 32 * j;
    const __m512i before = j > 0 ? f.hv[j - 1] : k.guard;
    const __m512i after = j + 1 < kV ? f.hv[j + 1] : k.guard;
    const __m512i below = _mm512_permutex2var_epi16(f.hv[j], k.below_index, before);
    const __m512i beyond = _mm512_permutex2var_epi16(f.hv[j], k.above_index, after);
    __m512i l0, l1, l2, l3;
    if (kPartial && j + 1 == kV) {
      const __m512i ck = BlockCost512<kMode, true, kStream>(f.rows, at + o);
      l0 = Guarded<true>(Step512(f.hv[j], below, beyond, ck, k.p1, f.delta0), k.guard);
      l1 = Guarded<true>(Step512(up_left + o, ck, k.p1, delta1), k.guard);
      l2 = Guarded<true>(Step512(up + o, ck, k.p1, delta2), k.guard);
      l3 = Guarded<true>(Step512(up_right + o, ck, k.p1, delta3), k.guard);
      StoreLanes<true>(out1 + o, l1);
      StoreLanes<true>(out2 + o, l2);
      StoreLanes<true>(out3 + o, l3);
      StoreLanes<true>(s + o,
                       _mm512_adds_epi16(_mm512_adds_epi16(_mm512_adds_epi16(l0, l1), l2), l3));
    } else {
      const __m512i ck = BlockCost512<kMode, false, kStream>(f.rows, at + o);
      l0 = Step512(f.hv[j], below, beyond, ck, k.p1, f.delta0);
      l1 = Step512(up_left + o, ck, k.p1, delta1);
      l2 = Step512(up + o, ck, k.p1, delta2);
      l3 = Step512(up_right + o, ck, k.p1, delta3);
      if (kStream) {
        Stream512(out1 + o, l1);
        Stream512(out2 + o, l2);
        Stream512(out3 + o, l3);
      } else {
        Store512(out1 + o, l1);
        Store512(out2 + o, l2);
        Store512(out3 + o, l3);
      }
      Store512(s + o, _mm512_adds_epi16(_mm512_adds_epi16(_mm512_adds_epi16(l0, l1), l2), l3));
    }
    next[j] = l0;
    m0 = _mm512_min_epi16(m0, l0);
    m1 = _mm512_min_epi16(m1, l1);
    m2 = _mm512_min_epi16(m2, l2);
    m3 = _mm512_min_epi16(m3, l3);
  }
  for (int j = 0; j < kV; ++j) f.hv[j] = next[j];
  // The horizontal path's minimum is what the next column waits for: it
  // takes the shortest chain (see DeltaOf). m1, m2 and m3 go to the slot's
  // three minima (its fourth element is free), which only the next row reads.
  const __m256i h0 = Fold(m0);
  f.delta0 = DeltaOf512(h0, k.bias);
  const __m128i mins = MinOf4(Fold(m1), Fold(m2), Fold(m3), h0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(f.cur_min + cur * 4), mins);
}

template <Cost kMode, int kV, bool kPartial>
TORVANE_AVX512 void ForwardColumns512(PathRow& r, int x0, int x1) {
  const PassConstants k = MakeConstants(r);
  Forward<kV, kPartial> f;
  ForwardBegin(f, r, x0, k);
  if (f.stream) {
    for (int x = x0; x < x1; ++x) ForwardColumn<kMode, true>(f, k, x);
    _mm_sfence();
  } else {
    for (int x = x0; x < x1; ++x) ForwardColumn<kMode, false>(f, k, x);
  }
  ForwardEnd(f, r, x1);
}

// One row's backward pass, a column at a time: what stays from column to
// column (the horizontal path's costs and P2 + their minimum) in registers.
// Each column's final sums replace the forward paths' sums in `s`, and its
// smallest sum and first disparity with it go to `choice`, for the choice of
// the disparities once the row is done (SelectRow): out of the pass, the
// choice's long latencies (the right image's match read and written again,
// the division) no longer hold up the chain from column to column.
template <int kV, bool kPartial>
struct Backward {
  const int16_t* costs;
  int16_t* sums;
  int16_t* choice;
  __m512i hv[kV];
  __m512i delta;
};

template <int kV, bool kPartial>
TORVANE_AVX512 inline void BackwardBegin(Backward<kV, kPartial>& b, PathRow& r, int columns,
                                         __m512i guard) {
  b.costs = r.c;
  b.sums = r.s;
  b.choice = r.choice;
  LoadCosts<kV, kPartial>(r.h[columns & 1], guard, b.hv);
  b.delta = Broadcast(static_cast<int16_t>(r.p2 + r.h_min));
}

template <int kV, bool kPartial>
TORVANE_AVX512 inline void BackwardEnd(const Backward<kV, kPartial>& b, PathRow& r) {
  StoreCosts<kV, kPartial>(r.h[0], b.hv);
  r.h_min = MinOfDelta(_mm512_castsi512_si256(b.delta), r.p2);
}

template <int kV, bool kPartial>
TORVANE_AVX512 __attribute__((always_inline)) inline void BackwardColumn(Backward<kV, kPartial>& b,
                                                                         const PassConstants& k,
                                                                         int d, int x) {
  const int16_t* c = b.costs + static_cast<long>(x) * d;
  int16_t* s = b.sums + static_cast<long>(x) * d;
  __m512i m = k.guard, ms = k.guard;
  __m512i next[kV], sv[kV];
  for (int j = 0; j < kV; ++j) {
    const int at = 32 * j;
    const bool partial = kPartial && j + 1 == kV;
    const __m512i cost = partial ? LoadLanes<true>(c + at) : Load512(c + at);
    const __m512i forward = partial ? LoadLanes<true>(s + at) : Load512(s + at);
    const __m512i l = GuardedIf(partial, StepBeside<kV>(b.hv, j, cost, b.delta, k), k.guard);
    const __m512i sum = GuardedIf(partial, _mm512_adds_epi16(forward, l), k.guard);
    StoreLanesIf(partial, s + at, sum);
    next[j] = l;
    sv[j] = sum;
    m = _mm512_min_epi16(m, l);
    ms = _mm512_min_epi16(ms, sum);
  }
  for (int j = 0; j < kV; ++j) b.hv[j] = next[j];
  // P2 + the path's smallest cost, in every element.
  b.delta = DeltaOf512(Fold(m), k.bias);
  // The smallest sum and its first disparity, without a branch; none (-1)
  // where every sum is the largest cost. The sums' lanes beyond d hold the
  // largest cost.
  const int16_t best_cost = MinOf(Fold(ms));
  const __m512i target = Broadcast(best_cost);
  int best = -1;
  for (int j = kV - 1; j >= 0; --j) {
    const uint32_t mask = _mm512_cmpeq_epi16_mask(sv[j], target);
    best = mask != 0 ? 32 * j + static_cast<int>(_tzcnt_u32(mask)) : best;
  }
  b.choice[2 * x] = static_cast<int16_t>(best_cost == kMaxCost ? -1 : best);
  b.choice[2 * x + 1] = best_cost;
}

// The disparity of column x from its final sums and `choice` (see
// Backward), as SelectColumn gives it; columns must come right to left.
template <int kV, bool kPartial>
TORVANE_AVX512 __attribute__((always_inline)) inline void SelectOne(const PathRow& r, int x) {
  const SelectionRow& select = *r.select;
  const int best = r.choice[2 * x], best_cost = r.choice[2 * x + 1];
  if (best < 0) return;
  const int16_t* s = r.s + static_cast<long>(x) * r.d;
  // The uniqueness check: the sums at most the limit, less the winner's and
  // its neighbours'.
  int limit = 0;
  const Rivals rivals = RivalLimit(select, best_cost, &limit);
  if (rivals == Rivals::kPlain) return SelectColumn(select, x, s, best_cost, best);
  uint32_t any = 0;
  if (rivals == Rivals::kLimit) {
    const __m512i bound = Broadcast(static_cast<int16_t>(limit));
    for (int j = 0; j < kV; ++j) {
      const bool last = j + 1 == kV;
      const __m512i v = last && kPartial ? LoadLanes<true>(s + 32 * j) : Load512(s + 32 * j);
      uint32_t mask = _mm512_cmple_epi16_mask(v, bound);
      if (last) mask &= Lanes<kPartial>::kMask;
      const int e = best - 1 - 32 * j;  // the window's first lane
      const uint32_t window =
          e >= -2 && e <= 31 ? static_cast<uint32_t>((uint64_t{7} << (e + 2)) >> 2) : 0u;
      any |= mask & ~window;
    }
  }
  AcceptColumn(select, x, s, best_cost, best, any == 0);
}

// Columns between a column's pass and its choice: the choice runs among the
// pass's later columns, its sums still in the L1, its latencies hidden by the
// pass's chain.
constexpr int kSelectLag = 8;

template <int kV, bool kPartial>
TORVANE_AVX512 void BackwardColumns512(PathRow& r, int columns) {
  const PassConstants k = MakeConstants(r);
  Backward<kV, kPartial> b;
  BackwardBegin(b, r, columns, k.guard);
  for (int x = columns - 1; x >= 0; --x) {
    BackwardColumn(b, k, r.d, x);
    if (x + kSelectLag < columns) SelectOne<kV, kPartial>(r, x + kSelectLag);
  }
  BackwardEnd(b, r);
  for (int x = std::min(kSelectLag, columns) - 1; x >= 0; --x) SelectOne<kV, kPartial>(r, x);
}

// Two rows at once, column by column: each row's pass is a chain from column
// to column (its minimum feeds the next column's first step), which the
// other row's work fills.
template <int kV, bool kPartial>
TORVANE_AVX512 void BackwardPair512(PathRow& r0, PathRow& r1, int columns) {
  const PassConstants k = MakeConstants(r0);
  Backward<kV, kPartial> b0, b1;
  BackwardBegin(b0, r0, columns, k.guard);
  BackwardBegin(b1, r1, columns, k.guard);
  for (int x = columns - 1; x >= 0; --x) {
    BackwardColumn(b0, k, r0.d, x);
    BackwardColumn(b1, k, r1.d, x);
    if (x + kSelectLag < columns) {
      SelectOne<kV, kPartial>(r0, x + kSelectLag);
      SelectOne<kV, kPartial>(r1, x + kSelectLag);
    }
  }
  BackwardEnd(b0, r0);
  BackwardEnd(b1, r1);
  for (int x = std::min(kSelectLag, columns) - 1; x >= 0; --x) {
    SelectOne<kV, kPartial>(r0, x);
    SelectOne<kV, kPartial>(r1, x);
  }
}

}  // namespace

namespace {

// Up to 256 disparities, with the horizontal path in registers; beyond, the
// AVX2 kernels.
constexpr int kMaxVectors = 8;

template <Cost kMode, int kV = 1>
TORVANE_AVX512 void ForwardMode(PathRow& r, int x0, int x1) {
  if constexpr (kV <= kMaxVectors) {
    if ((r.d + 31) / 32 != kV) return ForwardMode<kMode, kV + 1>(r, x0, x1);
    if (r.d % 32 != 0)
      ForwardColumns512<kMode, kV, true>(r, x0, x1);
    else
      ForwardColumns512<kMode, kV, false>(r, x0, x1);
  }
}

// Rows in pairs up to 128 disparities, where the two rows' registers fit.
constexpr int kMaxPairVectors = 4;

template <int kV = 1>
TORVANE_AVX512 void BackwardPairVectors(PathRow& r0, PathRow& r1, int columns) {
  if constexpr (kV <= kMaxPairVectors) {
    if ((r0.d + 31) / 32 != kV) return BackwardPairVectors<kV + 1>(r0, r1, columns);
    if (r0.d % 32 != 0)
      BackwardPair512<kV, true>(r0, r1, columns);
    else
      BackwardPair512<kV, false>(r0, r1, columns);
  }
}

template <int kV = 1>
TORVANE_AVX512 void BackwardVectors(PathRow& r, int columns) {
  if constexpr (kV <= kMaxVectors) {
    if ((r.d + 31) / 32 != kV) return BackwardVectors<kV + 1>(r, columns);
    if (r.d % 32 != 0)
      BackwardColumns512<kV, true>(r, columns);
    else
      BackwardColumns512<kV, false>(r, columns);
  }
}

}  // namespace

TORVANE_AVX512 void ForwardAvx512(PathRow& r, int x0, int x1) {
  if (r.d > 32 * kMaxVectors) return ForwardAvx2(r, x0, x1);
  if (r.above == nullptr) return ForwardMode<Cost::kLoad>(r, x0, x1);
  if (x0 == 0 && r.add_first) {
    ForwardMode<Cost::kAddFirst>(r, 0, 1);
    x0 = 1;
  }
  if (x0 < x1) ForwardMode<Cost::kSubFirst>(r, x0, x1);
}

TORVANE_AVX512 void BackwardAvx512(PathRow& r, int columns) {
  if (r.d > 32 * kMaxVectors) return BackwardAvx2(r, columns);
  BackwardVectors(r, columns);
}

TORVANE_AVX512 void BackwardPairAvx512(PathRow& r0, PathRow& r1, int columns) {
  if (r0.d > 32 * kMaxPairVectors) {
    BackwardAvx512(r0, columns);
    return BackwardAvx512(r1, columns);
  }
  BackwardPairVectors(r0, r1, columns);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
