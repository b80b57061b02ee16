// Pixel cost and block sums, baseline kernels: on x86-64 with SSE2, in the
// AVX2 kernels' operations on 16 bytes or 8 costs at a time; elsewhere in
// portable C++.
#include "pixel_cost.hpp"

#include <algorithm>

#include "plane_cost_sse2.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// The value and the smallest and largest of it and its half-way points to
// its neighbours, in image order.
inline void MinMaxAt(const uint8_t* v, int x, int l, int r, uint8_t* lo, uint8_t* hi) {
  const int c = v[x];
  lo[x] = static_cast<uint8_t>(std::min(std::min(l, r), c));
  hi[x] = static_cast<uint8_t>(std::max(std::max(l, r), c));
}

// Half-way points round down, and `v` must not overlap `lo` or `hi`, because each step still reads
// the original neighbours. For the values 10, 20, 31 the middle column gets half-way points 15 and
// 25, so lo = 15 and hi = 25.
void MinMax(const uint8_t* v, int width, uint8_t* lo, uint8_t* hi) {
  // A single column has no neighbour; the end cases below would read v[1] and v[-1].
  if (width == 1) {
    lo[0] = hi[0] = v[0];
    return;
  }
  // At either end the pixel's own value stands in for the missing half-way point, so it widens
  // neither bound.
  MinMaxAt(v, 0, v[0], (v[0] + v[1]) / 2, lo, hi);
  for (int x = 1; x < width - 1; ++x) {
    const int c = v[x];
    const int l = (c + v[x - 1]) >> 1, r = (c + v[x + 1]) >> 1;
    lo[x] = static_cast<uint8_t>(std::min(std::min(l, r), c));
    hi[x] = static_cast<uint8_t>(std::max(std::max(l, r), c));
  }
  MinMaxAt(v, width - 1, (v[width - 1] + v[width - 2]) / 2, v[width - 1], lo, hi);
}

// Gradient and intensity planes of one row of one image, in image order.
void Planes(const cv::Mat& img, int y, int ftzero, uint8_t* const* planes) {
  const int width = img.cols, cn = img.channels();
  const uint8_t* row = img.ptr<uint8_t>(y);
  // At the top and bottom of the image the row itself replaces the missing neighbour, so an image
  // of one row uses that row three times.
  const uint8_t* up = img.ptr<uint8_t>(y > 0 ? y - 1 : y);
  const uint8_t* down = img.ptr<uint8_t>(y < img.rows - 1 ? y + 1 : y);
  // The first and last columns lack a horizontal neighbour. Both planes, the intensity included,
  // hold the value of a zero gradient there, so the image's own border intensities never enter the
  // cost.
  const uint8_t edge = ClipGradient(0, ftzero);
  if (cn == 1) {
    uint8_t* g = planes[0];
    uint8_t* v = planes[1];
    g[0] = g[width - 1] = v[0] = v[width - 1] = edge;
    for (int x = 1; x < width - 1; ++x) {
      // Horizontal difference weighted 1, 2, 1 over the three rows: if all three have 10 on the
      // left and 14 on the right, dx = 4 * 2 + 4 + 4 = 16.
      const int dx =
          (row[x + 1] - row[x - 1]) * 2 + up[x + 1] - up[x - 1] + down[x + 1] - down[x - 1];
      g[x] = ClipGradient(dx, ftzero);
      v[x] = row[x];
    }
    return;
  }
  // Channels are interleaved in the image, so the same channel's neighbours are `cn` bytes away.
  // All gradient planes come before all intensity planes, the order on which the shifts set in
  // PrepareCostRow depend.
  for (int c = 0; c < cn; ++c) {
    uint8_t* g = planes[c];
    uint8_t* v = planes[cn + c];
    g[0] = g[width - 1] = v[0] = v[width - 1] = edge;
    for (int x = 1; x < width - 1; ++x) {
      const int i = x * cn + c;
      const int dx =
          (row[i + cn] - row[i - cn]) * 2 + up[i + cn] - up[i - cn] + down[i + cn] - down[i - cn];
      g[x] = ClipGradient(dx, ftzero);
      v[x] = row[i];
    }
  }
}

}  // namespace

#if defined(__SSE2__)

