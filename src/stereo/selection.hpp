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
  const int16_t* s = nullptr;          ///< summed path costs, columns x d
  const int16_t* best_cost = nullptr;  ///< per column: the smallest sum
  const int16_t* best_d = nullptr;     ///< per column: its first disparity index
  int width = 0;                       ///< image width
  int min_x = 0;                       ///< first matched column
  int columns = 0;                     ///< matched columns
  int d = 0;                           ///< disparities
  int min_d = 0;                       ///< smallest disparity
  int uniqueness = 0;                  ///< percent, 0 to 100
  int max_lr_diff = 1;                 ///< pixels, at least 1
  int16_t* right_disp = nullptr;       ///< scratch, width
  int16_t* right_cost = nullptr;       ///< scratch, width
};

/// Writes one row of disparities, in 1/16 pixel, to `disp` (width values);
/// pixels without a match get (min_d - 1) * 16.
void SelectRow(const Kernels& kernels, const SelectionRow& row, int16_t* disp);

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_SELECTION_HPP
