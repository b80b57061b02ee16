// Disparity selection: the winner of each column's summed path costs, the
// uniqueness check, the subpixel step and the left-right check.
#ifndef TORVANE_SRC_STEREO_SELECTION_HPP
#define TORVANE_SRC_STEREO_SELECTION_HPP

#include <algorithm>
#include <cstdint>

#include "kernels.hpp"

namespace torvane {
namespace detail {
namespace stereo {

struct SelectionRow {
  const Kernels* kernels = nullptr;  ///< for the uniqueness check
  int16_t* disp = nullptr;           ///< the row of disparities, width values
  int width = 0;                     ///< image width
  int min_x = 0;                     ///< first matched column
  int columns = 0;                   ///< matched columns
  int d = 0;                         ///< disparities
  int min_d = 0;                     ///< smallest disparity
  int uniqueness = 0;                ///< percent, 0 to 100
  int max_lr_diff = 1;               ///< pixels, at least 1
  int16_t* right_disp = nullptr;     ///< scratch, width
  int16_t* right_cost = nullptr;     ///< scratch, width
};

/// One row of disparities, in 1/16 pixel, into `row.disp`: BeginRow sets
/// every pixel to the no-match value (min_d - 1) * 16; SelectColumn, called
/// for each matched column from the last to the first, with the column's `d`
/// summed path costs `s`, their smallest `best_cost` and its first disparity
/// index `best` (-1 for none), applies the uniqueness check, notes the right
/// image's match and writes the subpixel disparity; EndRow applies the
/// left-right check.
void BeginRow(const SelectionRow& row);
void SelectColumn(const SelectionRow& row, int x, const int16_t* s, int best_cost, int best);
void EndRow(const SelectionRow& row);

/// How the uniqueness check decides on a winner whose sum is `best_cost`
/// (see SelectColumn): kNone, nothing refuses it; kLimit, a sum of at most
/// `*limit` at a disparity farther than one from the winner's refuses it;
/// kPlain, only SelectColumn's own test decides (ratios above 100).
enum class Rivals { kNone, kLimit, kPlain };
inline Rivals RivalLimit(const SelectionRow& row, int best_cost, int* limit) {
  // s * keep < scaled, in int; for keep > 0 that is s <= floor((scaled - 1) / keep).
  const int scaled = best_cost * 100, keep = 100 - row.uniqueness;
  if (keep > 0) {
    const int a = scaled - 1;
    const int bound = a >= 0 ? a / keep : -((-a + keep - 1) / keep);
    if (bound < -32768) return Rivals::kNone;
    *limit = std::min(bound, 32767);
    return Rivals::kLimit;
  }
  if (keep < 0) return Rivals::kPlain;
  if (scaled <= 0) return Rivals::kNone;
  *limit = 32767;
  return Rivals::kLimit;
}

/// The rest of SelectColumn for a winner the uniqueness check lets through
/// (where `accept`): the right image's match and the subpixel disparity.
/// Written without branches on the data, which a kernel's column loop could
/// not predict; with `accept` false nothing changes.
inline void AcceptColumn(const SelectionRow& r, int x, const int16_t* s, int best_cost, int best,
                         bool accept = true) {
  constexpr int kScale = 16;
  // The right image's best match, for the left-right check; on equal costs
  // the rightmost left column wins.
  const int xr = x + r.min_x - best - r.min_d;
  const int16_t old_cost = r.right_cost[xr], old_disp = r.right_disp[xr];
  const bool better = accept && old_cost > best_cost;
  r.right_cost[xr] = better ? static_cast<int16_t>(best_cost) : old_cost;
  r.right_disp[xr] = better ? static_cast<int16_t>(best + r.min_d) : old_disp;

  // Subpixel: the vertex of the parabola through the winner and its two
  // neighbours, rounded as integer division does.
  const int lo = s[std::max(best - 1, 0)], hi = s[std::min(best + 1, r.d - 1)];
  const int denom2 = std::max(lo + hi - 2 * s[best], 1);
  const int step = ((lo - hi) * kScale + denom2) / (denom2 * 2);
  const int value = best * kScale + (best > 0 && best < r.d - 1 ? step : 0);
  int16_t& out = r.disp[x + r.min_x];
  out = accept ? static_cast<int16_t>(value + r.min_d * kScale) : out;
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_SELECTION_HPP
