// Post-filtering of the raw disparities.
#include "post_filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "parallel.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// The median of nine is the median of the largest column minimum, the median
// of the column medians and the smallest column maximum, once each column of
// three is sorted.
inline int16_t Combine(const int16_t* lo, const int16_t* mid, const int16_t* hi, int xl, int x,
                       int xr) {
  const int16_t l = std::max(std::max(lo[xl], lo[x]), lo[xr]);
  const int16_t h = std::min(std::min(hi[xl], hi[x]), hi[xr]);
  const int16_t m0 = std::min(mid[xl], mid[x]), m1 = std::max(mid[xl], mid[x]);
  const int16_t m = std::max(m0, std::min(m1, mid[xr]));
  const int16_t s0 = std::min(l, m), s1 = std::max(l, m);
  return std::max(s0, std::min(s1, h));  // the median of l, m and h
}

class MedianBody : public cv::ParallelLoopBody {
 public:
  MedianBody(const cv::Mat& src, cv::Mat& dst, int stripes, int16_t* scratch)
      : src_(src), dst_(dst), stripes_(stripes), scratch_(scratch) {}

  void operator()(const cv::Range& range) const override {
    const int h = src_.rows, w = src_.cols;
    for (int t = range.start; t < range.end; ++t) {
      int16_t* lo = scratch_ + static_cast<long>(t) * 3 * w;
      int16_t* mid = lo + w;
      int16_t* hi = mid + w;
      const int y0 = static_cast<int>(static_cast<long>(h) * t / stripes_);
      const int y1 = static_cast<int>(static_cast<long>(h) * (t + 1) / stripes_);
      for (int y = y0; y < y1; ++y) {
        const int16_t* a = src_.ptr<int16_t>(std::max(y - 1, 0));
        const int16_t* b = src_.ptr<int16_t>(y);
        const int16_t* c = src_.ptr<int16_t>(std::min(y + 1, h - 1));
        for (int x = 0; x < w; ++x) {
          const int16_t p = std::min(a[x], b[x]), q = std::max(a[x], b[x]);
          lo[x] = std::min(p, c[x]);
          const int16_t r = std::max(p, c[x]);
          mid[x] = std::min(q, r);
          hi[x] = std::max(q, r);
        }
        int16_t* out = dst_.ptr<int16_t>(y);
        out[0] = Combine(lo, mid, hi, 0, 0, w > 1 ? 1 : 0);
        for (int x = 1; x < w - 1; ++x) out[x] = Combine(lo, mid, hi, x - 1, x, x + 1);
        if (w > 1) out[w - 1] = Combine(lo, mid, hi, w - 2, w - 1, w - 1);
      }
    }
  }

 private:
  const cv::Mat& src_;
  cv::Mat& dst_;
  int stripes_;
  int16_t* scratch_;
};

// Union-find over pixel indices; -1 marks pixels that belong to no region.
inline int Find(int* parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

inline bool Joined(int16_t a, int16_t b, int new_value, int max_diff) {
  return a != new_value && b != new_value && std::abs(a - b) <= max_diff;
}

struct Speckles {
  cv::Mat* disp;
  int* parent;
  int* size;
  int new_value, max_size, max_diff, stripes;

  int RowOf(int stripe) const {
    return static_cast<int>(static_cast<long>(disp->rows) * stripe / stripes);
  }
};

// Labels the regions of each stripe on its own and counts their pixels.
class LabelBody : public cv::ParallelLoopBody {
 public:
  explicit LabelBody(const Speckles& s) : s_(s) {}
  void operator()(const cv::Range& range) const override {
    const int w = s_.disp->cols;
    int* parent = s_.parent;
    for (int t = range.start; t < range.end; ++t) {
      const int y0 = s_.RowOf(t), y1 = s_.RowOf(t + 1);
      for (int y = y0; y < y1; ++y) {
        const int16_t* row = s_.disp->ptr<int16_t>(y);
        const int16_t* up = y > y0 ? s_.disp->ptr<int16_t>(y - 1) : nullptr;
        for (int x = 0; x < w; ++x) {
          const int i = y * w + x;
          if (row[x] == s_.new_value) {
            parent[i] = -1;
            continue;
          }
          parent[i] = i;
          if (x > 0 && Joined(row[x], row[x - 1], s_.new_value, s_.max_diff)) {
            const int a = Find(parent, i - 1);
            parent[i] = a;
          }
          if (up != nullptr && Joined(row[x], up[x], s_.new_value, s_.max_diff)) {
            const int a = Find(parent, i), b = Find(parent, i - w);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
          }
        }
      }
      for (int i = y0 * w; i < y1 * w; ++i) s_.size[i] = 0;
      for (int i = y0 * w; i < y1 * w; ++i) {
        if (parent[i] < 0) continue;
        const int root = Find(parent, i);
        parent[i] = root;
        ++s_.size[root];
      }
    }
  }

 private:
  const Speckles& s_;
};

// Clears the pixels of the small regions; reads the finished labels only.
class ClearBody : public cv::ParallelLoopBody {
 public:
  explicit ClearBody(const Speckles& s) : s_(s) {}
  void operator()(const cv::Range& range) const override {
    const int w = s_.disp->cols;
    const int* parent = s_.parent;
    for (int t = range.start; t < range.end; ++t) {
      for (int y = s_.RowOf(t); y < s_.RowOf(t + 1); ++y) {
        int16_t* row = s_.disp->ptr<int16_t>(y);
        for (int x = 0; x < w; ++x) {
          int r = parent[y * w + x];
          if (r < 0) continue;
          while (parent[r] != r) r = parent[r];
          if (s_.size[r] <= s_.max_size) row[x] = static_cast<int16_t>(s_.new_value);
        }
      }
    }
  }

 private:
  const Speckles& s_;
};

}  // namespace

void Median3x3(const cv::Mat& src, cv::Mat& dst, int stripes, int16_t* scratch) {
  stripes = std::max(1, std::min(stripes, src.rows));
  ParallelFor(cv::Range(0, stripes), MedianBody(src, dst, stripes, scratch), stripes);
}

void FilterSpeckles(cv::Mat& disp, int new_value, int max_size, int max_diff, int stripes,
                    cv::Mat& buffer) {
  CV_Assert(disp.type() == CV_16SC1);
  const int n = disp.rows * disp.cols;
  if (n == 0) return;
  buffer.create(2, n, CV_32S);
  Speckles s{&disp,
             buffer.ptr<int>(0),
             buffer.ptr<int>(1),
             new_value,
             max_size,
             max_diff,
             std::max(1, std::min(stripes, disp.rows))};
  ParallelFor(cv::Range(0, s.stripes), LabelBody(s), s.stripes);

  // Join the stripes' regions across their borders, sizes added up.
  const int w = disp.cols;
  for (int t = 1; t < s.stripes; ++t) {
    const int y = s.RowOf(t);
    const int16_t* row = disp.ptr<int16_t>(y);
    const int16_t* up = disp.ptr<int16_t>(y - 1);
    for (int x = 0; x < w; ++x) {
      if (!Joined(row[x], up[x], new_value, max_diff)) continue;
      int a = Find(s.parent, y * w + x), b = Find(s.parent, (y - 1) * w + x);
      if (a == b) continue;
      if (s.size[a] < s.size[b]) std::swap(a, b);
      s.parent[b] = a;
      s.size[a] += s.size[b];
    }
  }
  ParallelFor(cv::Range(0, s.stripes), ClearBody(s), s.stripes);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
