// The matcher's driver: which inputs and settings our kernels cover, which
// kernels the CPU runs, and the rows of a frame spread over the threads.
#ifndef TORVANE_SRC_STEREO_DISPATCH_HPP
#define TORVANE_SRC_STEREO_DISPATCH_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "kernels.hpp"

namespace torvane {
namespace detail {
namespace stereo {

/// The settings as the setters store them.
struct Settings {
  int min_disparity = 0;
  int num_disparities = 16;
  int block_size = 3;
  int p1 = 0;
  int p2 = 0;
  int disp12_max_diff = 0;
  int pre_filter_cap = 0;
  int uniqueness_ratio = 0;
  int speckle_window_size = 0;
  int speckle_range = 0;
  int mode = 0;
};

/// The effective values of one frame's match.
struct Plan {
  int width = 0, height = 0, channels = 0;
  int min_d = 0, d = 0;
  int radius = 0;  ///< half the block size
  int p1 = 0, p2 = 0, ftzero = 0, uniqueness = 0, max_lr_diff = 1;
  int min_x = 0, columns = 0;  ///< the matched columns
};

/// The columns OpenCV's matchers match in an image `width` wide: those from
/// max(minDisparity + numDisparities, 0) to width + min(minDisparity, 0);
/// zero or less when there are none.
inline long long MatchedColumns(int width, long long min_d, long long num_d) {
  return width + std::min(min_d, 0LL) - std::max(min_d + num_d, 0LL);
}

/// Whether our kernels take these images and settings: mode MODE_SGBM (or an
/// unknown mode, which OpenCV runs as MODE_SGBM), 8-bit images of 1 or 3
/// channels and equal size and type, a multiple of 16 disparities with
/// disparities in 1/16 pixel in 16 bits, P2 (after the defaults) at most
/// 32767, pixel costs whose horizontal block sums stay within 16 bits
/// ((block side + 1) * largest pixel cost <= 32767: block sizes up to 33 at
/// every pre-filter cap, in gray and colour) and a uniqueness ratio up to
/// 65535. Defined here so that tests can ask it.
/// There they give OpenCV's result bit for bit, with one exception: where
/// the matched width is at least 1 and at most half the block, OpenCV reads
/// memory it never wrote and ours repeats the last matched column (see
/// SemiGlobalMatcher). Fills `plan`.
inline bool Covered(const Settings& s, const cv::Mat& left, const cv::Mat& right, Plan* plan) {
  if (left.empty() || left.size() != right.size() || left.type() != right.type() ||
      left.depth() != CV_8U || (left.channels() != 1 && left.channels() != 3) || left.dims != 2)
    return false;
  if (s.mode == cv::StereoSGBM::MODE_HH || s.mode == cv::StereoSGBM::MODE_SGBM_3WAY ||
      s.mode == cv::StereoSGBM::MODE_HH4)
    return false;

  const long long min_d = s.min_disparity, d = s.num_disparities;
  // Disparities in 1/16 pixel, and the no-match value below them, fit 16 bits.
  if (d <= 0 || d % 16 != 0 || min_d <= -2048 || min_d + d >= 2048) return false;

  // P1 and P2 enter the kernels as 16-bit values.
  const long long p1 = s.p1 > 0 ? s.p1 : 2;
  const long long p2 = std::max<long long>(s.p2 > 0 ? s.p2 : 5, p1 + 1);
  if (p2 > kMaxCost) return false;
  const long long ftzero = std::max(s.pre_filter_cap, 15) | 1;
  if (ftzero >= (1 << 20)) return false;
  const long long block = s.block_size > 0 ? s.block_size : 5;
  const long long radius = block / 2, side = 2 * radius + 1;
  // The largest cost of a pixel: per channel, the gradient plane's values lie
  // in [0, 2 * ftzero], wrapped to a byte when ftzero is 128 or more, and the
  // intensity's cost is shifted by 2. The horizontal sums of a row, and their
  // running update (one more term), must not saturate: only the later sums
  // do, in the order the kernels keep.
  const long long pixel = left.channels() * (std::min<long long>(2 * ftzero, 255) + 63);
  if ((side + 1) * pixel > kMaxCost) return false;

  // Products of a sum with 100 - uniqueness fit an int.
  const int uniqueness = s.uniqueness_ratio >= 0 ? s.uniqueness_ratio : 10;
  if (uniqueness > 65535) return false;

  plan->width = left.cols;
  plan->height = left.rows;
  plan->channels = left.channels();
  plan->min_d = static_cast<int>(min_d);
  plan->d = static_cast<int>(d);
  plan->radius = static_cast<int>(radius);
  plan->p1 = static_cast<int>(p1);
  plan->p2 = static_cast<int>(p2);
  plan->ftzero = static_cast<int>(ftzero);
  plan->uniqueness = uniqueness;
  plan->max_lr_diff = s.disp12_max_diff > 0 ? s.disp12_max_diff : 1;
  plan->min_x = static_cast<int>(std::max(min_d + d, 0LL));
  plan->columns = static_cast<int>(MatchedColumns(left.cols, min_d, d));
  return true;
}

/// The kernels for this CPU: AVX-512 where `cv::checkHardwareSupport`
/// reports AVX-512 BW and VL, else AVX2 where it reports that, else baseline;
/// so `cv::setUseOptimized(false)` selects the baseline, and OpenCV's
/// OPENCV_CPU_DISABLE=AVX512BW the AVX2 kernels.
const Kernels& SelectKernels();

/// The buffers of one matcher, kept between frames and rebuilt only when the
/// size, the settings' shape or the thread count changes.
class Workspace {
 public:
  Workspace();
  ~Workspace();

