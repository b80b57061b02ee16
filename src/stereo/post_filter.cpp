// Post-filtering of the raw disparities.
#include "post_filter.hpp"

#include <algorithm>
#include <opencv2/calib3d.hpp>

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

}  // namespace

void Median3x3(const cv::Mat& src, cv::Mat& dst, int stripes, int16_t* scratch) {
  stripes = std::max(1, std::min(stripes, src.rows));
  cv::parallel_for_(cv::Range(0, stripes), MedianBody(src, dst, stripes, scratch), stripes);
}

void FilterSpeckles(cv::Mat& disp, int new_value, int max_size, int max_diff, cv::Mat& buffer) {
  cv::filterSpeckles(disp, new_value, max_size, max_diff, buffer);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
