// Disparity selection and the baseline uniqueness kernel (SSE2 on x86-64,
// portable C++ elsewhere).
#include "selection.hpp"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvane {
namespace detail {
namespace stereo {

#if defined(__SSE2__)

bool RivalledBaseline(const int16_t* s, int d, int best, int limit) {
  // 8 disparities at a time: the sums of at most `limit`, two mask bits per
  // disparity, less those of best - 1 to best + 1.
  const __m128i lim = _mm_set1_epi16(static_cast<int16_t>(limit));
  for (int k = 0; k < d; k += 8) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s + k));
    unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(v, lim))) & 0xffffu;
    if (mask == 0) continue;
    for (int j = best - 1; j <= best + 1; ++j)
      if (j >= k && j < k + 8) mask &= ~(3u << (2 * (j - k)));
    if (mask != 0) return true;
  }
  return false;
}

#else  // portable C++

bool RivalledBaseline(const int16_t* s, int d, int best, int limit) {
  for (int k = 0; k < d; ++k)
    if (s[k] <= limit && std::abs(k - best) > 1) return true;
  return false;
}

#endif  // __SSE2__

constexpr int kShift = 4, kScale = 1 << kShift;

void BeginRow(const SelectionRow& r) {
  const int invalid = (r.min_d - 1) * kScale;
  for (int x = 0; x < r.width; ++x) {
    r.disp[x] = r.right_disp[x] = static_cast<int16_t>(invalid);
    r.right_cost[x] = kMaxCost;
  }
}

void SelectColumn(const SelectionRow& r, int x, const int16_t* s, int best_cost, int best) {
  // A match is refused when another disparity, not next to the winner, has
  // a sum s with s * (100 - uniqueness) < best * 100 (in int; sums may be
  // negative or clamped).
  if (best < 0) return;  // every sum is the largest cost: no match
  int limit = 0;
  switch (RivalLimit(r, best_cost, &limit)) {
    case Rivals::kNone:
      break;
    case Rivals::kLimit:
      if (r.kernels->rivalled(s, r.d, best, limit)) return;
      break;
    case Rivals::kPlain: {
      // A ratio above 100: rare, so plainly.
      const int scaled = best_cost * 100, keep = 100 - r.uniqueness;
      for (int k = 0; k < r.d; ++k)
        if (s[k] * keep < scaled && std::abs(k - best) > 1) return;
      break;
    }
  }
  AcceptColumn(r, x, s, best_cost, best);
}

void EndRow(const SelectionRow& r) {
  // Left-right check: the disparity rounded down and up; refused only when
  // neither agrees with the right image's match.
  const int invalid = (r.min_d - 1) * kScale;
  int16_t* disp = r.disp;
  for (int x = r.min_x; x < r.min_x + r.columns; ++x) {
    const int d1 = disp[x];
    if (d1 == invalid) continue;
    const int lo = d1 >> kShift, hi = (d1 + kScale - 1) >> kShift;
    const int xlo = x - lo, xhi = x - hi;
    if (0 <= xlo && xlo < r.width && r.right_disp[xlo] >= r.min_d &&
        std::abs(r.right_disp[xlo] - lo) > r.max_lr_diff && 0 <= xhi && xhi < r.width &&
        r.right_disp[xhi] >= r.min_d && std::abs(r.right_disp[xhi] - hi) > r.max_lr_diff)
      disp[x] = static_cast<int16_t>(invalid);
  }
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