  /// Raw disparities of a covered frame into `raw` (CV_16S, image size), in
  /// 1/16 pixel, before post-filtering; every row on OpenCV's thread pool.
  void Match(const cv::Mat& left, const cv::Mat& right, const Plan& plan, const Kernels& kernels,
             cv::Mat& raw);

  int Workers() const { return workers_; }

  /// The working memory in bytes.
  size_t Bytes() const { return bytes_; }

 private:
  struct BandState;
  struct Worker;
  class Body;

  void Layout(const Plan& plan, int workers);
  int TakeWorker() const;
  int NextBandRows(int worker) const;
  void Band(int worker, int band, int y0, int rows) const;
  // The backward pass and choice of rows i to i + n - 1 of a band (n is 1 or
  // 2), whose rows' forward state is `rows`, on `worker`'s scratch.
  void Backward(int worker, const PathRow* rows, int y0, int i, int n) const;
  // Takes one row's or pair's backward pass of a band among the last
  // `bands` claimed whose forward paths are done; false if none is left.
  bool HelpBackward(int worker, int bands) const;

  // The shape the buffers were laid out for.
  int width_ = -1, height_ = -1, channels_ = -1, d_ = -1, radius_ = -1, columns_ = -1,
      workers_ = -1;
  int bands_ = 0, band_rows_ = 0, edge_slots_ = 0, sum_slots_ = 0, sum_columns_ = 0, stride_ = 0;
  int lag_ = 0, ring_ = 0;  // columns between a row and the row below, of a ring of path costs
  size_t path_size_ = 0, min_size_ = 0, ring_size_ = 0, ring_min_size_ = 0, sum_size_ = 0,
         scratch_ = 0;
  size_t bytes_ = 0;
  std::unique_ptr<uint8_t[]> arena_;
  std::unique_ptr<BandState[]> band_state_;
  std::unique_ptr<Worker[]> worker_;
  int16_t* edges_ = nullptr;       // ring of the bands' last path-cost rows, then the zero row
  int16_t* edge_mins_ = nullptr;   // their minima
  int16_t* edge_costs_ = nullptr;  // ring of the bands' last block-cost rows

  // The frame being matched.
  const cv::Mat* left_ = nullptr;
  const cv::Mat* right_ = nullptr;
  cv::Mat* raw_ = nullptr;
  const Plan* plan_ = nullptr;
  const Kernels* kernels_ = nullptr;
  // The next band's number (high half) and first row (low half).
  mutable std::atomic<uint64_t> next_band_{0};
  // The bands finished in this call, on a line of their own.
  alignas(64) mutable std::atomic<int> finished_{0};
};

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_DISPATCH_HPP