void PixelCostBaseline(const CostRow& row, int16_t* cost) {
  const int d = row.d, np = row.planes;
  const __m128i low6 = _mm_set1_epi8(0x3f), zero = _mm_setzero_si128();
  for (int x = 0; x < row.columns; ++x) {
    const int xl = row.min_x + x;
    // The right planes are mirrored, so index base + k is right column xl - min_d - k and rising
    // disparities read forward. With width 100, min_d 0 and xl 20, base is 79; k = 3 reads index
    // 82, which is column 99 - 82 = 17 = 20 - 3.
    const int base = row.width - 1 - xl + row.min_d;
    int16_t* out = cost + static_cast<long>(x) * d;
    __m128i u[CostRow::kMaxPlanes][3];
    for (int p = 0; p < np; ++p)
      for (int i = 0; i < 3; ++i) u[p][i] = _mm_set1_epi8(static_cast<char>(row.left[p][i][xl]));
    // Relies on `d` being a multiple of 16; any other count would write into the next column's
    // costs.
    for (int k = 0; k < d; k += 16) {
      __m128i lo = zero, hi = zero;
      for (int p = 0; p < np; ++p) {
        __m128i diff = PlaneCost16(u[p][0], u[p][1], u[p][2], row.right[p][0] + base + k,
                                   row.right[p][1] + base + k, row.right[p][2] + base + k);
        // SSE2 has no byte shift, so 16-bit lanes are shifted and the mask clears the two bits
        // that fall from the upper byte into the lower one. The bytes 0x07 and 0x08 as 0x0708
        // become 0x01c2, and after the mask 0x01 and 0x02.
        if (row.shift[p] != 0) diff = _mm_and_si128(_mm_srli_epi16(diff, 2), low6);
        // Widened before adding, since the sum over the planes can exceed a byte: with three
        // channels it reaches up to 3 * (255 + 63) = 954. `lo` takes disparities k to k + 7, `hi`
        // the next eight.
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(diff, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(diff, zero));
      }
      // Aligned stores: `cost` must be 16-byte aligned, and `d` as a multiple of 16 keeps every
      // column so.
      _mm_store_si128(reinterpret_cast<__m128i*>(out + k), lo);
      _mm_store_si128(reinterpret_cast<__m128i*>(out + k + 8), hi);
    }
  }
}

#else  // portable C++

// a - b, or 0 where b is larger, in bytes.
inline uint8_t SubClamped(uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::max(a, b) - b); }

// One plane's cost added to one left pixel's costs: byte arithmetic,
// restrict-qualified, so that the compiler vectorises it.
__attribute__((noinline)) void AddPlaneCost(int d, uint8_t u, uint8_t u0, uint8_t u1, int shift,
                                            const uint8_t* __restrict v,
                                            const uint8_t* __restrict v0,
                                            const uint8_t* __restrict v1, int16_t* __restrict out) {
  // c0 is the distance of `u` from the range [v0, v1], c1 that of `v` from [u0, u1]; each is 0
  // inside the range. For u = 50 with range 44 to 52 and v = 42 with range 40 to 45, c0 = 5 and c1
  // = 2, so the cost before the shift is 2.
  for (int k = 0; k < d; ++k) {
    const uint8_t c0 = std::max(SubClamped(u, v1[k]), SubClamped(v0[k], u));
    const uint8_t c1 = std::max(SubClamped(v[k], u1), SubClamped(u0, v[k]));
    out[k] = static_cast<int16_t>(out[k] + static_cast<uint8_t>(std::min(c0, c1) >> shift));
  }
}

void PixelCostBaseline(const CostRow& row, int16_t* cost) {
  const int d = row.d;
  for (int x = 0; x < row.columns; ++x) {
    const int xl = row.min_x + x;
    const int base = row.width - 1 - xl + row.min_d;
    int16_t* out = cost + static_cast<long>(x) * d;
    // AddPlaneCost accumulates into `out`, so old contents must be cleared first.
    std::fill_n(out, d, int16_t{0});
    for (int p = 0; p < row.planes; ++p)
      AddPlaneCost(d, row.left[p][0][xl], row.left[p][1][xl], row.left[p][2][xl], row.shift[p],
                   row.right[p][0] + base, row.right[p][1] + base, row.right[p][2] + base, out);
  }
}

#endif  // __SSE2__

