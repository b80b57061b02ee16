// Row preparation for the pixel cost, AVX2: the baseline's planes, MinMax and
// mirroring on 32 columns at a time (64 in the AVX-512 version), with the
// same bytes. The gradient is summed in 16 bits, clipped there and wrapped to
// a byte as ClipGradient does; rows narrower than a vector take
// PrepareCostRow itself.
#include <algorithm>

#include "pixel_cost.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

// GCC 12's AVX-512 headers start some intrinsics (broadcasts) from a
// deliberately undefined vector, which -Wmaybe-uninitialized reports once
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define TORVANE_AVX2 __attribute__((target("avx2")))
#define TORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// The narrowest row that the vector loops take: 32 inner columns; narrower
// rows, and channel counts other than 1 and 3, take PrepareCostRow.
constexpr int kMinVectorWidth = 34;

// ---- Vector pieces ----

TORVANE_AVX2 inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
TORVANE_AVX2 inline void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The 32 bytes in reverse order.
TORVANE_AVX2 inline __m256i Reverse(__m256i v) {
  const __m256i in_lane = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, in_lane), 0x4e);
}

// (a + b) >> 1 per byte: the rounded-up average less the dropped half.
TORVANE_AVX2 inline __m256i HalfWay(__m256i a, __m256i b) {
  const __m256i one = _mm256_set1_epi8(1);
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
}

// The clip of the gradient and its offset, in 16 bits: the clip's bounds
// (at most 1024, beyond the largest gradient of 1020) and the offset's low
// byte, which is all that the wrapped byte keeps of it.
struct ClipBounds {
  __m256i lo, hi, offset;
};

TORVANE_AVX2 inline ClipBounds MakeClipBounds(int ftzero) {
  const int bound = std::min(ftzero, 1024);
  return {_mm256_set1_epi16(static_cast<int16_t>(-bound)),
          _mm256_set1_epi16(static_cast<int16_t>(bound)),
          _mm256_set1_epi16(static_cast<int16_t>(ftzero & 0xff))};
}

// up + 2 * row + down of 32 bytes at `i`, widened to 16 bits: bytes 0-7 and
// 16-23 in `lo`, 8-15 and 24-31 in `hi`, as the byte unpacks leave them.
struct Column16 {
  __m256i lo, hi;
};

TORVANE_AVX2 inline Column16 VerticalSum(const uint8_t* up, const uint8_t* row, const uint8_t* down,
                                         long i) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i u = Load(up + i), r = Load(row + i), d = Load(down + i);
  const __m256i ud_lo =
      _mm256_add_epi16(_mm256_unpacklo_epi8(u, zero), _mm256_unpacklo_epi8(d, zero));
  const __m256i ud_hi =
      _mm256_add_epi16(_mm256_unpackhi_epi8(u, zero), _mm256_unpackhi_epi8(d, zero));
  const __m256i r_lo = _mm256_unpacklo_epi8(r, zero), r_hi = _mm256_unpackhi_epi8(r, zero);
  return {_mm256_add_epi16(ud_lo, _mm256_add_epi16(r_lo, r_lo)),
          _mm256_add_epi16(ud_hi, _mm256_add_epi16(r_hi, r_hi))};
}

// The clipped, offset gradient of 32 bytes at `i` whose neighbours are `step`
// bytes away, wrapped to bytes as Clip does.
TORVANE_AVX2 inline __m256i Gradient(const uint8_t* up, const uint8_t* row, const uint8_t* down,
                                     long i, int step, const ClipBounds& clip) {
  const Column16 next = VerticalSum(up, row, down, i + step);
  const Column16 prev = VerticalSum(up, row, down, i - step);
  const __m256i low_byte = _mm256_set1_epi16(0xff);
  auto clipped = [&](__m256i a, __m256i b) TORVANE_AVX2 {
    const __m256i dx = _mm256_min_epi16(_mm256_max_epi16(_mm256_sub_epi16(a, b), clip.lo), clip.hi);
    return _mm256_and_si256(_mm256_add_epi16(dx, clip.offset), low_byte);
  };
  return _mm256_packus_epi16(clipped(next.lo, prev.lo), clipped(next.hi, prev.hi));
}

