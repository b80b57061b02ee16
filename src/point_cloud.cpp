// Reprojection of a disparity map to 3-D points.
//
// The result has to match OpenCV's `reprojectImageTo3D` (missing values on,
// CV_32FC3 out) bit for bit, as the Debian build of OpenCV 4.6 computes it:
//
//   d = (double)(float)disparity(y, x)
//   h[i] = (((Q(i,0) * x + 0.0) + Q(i,1) * y) + Q(i,2) * d) + Q(i,3)   in double,
//          summed in this order (the + 0.0 turns a -0 first product into +0)
//   r = 1.0 / h[3]
//   X = (float)(h[0] * r),  Y = (float)(h[1] * r)
//   Z = (float)((double)(float)h[2] * r), or 10000 where |d - min| <= FLT_EPSILON
//
// with `min` the smallest value of the map. Z goes through float before the
// product and X and Y do not: that is what OpenCV's compiled code does (its
// source rounds all three to float first, but the compiler drops that step
// for the two components it vectorises), and the tests hold us to it.
//
// NaNs are matched by their bits only when every NaN is the processor's
// default one, made by an invalid operation: then the order in which two
// NaNs meet does not matter. A NaN in Q or in a float map brings a payload of
// its own whose survival depends on operand order, so those calls go to
// OpenCV, as does every input this code does not handle.
#include "point_cloud.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/calib3d.hpp>

#include "parallel.hpp"

namespace torvane {
namespace detail {
namespace {

constexpr float kMissingZ = 10000.f;
// Stripes of the minimum search; a fixed number, so the partial results fit
// on the stack. The minimum itself does not depend on the partition.
constexpr int kMinStripes = 64;

bool HasNaN(const cv::Matx44d& q) {
  for (double v : q.val)
    if (std::isnan(v)) return true;
  return false;
}

bool Overlaps(const cv::Mat& a, const cv::Mat& b) {
  return a.datastart < b.dataend && b.datastart < a.dataend;
}

// Smallest value of rows [begin, end) of a map of T, as a double, and whether
// any value is a NaN (never for the integer types).
template <typename T>
struct RowsMin {
  static void Run(const cv::Mat& map, int begin, int end, double* min, bool* nan) {
    T m = std::numeric_limits<T>::max();
    for (int y = begin; y < end; ++y) {
      const T* row = map.ptr<T>(y);
      for (int x = 0; x < map.cols; ++x) m = std::min(m, row[x]);
    }
    *min = m;
    *nan = false;
  }
};

template <>
struct RowsMin<float> {
  static void Run(const cv::Mat& map, int begin, int end, double* min, bool* nan) {
    float m = std::numeric_limits<float>::infinity();
    bool any_nan = false;
    for (int y = begin; y < end; ++y) {
      const float* row = map.ptr<float>(y);
      for (int x = 0; x < map.cols; ++x) {
        const float v = row[x];
        m = v < m ? v : m;
        any_nan |= v != v;
      }
    }
    *min = m;
    *nan = any_nan;
  }
};

template <typename T>
class MinBody : public cv::ParallelLoopBody {
 public:
  MinBody(const cv::Mat& map, int stripes, double* mins, bool* nans)
      : map_(map), stripes_(stripes), mins_(mins), nans_(nans) {}

  void operator()(const cv::Range& range) const override {
    for (int s = range.start; s < range.end; ++s) {
      const int begin = static_cast<int>(static_cast<int64_t>(map_.rows) * s / stripes_);
      const int end = static_cast<int>(static_cast<int64_t>(map_.rows) * (s + 1) / stripes_);
      RowsMin<T>::Run(map_, begin, end, &mins_[s], &nans_[s]);
    }
  }

