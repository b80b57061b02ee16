// The matcher's driver.
//
// The paths from the row above make every row depend on the one before it,
// so the rows of a frame run as a wavefront. Each worker claims the next band
// of kBandRows rows and moves along them in blocks of columns, each row a
// couple of blocks behind the one above; the first row of a band follows the
// last row of the band before, which another worker runs. A band computes
// its own pixel costs (and those of the rows around it that its block sums
// need), so the only data that passes between workers is one row of path
// costs per band: moving the rows themselves between cores costs more than
// matching them.
//
// A worker only ever waits for bands claimed before its own, which are all
// being worked on, so the wavefront cannot stall whatever the number of
// threads (or if the bodies run one after the other), and every row's
// arithmetic is the same whichever worker runs it: the result does not depend
// on the thread count.
#include "dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <thread>

#include "parallel.hpp"
#include "pixel_cost.hpp"
#include "selection.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// Columns per block of the wavefront, and rows per band.
constexpr int kBlock = 8;
constexpr int kBandRows = 4;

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
  // in [0, 2 * ftzero], wrapped to a byte when ftzero is 128 or more, and the
  // intensity's cost is shifted by 2.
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

struct alignas(64) Workspace::BandState {
  std::atomic<int> progress{0};    // columns of the band's last row through the forward paths
  std::atomic<int> first_done{0};  // 1 once the band's first row no longer reads the edge row
};

struct Workspace::Worker {
  int16_t* pixel = nullptr;  // one row's pixel costs
  int16_t* sums = nullptr;   // horizontal sums of the band's rows and kBandRows + 2r around
  int16_t* cost = nullptr;   // the block costs of the band's rows
  int16_t* sum = nullptr;    // their summed path costs
  int16_t* paths = nullptr;  // path costs of all but the band's last row
  int16_t* path_mins = nullptr;
  int16_t* h[kBandRows][2] = {};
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
        const int band = ws_.next_band_.fetch_add(1, std::memory_order_relaxed);
        if (band >= ws_.bands_) break;
        ws_.Band(w, band);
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
  // The disparity offset and the first matched column change no buffer.
  if (plan.width == width_ && plan.height == height_ && plan.channels == channels_ &&
      plan.d == d_ && plan.radius == radius_ && cols == columns_ && workers == workers_)
    return;
  const int d = plan.d, w = plan.width, r = plan.radius;
  const int stride = d + kGuard;
  const int bands = (plan.height + kBandRows - 1) / kBandRows;
  const int edge_slots = workers + 1;
  // A row of path costs: columns -1 to cols, three paths each, and one
  // vector more for the last vector's d = D guard; the same for the
  // horizontal buffers, one vector and its two guards.
  const size_t path_size = (static_cast<size_t>(cols + 2) * 3 + 1) * stride;
  const size_t min_size = static_cast<size_t>(cols + 2) * 4;
  const size_t row_size = static_cast<size_t>(cols) * d;
  const size_t h_size = stride + kGuard;
  const int path_rows = edge_slots + 1 + workers * (kBandRows - 1);

