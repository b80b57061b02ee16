// The matcher's driver.
//
// The paths from the row above make every row depend on the one before it,
// so the rows of a frame run as a wavefront: each worker claims the next row
// and moves along it in blocks of columns, each block once the row above has
// passed the next block. A worker only ever waits for rows claimed before its
// own, which are all being worked on, so the wavefront cannot stall whatever
// the number of threads, and every row's arithmetic is the same whichever
// worker runs it: the result does not depend on the thread count.
#include "dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <thread>

#include "pixel_cost.hpp"
#include "selection.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// Columns per block of the wavefront.
constexpr int kBlock = 16;

constexpr size_t kAlign = 64;

const Kernels kBaseline = {"baseline",          PixelCostBaseline, HorizontalSumsBaseline,
                           VerticalSumBaseline, ForwardBaseline,   BackwardBaseline,
                           RivalledBaseline};
#ifdef TORVANE_STEREO_AVX2
const Kernels kAvx2 = {"avx2",      PixelCostAvx2, HorizontalSumsAvx2, VerticalSumAvx2,
                       ForwardAvx2, BackwardAvx2,  RivalledAvx2};
#endif

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void WaitFor(const std::atomic<int>& value, int at_least) {
  for (int spin = 0; value.load(std::memory_order_acquire) < at_least; ++spin) {
    if (spin < 256)
      Pause();
    else
      std::this_thread::yield();
  }
}

// Carves aligned pieces out of one allocation; a first pass with no base
// only counts the bytes.
class Carver {
 public:
  explicit Carver(uint8_t* base) : base_(base) {}
  template <typename T>
  T* Take(size_t count) {
    offset_ = (offset_ + kAlign - 1) & ~(kAlign - 1);
    T* p = base_ ? reinterpret_cast<T*>(base_ + offset_) : nullptr;
    offset_ += count * sizeof(T);
    return p;
  }
  size_t Size() const { return offset_ + kAlign; }

 private:
  uint8_t* base_;
  size_t offset_ = 0;
};

}  // namespace

const Kernels& BaselineKernels() { return kBaseline; }

const Kernels* Avx2Kernels() {
#ifdef TORVANE_STEREO_AVX2
  return &kAvx2;
#else
  return nullptr;
#endif
}

const Kernels& SelectKernels() {
  const Kernels* avx2 = Avx2Kernels();
  if (avx2 != nullptr && cv::checkHardwareSupport(CV_CPU_AVX2)) return *avx2;
  return BaselineKernels();
}

bool Covered(const Settings& s, const cv::Mat& left, const cv::Mat& right, Plan* plan) {
  if (left.empty() || left.size() != right.size() || left.type() != right.type() ||
      left.depth() != CV_8U || (left.channels() != 1 && left.channels() != 3) || left.dims != 2)
    return false;
  if (s.mode == cv::StereoSGBM::MODE_HH || s.mode == cv::StereoSGBM::MODE_SGBM_3WAY ||
      s.mode == cv::StereoSGBM::MODE_HH4)
    return false;

  const long long min_d = s.min_disparity, d = s.num_disparities;
  // Disparities in 1/16 pixel, and the no-match value below them, fit 16 bits.
  if (d <= 0 || d % 16 != 0 || min_d <= -2048 || min_d + d >= 2048) return false;

  const long long p1 = s.p1 > 0 ? s.p1 : 2;
  const long long p2 = std::max<long long>(s.p2 > 0 ? s.p2 : 5, p1 + 1);
  const long long ftzero = std::max(s.pre_filter_cap, 15) | 1;
  if (ftzero >= (1 << 20)) return false;
  const long long block = s.block_size > 0 ? s.block_size : 5;
  const long long radius = block / 2, side = 2 * radius + 1;
  if (radius > 1024) return false;
  // The largest cost of a pixel: per channel, the gradient plane's values lie
  // in [0, 2 * ftzero] (bytes) and the intensity's cost is shifted by 2.
  const long long pixel = left.channels() * (std::min<long long>(2 * ftzero, 255) + 63);
  // Each path cost lies in [C - P2, C], C <= P2 + area * pixel; five paths.
  if (5 * (p2 + side * side * pixel) >= 32767) return false;

  const int uniqueness = s.uniqueness_ratio >= 0 ? s.uniqueness_ratio : 10;
  if (uniqueness > 100) return false;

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
  const int max_d = static_cast<int>(min_d + d);
  plan->min_x = std::max(max_d, 0);
  plan->columns = left.cols + std::min(plan->min_d, 0) - plan->min_x;
  return true;
}

struct alignas(64) Workspace::RowState {
  std::atomic<int> sums{0};      // 1 once the row's horizontal sums are in their slot
  std::atomic<int> cost{0};      // 1 once the row's block cost is built
  std::atomic<int> progress{0};  // columns through the forward paths
};