 private:
  const cv::Mat& map_;
  int stripes_;
  double* mins_;
  bool* nans_;
};

// The map's smallest value; false when the map holds a NaN.
template <typename T>
bool MapMin(const cv::Mat& map, double* min) {
  const int stripes = std::min(map.rows, kMinStripes);
  double mins[kMinStripes];
  bool nans[kMinStripes];
  ParallelFor(cv::Range(0, stripes), MinBody<T>(map, stripes, mins, nans), stripes);
  double m = mins[0];
  for (int s = 0; s < stripes; ++s) {
    if (nans[s]) return false;
    m = std::min(m, mins[s]);
  }
  *min = m;
  return true;
}

template <typename T>
class ReprojectBody : public cv::ParallelLoopBody {
 public:
  ReprojectBody(const cv::Mat& map, cv::Mat& cloud, const cv::Matx44d& q, double min)
      : map_(map), cloud_(cloud), q_(q), min_(min) {}

  void operator()(const cv::Range& rows) const override {
    const cv::Matx44d& q = q_;
    for (int y = rows.start; y < rows.end; ++y) {
      const T* src = map_.ptr<T>(y);
      float* dst = cloud_.ptr<float>(y);
      const double yd = y;
      const double c0 = q(0, 1) * yd, c1 = q(1, 1) * yd, c2 = q(2, 1) * yd, c3 = q(3, 1) * yd;
      for (int x = 0; x < map_.cols; ++x) {
        const double xd = x;
        const double d = static_cast<float>(src[x]);
        const double hx = ((q(0, 0) * xd + 0.0) + c0) + q(0, 2) * d + q(0, 3);
        const double hy = ((q(1, 0) * xd + 0.0) + c1) + q(1, 2) * d + q(1, 3);
        const double hz = ((q(2, 0) * xd + 0.0) + c2) + q(2, 2) * d + q(2, 3);
        const double hw = ((q(3, 0) * xd + 0.0) + c3) + q(3, 2) * d + q(3, 3);
        const double r = 1.0 / hw;
        const double z = static_cast<float>(hz);
        dst[3 * x] = static_cast<float>(hx * r);
        dst[3 * x + 1] = static_cast<float>(hy * r);
        dst[3 * x + 2] = std::fabs(d - min_) <= FLT_EPSILON ? kMissingZ : static_cast<float>(z * r);
      }
    }
  }

 private:
  const cv::Mat& map_;
  cv::Mat& cloud_;
  const cv::Matx44d& q_;
  double min_;
};

// Pixels per stripe of the reprojection, roughly.
constexpr int kStripePixels = 8192;

// False (and `cloud` untouched) when the map holds a NaN.
template <typename T>
bool Reproject(const cv::Mat& map, cv::Mat& cloud, const cv::Matx44d& q) {
  double min = 0;
  if (!MapMin<T>(map, &min)) return false;
  cloud.create(map.size(), CV_32FC3);
  const int64_t pixels = static_cast<int64_t>(map.rows) * map.cols;
  const double stripes = static_cast<double>(std::max<int64_t>(1, pixels / kStripePixels));
  ParallelFor(cv::Range(0, map.rows), ReprojectBody<T>(map, cloud, q, min), stripes);
  return true;
}

}  // namespace

void ReprojectTo3D(const cv::Mat& disparity, cv::Mat& cloud, const cv::Matx44d& q) {
  // A header of our own: `cloud` may be the very object `disparity` refers to.
  const cv::Mat map = disparity;
  // A cloud that is kept as it is but shares memory with the map would be
  // written while it is read; OpenCV's row order decides that case.
  const bool reused = cloud.dims <= 2 && cloud.type() == CV_32FC3 && cloud.size() == map.size();
  bool done = false;
  if (map.dims == 2 && !map.empty() && !HasNaN(q) && !(reused && Overlaps(cloud, map))) {
    switch (map.type()) {
      case CV_16SC1:
        done = Reproject<int16_t>(map, cloud, q);
        break;
      case CV_8UC1:
        done = Reproject<uint8_t>(map, cloud, q);
        break;
      case CV_32SC1:
        done = Reproject<int32_t>(map, cloud, q);
        break;
      case CV_32FC1:
        done = Reproject<float>(map, cloud, q);
        break;
      default:
        break;
    }
  }
  if (!done) cv::reprojectImageTo3D(map, cloud, q, true, -1);
}

}  // namespace detail
}  // namespace torvane