  std::unique_ptr<Worker[]> worker(new Worker[workers]);
  std::unique_ptr<uint8_t[]> arena;
  size_t bytes = 0;
  int16_t *edges = nullptr, *edge_mins = nullptr, *median = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t* base = pass == 0 ? nullptr : arena.get();
    if (base != nullptr) base += (kAlign - reinterpret_cast<uintptr_t>(base) % kAlign) % kAlign;
    Carver c(base);
    // All path-cost rows in one run, so that one loop sets their guards.
    edges = c.Take<int16_t>(path_size * path_rows);
    edge_mins = c.Take<int16_t>(min_size * path_rows);
    median = c.Take<int16_t>(static_cast<size_t>(workers) * 3 * w);
    for (int i = 0; i < workers; ++i) {
      Worker& k = worker[i];
      k.paths = edges ? edges + path_size * (edge_slots + 1 + i * (kBandRows - 1)) : nullptr;
      k.path_mins =
          edge_mins ? edge_mins + min_size * (edge_slots + 1 + i * (kBandRows - 1)) : nullptr;
      k.pixel = c.Take<int16_t>(row_size);
      k.sums = c.Take<int16_t>(row_size * (kBandRows + 2 * r));
      k.cost = c.Take<int16_t>(row_size * kBandRows);
      k.sum = c.Take<int16_t>(row_size * kBandRows);
      for (auto& h : k.h) {
        h[0] = c.Take<int16_t>(h_size);
        h[1] = c.Take<int16_t>(h_size);
      }
      k.best_cost = c.Take<int16_t>(cols);
      k.best_d = c.Take<int16_t>(cols);
      k.right_disp = c.Take<int16_t>(w);
      k.right_cost = c.Take<int16_t>(w);
      k.planes = c.Take<uint8_t>(CostRowScratch(w, plan.channels));
      k.sum_rows = c.Take<const int16_t*>(2 * r + 1);
    }
    if (pass == 0) {
      bytes = c.Size();
      arena.reset(new uint8_t[bytes]);
    }
  }

  // Guards hold kGuardCost; the columns beside the image, and the row
  // above the first (the zero row, after the edge ring), hold zero costs and
  // minima. Only matched columns are written later, so this stays true.
  std::fill(edges, edges + path_size * path_rows, kGuardCost);
  for (int row = 0; row < path_rows; ++row) {
    int16_t* base = edges + path_size * row;
    const bool zero_row = row == edge_slots;
    for (int x = -1; x <= cols; ++x) {
      if (!zero_row && x >= 0 && x < cols) continue;
      for (int k = 0; k < 3; ++k) std::fill_n(PathAt(base, stride, x, k), d, int16_t{0});
    }
  }
  std::fill(edge_mins, edge_mins + min_size * path_rows, int16_t{0});
  for (int i = 0; i < workers; ++i) {
    for (auto& h : worker[i].h) {
      for (int16_t*& p : h) {
        std::fill_n(p, h_size, kGuardCost);
        p += kGuard;
      }
    }
  }

  band_state_.reset(new BandState[bands]);
  arena_ = std::move(arena);
  edges_ = edges;
  edge_mins_ = edge_mins;
  median_ = median;
  worker_ = std::move(worker);
  bytes_ = bytes + sizeof(BandState) * bands;
  width_ = plan.width;
  height_ = plan.height;
  channels_ = plan.channels;
  d_ = plan.d;
  radius_ = plan.radius;
  columns_ = cols;
  workers_ = workers;
  bands_ = bands;
  edge_slots_ = edge_slots;
  stride_ = stride;
  path_size_ = path_size;
  min_size_ = min_size;
}