struct Workspace::Worker {
  int16_t* pixel = nullptr;  // one row's pixel costs
  int16_t* cost = nullptr;   // the block cost of the worker's row
  int16_t* sum = nullptr;    // summed path costs
  int16_t* h[2] = {};
  int16_t* best_cost = nullptr;
  int16_t* best_d = nullptr;
  int16_t* right_disp = nullptr;
  int16_t* right_cost = nullptr;
  uint8_t* planes = nullptr;
  const int16_t** sum_rows = nullptr;
};

class Workspace::Body : public cv::ParallelLoopBody {
 public:
  explicit Body(const Workspace& ws) : ws_(ws) {}
  void operator()(const cv::Range& range) const override {
    for (int w = range.start; w < range.end; ++w) {
      for (;;) {
        const int y = ws_.next_row_.fetch_add(1, std::memory_order_relaxed);
        if (y >= ws_.height_) break;
        ws_.Row(w, y);
      }
    }
  }

 private:
  const Workspace& ws_;
};

Workspace::Workspace() = default;
Workspace::~Workspace() = default;

void Workspace::Layout(const Plan& plan, int workers) {
  const int cols = std::max(plan.columns, 0);
  if (plan.width == width_ && plan.height == height_ && plan.channels == channels_ &&
      plan.d == d_ && plan.radius == radius_ && cols == columns_ && workers == workers_)
    return;
  const int d = plan.d, w = plan.width;
  const int stride = d + kGuard;
  const int sum_slots = workers + 2 * plan.radius + 1;
  const int path_slots = workers + 1;
  const size_t path_size = (static_cast<size_t>(cols + 2) * 3 + 1) * stride;
  const size_t min_size = static_cast<size_t>(cols + 2) * 4;
  const size_t row_size = static_cast<size_t>(cols) * d;
  const size_t h_size = stride + kGuard;

  std::unique_ptr<Worker[]> worker(new Worker[workers]);
  std::unique_ptr<uint8_t[]> arena;
  size_t bytes = 0;
  int16_t *sums = nullptr, *paths = nullptr, *path_mins = nullptr, *median = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t* base = pass == 0 ? nullptr : arena.get();
    if (base != nullptr) base += (kAlign - reinterpret_cast<uintptr_t>(base) % kAlign) % kAlign;
    Carver c(base);
    sums = c.Take<int16_t>(row_size * sum_slots);
    paths = c.Take<int16_t>(path_size * (path_slots + 1));
    path_mins = c.Take<int16_t>(min_size * (path_slots + 1));
    median = c.Take<int16_t>(static_cast<size_t>(workers) * 3 * w);
    for (int i = 0; i < workers; ++i) {
      Worker& k = worker[i];
      k.pixel = c.Take<int16_t>(row_size);
      k.cost = c.Take<int16_t>(row_size);
      k.sum = c.Take<int16_t>(row_size);
      k.h[0] = c.Take<int16_t>(h_size);
      k.h[1] = c.Take<int16_t>(h_size);
      k.best_cost = c.Take<int16_t>(cols);
      k.best_d = c.Take<int16_t>(cols);
      k.right_disp = c.Take<int16_t>(w);
      k.right_cost = c.Take<int16_t>(w);
      k.planes = c.Take<uint8_t>(CostRowScratch(w, plan.channels));
      k.sum_rows = c.Take<const int16_t*>(2 * plan.radius + 1);
    }
    if (pass == 0) {
      bytes = c.Size();
      arena.reset(new uint8_t[bytes]);
    }
  }

  // Guards hold the largest cost; the columns beside the image and the row
  // above the first hold zero costs and minima. Only matched columns are
  // written later, so this stays true.
  std::fill(paths, paths + path_size * (path_slots + 1), kMaxCost);
  for (int slot = 0; slot <= path_slots; ++slot) {
    int16_t* base = paths + path_size * slot;
    for (int x = -1; x <= cols; ++x) {
      if (slot < path_slots && x >= 0 && x < cols) continue;
      for (int k = 0; k < 3; ++k) std::fill_n(PathAt(base, stride, x, k), d, int16_t{0});
    }
  }
  std::fill(path_mins, path_mins + min_size * (path_slots + 1), int16_t{0});
  for (int i = 0; i < workers; ++i) {
    std::fill_n(worker[i].h[0], h_size, kMaxCost);
    std::fill_n(worker[i].h[1], h_size, kMaxCost);
    worker[i].h[0] += kGuard;
    worker[i].h[1] += kGuard;
  }

  rows_.reset(new RowState[plan.height]);
  arena_ = std::move(arena);
  sums_ = sums;
  paths_ = paths;
  path_mins_ = path_mins;
  median_ = median;
  worker_ = std::move(worker);
  bytes_ = bytes + sizeof(RowState) * plan.height;
  width_ = plan.width;
  height_ = plan.height;
  channels_ = plan.channels;
  d_ = plan.d;
  radius_ = plan.radius;
  columns_ = cols;
  workers_ = workers;
  sum_slots_ = sum_slots;
  path_slots_ = path_slots;
  stride_ = stride;
}

