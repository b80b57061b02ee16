// The inner loops of the semi-global matcher, one function per stage, each in
// a baseline version and, where the CPU has them, AVX2 and AVX-512 versions
// that give the same bits. Costs are 16-bit. Pixel costs and the horizontal block sums stay
// within 16 bits by the dispatcher's check (see Covered); every later sum
// (block costs, path costs and their sum over the paths) saturates to the
// 16-bit range in a fixed order of operations, which is part of the result.
#ifndef TORVANE_SRC_STEREO_KERNELS_HPP
#define TORVANE_SRC_STEREO_KERNELS_HPP

#include <cstdint>

namespace cv {
class Mat;
}

namespace torvane {
namespace detail {
namespace stereo {

/// The largest cost.
constexpr int16_t kMaxCost = 32767;

/// The value of the guard elements around each vector of path costs, which
/// stand for the disparities -1 and D: the largest cost, which stays the
/// largest after the saturating addition of P1.
constexpr int16_t kGuardCost = kMaxCost;

/// a + b and a - b, saturated to the 16-bit range. Written in 16-bit
/// operations (the wrapped result, replaced by the bound of a's sign where the
/// operation overflowed), so that the compiler vectorises them with the
/// baseline instruction set.
inline int16_t AddSat(int16_t a, int16_t b) {
  const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(b));
  const int16_t bound = static_cast<int16_t>((a >> 15) ^ 0x7fff);
  return static_cast<int16_t>(~(a ^ b) & (a ^ s)) < 0 ? bound : s;
}
inline int16_t SubSat(int16_t a, int16_t b) {
  const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b));
  const int16_t bound = static_cast<int16_t>((a >> 15) ^ 0x7fff);
  return static_cast<int16_t>((a ^ b) & (a ^ s)) < 0 ? bound : s;
}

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

struct SelectionRow;

/// The state of one row of the path aggregation. Path costs of the three paths
/// that come from the row above (down-right, down, down-left) are kept for the
/// whole row or, where only the next row of the same band reads them, for the
/// last kPathRing columns; those of the two horizontal paths only for the
/// previous column.
struct PathRow {
  int16_t* c = nullptr;  ///< block cost, columns x d, each + P2
  /// Where set, `forward` first makes the block costs of its columns from the
  /// row above, as BlockCostBaseline does: c = (above +s add) -s sub at the
  /// first column where `add_first`, else (above -s sub) +s add; else `c`
  /// holds them already.
  const int16_t* above = nullptr;
  const int16_t* add = nullptr;
  const int16_t* sub = nullptr;
  bool add_first = false;
  int16_t* s = nullptr;           ///< sum over the paths, columns x d
  const int16_t* prev = nullptr;  ///< path costs of the row above (see PathSlot)
  const int16_t* prev_min = nullptr;
  int prev_wrap = 0;       ///< 0 for a whole row, else the columns of the ring
  int16_t* cur = nullptr;  ///< path costs of this row
  int16_t* cur_min = nullptr;
  int cur_wrap = 0;
  /// Whether `forward` stores the path costs in `cur` and the block costs it
  /// makes in `c` past the caches, for another core to read, and fences them
  /// before it returns; `cur` and `c` are then aligned to 32 bytes, as whole
  /// rows of path costs and of block costs are.
  bool stream = false;
  int columns = 0;                       ///< matched columns
  int16_t* h[2] = {};                    ///< horizontal path costs, by column parity (guarded)
  int16_t h_min = 0;                     ///< smallest horizontal path cost of the previous column
  int16_t* column = nullptr;             ///< scratch: one column's final sums, d values
  int16_t* choice = nullptr;             ///< scratch: 2 values per column
  const SelectionRow* select = nullptr;  ///< where the backward pass hands each column
  int d = 0;                             ///< disparities, a multiple of 16
  int stride = 0;                        ///< elements per vector of path costs, d + kGuard
  int p1 = 0, p2 = 0;
};

/// Columns of a ring of path-cost rows on several threads (see PathSlot); a
/// power of two, at least the columns that the row below still reads when
/// this row writes.
constexpr int kPathRing = 64;

/// The slot of `column` (-1 to columns) in a buffer of path costs: in a whole
/// row (`wrap` 0), column + 1, slots 0 and columns + 1 holding the zero costs
/// of the columns beside the image; in a ring of `wrap` columns, column x is
/// in slot x % wrap + 1 and slot 0 holds the zero costs for both sides.
inline long PathSlot(int column, int columns, int wrap) {
  if (wrap == 0) return column + 1;
  return column >= 0 && column < columns ? (column & (wrap - 1)) + 1 : 0;
}

/// Path costs of path `k` (0 down-right, 1 down, 2 down-left) in `slot` of a
/// buffer, and their minimum. A slot has room for four minima; the fourth is
/// scratch, which a kernel may overwrite (the AVX2 forward kernel stores all
/// four at once).
inline int16_t* PathAt(int16_t* base, int stride, long slot, int k) {
  return base + (slot * 3 + k) * stride + kGuard;
}
inline const int16_t* PathAt(const int16_t* base, int stride, long slot, int k) {
  return base + (slot * 3 + k) * stride + kGuard;
}
inline int16_t* PathMinAt(int16_t* base, long slot, int k) { return base + slot * 4 + k; }
inline const int16_t* PathMinAt(const int16_t* base, long slot, int k) {
  return base + slot * 4 + k;
}

