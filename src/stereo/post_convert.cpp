// The depth map's conversions of a finished disparity map.
#include "post_convert.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <opencv2/core/utility.hpp>

#include "parallel.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// Below this many pixels a stripe costs more to hand to a thread than to
// convert.
constexpr int kStripePixels = 16384;

// Stripes of whole rows, each of at least kStripePixels pixels (the whole map
// when it is smaller), one per thread at most.
int StripesFor(const cv::Mat& m) {
  const long pixels = static_cast<long>(m.rows) * m.cols;
  const long by_size = std::max(1L, pixels / kStripePixels);
  return static_cast<int>(std::max(
      1L, std::min({by_size, static_cast<long>(m.rows), static_cast<long>(cv::getNumThreads())})));
}

inline int RowOf(int rows, int stripe, int stripes) {
  return static_cast<int>(static_cast<long>(rows) * stripe / stripes);
}

// OpenCV's conversion applied to each stripe of rows on its own. The
// conversion is element by element; whether an element takes its vector or
// its scalar path depends only on whether the continuous span it lies in
// holds at least one vector, which every stripe of kStripePixels does when
// the whole map does, so each element is computed as the whole call would.
class ConvertBody : public cv::ParallelLoopBody {
 public:
  ConvertBody(const cv::Mat& src, const cv::Mat& dst, int type, double alpha, double beta,
              int stripes)
      : src_(src), dst_(dst), type_(type), alpha_(alpha), beta_(beta), stripes_(stripes) {}

  void operator()(const cv::Range& range) const override {
    const int y0 = RowOf(src_.rows, range.start, stripes_);
    const int y1 = RowOf(src_.rows, range.end, stripes_);
    cv::Mat out = dst_.rowRange(y0, y1);  // the right size and type: written in place
    src_.rowRange(y0, y1).convertTo(out, type_, alpha_, beta_);
  }

 private:
  const cv::Mat& src_;
  const cv::Mat& dst_;
  int type_;
  double alpha_, beta_;
  int stripes_;
};

// The smallest and largest value of each stripe.
class RangeBody : public cv::ParallelLoopBody {
 public:
  RangeBody(const cv::Mat& src, int stripes, int* lo, int* hi)
      : src_(src), stripes_(stripes), lo_(lo), hi_(hi) {}

  void operator()(const cv::Range& range) const override {
    for (int t = range.start; t < range.end; ++t) {
      int16_t lo = INT16_MAX, hi = INT16_MIN;
      for (int y = RowOf(src_.rows, t, stripes_); y < RowOf(src_.rows, t + 1, stripes_); ++y) {
        const int16_t* row = src_.ptr<int16_t>(y);
        for (int x = 0; x < src_.cols; ++x) {
          lo = std::min(lo, row[x]);
          hi = std::max(hi, row[x]);
        }
      }
      lo_[t] = lo;
      hi_[t] = hi;
    }
  }

 private:
  const cv::Mat& src_;
  int stripes_;
  int* lo_;
  int* hi_;
};

constexpr int kMaxStripes = 256;

}  // namespace

void ShiftDisparity(cv::Mat& disp) {
  CV_Assert(disp.type() == CV_16SC1 && disp.dims == 2);
  if (disp.empty()) return;
  const int stripes = std::min(StripesFor(disp), kMaxStripes);
  ParallelFor(cv::Range(0, stripes), ConvertBody(disp, disp, CV_16S, 1.0 / 16.0, 1.0, stripes),
              stripes);
}

void NormalizeDisparity(const cv::Mat& src_in, cv::Mat& dst) {
  if (src_in.type() != CV_16SC1 || src_in.dims != 2 || src_in.empty()) {
    cv::normalize(src_in, dst, 0, 255, cv::NORM_MINMAX, CV_8U, cv::noArray());
    return;
  }
  const cv::Mat src = src_in;  // keeps the data when `dst` is `src_in`
  const int stripes = std::min(StripesFor(src), kMaxStripes);
  int lo[kMaxStripes], hi[kMaxStripes];
  ParallelFor(cv::Range(0, stripes), RangeBody(src, stripes, lo, hi), stripes);
  const double smin = *std::min_element(lo, lo + stripes);
  const double smax = *std::max_element(hi, hi + stripes);

  // cv::normalize's scale and shift, computed as it computes them.
  const double dmin = 0, dmax = 255;
  const double scale = (dmax - dmin) * (smax - smin > DBL_EPSILON ? 1. / (smax - smin) : 0);
  const double shift = dmin - smin * scale;

  dst.create(src.size(), CV_8UC1);
  ParallelFor(cv::Range(0, stripes), ConvertBody(src, dst, CV_8U, scale, shift, stripes), stripes);
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
