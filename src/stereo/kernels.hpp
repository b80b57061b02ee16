// The inner loops of the semi-global matcher, one function per stage, each in
// a baseline version and, where the CPU has it, an AVX2 version that gives the
// same bits. Costs are 16-bit; the dispatcher only runs these kernels where no
// sum can leave the 16-bit range (see dispatch.cpp), so plain and saturating
// arithmetic agree.
#ifndef TORVANE_SRC_STEREO_KERNELS_HPP
#define TORVANE_SRC_STEREO_KERNELS_HPP

#include <cstdint>

namespace torvane {
namespace detail {
namespace stereo {

/// The largest cost.
constexpr int16_t kMaxCost = 32767;

/// The value of the guard elements around each vector of path costs, which
/// stand for the disparities -1 and D: any value at least the largest
/// min_k L + P2 keeps them out of the minimum. Where the kernels run every
/// cost is below 2^13 and P2 below that, so 2^14 does, and 2^14 + P1 still
/// fits 16 bits: the baseline kernels can add in plain 16-bit arithmetic.
constexpr int16_t kGuardCost = 16384;

/// Elements of padding before each vector of path costs: element kGuard - 1
/// is the guard for d = -1; the guard for d = D is element kGuard + D, which
/// is element 0 of the next vector's padding, so a buffer of vectors needs
/// one more vector's worth after its last. All padding holds kGuardCost.
/// Keeps the data 32-byte aligned when the base is.
constexpr int kGuard = 16;

/// One row of both images, prepared for the pixel cost: for each plane (the
/// horizontal gradient of each channel, then each channel's intensity) the
/// value, and the smallest and largest of the value and its half-way points to
/// the neighbours. The right image's planes are stored mirrored, so that the
/// disparities of one left pixel are consecutive bytes.
struct CostRow {
  static constexpr int kMaxPlanes = 6;
  int planes = 0;                            ///< 2 per channel
  int shift[kMaxPlanes] = {};                ///< right shift of the plane's cost (0 or 2)
  const uint8_t* left[kMaxPlanes][3] = {};   ///< value, min, max; index = image column
  const uint8_t* right[kMaxPlanes][3] = {};  ///< value, min, max; index = width - 1 - column
  int width = 0;                             ///< image width
  int min_x = 0;                             ///< first left column that is matched
  int columns = 0;                           ///< matched columns
  int min_d = 0;                             ///< smallest disparity
  int d = 0;                                 ///< disparities, a multiple of 16
};

/// The state of one row of the path aggregation. Path costs of the three paths
/// that come from the row above (down-right, down, down-left) are kept for the
/// whole row; those of the two horizontal paths only for the previous column.
struct PathRow {
  const int16_t* c = nullptr;     ///< matching cost, columns x d, each + P2
  int16_t* s = nullptr;           ///< sum over the paths, columns x d
  const int16_t* prev = nullptr;  ///< path costs of the row above (see PathAt)
  const int16_t* prev_min = nullptr;
  int16_t* cur = nullptr;  ///< path costs of this row
  int16_t* cur_min = nullptr;
  int16_t* h[2] = {};            ///< horizontal path costs, by column parity (guarded)
  int16_t h_min = 0;             ///< smallest horizontal path cost of the previous column
  int16_t* best_cost = nullptr;  ///< per column: smallest sum (backward pass)
  int16_t* best_d = nullptr;     ///< per column: its first disparity index
  int d = 0;                     ///< disparities, a multiple of 16
  int stride = 0;                ///< elements per vector of path costs, d + kGuard
  int p1 = 0, p2 = 0;
};

/// Path costs of path `k` (0 down-right, 1 down, 2 down-left) at `column`
/// (-1 to columns) of a row buffer.
inline int16_t* PathAt(int16_t* base, int stride, int column, int k) {
  return base + (static_cast<long>(column + 1) * 3 + k) * stride + kGuard;
}
inline const int16_t* PathAt(const int16_t* base, int stride, int column, int k) {
  return base + (static_cast<long>(column + 1) * 3 + k) * stride + kGuard;
}
inline int16_t* PathMinAt(int16_t* base, int column, int k) { return base + (column + 1) * 4 + k; }
inline const int16_t* PathMinAt(const int16_t* base, int column, int k) {
  return base + (column + 1) * 4 + k;
}

struct Kernels {
  const char* name;
  /// Birchfield-Tomasi cost of every matched column and disparity of a row:
  /// cost[x * d + k] for x in [0, columns), k in [0, d).
  void (*pixel_cost)(const CostRow& row, int16_t* cost);
  /// The block's horizontal sums of one row's pixel costs: out[x] = the sum of
  /// cost[x - r .. x + r], columns clamped to [0, columns).
  void (*horizontal_sums)(const int16_t* cost, int columns, int d, int r, int16_t* out);
  /// The block cost of a row: out = p2 + the sum of `count` rows of
  /// horizontal sums, `n` values each (a multiple of 16).
  void (*vertical_sum)(const int16_t* const* rows, int count, int n, int16_t p2, int16_t* out);
  /// Left-to-right and the three top-down paths over columns [x0, x1); writes
  /// their costs and the sum `s`. Columns must come in order, starting at 0.
  void (*forward)(PathRow& row, int x0, int x1);
  /// The right-to-left path over the whole row, added to `s`; then the
  /// smallest sum of each column and its first disparity.
  void (*backward)(PathRow& row, int columns);
  /// Whether any disparity farther than one from `best` has a sum of at most
  /// `limit`.
  bool (*rivalled)(const int16_t* s, int d, int best, int limit);
};

// The kernels of each stage; the AVX2 ones exist on x86-64 only.
void PixelCostBaseline(const CostRow& row, int16_t* cost);
void HorizontalSumsBaseline(const int16_t* cost, int columns, int d, int r, int16_t* out);
void VerticalSumBaseline(const int16_t* const* rows, int count, int n, int16_t p2, int16_t* out);
void ForwardBaseline(PathRow& row, int x0, int x1);
void BackwardBaseline(PathRow& row, int columns);
bool RivalledBaseline(const int16_t* s, int d, int best, int limit);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TORVANE_STEREO_AVX2 1
void PixelCostAvx2(const CostRow& row, int16_t* cost);
void HorizontalSumsAvx2(const int16_t* cost, int columns, int d, int r, int16_t* out);
void VerticalSumAvx2(const int16_t* const* rows, int count, int n, int16_t p2, int16_t* out);
void ForwardAvx2(PathRow& row, int x0, int x1);
void BackwardAvx2(PathRow& row, int columns);
bool RivalledAvx2(const int16_t* s, int d, int best, int limit);
#endif

const Kernels& BaselineKernels();
/// Null when the library was built for a CPU family without AVX2.
const Kernels* Avx2Kernels();

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_KERNELS_HPP
