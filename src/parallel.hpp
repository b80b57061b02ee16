// Running a loop body on OpenCV's thread pool.
#ifndef TORVANE_SRC_PARALLEL_HPP
#define TORVANE_SRC_PARALLEL_HPP

#include <atomic>
#include <opencv2/core/utility.hpp>

namespace torvane {
namespace detail {

/// `cv::parallel_for_(range, body, stripes)`, with the hand-over of the work
/// to the pool's threads and back made explicit: the caller's writes happen
/// before every stripe, and every stripe's writes before the return. The pool
/// orders them too, but inside a library that ThreadSanitizer does not see;
/// this ordering it does see, so that it checks our own synchronisation and
/// nothing else. Two atomic operations per stripe.
inline void ParallelFor(const cv::Range& range, const cv::ParallelLoopBody& body, double stripes) {
  class Handed : public cv::ParallelLoopBody {
   public:
    explicit Handed(const cv::ParallelLoopBody& body) : body_(body) {
      given_.store(1, std::memory_order_release);
    }
    void operator()(const cv::Range& r) const override {
      (void)given_.load(std::memory_order_acquire);
      body_(r);
      returned_.fetch_add(1, std::memory_order_release);
    }
    void Collect() const { (void)returned_.load(std::memory_order_acquire); }

   private:
    const cv::ParallelLoopBody& body_;
    mutable std::atomic<int> given_{0};
    mutable std::atomic<int> returned_{0};
  };
  const Handed handed(body);
  cv::parallel_for_(range, handed, stripes);
  handed.Collect();
}

}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_PARALLEL_HPP