// Calls f(x) for 32-wide runs starting at each x that together cover
// [begin, end), the last one overlapping its predecessor; end - begin >= 32.
template <typename F>
TORVANE_AVX2 inline void ForRuns(int begin, int end, F&& f) {
  int x = begin;
  for (; x + 32 <= end; x += 32) f(x);
  if (x < end) f(end - 32);
}

// Byte shuffles that gather channel k of 16 three-channel pixels from their
// 48 bytes: mask[k][s] picks from the source's 16-byte piece s, in both lanes.
struct Deinterleave {
  __m256i mask[3][3];
};

TORVANE_AVX2 Deinterleave MakeDeinterleave() {
  Deinterleave d;
  for (int k = 0; k < 3; ++k) {
    for (int s = 0; s < 3; ++s) {
      alignas(32) int8_t m[32];
      for (int j = 0; j < 16; ++j) {
        const int p = 3 * j + k;
        m[j] = m[j + 16] = static_cast<int8_t>(p / 16 == s ? p % 16 : -1);
      }
      d.mask[k][s] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
    }
  }
  return d;
}

// Channel k of 32 three-channel pixels, whose 96 bytes are in b0, b1, b2
// in order, to out[k] + x.
TORVANE_AVX2 inline void DeinterleaveRun(__m256i b0, __m256i b1, __m256i b2, int x,
                                         const Deinterleave& d, uint8_t* const* out) {
  // Each lane takes 16 pixels: bytes 0-47 in the low lanes, 48-95 in the
  // high ones.
  const __m256i piece0 = _mm256_permute2x128_si256(b0, b1, 0x30);
  const __m256i piece1 = _mm256_permute2x128_si256(b0, b2, 0x21);
  const __m256i piece2 = _mm256_permute2x128_si256(b1, b2, 0x30);
  for (int k = 0; k < 3; ++k) {
    const __m256i v = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(piece0, d.mask[k][0]),
                                                      _mm256_shuffle_epi8(piece1, d.mask[k][1])),
                                      _mm256_shuffle_epi8(piece2, d.mask[k][2]));
    Store(out[k] + x, v);
  }
}

// Gradient and intensity planes of one row of one image, in image order, as
// Planes makes them.
TORVANE_AVX2 void PlanesAvx2(const cv::Mat& img, int y, int ftzero, uint8_t* const* planes) {
  const int width = img.cols, cn = img.channels();
  const uint8_t* row = img.ptr<uint8_t>(y);
  const uint8_t* up = img.ptr<uint8_t>(y > 0 ? y - 1 : y);
  const uint8_t* down = img.ptr<uint8_t>(y < img.rows - 1 ? y + 1 : y);
  const ClipBounds clip = MakeClipBounds(ftzero);
  const uint8_t edge = ClipGradient(0, ftzero);
  if (cn == 1) {
    uint8_t* g = planes[0];
    uint8_t* v = planes[1];
    ForRuns(1, width - 1, [&](int x) TORVANE_AVX2 {
      Store(g + x, Gradient(up, row, down, x, 1, clip));
      Store(v + x, Load(row + x));
    });
  } else {
    // The gradient of 96 interleaved bytes, then each channel's 32 columns.
    const Deinterleave d = MakeDeinterleave();
    ForRuns(1, width - 1, [&](int x) TORVANE_AVX2 {
      const long i = 3L * x;
      DeinterleaveRun(Gradient(up, row, down, i, 3, clip), Gradient(up, row, down, i + 32, 3, clip),
                      Gradient(up, row, down, i + 64, 3, clip), x, d, planes);
      DeinterleaveRun(Load(row + i), Load(row + i + 32), Load(row + i + 64), x, d, planes + 3);
    });
  }
  for (int p = 0; p < 2 * cn; ++p) planes[p][0] = planes[p][width - 1] = edge;
}

