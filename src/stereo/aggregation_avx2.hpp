// The AVX2 path kernels' building blocks, shared with the AVX-512 kernels,
// which finish their sums and minima on 16 disparities.
#ifndef TORVANE_SRC_STEREO_AGGREGATION_AVX2_HPP
#define TORVANE_SRC_STEREO_AGGREGATION_AVX2_HPP

#include "kernels.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

#define TORVANE_AVX2 __attribute__((target("avx2")))

namespace torvane {
namespace detail {
namespace stereo {
namespace avx2 {

TORVANE_AVX2 inline __m256i Load(const int16_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
TORVANE_AVX2 inline __m256i LoadU(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
TORVANE_AVX2 inline void Store(int16_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}
// A store past the caches.
TORVANE_AVX2 inline void Stream(int16_t* p, __m256i v) {
  _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
}

// The path costs of one vector of disparities from those of the previous
// pixel on the path. min(a +s P1, b +s P1) is min(a, b) +s P1, as the
// saturating addition keeps the order; `delta` comes last, as the next column
// waits for it on the horizontal paths.
TORVANE_AVX2 inline __m256i Step(const int16_t* prev, __m256i c, __m256i p1, __m256i delta) {
  const __m256i same = Load(prev);
  const __m256i side = _mm256_adds_epi16(_mm256_min_epi16(LoadU(prev - 1), LoadU(prev + 1)), p1);
  const __m256i m = _mm256_min_epi16(_mm256_min_epi16(same, side), delta);
  return _mm256_adds_epi16(_mm256_subs_epi16(m, delta), c);
}

// The unsigned minimum of the elements offset by 2^15 (their signed minimum,
// offset), in element 0.
TORVANE_AVX2 inline __m128i OffsetMin(__m256i v) {
  const __m128i m =
      _mm_xor_si128(_mm_min_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)),
                    _mm_set1_epi16(static_cast<int16_t>(0x8000)));
  return _mm_minpos_epu16(m);
}

// The signed minimum of the elements.
TORVANE_AVX2 inline int16_t MinOf(__m256i v) {
  return static_cast<int16_t>(_mm_cvtsi128_si32(OffsetMin(v)) ^ 0x8000);
}

// P2 + the signed minimum of the elements (wrapping to 16 bits) in every
// element, without leaving the vector registers: `bias` holds P2 + 2^15, which
// also undoes OffsetMin's offset.
TORVANE_AVX2 inline __m256i DeltaOf(__m256i v, __m128i bias) {
  return _mm256_broadcastw_epi16(_mm_add_epi16(OffsetMin(v), bias));
}

// The signed minima of the elements of a, b, c and e, in elements 0 to 3.
TORVANE_AVX2 inline __m128i MinOf4(__m256i a, __m256i b, __m256i c, __m256i e) {
  // Halves: a's in the low lane, c's in the high; b's and e's likewise.
  const __m256i ac = _mm256_min_epi16(_mm256_permute2x128_si256(a, c, 0x20),
                                      _mm256_permute2x128_si256(a, c, 0x31));
  const __m256i be = _mm256_min_epi16(_mm256_permute2x128_si256(b, e, 0x20),
                                      _mm256_permute2x128_si256(b, e, 0x31));
  // Pairs (a, b) in the low lane, (c, e) in the high, 4 of each, then 2, then 1.
  __m256i v = _mm256_min_epi16(_mm256_unpacklo_epi16(ac, be), _mm256_unpackhi_epi16(ac, be));
  v = _mm256_min_epi16(v, _mm256_shuffle_epi32(v, 0x4e));
  v = _mm256_min_epi16(v, _mm256_shuffle_epi32(v, 0xb1));
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The minimum that DeltaOf's result stands for.
TORVANE_AVX2 inline int16_t MinOfDelta(__m256i delta, int p2) {
  return static_cast<int16_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(delta)) - p2);
}

// How a column's block costs come: loaded, or made from the row above
// subtracting first, or adding first.
enum class Cost { kLoad, kSubFirst, kAddFirst };

// The block costs' rows, in locals: the kernel's stores would otherwise make
// the compiler read them from the PathRow again for every vector.
struct CostRows {
  int16_t* c;
  const int16_t* above;
  const int16_t* add;
  const int16_t* sub;
  bool stream;  // the block costs made are stored past the caches
};

template <Cost kMode>
TORVANE_AVX2 inline __m256i BlockCost(const CostRows& r, long at) {
  if (kMode == Cost::kLoad) return Load(r.c + at);
  const __m256i above = Load(r.above + at), add = Load(r.add + at), sub = Load(r.sub + at);
  const __m256i c = kMode == Cost::kAddFirst
                        ? _mm256_subs_epi16(_mm256_adds_epi16(above, add), sub)
                        : _mm256_adds_epi16(_mm256_subs_epi16(above, sub), add);
  if (r.stream)
    Stream(r.c + at, c);
  else
    Store(r.c + at, c);
  return c;
}

}  // namespace avx2
}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
#endif  // TORVANE_SRC_STEREO_AGGREGATION_AVX2_HPP
