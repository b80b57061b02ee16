// The matcher's driver: which inputs and settings our kernels cover, which
// kernels the CPU runs, and the rows of a frame spread over the threads.
#ifndef TORVANE_SRC_STEREO_DISPATCH_HPP
#define TORVANE_SRC_STEREO_DISPATCH_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

/// Whether our kernels take these images and settings: mode MODE_SGBM, 8-bit
/// images of 1 or 3 channels and equal size and type, a multiple of 16
/// disparities, and every sum of path costs provably below 2^15
/// (5 * (P2 + block area * largest pixel cost) < 32767). There they give
/// OpenCV's result bit for bit, with one exception: where the matched width
/// is at least 1 and at most half the block, OpenCV reads memory it never
/// wrote and ours repeats the last matched column (see SemiGlobalMatcher).
/// Fills `plan`.
bool Covered(const Settings& settings, const cv::Mat& left, const cv::Mat& right, Plan* plan);

/// The kernels for this CPU: AVX2 where `cv::checkHardwareSupport` reports
/// it (so `cv::setUseOptimized(false)` selects the baseline), else baseline.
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

  /// Scratch for the median: 3 * width values per worker.
  int16_t* MedianScratch() const { return median_; }
  int Workers() const { return workers_; }

  /// The working memory in bytes.
  size_t Bytes() const { return bytes_; }

 private:
  struct BandState;
  struct Worker;
  class Body;

  void Layout(const Plan& plan, int workers);
  void Band(int worker, int band) const;

  // The shape the buffers were laid out for.
  int width_ = -1, height_ = -1, channels_ = -1, d_ = -1, radius_ = -1, columns_ = -1,
      workers_ = -1;
  int bands_ = 0, edge_slots_ = 0, stride_ = 0;
  size_t path_size_ = 0, min_size_ = 0;
  size_t bytes_ = 0;
  std::unique_ptr<uint8_t[]> arena_;
  std::unique_ptr<BandState[]> band_state_;
  std::unique_ptr<Worker[]> worker_;
  int16_t* edges_ = nullptr;      // ring of the bands' last path-cost rows, then the zero row
  int16_t* edge_mins_ = nullptr;  // their minima
  int16_t* median_ = nullptr;

  // The frame being matched.
  const cv::Mat* left_ = nullptr;
  const cv::Mat* right_ = nullptr;
  cv::Mat* raw_ = nullptr;
  const Plan* plan_ = nullptr;
  const Kernels* kernels_ = nullptr;
  mutable std::atomic<int> next_band_{0};
};

}  // namespace stereo
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_DISPATCH_HPP
