// Post-filtering of the raw disparities.
#include "post_filter.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TORVANE_MEDIAN_AVX2 1
#include <immintrin.h>
#endif

#include "parallel.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// ---------------------------------------------------------------------------
// The median

inline int16_t Median3(int16_t a, int16_t b, int16_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The median of nine is the median of the largest column minimum, the median
// of the column medians and the smallest column maximum, once each column of
// three is sorted; `xl`, `x` and `xr` are the three columns.
inline int16_t Median9(const int16_t* a, const int16_t* b, const int16_t* c, int xl, int x,
                       int xr) {
  int16_t lo[3], mid[3], hi[3];
  const int cols[3] = {xl, x, xr};
  for (int k = 0; k < 3; ++k) {
    const int i = cols[k];
    const int16_t p = std::min(a[i], b[i]), q = std::max(a[i], b[i]);
    lo[k] = std::min(p, c[i]);
    const int16_t r = std::max(p, c[i]);
    mid[k] = std::min(q, r);
    hi[k] = std::max(q, r);
  }
  const int16_t l = std::max(std::max(lo[0], lo[1]), lo[2]);
  const int16_t h = std::min(std::min(hi[0], hi[1]), hi[2]);
  return Median3(l, Median3(mid[0], mid[1], mid[2]), h);
}

#if defined(__SSE2__)
// Eight outputs, for the columns from one right of `a`, `b` and `c` on: the
// same network as Median9, on vectors of the three rows at offsets 0, 1, 2.
inline __m128i Median9x8(const int16_t* a, const int16_t* b, const int16_t* c) {
  __m128i lo[3], mid[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
    const __m128i p = _mm_min_epi16(va, vb), q = _mm_max_epi16(va, vb);
    lo[k] = _mm_min_epi16(p, vc);
    const __m128i r = _mm_max_epi16(p, vc);
    mid[k] = _mm_min_epi16(q, r);
    hi[k] = _mm_max_epi16(q, r);
  }
  const __m128i l = _mm_max_epi16(_mm_max_epi16(lo[0], lo[1]), lo[2]);
  const __m128i h = _mm_min_epi16(_mm_min_epi16(hi[0], hi[1]), hi[2]);
  const __m128i m = _mm_max_epi16(_mm_min_epi16(mid[0], mid[1]),
                                  _mm_min_epi16(_mm_max_epi16(mid[0], mid[1]), mid[2]));
  return _mm_max_epi16(_mm_min_epi16(l, m), _mm_min_epi16(_mm_max_epi16(l, m), h));
}
#endif

#if defined(TORVANE_MEDIAN_AVX2)
// Sixteen outputs at a time from column 1 on, as far as whole vectors go;
// returns the first column left.
__attribute__((target("avx2"))) int MedianRowAvx2(const int16_t* a, const int16_t* b,
                                                  const int16_t* c, int16_t* out, int w) {
  int x = 1;
  for (; x + 17 <= w; x += 16) {
    __m256i lo[3], mid[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      const int i = x - 1 + k;
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
      const __m256i p = _mm256_min_epi16(va, vb), q = _mm256_max_epi16(va, vb);
      lo[k] = _mm256_min_epi16(p, vc);
      const __m256i r = _mm256_max_epi16(p, vc);
      mid[k] = _mm256_min_epi16(q, r);
      hi[k] = _mm256_max_epi16(q, r);
    }
    const __m256i l = _mm256_max_epi16(_mm256_max_epi16(lo[0], lo[1]), lo[2]);
    const __m256i h = _mm256_min_epi16(_mm256_min_epi16(hi[0], hi[1]), hi[2]);
    const __m256i m = _mm256_max_epi16(_mm256_min_epi16(mid[0], mid[1]),
                                       _mm256_min_epi16(_mm256_max_epi16(mid[0], mid[1]), mid[2]));
    const __m256i med =
        _mm256_max_epi16(_mm256_min_epi16(l, m), _mm256_min_epi16(_mm256_max_epi16(l, m), h));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), med);
  }
  return x;
}
#endif

class MedianBody : public cv::ParallelLoopBody {
 public:
  MedianBody(const cv::Mat& src, cv::Mat& dst, int stripes)
      : src_(src), dst_(dst), stripes_(stripes) {
#if defined(TORVANE_MEDIAN_AVX2)
    avx2_ = cv::checkHardwareSupport(CV_CPU_AVX2);
#endif
  }