void Workspace::Row(int worker, int y) const {
  const Plan& p = *plan_;
  const Worker& wk = worker_[worker];
  const int h = p.height, r = p.radius, cols = p.columns, d = p.d;
  const size_t row_size = static_cast<size_t>(cols) * d;
  const size_t path_size = (static_cast<size_t>(cols + 2) * 3 + 1) * stride_;
  const size_t min_size = static_cast<size_t>(cols + 2) * 4;
  auto sum_row = [&](int k) { return sums_ + row_size * (k % sum_slots_); };

  // Horizontal sums of the row entering the block (all of the first block
  // for the first row), once the slot's previous row has no reader left.
  CostRow cost_row;
  cost_row.width = p.width;
  cost_row.min_x = p.min_x;
  cost_row.columns = cols;
  cost_row.min_d = p.min_d;
  cost_row.d = d;
  for (int k = y == 0 ? 0 : y + r; k <= std::min(y + r, h - 1); ++k) {
    if (k >= sum_slots_) WaitFor(rows_[k - sum_slots_ + r].cost, 1);
    PrepareCostRow(*left_, *right_, k, p.ftzero, wk.planes, cost_row);
    kernels_->pixel_cost(cost_row, wk.pixel);
    kernels_->horizontal_sums(wk.pixel, cols, d, r, sum_row(k));
    rows_[k].sums.store(1, std::memory_order_release);
  }

  // The block cost, rows clamped to the image.
  for (int j = 0; j <= 2 * r; ++j) {
    const int k = std::min(std::max(y - r + j, 0), h - 1);
    WaitFor(rows_[k].sums, 1);
    wk.sum_rows[j] = sum_row(k);
  }
  kernels_->vertical_sum(wk.sum_rows, 2 * r + 1, static_cast<int>(row_size),
                         static_cast<int16_t>(p.p2), wk.cost);
  rows_[y].cost.store(1, std::memory_order_release);

  // Forward paths, block by block behind the row above; the row's slot is
  // free once the row after its previous occupant is through.
  if (y >= path_slots_) WaitFor(rows_[y - path_slots_ + 1].progress, cols);
  PathRow pr;
  pr.c = wk.cost;
  pr.s = wk.sum;
  const int prev_slot = y == 0 ? path_slots_ : (y - 1) % path_slots_;
  pr.prev = paths_ + path_size * prev_slot;
  pr.prev_min = path_mins_ + min_size * prev_slot;
  pr.cur = paths_ + path_size * (y % path_slots_);
  pr.cur_min = path_mins_ + min_size * (y % path_slots_);
  pr.h[0] = wk.h[0];
  pr.h[1] = wk.h[1];
  pr.best_cost = wk.best_cost;
  pr.best_d = wk.best_d;
  pr.d = d;
  pr.stride = stride_;
  pr.p1 = p.p1;
  pr.p2 = p.p2;
  std::fill_n(pr.h[1], d, int16_t{0});
  pr.h_min = 0;
  for (int x0 = 0; x0 < cols; x0 += kBlock) {
    const int x1 = std::min(x0 + kBlock, cols);
    if (y > 0) WaitFor(rows_[y - 1].progress, std::min(x1 + 1, cols));
    kernels_->forward(pr, x0, x1);
    rows_[y].progress.store(x1, std::memory_order_release);
  }

  // The backward path, then the choice of each column.
  std::fill_n(pr.h[cols & 1], d, int16_t{0});
  pr.h_min = 0;
  kernels_->backward(pr, cols);

  SelectionRow sr;
  sr.s = wk.sum;
  sr.best_cost = wk.best_cost;
  sr.best_d = wk.best_d;
  sr.width = p.width;
  sr.min_x = p.min_x;
  sr.columns = cols;
  sr.d = d;
  sr.min_d = p.min_d;
  sr.uniqueness = p.uniqueness;
  sr.max_lr_diff = p.max_lr_diff;
  sr.right_disp = wk.right_disp;
  sr.right_cost = wk.right_cost;
  SelectRow(*kernels_, sr, raw_->ptr<int16_t>(y));
}

void Workspace::Match(const cv::Mat& left, const cv::Mat& right, const Plan& plan,
                      const Kernels& kernels, cv::Mat& raw) {
  raw.create(plan.height, plan.width, CV_16S);
  const int workers = std::max(1, std::min(cv::getNumThreads(), plan.height));
  Layout(plan, workers);
  if (plan.columns <= 0) {
    raw.setTo(cv::Scalar::all((plan.min_d - 1) * 16));
    return;
  }
  for (int y = 0; y < plan.height; ++y) {
    rows_[y].sums.store(0, std::memory_order_relaxed);
    rows_[y].cost.store(0, std::memory_order_relaxed);
    rows_[y].progress.store(0, std::memory_order_relaxed);
  }
  next_row_.store(0, std::memory_order_relaxed);
  left_ = &left;
  right_ = &right;
  raw_ = &raw;
  plan_ = &plan;
  kernels_ = &kernels;
  cv::parallel_for_(cv::Range(0, workers), Body(*this), workers);
  left_ = right_ = nullptr;
  raw_ = nullptr;
  plan_ = nullptr;
  kernels_ = nullptr;
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
