// Disparity selection: the winner of each column's summed path costs, the
// uniqueness check, the subpixel step and the left-right check.
#ifndef TORVANE_SRC_STEREO_SELECTION_HPP
#define TORVANE_SRC_STEREO_SELECTION_HPP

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

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_SELECTION_HPP
