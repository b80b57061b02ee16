// Uniqueness check, AVX-512 kernel.
#include <algorithm>

#include "kernels.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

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

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