size_t CostRowScratch(int width, int channels) {
  // Per image, the planes in image order, then per plane its min and max;
  // the right image's planes also mirrored.
  const size_t planes = static_cast<size_t>(2) * channels;
  // In units of PlaneBytes, one channel needs 14: the left image 2 planes and 4 bounds, the right
  // image 2 planes, 2 mirrored copies and 4 bounds. PrepareCostRow advances through exactly this
  // much.
  return (planes * 3 + planes * 4) * PlaneBytes(width);
}

// The row's plane pointers point into `scratch`, which must stay alive and unchanged while the row
// is used. Only the planes, their count and shifts are set here; the width, column range and
// disparities are the caller's to fill in.
void PrepareCostRow(const cv::Mat& left, const cv::Mat& right, int y, int ftzero, uint8_t* scratch,
                    CostRow& row) {
  const int width = left.cols, cn = left.channels(), np = 2 * cn;
  const int pb = PlaneBytes(width);
  row.planes = np;
  for (int p = 0; p < np; ++p) row.shift[p] = p < cn ? 0 : 2;

  uint8_t* planes[CostRow::kMaxPlanes];
  uint8_t* next = scratch;
  for (int side = 0; side < 2; ++side) {
    const cv::Mat& img = side == 0 ? left : right;
    // Remembers the first plane, because `next` moves past all of them before their bounds are
    // made.
    uint8_t* values = next;  // the left image's planes stay where they are made
    for (int p = 0; p < np; ++p, next += pb) planes[p] = next;
    Planes(img, y, ftzero, planes);
    for (int p = 0; p < np; ++p) {
      uint8_t* v = side == 0 ? values + static_cast<size_t>(p) * pb : next;
      if (side == 1) next += pb;
      uint8_t* lo = next;
      uint8_t* hi = next + pb;
      next += 2 * pb;
      if (side == 0) {
        MinMax(v, width, lo, hi);
        row.left[p][0] = v, row.left[p][1] = lo, row.left[p][2] = hi;
      } else {
        // Mirrored; the half-way points are symmetric, so MinMax applies as is.
        std::reverse_copy(planes[p], planes[p] + width, v);
        MinMax(v, width, lo, hi);
        row.right[p][0] = v, row.right[p][1] = lo, row.right[p][2] = hi;
      }
    }
  }
}

#if defined(__SSE2__)

