// Uniqueness check, AVX2 kernel.
#include "kernels.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

namespace torvane {
namespace detail {
namespace stereo {

// Blocks of 16 are loaded whole and aligned, so `s` must sit on a 32-byte boundary and be readable
// up to `d` rounded up to 16.
__attribute__((target("avx2"))) bool RivalledAvx2(const int16_t* s, int d, int best, int limit) {
  const __m256i lim = _mm256_set1_epi16(static_cast<int16_t>(limit));
  const __m256i below = _mm256_set1_epi16(static_cast<int16_t>(best - 1));
  const __m256i above = _mm256_set1_epi16(static_cast<int16_t>(best + 1));
  const __m256i step = _mm256_set1_epi16(16);
  __m256i index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int k = 0; k < d; k += 16) {
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(s + k));
    const __m256i far =
        _mm256_or_si256(_mm256_cmpgt_epi16(below, index), _mm256_cmpgt_epi16(index, above));
    // AVX2 compares 16-bit lanes only for signed greater-than, so "at most `limit`" is the
    // negation of `v > lim`. With `best` 5, lanes 4 to 6 are never rivals.
    const __m256i rival = _mm256_andnot_si256(_mm256_cmpgt_epi16(v, lim), far);
    if (!_mm256_testz_si256(rival, rival)) return true;
    index = _mm256_add_epi16(index, step);
  }
  return false;
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