// The smallest and largest of each value and its half-way points to its
// neighbours (none past the ends) of the 32 values at v + x.
TORVANE_AVX2 inline void MinMaxRun(const uint8_t* v, int x, __m256i* lo, __m256i* hi) {
  const __m256i c = Load(v + x);
  const __m256i l = HalfWay(c, Load(v + x - 1)), r = HalfWay(c, Load(v + x + 1));
  *lo = _mm256_min_epu8(_mm256_min_epu8(l, r), c);
  *hi = _mm256_max_epu8(_mm256_max_epu8(l, r), c);
}

// The first and last column's MinMax, at lo/hi[first] and lo/hi[last].
inline void MinMaxEnds(const uint8_t* v, int width, uint8_t* lo, uint8_t* hi, int first, int last) {
  const int w = width - 1;
  const int l = (v[0] + v[1]) >> 1, r = (v[w] + v[w - 1]) >> 1;
  lo[first] = static_cast<uint8_t>(std::min(l, static_cast<int>(v[0])));
  hi[first] = static_cast<uint8_t>(std::max(l, static_cast<int>(v[0])));
  lo[last] = static_cast<uint8_t>(std::min(r, static_cast<int>(v[w])));
  hi[last] = static_cast<uint8_t>(std::max(r, static_cast<int>(v[w])));
}

// MinMax of `width` values in image order.
TORVANE_AVX2 void MinMaxAvx2(const uint8_t* v, int width, uint8_t* lo, uint8_t* hi) {
  ForRuns(1, width - 1, [&](int x) TORVANE_AVX2 {
    __m256i a, b;
    MinMaxRun(v, x, &a, &b);
    Store(lo + x, a);
    Store(hi + x, b);
  });
  MinMaxEnds(v, width, lo, hi, 0, width - 1);
}

// `width` values in image order to `mirrored` reversed, and their MinMax,
// also reversed.
TORVANE_AVX2 void MirrorMinMaxAvx2(const uint8_t* v, int width, uint8_t* mirrored, uint8_t* lo,
                                   uint8_t* hi) {
  ForRuns(1, width - 1, [&](int x) TORVANE_AVX2 {
    __m256i a, b;
    MinMaxRun(v, x, &a, &b);
    const int at = width - 32 - x;
    Store(mirrored + at, Reverse(Load(v + x)));
    Store(lo + at, Reverse(a));
    Store(hi + at, Reverse(b));
  });
  mirrored[width - 1] = v[0];
  mirrored[0] = v[width - 1];
  MinMaxEnds(v, width, lo, hi, width - 1, 0);
}

// ---- AVX-512 (BW and VL): the same on 64 columns at a time ----