struct Kernels {
  const char* name;
  /// PrepareCostRow (pixel_cost.hpp) or a version of it with the same bytes.
  void (*prepare)(const cv::Mat& left, const cv::Mat& right, int y, int ftzero, uint8_t* scratch,
                  CostRow& row);
  /// Birchfield-Tomasi cost of every matched column and disparity of a row:
  /// cost[x * d + k] for x in [0, columns), k in [0, d).
  void (*pixel_cost)(const CostRow& row, int16_t* cost);
  /// The block's horizontal sums of one row's pixel costs, of the columns x
  /// in [from, to) only: out[x] = the sum of cost[x - r .. x + r], columns
  /// clamped to [0, columns). Nothing else of `out` is written.
  void (*horizontal_sums)(const int16_t* cost, int columns, int d, int r, int from, int to,
                          int16_t* out);
  /// The block cost of the first row: out = p2 +s rows[0] *s scale +s rows[1]
  /// +s ... +s rows[count - 1], in this order, where +s and *s saturate to
  /// 16 bits; `n` values each (a multiple of 16).
  void (*first_cost)(const int16_t* const* rows, int count, int n, int16_t p2, int16_t scale,
                     int16_t* out);
  /// Left-to-right and the three top-down paths over columns [x0, x1), after
  /// their block costs where `row.above` is set; writes the paths' costs and
  /// the sum `s` = ((L0 +s L1) +s L2) +s L3. Columns must come in order,
  /// starting at 0.
  void (*forward)(PathRow& row, int x0, int x1);
  /// The right-to-left path over the whole row, added to `s` (saturating);
  /// each column's sums, their smallest and its first disparity (-1 where
  /// every sum is kMaxCost) go to SelectColumn with `row.select`, right to
  /// left. `s` is left as the forward paths wrote it, or holds the final
  /// sums.
  void (*backward)(PathRow& row, int columns);
  /// `backward` on two rows of the same shape at once, or null where the
  /// kernels run them one by one. The rows' `column` and `select` (and the
  /// selection's scratch) must be their own.
  void (*backward_pair)(PathRow& row0, PathRow& row1, int columns);
  /// Whether any disparity farther than one from `best` has a sum of at most
  /// `limit` (-32768 to 32767).
  bool (*rivalled)(const int16_t* s, int d, int best, int limit);
  /// EndRow (selection.hpp) or a version of it with the same result; the
  /// row's `right_disp` has one value more past its width, which it may read.
  void (*end_row)(const SelectionRow& row);
};

// The kernels of each stage; the AVX2 ones exist on x86-64 only.
void PixelCostBaseline(const CostRow& row, int16_t* cost);
void HorizontalSumsBaseline(const int16_t* cost, int columns, int d, int r, int from, int to,
                            int16_t* out);
void FirstCostBaseline(const int16_t* const* rows, int count, int n, int16_t p2, int16_t scale,
                       int16_t* out);
/// The running block cost of a row from the row above: out = (prev +s add)
/// -s sub where `add_first`, else (prev -s sub) +s add; `n` values.
void BlockCostBaseline(const int16_t* prev, const int16_t* add, const int16_t* sub, int n,
                       bool add_first, int16_t* out);
void ForwardBaseline(PathRow& row, int x0, int x1);
void BackwardBaseline(PathRow& row, int columns);
bool RivalledBaseline(const int16_t* s, int d, int best, int limit);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TORVANE_STEREO_AVX2 1
void PixelCostAvx2(const CostRow& row, int16_t* cost);
void HorizontalSumsAvx2(const int16_t* cost, int columns, int d, int r, int from, int to,
                        int16_t* out);
void FirstCostAvx2(const int16_t* const* rows, int count, int n, int16_t p2, int16_t scale,
                   int16_t* out);
void ForwardAvx2(PathRow& row, int x0, int x1);
void BackwardAvx2(PathRow& row, int columns);
bool RivalledAvx2(const int16_t* s, int d, int best, int limit);
// The same arithmetic on 32 disparities at a time (AVX-512 BW and VL), with
// 16 at the end where the count is an odd multiple of 16.
void PixelCostAvx512(const CostRow& row, int16_t* cost);
void HorizontalSumsAvx512(const int16_t* cost, int columns, int d, int r, int from, int to,
                          int16_t* out);
void FirstCostAvx512(const int16_t* const* rows, int count, int n, int16_t p2, int16_t scale,
                     int16_t* out);
void ForwardAvx512(PathRow& row, int x0, int x1);
void EndRowAvx512(const SelectionRow& row);
void BackwardAvx512(PathRow& row, int columns);
void BackwardPairAvx512(PathRow& row0, PathRow& row1, int columns);
bool RivalledAvx512(const int16_t* s, int d, int best, int limit);
#endif

const Kernels& BaselineKernels();
/// Null when the library was built for a CPU family without AVX2.
const Kernels* Avx2Kernels();
/// Null when the library was built for a CPU family without AVX-512.
const Kernels* Avx512Kernels();

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_KERNELS_HPP
