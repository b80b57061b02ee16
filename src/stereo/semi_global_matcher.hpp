// The library's semi-global block matcher.
#ifndef TORVANE_SRC_STEREO_SEMI_GLOBAL_MATCHER_HPP
#define TORVANE_SRC_STEREO_SEMI_GLOBAL_MATCHER_HPP

#include <opencv2/calib3d.hpp>

#include "dispatch.hpp"

namespace torvane {
namespace detail {

/// A `cv::StereoSGBM` that gives OpenCV's results bit for bit, on every core
/// of `cv::parallel_for_` and with AVX2 where the CPU has it. Settings,
/// `write`, `read` and the output are those of `cv::StereoSGBM::create` with
/// the same arguments. Inputs and settings outside what our kernels cover
/// (see `stereo::Covered`) are handed to an OpenCV matcher with the same
/// settings.
///
/// One difference: where the matched width (the image width less the
/// disparity range) is no wider than half the block, OpenCV's block sums read
/// memory they never wrote and its result varies from call to call; ours
/// repeats the last matched column there, as it does at every other edge.
///
/// Buffers are kept between calls and rebuilt only when the image size, the
/// settings' shape or the thread count changes. Not thread-safe: one object
/// per thread, as for OpenCV's matcher.
class SemiGlobalMatcher final : public cv::StereoSGBM {
 public:
  static cv::Ptr<SemiGlobalMatcher> create(int min_disparity = 0, int num_disparities = 16,
                                           int block_size = 3, int p1 = 0, int p2 = 0,
                                           int disp12_max_diff = 0, int pre_filter_cap = 0,
                                           int uniqueness_ratio = 0, int speckle_window_size = 0,
                                           int speckle_range = 0, int mode = MODE_SGBM);

  void compute(cv::InputArray left, cv::InputArray right, cv::OutputArray disparity) override;

  int getMinDisparity() const override { return s_.min_disparity; }
  void setMinDisparity(int v) override { s_.min_disparity = v; }
  int getNumDisparities() const override { return s_.num_disparities; }
  void setNumDisparities(int v) override { s_.num_disparities = v; }
  int getBlockSize() const override { return s_.block_size; }
  void setBlockSize(int v) override { s_.block_size = v; }
  int getSpeckleWindowSize() const override { return s_.speckle_window_size; }
  void setSpeckleWindowSize(int v) override { s_.speckle_window_size = v; }
  int getSpeckleRange() const override { return s_.speckle_range; }
  void setSpeckleRange(int v) override { s_.speckle_range = v; }
  int getDisp12MaxDiff() const override { return s_.disp12_max_diff; }
  void setDisp12MaxDiff(int v) override { s_.disp12_max_diff = v; }
  int getPreFilterCap() const override { return s_.pre_filter_cap; }
  void setPreFilterCap(int v) override { s_.pre_filter_cap = v; }
  int getUniquenessRatio() const override { return s_.uniqueness_ratio; }
  void setUniquenessRatio(int v) override { s_.uniqueness_ratio = v; }
  int getP1() const override { return s_.p1; }
  void setP1(int v) override { s_.p1 = v; }
  int getP2() const override { return s_.p2; }
  void setP2(int v) override { s_.p2 = v; }
  int getMode() const override { return s_.mode; }
  void setMode(int v) override { s_.mode = v; }

  void write(cv::FileStorage& fs) const override;
  void read(const cv::FileNode& fn) override;

  /// The working memory of the last covered call, in bytes.
  size_t WorkingBytes() const { return work_.Bytes(); }

 private:
  stereo::Settings s_;
  stereo::Workspace work_;
  cv::Mat raw_;                       // disparities before the median
  cv::Mat speckle_buffer_;            // kept for the speckle filter
  cv::Ptr<cv::StereoSGBM> fallback_;  // OpenCV's matcher, made on first use
};

}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STEREO_SEMI_GLOBAL_MATCHER_HPP