  void operator()(const cv::Range& range) const override {
    const int h = src_.rows, w = src_.cols;
    const int y0 = static_cast<int>(static_cast<long>(h) * range.start / stripes_);
    const int y1 = static_cast<int>(static_cast<long>(h) * range.end / stripes_);
    for (int y = y0; y < y1; ++y) {
      const int16_t* a = src_.ptr<int16_t>(std::max(y - 1, 0));
      const int16_t* b = src_.ptr<int16_t>(y);
      const int16_t* c = src_.ptr<int16_t>(std::min(y + 1, h - 1));
      int16_t* out = dst_.ptr<int16_t>(y);
      out[0] = Median9(a, b, c, 0, 0, w > 1 ? 1 : 0);
      int x = 1;
#if defined(TORVANE_MEDIAN_AVX2)
      if (avx2_) x = MedianRowAvx2(a, b, c, out, w);
#endif
#if defined(__SSE2__)
      for (; x + 9 <= w; x += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         Median9x8(a + x - 1, b + x - 1, c + x - 1));
#endif
      for (; x < w - 1; ++x) out[x] = Median9(a, b, c, x - 1, x, x + 1);
      if (w > 1) out[w - 1] = Median9(a, b, c, w - 2, w - 1, w - 1);
    }
  }

 private:
  const cv::Mat& src_;
  cv::Mat& dst_;
  int stripes_;
  bool avx2_ = false;  // with AVX2 where the CPU has it and OpenCV's optimisations are on
};

// ---------------------------------------------------------------------------
// The speckle filter
//
// Each row is cut into runs: maximal spans of pixels that are not the new
// value and of which each is joined to its left neighbour. A region is a set
// of runs linked through pixels joined to the pixel above, so a union-find
// over runs, not pixels, gives the regions. The joins of a row are computed
// as bit masks, 64 pixels to a word, and the run ends and the vertical links
// are found by scanning the masks' bits.

using Word = uint64_t;

inline int Ctz(Word w) { return __builtin_ctzll(w); }

// What joins two neighbours.
struct Rule {
  int new_value, max_diff;
  bool Valid(int v) const { return v != new_value; }
  bool Joined(int a, int b) const {
    return a != new_value && b != new_value && std::abs(a - b) <= max_diff;
  }
};

// The masks of row `row` (`up`, the row above, or null): `valid`, pixels
// that are not the new value; `left`, pixels joined to their left neighbour;
// `above`, pixels joined to the one above (when `up` is given). `words` words
// each, bits past the width zero.
void ScalarMasks(const Rule& rule, const int16_t* row, const int16_t* up, int w, int from,
                 Word* valid, Word* left, Word* above) {
  for (int x0 = from; x0 < w; x0 += 64) {
    Word v = 0, l = 0, u = 0;
    const int n = std::min(64, w - x0);
    for (int k = 0; k < n; ++k) {
      const int x = x0 + k;
      v |= static_cast<Word>(rule.Valid(row[x])) << k;
      if (x > 0) l |= static_cast<Word>(rule.Joined(row[x], row[x - 1])) << k;
      if (up != nullptr) u |= static_cast<Word>(rule.Joined(row[x], up[x])) << k;
    }
    valid[x0 >> 6] = v;
    left[x0 >> 6] = l;
    if (up != nullptr) above[x0 >> 6] = u;
  }
}

void RowMasks(const Rule& rule, bool simd, const int16_t* row, const int16_t* up, int w,
              Word* valid, Word* left, Word* above) {
  int x0 = 0;
#if defined(__SSE2__)
  if (simd) {
    const __m128i nv = _mm_set1_epi16(static_cast<int16_t>(rule.new_value));
    const __m128i md =
        _mm_set1_epi16(static_cast<int16_t>(std::min(std::max(rule.max_diff, -1), 32767)));
    // Lanes where a and b are not joined.
    auto apart = [&](__m128i a, __m128i b, __m128i a_bad) {
      const __m128i diff = _mm_max_epi16(_mm_subs_epi16(a, b), _mm_subs_epi16(b, a));
      return _mm_or_si128(_mm_or_si128(a_bad, _mm_cmpeq_epi16(b, nv)), _mm_cmpgt_epi16(diff, md));
    };
    auto bits = [](__m128i m0, __m128i m1) {
      return static_cast<Word>(_mm_movemask_epi8(_mm_packs_epi16(m0, m1)));
    };
    for (; x0 + 64 <= w; x0 += 64) {
      Word v = 0, l = 0, u = 0;
      for (int k = 0; k < 64; k += 16) {
        const int x = x0 + k;
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 8));
        // The left neighbours; at x = 0 a shifted copy, whose first lane
        // is cleared below.
        const __m128i p0 = x > 0 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 1))
                                 : _mm_slli_si128(r0, 2);
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 7));
        const __m128i bad0 = _mm_cmpeq_epi16(r0, nv), bad1 = _mm_cmpeq_epi16(r1, nv);
        v |= bits(bad0, bad1) << k;
        l |= bits(apart(r0, p0, bad0), apart(r1, p1, bad1)) << k;
        if (up != nullptr) {
          const __m128i u0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
          const __m128i u1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x + 8));
          u |= bits(apart(r0, u0, bad0), apart(r1, u1, bad1)) << k;
        }
      }
      valid[x0 >> 6] = ~v;
      left[x0 >> 6] = x0 > 0 ? ~l : ~l & ~Word{1};
      if (up != nullptr) above[x0 >> 6] = ~u;
    }
  }
