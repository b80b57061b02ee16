// Path aggregation, AVX2 kernels: the baseline's arithmetic, 16 disparities at
// a time.
#include "aggregation_avx2.hpp"

#include "selection.hpp"

#ifdef TORVANE_STEREO_AVX2

namespace torvane {
namespace detail {
namespace stereo {
namespace {

using namespace avx2;

// Carries four paths through columns x0 to x1 - 1 of a row: one from the column to the left and
// three from the row above. Columns must go in rising order, since delta0 and the h buffers pass
// from each column to the next. The disparities are taken in whole groups of 16, so d must be a
// multiple of 16, or the last group would run into the next column's costs and sums.
template <Cost kMode>
TORVANE_AVX2 void ForwardColumns(PathRow& r, int x0, int x1) {
  const int d = r.d, st = r.stride, p2 = r.p2, columns = r.columns;
  const int prev_wrap = r.prev_wrap, cur_wrap = r.cur_wrap;
  const int16_t* const prev = r.prev;
  const int16_t* const prev_min = r.prev_min;
  int16_t* const cur_path = r.cur;
  int16_t* const cur_min = r.cur_min;
  const bool stream = r.stream;
  int16_t* const sums = r.s;
  int16_t* const h[2] = {r.h[0], r.h[1]};
  const CostRows rows = {r.c, r.above, r.add, r.sub, r.stream};
  const __m256i p1 = _mm256_set1_epi16(static_cast<int16_t>(r.p1));
  const __m256i max_cost = _mm256_set1_epi16(kMaxCost);
  const __m256i p2v = _mm256_set1_epi16(static_cast<int16_t>(p2));
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(p2 + 0x8000));
  // The left-to-right path's delta stays in a register from column to column.
  __m256i delta0 = _mm256_set1_epi16(static_cast<int16_t>(p2 + r.h_min));
  // The slots of the row above's columns x - 1, x and x + 1, moved on by one
  // column each time.
  long above = PathSlot(x0 - 1, columns, prev_wrap), right = PathSlot(x0, columns, prev_wrap);
  for (int x = x0; x < x1; ++x) {
    // With x0 = 5 the slots of columns 4 and 5 are ready on entry, so only column 6 is looked up
    // here. Column 0 also reads the slot of column -1, and the last column that of `columns`.
    const long left = above;
    above = right;
    right = PathSlot(x + 1, columns, prev_wrap);
    const long cur = PathSlot(x, columns, cur_wrap);
    // The two buffers swap roles by parity. Column 0 reads h[1], as -1 & 1 is 1, and writes h[0],
    // which column 1 then reads.
    const int16_t* h_prev = h[(x - 1) & 1];
    int16_t* h_cur = h[x & 1];
    const int16_t* up_left = PathAt(prev, st, left, 0);
    const int16_t* up = PathAt(prev, st, above, 1);
    const int16_t* up_right = PathAt(prev, st, right, 2);
    int16_t* out1 = PathAt(cur_path, st, cur, 0);
    int16_t* out2 = PathAt(cur_path, st, cur, 1);
    int16_t* out3 = PathAt(cur_path, st, cur, 2);
    const __m256i delta1 = _mm256_add_epi16(_mm256_set1_epi16(*PathMinAt(prev_min, left, 0)), p2v);
    const __m256i delta2 = _mm256_add_epi16(_mm256_set1_epi16(*PathMinAt(prev_min, above, 1)), p2v);
    const __m256i delta3 = _mm256_add_epi16(_mm256_set1_epi16(*PathMinAt(prev_min, right, 2)), p2v);
    const long at = static_cast<long>(x) * d;
    int16_t* s = sums + at;
    __m256i m0 = max_cost, m1 = max_cost, m2 = max_cost, m3 = max_cost;
    for (int k = 0; k < d; k += 16) {
      const __m256i ck = BlockCost<kMode>(rows, at + k);
      // For example, with P1 = 7, P2 = 100 and a previous minimum of 10, delta is 110. A previous
      // cost of 30 with neighbours 12 and 50 gives min(30, 19, 110) = 19. A block cost of 105, P2
      // included, then yields 19 - 110 + 105 = 14.
      const __m256i l0 = Step(h_prev + k, ck, p1, delta0);
      const __m256i l1 = Step(up_left + k, ck, p1, delta1);
      const __m256i l2 = Step(up + k, ck, p1, delta2);
      const __m256i l3 = Step(up_right + k, ck, p1, delta3);
      Store(h_cur + k, l0);
      // The left-to-right costs above are stored normally in both modes because the very next
      // column reads them back.
      if (stream) {
        Stream(out1 + k, l1);
        Stream(out2 + k, l2);
        Stream(out3 + k, l3);
      } else {
        Store(out1 + k, l1);
        Store(out2 + k, l2);
        Store(out3 + k, l3);
      }
      m0 = _mm256_min_epi16(m0, l0);
      m1 = _mm256_min_epi16(m1, l1);
      m2 = _mm256_min_epi16(m2, l2);
      m3 = _mm256_min_epi16(m3, l3);
      // The order of these saturating additions affects the result once a term is negative: 30000,
      // 5000 and -3000 give 29767 from left to right, but 32000 if the last two are added first.
      Store(s + k, _mm256_adds_epi16(_mm256_adds_epi16(_mm256_adds_epi16(l0, l1), l2), l3));
    }
    // The next column waits for m0's minimum: it takes the shortest chain.
    // m1, m2 and m3 go to the slot's three minima (its fourth element is
    // free), which only the next row reads.
    delta0 = DeltaOf(m0, bias);
    const __m128i mins = MinOf4(m1, m2, m3, m0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(PathMinAt(cur_min, cur, 0)), mins);
  }
  r.h_min = MinOfDelta(delta0, p2);
  // Streamed stores are weakly ordered; the fence puts them before any store that follows.
  if (stream) _mm_sfence();
}

}  // namespace

// Column 0 may need its own cost mode because saturation makes the order matter: 32000 + 1000 -
// 500 gives 32267 adding first, but 32500 subtracting first. The second call resumes the path from
// the h buffer and r.h_min that the first one left.
TORVANE_AVX2 void ForwardAvx2(PathRow& r, int x0, int x1) {
  if (r.above == nullptr) return ForwardColumns<Cost::kLoad>(r, x0, x1);
  if (x0 == 0 && r.add_first) {
    ForwardColumns<Cost::kAddFirst>(r, 0, 1);
    x0 = 1;
  }
  if (x0 < x1) ForwardColumns<Cost::kSubFirst>(r, x0, x1);
}

// Adds the right-to-left path to the finished forward sums, so r.c and r.s must be complete for
// the row. ForwardAvx2 leaves its last column's state in r.h and r.h_min, which must be set for
// the right border before this starts. The totals go to one column buffer that the next column
// overwrites, so each selection runs at once.
TORVANE_AVX2 void BackwardAvx2(PathRow& r, int columns) {
  const int d = r.d, p2 = r.p2;
  const __m256i p1 = _mm256_set1_epi16(static_cast<int16_t>(r.p1));
  const __m256i max_cost = _mm256_set1_epi16(kMaxCost);
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(p2 + 0x8000));
  const int16_t* const costs = r.c;
  const int16_t* const sums = r.s;
  int16_t* const s = r.column;
  int16_t* const h[2] = {r.h[0], r.h[1]};
  const SelectionRow& select = *r.select;
  __m256i delta = _mm256_set1_epi16(static_cast<int16_t>(p2 + r.h_min));
  for (int x = columns - 1; x >= 0; --x) {
    const int16_t* h_prev = h[(x + 1) & 1];
    int16_t* h_cur = h[x & 1];
    const int16_t* c = costs + static_cast<long>(x) * d;
    const int16_t* forward = sums + static_cast<long>(x) * d;
    __m256i m = max_cost, ms = max_cost;
    for (int k = 0; k < d; k += 16) {
      const __m256i l = Step(h_prev + k, Load(c + k), p1, delta);
      Store(h_cur + k, l);
      m = _mm256_min_epi16(m, l);
      const __m256i sum = _mm256_adds_epi16(Load(forward + k), l);
      Store(s + k, sum);
      ms = _mm256_min_epi16(ms, sum);
    }
    delta = DeltaOf(m, bias);
    const int16_t best_cost = MinOf(ms);
    // The first disparity with the smallest sum; none where every sum is
    // the largest cost.
    const __m256i target = _mm256_set1_epi16(best_cost);
    int best = -1;
    for (int k = 0; k < d && best_cost != kMaxCost; k += 16) {
      const unsigned mask =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(Load(s + k), target)));
      if (mask != 0) {
        // Each 16-bit match sets two mask bits, hence the halving. A first match at element 5 of
        // the group at k = 16 sets bits 10 and 11, giving 16 + 10 / 2 = 21; on ties the lowest
        // disparity wins.
        best = k + __builtin_ctz(mask) / 2;
        break;
      }
    }
    SelectColumn(select, x, s, best_cost, best);
  }
  r.h_min = MinOfDelta(delta, p2);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
