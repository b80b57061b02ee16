// The library's semi-global block matcher: settings, persistence, and the
// choice between our kernels and OpenCV's matcher.
#include "semi_global_matcher.hpp"

#include "post_filter.hpp"

namespace torvane {
namespace detail {
namespace {

// The name OpenCV's matcher writes and checks on reading, so that files are
// exchangeable between the two.
const char* const kName = "StereoMatcher.SGBM";

}  // namespace

cv::Ptr<SemiGlobalMatcher> SemiGlobalMatcher::create(int min_disparity, int num_disparities,
                                                     int block_size, int p1, int p2,
                                                     int disp12_max_diff, int pre_filter_cap,
                                                     int uniqueness_ratio, int speckle_window_size,
                                                     int speckle_range, int mode) {
  cv::Ptr<SemiGlobalMatcher> m = cv::makePtr<SemiGlobalMatcher>();
  stereo::Settings& s = m->s_;
  s.min_disparity = min_disparity;
  s.num_disparities = num_disparities;
  s.block_size = block_size;
  s.p1 = p1;
  s.p2 = p2;
  s.disp12_max_diff = disp12_max_diff;
  s.pre_filter_cap = pre_filter_cap;
  s.uniqueness_ratio = uniqueness_ratio;
  s.speckle_window_size = speckle_window_size;
  s.speckle_range = speckle_range;
  s.mode = mode;
  return m;
}

void SemiGlobalMatcher::compute(cv::InputArray left_array, cv::InputArray right_array,
                                cv::OutputArray disparity) {
  const cv::Mat left = left_array.getMat(), right = right_array.getMat();
  // OpenCV's matcher takes any number of channels but computes pixel costs
  // for one or three only: for others it reads cost rows it never wrote,
  // and its result changes from call to call. Refuse them.
  for (const cv::Mat* image : {&left, &right})
    if (!image->empty() && image->channels() != 1 && image->channels() != 3)
      CV_Error(cv::Error::StsUnsupportedFormat,
               "the images to match must have 1 or 3 channels, not " +
                   std::to_string(image->channels()));
  stereo::Plan plan;
  if (!stereo::Covered(s_, left, right, &plan)) {
    // OpenCV's matcher ends the process on two settings instead of raising:
    // a negative number of disparities (its buffers' clean-up throws while
    // an exception is in flight) and the 3-way mode with a uniqueness ratio
    // of 100 (it divides by 100 minus the ratio). Raise for them, after the
    // checks of the images that OpenCV makes first.
    if (left.size() == right.size() && left.type() == right.type() && left.depth() == CV_8U) {
      if (s_.num_disparities < 0)
        CV_Error(cv::Error::StsOutOfRange,
                 "numDisparities must not be negative, not " + std::to_string(s_.num_disparities));
      if (s_.mode == cv::StereoSGBM::MODE_SGBM_3WAY) {
        if (s_.uniqueness_ratio == 100)
          CV_Error(cv::Error::StsOutOfRange,
                   "MODE_SGBM_3WAY takes a uniquenessRatio other than 100");
        // Its 3-way mode ends the process too when no column is matched (its
        // row buffers get a width of zero or less and its parallel body
        // throws). Every pixel is then invalid, as in its other modes.
        if (stereo::MatchedColumns(left.cols, s_.min_disparity, s_.num_disparities) <= 0) {
          disparity.create(left.size(), CV_16S);
          disparity.getMat().setTo(cv::Scalar::all((static_cast<double>(s_.min_disparity) - 1) *
                                                   cv::StereoMatcher::DISP_SCALE));
          return;
        }
      }
    }
    if (fallback_.empty()) fallback_ = cv::StereoSGBM::create();
    fallback_->setMinDisparity(s_.min_disparity);
    fallback_->setNumDisparities(s_.num_disparities);
    fallback_->setBlockSize(s_.block_size);
    fallback_->setP1(s_.p1);
    fallback_->setP2(s_.p2);
    fallback_->setDisp12MaxDiff(s_.disp12_max_diff);
    fallback_->setPreFilterCap(s_.pre_filter_cap);
    fallback_->setUniquenessRatio(s_.uniqueness_ratio);
    fallback_->setSpeckleWindowSize(s_.speckle_window_size);
    fallback_->setSpeckleRange(s_.speckle_range);
    fallback_->setMode(s_.mode);
    fallback_->compute(left, right, disparity);
    return;
  }

  const stereo::Kernels& kernels = stereo::SelectKernels();
  work_.Match(left, right, plan, kernels, raw_);
  disparity.create(left.size(), CV_16S);
  cv::Mat disp = disparity.getMat();
  stereo::Median3x3(raw_, disp, work_.Workers());
  // Two stripes of rows per worker for the speckle filter: the work per row
  // varies with the map, and smaller stripes even it out.
  if (s_.speckle_window_size > 0)
    stereo::FilterSpeckles(disp, (s_.min_disparity - 1) * cv::StereoMatcher::DISP_SCALE,
                           s_.speckle_window_size, cv::StereoMatcher::DISP_SCALE * s_.speckle_range,
                           work_.Workers() > 1 ? 2 * work_.Workers() : 1, speckle_buffer_);
}

void SemiGlobalMatcher::write(cv::FileStorage& fs) const {
  writeFormat(fs);
  fs << "name" << kName << "minDisparity" << s_.min_disparity << "numDisparities"
     << s_.num_disparities << "blockSize" << s_.block_size << "speckleWindowSize"
     << s_.speckle_window_size << "speckleRange" << s_.speckle_range << "disp12MaxDiff"
     << s_.disp12_max_diff << "preFilterCap" << s_.pre_filter_cap << "uniquenessRatio"
     << s_.uniqueness_ratio << "P1" << s_.p1 << "P2" << s_.p2 << "mode" << s_.mode;
}

void SemiGlobalMatcher::read(const cv::FileNode& fn) {
  const cv::FileNode name = fn["name"];
  CV_Assert(name.isString() && cv::String(name) == kName);
  s_.min_disparity = static_cast<int>(fn["minDisparity"]);
  s_.num_disparities = static_cast<int>(fn["numDisparities"]);
  s_.block_size = static_cast<int>(fn["blockSize"]);
  s_.speckle_window_size = static_cast<int>(fn["speckleWindowSize"]);
  s_.speckle_range = static_cast<int>(fn["speckleRange"]);
  s_.disp12_max_diff = static_cast<int>(fn["disp12MaxDiff"]);
  s_.pre_filter_cap = static_cast<int>(fn["preFilterCap"]);
  s_.uniqueness_ratio = static_cast<int>(fn["uniquenessRatio"]);
  s_.p1 = static_cast<int>(fn["P1"]);
  s_.p2 = static_cast<int>(fn["P2"]);
  s_.mode = static_cast<int>(fn["mode"]);
}

}  // namespace detail
}  // namespace torvane
