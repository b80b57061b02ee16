// Disparity selection and the baseline uniqueness kernel.
#include "selection.hpp"

#include <algorithm>
#include <cstdlib>

namespace torvane {
namespace detail {
namespace stereo {

bool RivalledBaseline(const int16_t* s, int d, int best, int limit) {
  for (int k = 0; k < d; ++k)
    if (s[k] <= limit && std::abs(k - best) > 1) return true;
  return false;
}

void SelectRow(const Kernels& kernels, const SelectionRow& r, int16_t* disp) {
  constexpr int kShift = 4, kScale = 1 << kShift;
  const int d = r.d, invalid = (r.min_d - 1) * kScale;
  for (int x = 0; x < r.width; ++x) {
    disp[x] = r.right_disp[x] = static_cast<int16_t>(invalid);
    r.right_cost[x] = kMaxCost;
  }

  // A match is refused when another disparity, not next to the winner, has
  // a sum s with s * (100 - uniqueness) < best * 100; for integers that is
  // s <= (best * 100 - 1) / (100 - uniqueness).
  const int keep = 100 - r.uniqueness;
  for (int x = r.columns - 1; x >= 0; --x) {
    const int best_cost = r.best_cost[x], best = r.best_d[x];
    const int16_t* s = r.s + static_cast<long>(x) * d;
    const int scaled = best_cost * 100;
    if (scaled > 0) {
      const int limit = keep == 0 ? kMaxCost : std::min((scaled - 1) / keep, int{kMaxCost});
      if (kernels.rivalled(s, d, best, limit)) continue;
    }

    // The right image's best match, for the left-right check; on equal
    // costs the rightmost left column wins.
    const int xr = x + r.min_x - best - r.min_d;
    if (r.right_cost[xr] > best_cost) {
      r.right_cost[xr] = static_cast<int16_t>(best_cost);
      r.right_disp[xr] = static_cast<int16_t>(best + r.min_d);
    }

    // Subpixel: the vertex of the parabola through the winner and its two
    // neighbours, rounded as integer division does.
    int value = best * kScale;
    if (best > 0 && best < d - 1) {
      const int denom2 = std::max(s[best - 1] + s[best + 1] - 2 * s[best], 1);
      value += ((s[best - 1] - s[best + 1]) * kScale + denom2) / (denom2 * 2);
    }
    disp[x + r.min_x] = static_cast<int16_t>(value + r.min_d * kScale);
  }

  // Left-right check: the disparity rounded down and up; refused only when
  // neither agrees with the right image's match.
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