namespace {

// Aligned access: every cost buffer passed to these kernels must be 16-byte aligned.
inline __m128i Load(const int16_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(int16_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

void HorizontalSumsBaseline(const int16_t* cost, int columns, int d, int r, int from, int to,
                            int16_t* out) {
  // Running sums in wrapping 16-bit operations; exact, as the caller keeps
  // every sum in range.
  if (from >= to) return;
  // Clamping repeats the edge column for block columns outside the range: with r = 1, the sum at x
  // = 0 is cost[0] + cost[0] + cost[1].
  auto at = [&](int x) {
    return cost + static_cast<long>(std::min(std::max(x, 0), columns - 1)) * d;
  };
  // The first column is summed in full, without reading out[from - 1], so separate column ranges
  // can be computed independently with the same result.
  for (int k = 0; k < d; k += 8) {
    __m128i acc = _mm_setzero_si128();
    for (int i = -r; i <= r; ++i) acc = _mm_add_epi16(acc, Load(at(from + i) + k));
    Store(out + static_cast<long>(from) * d + k, acc);
  }
  // Each further column adds the one entering the block and drops the one leaving it. It reads the
  // previous output column, so the order must be left to right.
  for (int x = from + 1; x < to; ++x) {
    const int16_t* prev = out + static_cast<long>(x - 1) * d;
    const int16_t* add = at(x + r);
    const int16_t* sub = at(x - r - 1);
    int16_t* o = out + static_cast<long>(x) * d;
    for (int k = 0; k < d; k += 8)
      Store(o + k, _mm_sub_epi16(_mm_add_epi16(Load(prev + k), Load(add + k)), Load(sub + k)));
  }
}

void FirstCostBaseline(const int16_t* const* rows, int count, int n, int16_t p2, int16_t scale,
                       int16_t* out) {
  const __m128i base = _mm_set1_epi16(p2);
  const __m128i factor = _mm_set1_epi16(scale);
  for (int i = 0; i < n; i += 8) {
    // The saturated product: the 32-bit products packed back with saturation.
    const __m128i v = Load(rows[0] + i);
    // Low and high halves of the signed 16-bit products; interleaving them gives the full 32-bit
    // products.
    const __m128i lo = _mm_mullo_epi16(v, factor), hi = _mm_mulhi_epi16(v, factor);
    const __m128i product = _mm_packs_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi));
    __m128i acc = _mm_adds_epi16(base, product);
    // Saturating additions must keep the rows' order, as a sum that was clipped midway depends on
    // it.
    for (int j = 1; j < count; ++j) acc = _mm_adds_epi16(acc, Load(rows[j] + i));
    Store(out + i, acc);
  }
}

void BlockCostBaseline(const int16_t* prev, const int16_t* add, const int16_t* sub, int n,
                       bool add_first, int16_t* out) {
  // The two orders differ once a step saturates. For prev = 32760, add = 20 and sub = 15, adding
  // first gives 32767 - 15 = 32752, while subtracting first gives 32745 + 20 = 32765.
  if (add_first) {
    for (int i = 0; i < n; i += 8)
      Store(out + i, _mm_subs_epi16(_mm_adds_epi16(Load(prev + i), Load(add + i)), Load(sub + i)));
  } else {
    for (int i = 0; i < n; i += 8)
      Store(out + i, _mm_adds_epi16(_mm_subs_epi16(Load(prev + i), Load(sub + i)), Load(add + i)));
  }
}

#else  // portable C++

void HorizontalSumsBaseline(const int16_t* __restrict cost, int columns, int d, int r, int from,
                            int to, int16_t* __restrict out) {
  // Running sums over d at a time; exact, as the caller keeps every sum in
  // range.
  if (from >= to) return;
  int16_t* acc = out + static_cast<long>(from) * d;  // the first running sum
  for (int k = 0; k < d; ++k) acc[k] = 0;
  for (int i = -r; i <= r; ++i) {
    const int16_t* c = cost + static_cast<long>(std::min(std::max(from + i, 0), columns - 1)) * d;
    for (int k = 0; k < d; ++k) acc[k] = static_cast<int16_t>(acc[k] + c[k]);
  }
  for (int x = from + 1; x < to; ++x) {
    const int16_t* prev = out + static_cast<long>(x - 1) * d;
    // One clamp each is enough: x + r cannot be negative, and x - r - 1 cannot pass the last
    // column.
    const int16_t* add = cost + static_cast<long>(std::min(x + r, columns - 1)) * d;
    const int16_t* sub = cost + static_cast<long>(std::max(x - r - 1, 0)) * d;
    int16_t* o = out + static_cast<long>(x) * d;
    for (int k = 0; k < d; ++k) o[k] = static_cast<int16_t>(prev[k] + add[k] - sub[k]);
  }
}

void FirstCostBaseline(const int16_t* const* rows, int count, int n, int16_t p2, int16_t scale,
                       int16_t* __restrict out) {
  const int16_t* r0 = rows[0];
  for (int i = 0; i < n; ++i) {
    // The product is formed in int and clipped afterwards, so 20000 * 2 becomes 32767 instead of
    // wrapping.
    const int scaled = r0[i] * scale;
    out[i] = AddSat(p2, static_cast<int16_t>(std::min(std::max(scaled, -32768), 32767)));
  }
  // The loops are nested the other way round than in the SSE2 version, but each element still
  // meets the rows in the same order, so saturation gives the same values.
  for (int j = 1; j < count; ++j) {
    const int16_t* r = rows[j];
    for (int i = 0; i < n; ++i) out[i] = AddSat(out[i], r[i]);
  }
}

// The pointers are restrict-qualified, so `out` must not overlap any of the inputs; a row cannot
// be updated in place.
void BlockCostBaseline(const int16_t* __restrict prev, const int16_t* __restrict add,
                       const int16_t* __restrict sub, int n, bool add_first,
                       int16_t* __restrict out) {
  if (add_first) {
    for (int i = 0; i < n; ++i) out[i] = SubSat(AddSat(prev[i], add[i]), sub[i]);
  } else {
    for (int i = 0; i < n; ++i) out[i] = AddSat(SubSat(prev[i], sub[i]), add[i]);
  }
}

#endif  // __SSE2__

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