void Workspace::Band(int worker, int band) const {
  const Plan& p = *plan_;
  const Worker& wk = worker_[worker];
  const int h = p.height, r = p.radius, cols = p.columns, d = p.d;
  const size_t row_size = static_cast<size_t>(cols) * d;
  const int y0 = band * kBandRows, rows = std::min(kBandRows, h - y0);

  // Horizontal sums of the band's rows and of the rows its blocks reach.
  const int k0 = std::max(y0 - r, 0), k1 = std::min(y0 + rows - 1 + r, h - 1);
  CostRow cost_row;
  cost_row.width = p.width;
  cost_row.min_x = p.min_x;
  cost_row.columns = cols;
  cost_row.min_d = p.min_d;
  cost_row.d = d;
  for (int k = k0; k <= k1; ++k) {
    PrepareCostRow(*left_, *right_, k, p.ftzero, wk.planes, cost_row);
    kernels_->pixel_cost(cost_row, wk.pixel);
    kernels_->horizontal_sums(wk.pixel, cols, d, r, wk.sums + row_size * (k - k0));
  }

  // Block costs, rows clamped to the image, and each row's path state.
  PathRow pr[kBandRows];
  for (int i = 0; i < rows; ++i) {
    const int y = y0 + i;
    for (int j = 0; j <= 2 * r; ++j) {
      const int k = std::min(std::max(y - r + j, 0), h - 1);
      wk.sum_rows[j] = wk.sums + row_size * (k - k0);
    }
    PathRow& row = pr[i];
    int16_t* cost = wk.cost + row_size * i;
    kernels_->vertical_sum(wk.sum_rows, 2 * r + 1, static_cast<int>(row_size),
                           static_cast<int16_t>(p.p2), cost);
    row.c = cost;
    row.s = wk.sum + row_size * i;
    if (i > 0) {
      row.prev = wk.paths + path_size_ * (i - 1);
      row.prev_min = wk.path_mins + min_size_ * (i - 1);
    } else {
      const int slot = band == 0 ? edge_slots_ : (band - 1) % edge_slots_;
      row.prev = edges_ + path_size_ * slot;
      row.prev_min = edge_mins_ + min_size_ * slot;
    }
    if (i < rows - 1) {
      row.cur = wk.paths + path_size_ * i;
      row.cur_min = wk.path_mins + min_size_ * i;
    } else {
      row.cur = edges_ + path_size_ * (band % edge_slots_);
      row.cur_min = edge_mins_ + min_size_ * (band % edge_slots_);
    }
    row.h[0] = wk.h[i][0];
    row.h[1] = wk.h[i][1];
    row.best_cost = wk.best_cost;
    row.best_d = wk.best_d;
    row.d = d;
    row.stride = stride_;
    row.p1 = p.p1;
    row.p2 = p.p2;
    std::fill_n(row.h[1], d, int16_t{0});
    row.h_min = 0;
  }

  // The edge slot this band writes is free once the first row of the band
  // after its previous occupant has passed it.
  if (band >= edge_slots_) WaitFor(band_state_[band - edge_slots_ + 1].first_done, 1);

  // Forward paths: row i takes block j - 2 i at step j, two blocks behind
  // the row above; the first row follows the band above the same way.
  const int blocks = (cols + kBlock - 1) / kBlock;
  for (int step = 0; step < blocks + 2 * (rows - 1); ++step) {
    for (int i = 0; i < rows; ++i) {
      const int b = step - 2 * i;
      if (b < 0 || b >= blocks) continue;
      const int x0 = b * kBlock, x1 = std::min(x0 + kBlock, cols);
      if (i == 0 && band > 0) WaitFor(band_state_[band - 1].progress, std::min(x1 + 1, cols));
      kernels_->forward(pr[i], x0, x1);
      if (i == rows - 1) band_state_[band].progress.store(x1, std::memory_order_release);
      if (i == 0 && b == blocks - 1)
        band_state_[band].first_done.store(1, std::memory_order_release);
    }
  }

  // The backward path, then the choice of each column, row by row.
  for (int i = 0; i < rows; ++i) {
    PathRow& row = pr[i];
    std::fill_n(row.h[cols & 1], d, int16_t{0});
    row.h_min = 0;
    kernels_->backward(row, cols);

    SelectionRow sr;
    sr.s = row.s;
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
    SelectRow(*kernels_, sr, raw_->ptr<int16_t>(y0 + i));
  }
}

void Workspace::Match(const cv::Mat& left, const cv::Mat& right, const Plan& plan,
                      const Kernels& kernels, cv::Mat& raw) {
  raw.create(plan.height, plan.width, CV_16S);
  const int workers =
      std::max(1, std::min(cv::getNumThreads(), (plan.height + kBandRows - 1) / kBandRows));
  Layout(plan, workers);
  if (plan.columns <= 0) {
    raw.setTo(cv::Scalar::all((plan.min_d - 1) * 16));
    return;
  }
  for (int b = 0; b < bands_; ++b) {
    band_state_[b].progress.store(0, std::memory_order_relaxed);
    band_state_[b].first_done.store(0, std::memory_order_relaxed);
  }
  next_band_.store(0, std::memory_order_relaxed);
  left_ = &left;
  right_ = &right;
  raw_ = &raw;
  plan_ = &plan;
  kernels_ = &kernels;
  ParallelFor(cv::Range(0, workers), Body(*this), workers);
  left_ = right_ = nullptr;
  raw_ = nullptr;
  plan_ = nullptr;
  kernels_ = nullptr;
}

}  // namespace stereo
}  // namespace detail
}  // namespace torvane