TORVANE_AVX512 inline __m512i Load64(const uint8_t* p) { return _mm512_loadu_si512(p); }
TORVANE_AVX512 inline void Store64(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// The narrowest row that the 64-column loops take; narrower ones take AVX2's.
constexpr int kMinVector512Width = 66;

TORVANE_AVX512 inline __m512i Reverse64(__m512i v) {
  const __m512i in_lane =
      _mm512_broadcast_i32x4(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  const __m512i lanes = _mm512_setr_epi64(6, 7, 4, 5, 2, 3, 0, 1);
  return _mm512_permutexvar_epi64(lanes, _mm512_shuffle_epi8(v, in_lane));
}

TORVANE_AVX512 inline __m512i HalfWay64(__m512i a, __m512i b) {
  const __m512i one = _mm512_set1_epi8(1);
  return _mm512_sub_epi8(_mm512_avg_epu8(a, b), _mm512_and_si512(_mm512_xor_si512(a, b), one));
}

struct Column32 {
  __m512i lo, hi;
};

TORVANE_AVX512 inline Column32 VerticalSum64(const uint8_t* up, const uint8_t* row,
                                             const uint8_t* down, long i) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i u = Load64(up + i), r = Load64(row + i), d = Load64(down + i);
  const __m512i ud_lo =
      _mm512_add_epi16(_mm512_unpacklo_epi8(u, zero), _mm512_unpacklo_epi8(d, zero));
  const __m512i ud_hi =
      _mm512_add_epi16(_mm512_unpackhi_epi8(u, zero), _mm512_unpackhi_epi8(d, zero));
  const __m512i r_lo = _mm512_unpacklo_epi8(r, zero), r_hi = _mm512_unpackhi_epi8(r, zero);
  return {_mm512_add_epi16(ud_lo, _mm512_add_epi16(r_lo, r_lo)),
          _mm512_add_epi16(ud_hi, _mm512_add_epi16(r_hi, r_hi))};
}

TORVANE_AVX512 inline __m512i Gradient64(const uint8_t* up, const uint8_t* row, const uint8_t* down,
                                         long i, int step, int ftzero) {
  const int bound = std::min(ftzero, 1024);
  const __m512i lo = _mm512_set1_epi16(static_cast<int16_t>(-bound));
  const __m512i hi = _mm512_set1_epi16(static_cast<int16_t>(bound));
  const __m512i offset = _mm512_set1_epi16(static_cast<int16_t>(ftzero & 0xff));
  const __m512i low_byte = _mm512_set1_epi16(0xff);
  const Column32 next = VerticalSum64(up, row, down, i + step);
  const Column32 prev = VerticalSum64(up, row, down, i - step);
  auto clipped = [&](__m512i a, __m512i b) TORVANE_AVX512 {
    const __m512i dx = _mm512_min_epi16(_mm512_max_epi16(_mm512_sub_epi16(a, b), lo), hi);
    return _mm512_and_si512(_mm512_add_epi16(dx, offset), low_byte);
  };
  return _mm512_packus_epi16(clipped(next.lo, prev.lo), clipped(next.hi, prev.hi));
}

template <typename F>
TORVANE_AVX512 inline void ForRuns64(int begin, int end, F&& f) {
  int x = begin;
  for (; x + 64 <= end; x += 64) f(x);
  if (x < end) f(end - 64);
}

TORVANE_AVX512 void PlanesAvx512(const cv::Mat& img, int y, int ftzero, uint8_t* const* planes) {
  const int width = img.cols, cn = img.channels();
  // Colour is shuffle-bound, and no faster in 512 bits.
  if (width < kMinVector512Width || cn != 1) {
    PlanesAvx2(img, y, ftzero, planes);
    return;
  }
  const uint8_t* row = img.ptr<uint8_t>(y);
  const uint8_t* up = img.ptr<uint8_t>(y > 0 ? y - 1 : y);
  const uint8_t* down = img.ptr<uint8_t>(y < img.rows - 1 ? y + 1 : y);
  const uint8_t edge = ClipGradient(0, ftzero);
  uint8_t* g = planes[0];
  uint8_t* v = planes[1];
  ForRuns64(1, width - 1, [&](int x) TORVANE_AVX512 {
    Store64(g + x, Gradient64(up, row, down, x, 1, ftzero));
    Store64(v + x, Load64(row + x));
  });
  g[0] = g[width - 1] = v[0] = v[width - 1] = edge;
}

TORVANE_AVX512 inline void MinMaxRun64(const uint8_t* v, int x, __m512i* lo, __m512i* hi) {
  const __m512i c = Load64(v + x);
  const __m512i l = HalfWay64(c, Load64(v + x - 1)), r = HalfWay64(c, Load64(v + x + 1));
  *lo = _mm512_min_epu8(_mm512_min_epu8(l, r), c);
  *hi = _mm512_max_epu8(_mm512_max_epu8(l, r), c);
}

TORVANE_AVX512 void MinMaxAvx512(const uint8_t* v, int width, uint8_t* lo, uint8_t* hi) {
  if (width < kMinVector512Width) {
    MinMaxAvx2(v, width, lo, hi);
    return;
  }
  ForRuns64(1, width - 1, [&](int x) TORVANE_AVX512 {
    __m512i a, b;
    MinMaxRun64(v, x, &a, &b);
    Store64(lo + x, a);
    Store64(hi + x, b);
  });
  MinMaxEnds(v, width, lo, hi, 0, width - 1);
}

TORVANE_AVX512 void MirrorMinMaxAvx512(const uint8_t* v, int width, uint8_t* mirrored, uint8_t* lo,
                                       uint8_t* hi) {
  if (width < kMinVector512Width) {
    MirrorMinMaxAvx2(v, width, mirrored, lo, hi);
    return;
  }
  ForRuns64(1, width - 1, [&](int x) TORVANE_AVX512 {
    __m512i a, b;
    MinMaxRun64(v, x, &a, &b);
    const int at = width - 64 - x;
    Store64(mirrored + at, Reverse64(Load64(v + x)));
    Store64(lo + at, Reverse64(a));
    Store64(hi + at, Reverse64(b));
  });
  mirrored[width - 1] = v[0];
  mirrored[0] = v[width - 1];
  MinMaxEnds(v, width, lo, hi, width - 1, 0);
}

// Whether the vector loops take rows of `img`.
inline bool Vectored(const cv::Mat& img) {
  return img.cols >= kMinVectorWidth && (img.channels() == 1 || img.channels() == 3);
}

// PrepareCostRow's layout, with the given planes, MinMax and mirrored MinMax.
template <typename PlanesFn, typename MinMaxFn, typename MirrorFn>
inline void Prepare(const cv::Mat& left, const cv::Mat& right, int y, int ftzero, uint8_t* scratch,
                    CostRow& row, PlanesFn make_planes, MinMaxFn min_max, MirrorFn mirror_min_max) {
  const int width = left.cols, cn = left.channels(), np = 2 * cn;
  const size_t pb = PlaneBytes(width);
  row.planes = np;
  for (int p = 0; p < np; ++p) row.shift[p] = p < cn ? 0 : 2;

  // The left image: its planes, then each plane's min and max.
  uint8_t* planes[CostRow::kMaxPlanes];
  for (int p = 0; p < np; ++p) planes[p] = scratch + p * pb;
  make_planes(left, y, ftzero, planes);
  uint8_t* next = scratch + np * pb;
  for (int p = 0; p < np; ++p, next += 2 * pb) {
    min_max(planes[p], width, next, next + pb);
    row.left[p][0] = planes[p], row.left[p][1] = next, row.left[p][2] = next + pb;
  }
  // The right image: its planes in image order, then each plane mirrored
  // with its min and max.
  for (int p = 0; p < np; ++p) planes[p] = next + p * pb;
  make_planes(right, y, ftzero, planes);
  next += np * pb;
  for (int p = 0; p < np; ++p, next += 3 * pb) {
    mirror_min_max(planes[p], width, next, next + pb, next + 2 * pb);
    row.right[p][0] = next, row.right[p][1] = next + pb, row.right[p][2] = next + 2 * pb;
  }
}

}  // namespace

void PrepareCostRowAvx2(const cv::Mat& left, const cv::Mat& right, int y, int ftzero,
                        uint8_t* scratch, CostRow& row) {
  if (!Vectored(left)) return PrepareCostRow(left, right, y, ftzero, scratch, row);
  Prepare(left, right, y, ftzero, scratch, row, PlanesAvx2, MinMaxAvx2, MirrorMinMaxAvx2);
}

void PrepareCostRowAvx512(const cv::Mat& left, const cv::Mat& right, int y, int ftzero,
                          uint8_t* scratch, CostRow& row) {
  if (!Vectored(left)) return PrepareCostRow(left, right, y, ftzero, scratch, row);
  Prepare(left, right, y, ftzero, scratch, row, PlanesAvx512, MinMaxAvx512, MirrorMinMaxAvx512);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
