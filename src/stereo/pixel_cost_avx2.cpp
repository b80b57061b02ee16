// Pixel cost and the first row's block cost, AVX2 kernels. The pixel cost is
// the baseline's arithmetic on 32 disparities at a time, in bytes with
// saturating differences, widened to 16 bits for the sum over the planes.
#include <algorithm>

#include "kernels.hpp"
#include "plane_cost_sse2.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

// Computes matching costs in three steps that share one layout: each column owns d consecutive
// 16-bit costs, one per disparity. PixelCostAvx2 fills a row of such columns, HorizontalSumsAvx2
// turns it into sums over 2r + 1 neighbouring columns, and FirstCostAvx2 adds several equally long
// arrays of costs into one. The loops step by 16 costs and use aligned loads and stores, so d and
// n must be multiples of 16 and the cost buffers 32-byte aligned.
#define TORVANE_AVX2 __attribute__((target("avx2")))

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// Takes the smaller of two distances: from u to the interval [r0, r1], and from r to [u0, u1]. Of
// each pair of saturating differences at least one is zero, so the maximum is the distance, or 0
// inside the interval. With u = 50, [r0, r1] = [60, 70], r = 65 and [u0, u1] = [45, 52], the
// distances are 10 and 13, giving 10.
TORVANE_AVX2 inline __m256i Diff32(__m256i u, __m256i u0, __m256i u1, const uint8_t* v,
                                   const uint8_t* v0, const uint8_t* v1) {
  const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
  const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v0));
  const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v1));
  const __m256i c0 = _mm256_max_epu8(_mm256_subs_epu8(u, r1), _mm256_subs_epu8(r0, u));
  const __m256i c1 = _mm256_max_epu8(_mm256_subs_epu8(r, u1), _mm256_subs_epu8(u0, r));
  return _mm256_min_epu8(c0, c1);
}

}  // namespace

TORVANE_AVX2 void PixelCostAvx2(const CostRow& row, int16_t* cost) {
  const int d = row.d, np = row.planes;
  const __m256i low6 = _mm256_set1_epi8(0x3f);
  for (int x = 0; x < row.columns; ++x) {
    const int xl = row.min_x + x;
    // Right-plane indices rise with disparity, so one load covers consecutive disparities, and the
    // start drops by one per column: width 640, min_d 0 and xl 64 give 575, xl 65 gives 574.
    const int base = row.width - 1 - xl + row.min_d;
    int16_t* out = cost + static_cast<long>(x) * d;
    int k = 0;
    for (; k + 32 <= d; k += 32) {
      __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
      for (int p = 0; p < np; ++p) {
        const __m256i u = _mm256_set1_epi8(static_cast<char>(row.left[p][0][xl]));
        const __m256i u0 = _mm256_set1_epi8(static_cast<char>(row.left[p][1][xl]));
        const __m256i u1 = _mm256_set1_epi8(static_cast<char>(row.left[p][2][xl]));
        __m256i diff = Diff32(u, u0, u1, row.right[p][0] + base + k, row.right[p][1] + base + k,
                              row.right[p][2] + base + k);
        // There is no 8-bit shift, so 16-bit lanes are shifted and the mask removes the two bits
        // that cross in from the upper byte: 0x0380 becomes 0x00e0, whose low byte masks to 0x20,
        // which is 0x80 >> 2.
        if (row.shift[p] != 0) diff = _mm256_and_si256(_mm256_srli_epi16(diff, 2), low6);
        lo = _mm256_add_epi16(lo, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(diff)));
        hi = _mm256_add_epi16(hi, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(diff, 1)));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(out + k), lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(out + k + 16), hi);
    }
    if (k < d) {  // the last 16
      __m256i acc = _mm256_setzero_si256();
      for (int p = 0; p < np; ++p) {
        const __m128i u = _mm_set1_epi8(static_cast<char>(row.left[p][0][xl]));
        const __m128i u0 = _mm_set1_epi8(static_cast<char>(row.left[p][1][xl]));
        const __m128i u1 = _mm_set1_epi8(static_cast<char>(row.left[p][2][xl]));
        __m128i diff = PlaneCost16(u, u0, u1, row.right[p][0] + base + k,
                                   row.right[p][1] + base + k, row.right[p][2] + base + k);
        if (row.shift[p] != 0)
          diff = _mm_and_si128(_mm_srli_epi16(diff, 2), _mm256_castsi256_si128(low6));
        acc = _mm256_add_epi16(acc, _mm256_cvtepu8_epi16(diff));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(out + k), acc);
    }
  }
}

TORVANE_AVX2 void HorizontalSumsAvx2(const int16_t* cost, int columns, int d, int r, int from,
                                     int to, int16_t* out) {
  if (from >= to) return;
  // Columns outside the row repeat the edge column, so every window has 2r + 1 terms: at x = 0
  // with r = 2 it reads columns 0, 0, 0, 1, 2.
  auto at = [&](int x) {
    return cost + static_cast<long>(std::min(std::max(x, 0), columns - 1)) * d;
  };
  for (int k = 0; k < d; k += 16) {
    __m256i acc = _mm256_setzero_si256();
    for (int i = -r; i <= r; ++i)
      acc = _mm256_add_epi16(acc,
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(at(from + i) + k)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + static_cast<long>(from) * d + k), acc);
  }
  // Each sum comes from its left neighbour by adding the entering column and subtracting the
  // leaving one: for r = 2, x = 5 adds column 7 and drops column 2. `out` must not overlap `cost`,
  // whose older columns are still read here.
  for (int x = from + 1; x < to; ++x) {
    const int16_t* prev = out + static_cast<long>(x - 1) * d;
    const int16_t* add = at(x + r);
    const int16_t* sub = at(x - r - 1);
    int16_t* o = out + static_cast<long>(x) * d;
    for (int k = 0; k < d; k += 16) {
      const __m256i v = _mm256_sub_epi16(
          _mm256_add_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(prev + k)),
                           _mm256_load_si256(reinterpret_cast<const __m256i*>(add + k))),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(sub + k)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(o + k), v);
    }
  }
}

TORVANE_AVX2 void FirstCostAvx2(const int16_t* const* rows, int count, int n, int16_t p2,
                                int16_t scale, int16_t* out) {
  const __m256i base = _mm256_set1_epi16(p2);
  const __m256i factor = _mm256_set1_epi16(scale);
  for (int i = 0; i < n; i += 16) {
    // The saturated product: the 32-bit products packed back with saturation.
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[0] + i));
    // A low product alone would wrap: 3000 * 12 = 36000 would become -29536, whereas the pack
    // clamps it to 32767. Unpack and pack both work within 128-bit lanes, so the order is
    // restored.
    const __m256i lo = _mm256_mullo_epi16(v, factor), hi = _mm256_mulhi_epi16(v, factor);
    const __m256i product =
        _mm256_packs_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
    __m256i acc = _mm256_adds_epi16(base, product);
    for (int j = 1; j < count; ++j)
      acc =
          _mm256_adds_epi16(acc, _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[j] + i)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), acc);
  }
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