#else
  (void)simd;
#endif
  ScalarMasks(rule, row, up, w, x0, valid, left, above);
}

// The first set bit of `mask` at or after `x`, or `end`; `mask` holds the
// bits of [0, end) and zeros after, in at least one word more.
inline int NextSet(const Word* mask, int x, int end) {
  if (x >= end) return end;
  int i = x >> 6;
  Word m = mask[i] & (~Word{0} << (x & 63));
  while (m == 0) {
    if ((++i << 6) >= end) return end;
    m = mask[i];
  }
  return std::min((i << 6) + Ctz(m), end);
}

// The first clear bit of `mask` at or after `x` (a clear bit exists at `end`
// or before, since bits past the width are zero).
inline int NextClear(const Word* mask, int x) {
  int i = x >> 6;
  Word m = ~mask[i] & (~Word{0} << (x & 63));
  while (m == 0) m = ~mask[++i];
  return (i << 6) + Ctz(m);
}

// The runs of all rows, as indices into arrays laid out by the caller; runs
// are numbered in raster order within a stripe and stripes in row order, so
// a union that keeps the smaller index as the root keeps every parent below
// its child.
struct Run {
  int32_t start, end;  // columns [start, end)
  int32_t parent;      // union-find link; the root links to itself
  int32_t size;        // at a root, finally: the region's pixels
};

struct Runs {
  Run* run;
  int32_t* row_first;  // per row, the index of its first run
  int32_t* row_end;    // per row, one past its last run

  int Find(int i) const {
    while (run[i].parent != i) {
      run[i].parent = run[run[i].parent].parent;
      i = run[i].parent;
    }
    return i;
  }
  void Union(int a, int b) const {
    a = Find(a);
    b = Find(b);
    if (a < b) {
      run[b].parent = a;
    } else if (b < a) {
      run[a].parent = b;
    }
  }

  // Cuts one row into runs from `first` on; returns one past the last.
  int Cut(const Word* valid, const Word* left, int words, int y, int first) const {
    int n = first;
    for (int i = 0; i < words; ++i) {
      Word starts = valid[i] & ~left[i];
      while (starts != 0) {
        const int s = (i << 6) + Ctz(starts);
        run[n].start = s;
        run[n].end = NextClear(left, s + 1);
        run[n].parent = n;
        ++n;
        starts &= starts - 1;
      }
    }
    row_first[y] = first;
    row_end[y] = n;
    return n;
  }

  // Links the runs of row y to those of row y - 1 wherever `above` holds a
  // bit; one union per pair of runs that touch.
  void Link(const Word* above, int w, int y) const {
    int cur = row_first[y], up = row_first[y - 1];
    for (int x = NextSet(above, 0, w); x < w;) {
      while (run[cur].end <= x) ++cur;
      while (run[up].end <= x) ++up;
      // A run that is still its own root goes under the root of the run
      // above, which has a smaller index: a union without the second find.
      if (run[cur].parent == cur) {
        run[cur].parent = Find(up);
      } else {
        Union(cur, up);
      }
      x = NextSet(above, std::min(run[cur].end, run[up].end), w);
    }
  }
};

struct Speckles {
  cv::Mat* disp;
  Runs runs;
  Rule rule;
  bool simd;
  int stripes, words;
  Word* masks;  // per stripe: valid, left, above, border; `words` + 1 each

  int RowOf(int stripe) const {
    return static_cast<int>(static_cast<long>(disp->rows) * stripe / stripes);
  }
  Word* Masks(int stripe, int k) const {
    return masks + (static_cast<size_t>(stripe) * 4 + k) * (words + 1);
  }
};

// Sets the runs of small regions to the new value, once every run's parent
// is its root and every root holds its region's size.
class ClearBody : public cv::ParallelLoopBody {
 public:
  ClearBody(const Speckles& s, int max_size) : s_(s), max_size_(max_size) {}
  void operator()(const cv::Range& range) const override {
    const Run* run = s_.runs.run;
    const int16_t fill = static_cast<int16_t>(s_.rule.new_value);
    for (int y = s_.RowOf(range.start); y < s_.RowOf(range.end); ++y) {
      int16_t* row = s_.disp->ptr<int16_t>(y);
      for (int i = s_.runs.row_first[y]; i < s_.runs.row_end[y]; ++i)
        if (run[run[i].parent].size <= max_size_)
          std::fill(row + run[i].start, row + run[i].end, fill);
    }
  }

