// One plane's Birchfield-Tomasi cost of 16 disparities in SSE2, shared by the
// baseline kernel and by the AVX2 kernel's last 16 disparities.
#ifndef TORVANE_SRC_STEREO_PLANE_COST_SSE2_HPP
#define TORVANE_SRC_STEREO_PLANE_COST_SSE2_HPP

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>

namespace torvane {
namespace detail {
namespace stereo {

/// The cost, in bytes, of the left pixel (value `u`, its smallest and largest
/// half-way values `u0`, `u1`, each broadcast) against 16 right pixels: the
/// values at `v`, their smallest at `v0` and largest at `v1`.
inline __m128i PlaneCost16(__m128i u, __m128i u0, __m128i u1, const uint8_t* v, const uint8_t* v0,
                           const uint8_t* v1) {
  const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v0));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v1));
  const __m128i c0 = _mm_max_epu8(_mm_subs_epu8(u, r1), _mm_subs_epu8(r0, u));
  const __m128i c1 = _mm_max_epu8(_mm_subs_epu8(r, u1), _mm_subs_epu8(u0, r));
  return _mm_min_epu8(c0, c1);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // __SSE2__
#endif  // TORVANE_SRC_STEREO_PLANE_COST_SSE2_HPP
