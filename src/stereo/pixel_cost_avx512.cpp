// Pixel cost, horizontal block sums and the first row's block cost, AVX-512
// kernels: the AVX2 kernels' arithmetic on 64 bytes or 32 costs at a time.
// Where d is an odd multiple of 16 a column's costs are only 32-byte aligned,
// so every 512-bit access is an unaligned one.
#include <algorithm>

#include "kernels.hpp"

#ifdef TORVANE_STEREO_AVX2
#include <immintrin.h>

// GCC 12's AVX-512 headers start some intrinsics (extracts, broadcasts) from
// a deliberately undefined vector, which -Wmaybe-uninitialized reports once
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define TORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

namespace torvane {
namespace detail {
namespace stereo {
namespace {

TORVANE_AVX512 inline __m512i Load512(const int16_t* p) { return _mm512_loadu_si512(p); }
TORVANE_AVX512 inline void Store512(int16_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
TORVANE_AVX512 inline __m256i Load256(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
TORVANE_AVX512 inline void Store256(int16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// ---- Pixel cost ----

// One plane's cost, in bytes, of the left pixel (value `u`, its smallest and
// largest half-way values `u0`, `u1`, each broadcast) against 64 right
// pixels; where `bytes` is below 64 only that many are read, the others being
// zero.
template <bool kPartial>
TORVANE_AVX512 inline __m512i PlaneCost64(__m512i u, __m512i u0, __m512i u1, const uint8_t* v,
                                          const uint8_t* v0, const uint8_t* v1, __mmask64 bytes) {
  __m512i r, r0, r1;
  if (kPartial) {
    r = _mm512_maskz_loadu_epi8(bytes, v);
    r0 = _mm512_maskz_loadu_epi8(bytes, v0);
    r1 = _mm512_maskz_loadu_epi8(bytes, v1);
  } else {
    r = _mm512_loadu_si512(v);
    r0 = _mm512_loadu_si512(v0);
    r1 = _mm512_loadu_si512(v1);
  }
  const __m512i c0 = _mm512_max_epu8(_mm512_subs_epu8(u, r1), _mm512_subs_epu8(r0, u));
  const __m512i c1 = _mm512_max_epu8(_mm512_subs_epu8(r, u1), _mm512_subs_epu8(u0, r));
  return _mm512_min_epu8(c0, c1);
}

// The kernel copies the planes it reads for a chunk of columns and
// disparities to the stack first, so that every plane is at a fixed offset
// from one register: held in registers, six planes' 36 pointers would not fit.
constexpr int kChunkColumns = 64;
constexpr int kChunkDisparities = 256;
constexpr int kPlaneArrays = CostRow::kMaxPlanes * 3;  // value, min, max per plane

// Rows of the staged planes: whole 64-byte vectors, room for the last one
// that a copy stores.
constexpr int kLeftBytes = (kChunkColumns + 63) & ~63;
constexpr int kRightBytes = (kChunkColumns - 1 + kChunkDisparities + 63) & ~63;

struct Staged {
  // Left planes: element x - x0 of column x of the chunk.
  alignas(64) uint8_t left[kPlaneArrays][kLeftBytes];
  // Right planes: the right pixels of column x, disparity k, at element
  // x0 + n - 1 - x + k - k0, for the chunk's n columns from x0 and its
  // disparities from k0.
  alignas(64) uint8_t right[kPlaneArrays][kRightBytes];
};

// Copies `bytes` bytes to a row of staged planes, in whole 64-byte vectors
// (the bytes past `bytes` are zero).
TORVANE_AVX512 inline void CopyBytes(uint8_t* to, const uint8_t* from, int bytes) {
  int i = 0;
  for (; i + 64 <= bytes; i += 64) _mm512_store_si512(to + i, _mm512_loadu_si512(from + i));
  if (i < bytes) {
    const __mmask64 rest = (1ull << (bytes - i)) - 1;
    _mm512_store_si512(to + i, _mm512_maskz_loadu_epi8(rest, from + i));
  }
}

// The costs of 64 disparities (of `count`, 16 to 64, where kPartial) of one
// left pixel, summed over the planes, into `out`: `np` planes, or kPlanes
// where that is not 0, for which the loops over the planes unroll, the
// broadcast values stay in registers, and the planes are those of the
// library's rows (the first half unshifted, the second shifted; else
// `shifted` says). `u` holds the left pixel's planes, each value broadcast:
// value, min, max; the right planes are read from element `at` of the staged
// rows.
template <int kPlanes, bool kPartial>
TORVANE_AVX512 inline void Cost64(const Staged& st, const __m512i* u, int np, const bool* shifted,
                                  int at, int count, int16_t* out) {
  const int planes = kPlanes != 0 ? kPlanes : np;
  const __mmask64 bytes = kPartial ? (1ull << count) - 1 : ~0ull;
  const __m512i low6 = _mm512_set1_epi8(0x3f), zero = _mm512_setzero_si512();
  // Widened within each 128-bit lane: lo holds disparities 0-7, 16-23, 32-39
  // and 48-55, hi the eight after each of those.
  __m512i lo = zero, hi = zero;
#pragma GCC unroll 6
  for (int p = 0; p < planes; ++p) {
    __m512i diff = PlaneCost64<kPartial>(u[3 * p], u[3 * p + 1], u[3 * p + 2], st.right[3 * p] + at,
                                         st.right[3 * p + 1] + at, st.right[3 * p + 2] + at, bytes);
    if (kPlanes != 0 ? 2 * p >= kPlanes : shifted[p])
      diff = _mm512_and_si512(_mm512_srli_epi16(diff, 2), low6);
    lo = _mm512_add_epi16(lo, _mm512_unpacklo_epi8(diff, zero));
    hi = _mm512_add_epi16(hi, _mm512_unpackhi_epi8(diff, zero));
  }
  // Back in disparity order, 64-bit pieces taken alternately from lo and hi.
  const __m512i first =
      _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi);
  const __m512i second =
      _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi);
  if (!kPartial) {
    Store512(out, first);
    Store512(out + 32, second);
    return;
  }
  // 16, 32 or 48 disparities.
  if (count >= 32) {
    Store512(out, first);
    if (count > 32) Store256(out + 32, _mm512_castsi512_si256(second));
  } else {
    Store256(out, _mm512_castsi512_si256(first));
  }
}

template <int kPlanes>
TORVANE_AVX512 void PixelCostRow(const CostRow& row, int16_t* cost) {
  const int d = row.d, np = kPlanes != 0 ? kPlanes : row.planes, arrays = 3 * np;
  bool shifted[CostRow::kMaxPlanes];
  for (int p = 0; p < np; ++p) shifted[p] = row.shift[p] != 0;
  // The right pixels of left column min_x + x, disparity k, at index
  // base - x + k.
  const long base = row.width - 1 - row.min_x + row.min_d;
  Staged st;
  for (int x0 = 0; x0 < row.columns; x0 += kChunkColumns) {
    const int n = std::min(kChunkColumns, row.columns - x0);
    for (int j = 0; j < arrays; ++j)
      CopyBytes(st.left[j], row.left[j / 3][j % 3] + row.min_x + x0, n);
    for (int k0 = 0; k0 < d; k0 += kChunkDisparities) {
      const int kn = std::min(kChunkDisparities, d - k0);
      const long from = base - (x0 + n - 1) + k0;
      for (int j = 0; j < arrays; ++j)
        CopyBytes(st.right[j], row.right[j / 3][j % 3] + from, n - 1 + kn);
      for (int i = 0; i < n; ++i) {
        int16_t* out = cost + static_cast<long>(x0 + i) * d + k0;
        __m512i u[kPlaneArrays];
#pragma GCC unroll 18
        for (int j = 0; j < arrays; ++j) u[j] = _mm512_set1_epi8(static_cast<char>(st.left[j][i]));
        const int at = n - 1 - i;
        int k = 0;
        for (; k + 64 <= kn; k += 64)
          Cost64<kPlanes, false>(st, u, np, shifted, at + k, 64, out + k);
        if (k < kn) Cost64<kPlanes, true>(st, u, np, shifted, at + k, kn - k, out + k);
      }
    }
  }
}

// ---- Horizontal sums ----

// kVectors sums of 32 disparities and, where kHalf, one of 16, kept in
// registers: the compiler keeps a nested struct's members there once the
// calls are inlined, but not the elements of an array indexed in a loop.
template <int kVectors, bool kHalf>
struct SumRegisters {
  __m512i head;
  SumRegisters<kVectors - 1, kHalf> tail;

  TORVANE_AVX512 void Zero() {
    head = _mm512_setzero_si512();
    tail.Zero();
  }
  TORVANE_AVX512 void Add(const int16_t* p) {
    head = _mm512_add_epi16(head, Load512(p));
    tail.Add(p + 32);
  }
  // Wrapping 16-bit operations: exact, as the caller keeps every sum in
  // range, and so in any order.
  TORVANE_AVX512 void Move(const int16_t* add, const int16_t* sub) {
    head = _mm512_sub_epi16(_mm512_add_epi16(head, Load512(add)), Load512(sub));
    tail.Move(add + 32, sub + 32);
  }
  TORVANE_AVX512 void Store(int16_t* p) const {
    Store512(p, head);
    tail.Store(p + 32);
  }
};

template <bool kHalf>
struct SumRegisters<0, kHalf> {
  __m256i half;

  TORVANE_AVX512 void Zero() {
    if (kHalf) half = _mm256_setzero_si256();
  }
  TORVANE_AVX512 void Add(const int16_t* p) {
    if (kHalf) half = _mm256_add_epi16(half, Load256(p));
  }
  TORVANE_AVX512 void Move(const int16_t* add, const int16_t* sub) {
    if (kHalf) half = _mm256_sub_epi16(_mm256_add_epi16(half, Load256(add)), Load256(sub));
  }
  TORVANE_AVX512 void Store(int16_t* p) const {
    if (kHalf) Store256(p, half);
  }
};

// The sums of 32 kVectors (+ 16 where kHalf) disparities from k of every
// column, kept in registers from column to column.
template <int kVectors, bool kHalf>
TORVANE_AVX512 void SumsChunk(const int16_t* cost, int columns, int d, int r, int from, int to,
                              int k, int16_t* out) {
  const long stride = d;
  const int16_t* first = cost + k;
  const int16_t* last = cost + (columns - 1) * stride + k;
  auto at = [&](int x) { return x <= 0 ? first : x >= columns - 1 ? last : first + x * stride; };
  SumRegisters<kVectors, kHalf> acc;
  acc.Zero();
  for (int i = -r; i <= r; ++i) acc.Add(at(from + i));
  int16_t* o = out + from * stride + k;
  acc.Store(o);
  for (int x = from + 1; x < to; ++x) {
    o += stride;
    acc.Move(at(x + r), at(x - r - 1));
    acc.Store(o);
  }
}

using SumsChunkFn = void (*)(const int16_t*, int, int, int, int, int, int, int16_t*);

// By the chunk's count of 16 disparities, 1 to 16.
constexpr SumsChunkFn kSumsChunks[17] = {
    nullptr,
    SumsChunk<0, true>,
    SumsChunk<1, false>,
    SumsChunk<1, true>,
    SumsChunk<2, false>,
    SumsChunk<2, true>,
    SumsChunk<3, false>,
    SumsChunk<3, true>,
    SumsChunk<4, false>,
    SumsChunk<4, true>,
    SumsChunk<5, false>,
    SumsChunk<5, true>,
    SumsChunk<6, false>,
    SumsChunk<6, true>,
    SumsChunk<7, false>,
    SumsChunk<7, true>,
    SumsChunk<8, false>,
};

// Disparities per chunk of the horizontal sums: 8 registers of sums.
constexpr int kSumsChunk16 = 16;

}  // namespace

TORVANE_AVX512 void PixelCostAvx512(const CostRow& row, int16_t* cost) {
  // The planes of one or three channels, as the library prepares them: the
  // gradients unshifted, the intensities shifted.
  bool usual = true;
  for (int p = 0; p < row.planes; ++p)
    usual = usual && (row.shift[p] != 0) == (2 * p >= row.planes);
  if (usual && row.planes == 2) return PixelCostRow<2>(row, cost);
  if (usual && row.planes == 6) return PixelCostRow<6>(row, cost);
  PixelCostRow<0>(row, cost);
}

void HorizontalSumsAvx512(const int16_t* cost, int columns, int d, int r, int from, int to,
                          int16_t* out) {
  if (columns <= 0 || from >= to) return;
  for (int k = 0; k < d; k += 16 * kSumsChunk16)
    kSumsChunks[std::min((d - k) / 16, kSumsChunk16)](cost, columns, d, r, from, to, k, out);
}

TORVANE_AVX512 void FirstCostAvx512(const int16_t* const* rows, int count, int n, int16_t p2,
                                    int16_t scale, int16_t* out) {
  const __m512i base = _mm512_set1_epi16(p2);
  const __m512i factor = _mm512_set1_epi16(scale);
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    // The saturated product: the 32-bit products packed back with saturation,
    // each 128-bit lane on its own, so the order is kept.
    const __m512i v = Load512(rows[0] + i);
    const __m512i lo = _mm512_mullo_epi16(v, factor), hi = _mm512_mulhi_epi16(v, factor);
    const __m512i product =
        _mm512_packs_epi32(_mm512_unpacklo_epi16(lo, hi), _mm512_unpackhi_epi16(lo, hi));
    __m512i acc = _mm512_adds_epi16(base, product);
    for (int j = 1; j < count; ++j) acc = _mm512_adds_epi16(acc, Load512(rows[j] + i));
    Store512(out + i, acc);
  }
  if (i < n) {  // the last 16
    const __m256i v = Load256(rows[0] + i);
    const __m256i f = _mm512_castsi512_si256(factor);
    const __m256i lo = _mm256_mullo_epi16(v, f), hi = _mm256_mulhi_epi16(v, f);
    const __m256i product =
        _mm256_packs_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
    __m256i acc = _mm256_adds_epi16(_mm512_castsi512_si256(base), product);
    for (int j = 1; j < count; ++j) acc = _mm256_adds_epi16(acc, Load256(rows[j] + i));
    Store256(out + i, acc);
  }
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_STEREO_AVX2
