// Uniqueness and left-right checks, AVX-512 kernels.
#include <algorithm>

#include "kernels.hpp"
#include "selection.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

// GCC 12's AVX-512 headers start some intrinsics (conversions, shifts) from a
// deliberately undefined vector, which -Wmaybe-uninitialized reports once
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace torvane {
namespace detail {
namespace stereo {

// 64 disparities at a time: the sums of at most `limit`, as compare masks,
// among the disparities farther than one from `best`. Far is (k - (best - 1))
// > 2 in unsigned 16-bit arithmetic, which is exact for d below 65534 once
// `best` is clamped to [-2, d + 1] (where no disparity of [0, d) is near it
// either).
__attribute__((target("avx512f,avx512bw,avx512vl,avx2"))) bool RivalledAvx512(const int16_t* s,
                                                                              int d, int best,
                                                                              int limit) {
  best = std::min(std::max(best, -2), d + 1);
  const __m512i lim = _mm512_set1_epi16(static_cast<int16_t>(limit));
  const __m512i two = _mm512_set1_epi16(2), half = _mm512_set1_epi16(32);
  const __m512i step = _mm512_set1_epi16(64);
  // k - (best - 1) for the first 32 disparities of a block.
  __m512i offset =
      _mm512_sub_epi16(_mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                        16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                       _mm512_set1_epi16(static_cast<int16_t>(best - 1)));
  int k = 0;
  for (; k + 64 <= d; k += 64) {
    const __mmask32 far0 = _mm512_cmpgt_epu16_mask(offset, two);
    const __mmask32 far1 = _mm512_cmpgt_epu16_mask(_mm512_add_epi16(offset, half), two);
    const __mmask32 rival0 = _mm512_mask_cmple_epi16_mask(far0, _mm512_loadu_si512(s + k), lim);
    const __mmask32 rival1 =
        _mm512_mask_cmple_epi16_mask(far1, _mm512_loadu_si512(s + k + 32), lim);
    if (!_kortestz_mask32_u8(rival0, rival1)) return true;
    offset = _mm512_add_epi16(offset, step);
  }
  if (k + 32 <= d) {  // 32 more
    const __mmask32 far = _mm512_cmpgt_epu16_mask(offset, two);
    if (_mm512_mask_cmple_epi16_mask(far, _mm512_loadu_si512(s + k), lim) != 0) return true;
    offset = _mm512_add_epi16(offset, half);
    k += 32;
  }
  if (k < d) {  // the last 16; the lanes past d are neither read nor counted
    constexpr __mmask32 kLast = 0xffff;
    const __mmask32 far = _mm512_mask_cmpgt_epu16_mask(kLast, offset, two);
    if (_mm512_mask_cmple_epi16_mask(far, _mm512_maskz_loadu_epi16(kLast, s + k), lim) != 0)
      return true;
  }
  return false;
}

#define TORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

namespace {

// The lanes of `in` whose right disparity at index `at` is matched and more
// than `max_diff` from `dd`. The gather reads 32 bits at each 16-bit index;
// the upper half is dropped.
TORVANE_AVX512 inline __mmask16 Disagrees(const int16_t* right, __mmask16 in, __m512i at,
                                          __m512i dd, __m512i min_d, __m512i max_diff) {
  __m512i v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in, at, right, 2);
  v = _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16);
  const __mmask16 matched = _mm512_mask_cmpge_epi32_mask(in, v, min_d);
  return _mm512_mask_cmpgt_epi32_mask(matched, _mm512_abs_epi32(_mm512_sub_epi32(v, dd)), max_diff);
}

}  // namespace

// EndRow on 16 columns at a time, in 32-bit lanes; a column's two right
// disparities are read only where both its indices are in the row, the
// second only where the first disagrees.
TORVANE_AVX512 void EndRowAvx512(const SelectionRow& r) {
  constexpr int kShift = 4, kScale = 1 << kShift;
  const int invalid = (r.min_d - 1) * kScale;
  int16_t* disp = r.disp;
  const __m512i no_match = _mm512_set1_epi32(invalid), width = _mm512_set1_epi32(r.width);
  const __m512i min_d = _mm512_set1_epi32(r.min_d), max_diff = _mm512_set1_epi32(r.max_lr_diff);
  const __m512i round_up = _mm512_set1_epi32(kScale - 1);
  const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i fill = _mm256_set1_epi16(static_cast<int16_t>(invalid));
  const int end = r.min_x + r.columns;
  int x = r.min_x;
  for (; x + 16 <= end; x += 16) {
    const __m512i d1 =
        _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(disp + x)));
    const __mmask16 valid = _mm512_cmpneq_epi32_mask(d1, no_match);
    if (valid == 0) continue;
    const __m512i lo = _mm512_srai_epi32(d1, kShift);
    const __m512i hi = _mm512_srai_epi32(_mm512_add_epi32(d1, round_up), kShift);
    const __m512i xs = _mm512_add_epi32(_mm512_set1_epi32(x), lanes);
    const __m512i xlo = _mm512_sub_epi32(xs, lo), xhi = _mm512_sub_epi32(xs, hi);
    // 0 <= index < width, as one unsigned compare each.
    const __mmask16 in =
        _mm512_mask_cmplt_epu32_mask(_mm512_mask_cmplt_epu32_mask(valid, xlo, width), xhi, width);
    if (in == 0) continue;
    const __mmask16 first = Disagrees(r.right_disp, in, xlo, lo, min_d, max_diff);
    const __mmask16 refused = Disagrees(r.right_disp, first, xhi, hi, min_d, max_diff);
    _mm256_mask_storeu_epi16(disp + x, refused, fill);
  }
  if (x < end) {
    SelectionRow tail = r;
    tail.min_x = x;
    tail.columns = end - x;
    EndRow(tail);
  }
}

#undef TORVANE_AVX512

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