 private:
  const Speckles& s_;
  int max_size_;
};

// Cuts the rows of each stripe into runs and links them within the stripe;
// the first row of a stripe other than the first keeps its links to the row
// above in the stripe's border mask, for the join afterwards.
class LabelBody : public cv::ParallelLoopBody {
 public:
  explicit LabelBody(const Speckles& s) : s_(s) {}
  void operator()(const cv::Range& range) const override {
    const int w = s_.disp->cols;
    for (int t = range.start; t < range.end; ++t) {
      Word* valid = s_.Masks(t, 0);
      Word* left = s_.Masks(t, 1);
      Word* above = s_.Masks(t, 2);
      Word* border = s_.Masks(t, 3);
      for (Word* m : {valid, left, above, border}) m[s_.words] = 0;
      const int y0 = s_.RowOf(t), y1 = s_.RowOf(t + 1);
      int next = y0 * w;  // a row has at most w runs
      for (int y = y0; y < y1; ++y) {
        const int16_t* row = s_.disp->ptr<int16_t>(y);
        const int16_t* up = y > 0 ? s_.disp->ptr<int16_t>(y - 1) : nullptr;
        Word* links = y == y0 ? border : above;
        RowMasks(s_.rule, s_.simd, row, up, w, valid, left, links);
        next = s_.runs.Cut(valid, left, s_.words, y, next);
        if (y > y0) s_.runs.Link(above, w, y);
      }
    }
  }

 private:
  const Speckles& s_;
};

}  // namespace

void Median3x3(const cv::Mat& src, cv::Mat& dst, int stripes) {
  CV_Assert(src.type() == CV_16SC1 && dst.type() == CV_16SC1 && src.size() == dst.size() &&
            src.data != dst.data);
  if (src.empty()) return;
  stripes = std::max(1, std::min(stripes, src.rows));
  ParallelFor(cv::Range(0, stripes), MedianBody(src, dst, stripes), stripes);
}

void FilterSpeckles(cv::Mat& disp, int new_value, int max_size, int max_diff, int stripes,
                    cv::Mat& buffer) {
  CV_Assert(disp.type() == CV_16SC1);
  const int w = disp.cols, h = disp.rows;
  const size_t n = static_cast<size_t>(w) * h;
  if (n == 0) return;
  stripes = std::max(1, std::min(stripes, h));
  const int words = (w + 63) / 64;

  // The masks; the runs (n, at most one per pixel, of which a stripe uses
  // those from its first pixel's index on); the rows' first and end runs.
  const size_t mask_words = static_cast<size_t>(stripes) * 4 * (words + 1);
  const size_t bytes =
      mask_words * sizeof(Word) + n * sizeof(Run) + 2 * static_cast<size_t>(h) * sizeof(int32_t);
  if (buffer.empty() || !buffer.isContinuous() || buffer.total() * buffer.elemSize() < bytes)
    buffer.create(1, static_cast<int>((bytes + 7) / 8), CV_64F);
  Word* masks = reinterpret_cast<Word*>(buffer.data);
  Run* runs = reinterpret_cast<Run*>(masks + mask_words);
  int32_t* rows = reinterpret_cast<int32_t*>(runs + n);

  Speckles s;
  s.disp = &disp;
  s.runs = Runs{runs, rows, rows + h};
  s.rule = Rule{new_value, max_diff};
  // The vector masks compare in 16 bits with saturated differences: exact
  // for any new value in range and any largest difference below 2^15 - 1 or
  // at least 2^16 - 1 (where every difference is within it).
  s.simd = new_value >= std::numeric_limits<int16_t>::min() &&
           new_value <= std::numeric_limits<int16_t>::max() &&
           (max_diff < std::numeric_limits<int16_t>::max() || max_diff >= 65535);
  s.stripes = stripes;
  s.words = words;
  s.masks = masks;
  ParallelFor(cv::Range(0, stripes), LabelBody(s), stripes);

  // Join the stripes across their borders.
  for (int t = 1; t < stripes; ++t) s.runs.Link(s.Masks(t, 3), w, s.RowOf(t));

  // Every parent is below its child, so in index order a run's parent has
  // its root already: one pass finds the roots and adds up the sizes.
  Run* run = s.runs.run;
  for (int t = 0; t < stripes; ++t) {
    const int first = s.runs.row_first[s.RowOf(t)];
    const int last = s.runs.row_end[s.RowOf(t + 1) - 1];
    for (int i = first; i < last; ++i) {
      const int length = run[i].end - run[i].start;
      const int p = run[i].parent;
      if (p == i) {
        run[i].size = length;
      } else {
        const int root = run[p].parent;
        run[i].parent = root;
        run[root].size += length;
      }
    }
  }
  ParallelFor(cv::Range(0, stripes), ClearBody(s, max_size), stripes);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
