// The matcher's driver.
//
// The paths from the row above make every row depend on the one before it,
// so the rows of a frame run as a wavefront. Each worker claims the next band
// of rows (BandRows, fewer on a slow core: NextBandRows) and moves along them
// in blocks of columns, each row a few columns behind the one above; the
// first row of a band follows the last row of the band before, which another
// worker runs. Within a band the path costs pass from row to row through
// short rings of columns that stay in the core's cache; the backward path and
// the choice of each row's disparities follow once the band's forward paths
// are done, shared with the workers that have no band left.
//
// The block cost of a row is a running sum down each column: that of the row
// above, plus the horizontal sums of the row entering the block, less those of
// the row leaving it, saturated at each step, so that a saturated value is
// carried down the column as in OpenCV. A band makes the horizontal sums of
// the rows its block costs need, or takes them from the band before where the
// same worker ran it; the band's last row passes its block costs and path
// costs to the next band through a ring of edge rows.
//
// A worker only ever waits for bands claimed before its own, which are all
// being worked on, so the wavefront cannot stall whatever the number of
// threads (or if the bodies run one after the other), and every row's
// arithmetic is the same whichever worker runs it: the result does not depend
// on the thread count.
#include "dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <opencv2/calib3d.hpp>
#include <thread>

#include "parallel.hpp"
#include "pixel_cost.hpp"
#include "selection.hpp"

namespace torvane {
namespace detail {
namespace stereo {
namespace {

// Columns per block of the wavefront (one call of the path kernels), and
// the columns each row of a band runs behind the one above. The band below
// follows a band's last row, so on several threads the rows run close behind
// each other, and the last row leads the next band by only a few columns,
// while each call still takes enough columns for what it costs to set up
// (the kernels' constants and registers). One thread has no band below
// waiting: a row there follows the one above a whole block behind.
constexpr int kBlock = 32;
constexpr int kLag = 4;
// The columns of one thread's rings of path costs (those of a band's rows
// but the last); several threads' are kPathRing.
constexpr int kPathRingOne = 128;
constexpr int kMaxBandRows = 8;
// The fewest rows a slow worker takes (NextBandRows): below four, what a
// band makes again (pixel costs, its first row's edge rows) costs more than
// the waits it saves, and bands of four rows, those of the widest rows, keep
// their height.
constexpr int kMinBandRows = 4;
// Columns of horizontal sums made at a time, as the wavefront reaches them,
// and the columns a worker keeps of each row of them when it does not carry
// whole rows from one band to its next.
constexpr int kStrip = 64;
constexpr int kSumRing = 4 * kStrip;

// Rows per band: on several threads, more rows pass fewer edge rows between
// workers and make fewer pixel costs again (a worker rarely runs two bands in
// a row), but a band keeps the block costs and sums of all its rows for its
// backward pass, and past some width those no longer come back from the
// caches. Measured on eight threads of a core with 1 MB of L2 and 32 MB of L3
// shared by eight: eight rows are the faster up to rows of costs of about
// 640 KB (3 to 11 % at 1280x720 with 64 to 256 disparities, rows of 152 to
// 512 KB), and four beyond (6 % at 1920x1080 with 256, rows of 832 KB). On one
// thread every band follows the one before on the same core, which carries
// its rows over: the shortest bands whose backward pass can take two rows at
// once keep the least in the cache.
int BandRows(const Plan& plan, int workers) {
  if (workers == 1) return 2;
  const size_t row_bytes = static_cast<size_t>(std::max(plan.columns, 0)) * plan.d * 2;
  return row_bytes <= (size_t{640} << 10) ? kMaxBandRows : 4;
}
// A row below reads the columns of its block and one beside it on each side
// of the row above, which has by then done its own block, a lag further on.
static_assert(kLag >= 1 && kLag <= kBlock && kPathRing >= kBlock + kLag + 2 &&
                  kPathRingOne >= 2 * kBlock + 2,
              "the ring of path costs is too short");
static_assert((kPathRingOne & (kPathRingOne - 1)) == 0, "a ring's columns are a power of two");
// A band makes the same strip of all its rows of sums when its first row
// reaches it (or earlier, where Band finds the ring has room); its last row
// reads them (kMaxBandRows - 1) kLag columns behind, and the strip made next
// must not overwrite what it still reads.
static_assert(kStrip % kBlock == 0 && kSumRing % kStrip == 0 &&
                  kSumRing - kStrip >= (kMaxBandRows - 1) * kLag,
              "the ring of horizontal sums is too short");

constexpr size_t kAlign = 64;

// name, prepare, pixel_cost, horizontal_sums, first_cost, forward, backward,
// backward_pair, rivalled, end_row
const Kernels kBaseline = {
    "baseline",      PrepareCostRow,   PixelCostBaseline, HorizontalSumsBaseline, FirstCostBaseline,
    ForwardBaseline, BackwardBaseline, nullptr,           RivalledBaseline,       EndRow};
#ifdef TORVANE_STEREO_AVX2
const Kernels kAvx2 = {
    "avx2",      PrepareCostRowAvx2, PixelCostAvx2, HorizontalSumsAvx2, FirstCostAvx2,
    ForwardAvx2, BackwardAvx2,       nullptr,       RivalledAvx2,       EndRow};
const Kernels kAvx512 = {
    "avx512",      PrepareCostRowAvx512, PixelCostAvx512,    HorizontalSumsAvx512, FirstCostAvx512,
    ForwardAvx512, BackwardAvx512,       BackwardPairAvx512, RivalledAvx512,       EndRowAvx512};
#endif

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `value` reaches `at_least`, meanwhile calling `work` until it
// returns false (it has nothing left to do, for now); spins, then yields.
template <typename Work>
void WaitFor(const std::atomic<int>& value, int at_least, Work&& work) {
  for (int spin = 0; value.load(std::memory_order_acquire) < at_least;) {
    if (work())
      spin = 0;
    else if (spin++ < 256)
      Pause();
    else
      std::this_thread::yield();
  }
}

void WaitFor(const std::atomic<int>& value, int at_least) {
  WaitFor(value, at_least, [] { return false; });
}

// Rows per backward pass: two where the kernels take a pair.
int BackwardRows(const Kernels& kernels) { return kernels.backward_pair != nullptr ? 2 : 1; }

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

const Kernels* Avx512Kernels() {
#ifdef TORVANE_STEREO_AVX2
  return &kAvx512;
#else
  return nullptr;
#endif
}

const Kernels& SelectKernels() {
  const Kernels* avx512 = Avx512Kernels();
  if (avx512 != nullptr && cv::checkHardwareSupport(CV_CPU_AVX_512BW) &&
      cv::checkHardwareSupport(CV_CPU_AVX_512VL))
    return *avx512;
  const Kernels* avx2 = Avx2Kernels();
  if (avx2 != nullptr && cv::checkHardwareSupport(CV_CPU_AVX2)) return *avx2;
  return BaselineKernels();
}

struct alignas(64) Workspace::BandState {
  std::atomic<int> progress{0};    // columns of the band's last row through the forward paths
  std::atomic<int> first_done{0};  // 1 once the band's first row no longer reads the edge rows
  std::atomic<int> done{0};        // 1 once the band no longer reads its own edge row
  // The backward passes, a row or a pair of rows each, which any worker
  // without a band of its own may take once `open` is 1; `rows`, `y0` and
  // `tasks` are set before.
  std::atomic<int> open{0};
  std::atomic<int> next_task{0};
  std::atomic<int> tasks_done{0};
  const PathRow* rows = nullptr;
  int y0 = 0, row_count = 0, tasks = 0;
};

struct Workspace::Worker {
  int16_t* pixel = nullptr;  // one strip's pixel costs, kStrip + 2r columns
  int16_t* sums = nullptr;   // ring of rows of horizontal sums, row k in slot k % sum_slots_
  CostRow* rows = nullptr;   // each slot's row, prepared for the pixel cost
  int last_band = -1;        // the band this worker ran last in this frame
  int last_row = -1;         // the last whole row in `sums`
  int16_t* cost = nullptr;   // the block costs of all but the band's last row
  int16_t* sum = nullptr;    // the band's summed path costs
  int16_t* paths = nullptr;  // rings of path costs of all but the band's last row
  int16_t* path_mins = nullptr;
  int16_t* h[kMaxBandRows][2] = {};
  int16_t* column = nullptr;  // one column's final sums
  int16_t* right_disp = nullptr;
  int16_t* right_cost = nullptr;
  int16_t* choice = nullptr;  // two rows' smallest sums and their disparities
  uint8_t* planes = nullptr;  // each slot's planes, CostRowScratch bytes apart
  const int16_t** sum_rows = nullptr;
  std::atomic<int> taken{0};                   // 1 once a stripe of this call runs this worker
  std::atomic<std::thread::id> last_thread{};  // the thread that ran it last
  // This worker's pace: nanoseconds per row of its backward passes, a
  // running mean over its bands of this and earlier calls; 0 before the first.
  std::atomic<uint32_t> row_time{0};
};

class Workspace::Body : public cv::ParallelLoopBody {
 public:
  explicit Body(const Workspace& ws) : ws_(ws) {}
  void operator()(const cv::Range& range) const override {
    for (int i = range.start; i < range.end; ++i) {
      const int w = ws_.TakeWorker();
      for (;;) {
        // The next band's number and rows, claimed together.
        const int want = ws_.NextBandRows(w);
        uint64_t next = ws_.next_band_.load(std::memory_order_relaxed);
        int band = 0, y0 = 0, rows = 0;
        for (;;) {
          band = static_cast<int>(next >> 32);
          y0 = static_cast<int>(next & 0xffffffffu);
          if (y0 >= ws_.height_) break;
          rows = std::min(want, ws_.height_ - y0);
          const uint64_t after =
              (static_cast<uint64_t>(band + 1) << 32) | static_cast<uint32_t>(y0 + rows);
          if (ws_.next_band_.compare_exchange_weak(next, after, std::memory_order_relaxed)) break;
        }
        if (y0 >= ws_.height_) {
          // No band is left: wait for those still being worked on before
          // leaving, so that the pool's threads leave the call together and
          // are all still spinning when the passes after it hand out their
          // stripes. One that left early would have gone to sleep by then,
          // and waking it takes longer than its stripe of the median. Only
          // claimed bands are waited for, so this cannot stall either.
          //
          // Meanwhile it takes the backward passes of rows of the bands
          // still in flight, so that the last bands end sooner.
          WaitFor(ws_.finished_, band, [&] { return ws_.HelpBackward(w, band); });
          break;
        }
        ws_.Band(w, band, y0, rows);
        ws_.finished_.fetch_add(1, std::memory_order_release);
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
  const int band_rows = BandRows(plan, workers);
  // Every band but the last has at least `fewest` rows.
  const int fewest = workers == 1 ? band_rows : std::min(band_rows, kMinBandRows);
  const int bands = (plan.height + fewest - 1) / fewest;
  const int edge_slots = workers + 1;
  // Rows of horizontal sums of a worker: those its band's block costs read.
  const int sum_slots = band_rows + 2 * r + 1;
  // One thread carries whole rows of sums from band to band; several keep
  // the columns the wavefront still reads.
  const int sum_columns = workers == 1 ? cols : std::min(cols, kSumRing);
  const size_t sum_size = static_cast<size_t>(sum_columns) * d;
  const size_t strip_size = static_cast<size_t>(kStrip + 2 * r) * d;
  const size_t scratch = CostRowScratch(w, plan.channels);
  // A row of path costs: columns -1 to cols, three paths each, and one
  // vector more for the last vector's d = D guard; the same for the
  // horizontal buffers, one vector and its two guards.
  const size_t path_size = (static_cast<size_t>(cols + 2) * 3 + 1) * stride;
  const size_t min_size = static_cast<size_t>(cols + 2) * 4;
  const size_t row_size = static_cast<size_t>(cols) * d;
  const size_t h_size = stride + kGuard;
  const int path_rows = edge_slots + 1;
  // The rows within a band are read a few columns behind (a block on one
  // thread): rings do.
  const int lag = workers == 1 ? kBlock : kLag;
  const int ring = workers == 1 ? kPathRingOne : kPathRing;
  const size_t ring_size = (static_cast<size_t>(ring + 1) * 3 + 1) * stride;
  const size_t ring_min_size = static_cast<size_t>(ring + 1) * 4;

  std::unique_ptr<Worker[]> worker(new Worker[workers]);
  std::unique_ptr<uint8_t[]> arena;
  size_t bytes = 0;
  int16_t *edges = nullptr, *edge_mins = nullptr, *edge_costs = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t* base = pass == 0 ? nullptr : arena.get();
    if (base != nullptr) base += (kAlign - reinterpret_cast<uintptr_t>(base) % kAlign) % kAlign;
    Carver c(base);
    // All path-cost rows in one run, so that one loop sets their guards.
    edges = c.Take<int16_t>(path_size * path_rows);
    edge_mins = c.Take<int16_t>(min_size * path_rows);
    edge_costs = c.Take<int16_t>(row_size * edge_slots);
    for (int i = 0; i < workers; ++i) {
      Worker& k = worker[i];
      k.paths = c.Take<int16_t>(ring_size * (band_rows - 1));
      k.path_mins = c.Take<int16_t>(ring_min_size * (band_rows - 1));
      k.pixel = c.Take<int16_t>(strip_size);
      k.sums = c.Take<int16_t>(sum_size * sum_slots);
      k.rows = c.Take<CostRow>(sum_slots);
      k.cost = c.Take<int16_t>(row_size * (band_rows - 1));
      k.sum = c.Take<int16_t>(row_size * band_rows);
      for (auto& h : k.h) {
        h[0] = c.Take<int16_t>(h_size);
        h[1] = c.Take<int16_t>(h_size);
      }
      // Two of each, for kernels that run the backward pass on two rows.
      k.column = c.Take<int16_t>(size_t{2} * d);
      k.right_disp = c.Take<int16_t>(size_t{2} * w + 1);
      k.right_cost = c.Take<int16_t>(size_t{2} * w);
      k.choice = c.Take<int16_t>(size_t{4} * cols);
      k.planes = c.Take<uint8_t>(scratch * sum_slots);
      k.sum_rows = c.Take<const int16_t*>(r + 1);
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
      for (int k = 0; k < 3; ++k) std::fill_n(PathAt(base, stride, x + 1, k), d, int16_t{0});
    }
  }
  std::fill(edge_mins, edge_mins + min_size * path_rows, int16_t{0});
  for (int i = 0; i < workers; ++i) {
    int16_t* rings = worker[i].paths;
    std::fill(rings, rings + ring_size * (band_rows - 1), kGuardCost);
    for (int j = 0; j < band_rows - 1; ++j)
      for (int k = 0; k < 3; ++k)
        std::fill_n(PathAt(rings + ring_size * j, stride, 0, k), d, int16_t{0});
    std::fill_n(worker[i].path_mins, ring_min_size * (band_rows - 1), int16_t{0});
  }
  for (int i = 0; i < workers; ++i) {
    for (int j = 0; j < sum_slots; ++j) new (worker[i].rows + j) CostRow();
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
  edge_costs_ = edge_costs;
  worker_ = std::move(worker);
  bytes_ = bytes + sizeof(BandState) * bands;
  lag_ = lag;
  ring_ = ring;
  ring_size_ = ring_size;
  ring_min_size_ = ring_min_size;
  width_ = plan.width;
  height_ = plan.height;
  channels_ = plan.channels;
  d_ = plan.d;
  radius_ = plan.radius;
  columns_ = cols;
  workers_ = workers;
  bands_ = bands;
  band_rows_ = band_rows;
  edge_slots_ = edge_slots;
  sum_slots_ = sum_slots;
  sum_columns_ = sum_columns;
  sum_size_ = sum_size;
  scratch_ = scratch;
  stride_ = stride;
  path_size_ = path_size;
  min_size_ = min_size;
}

// A worker's buffers are in the caches of the core that ran it in the call
// before, and which pool thread runs which stripe changes from call to call.
// So a thread takes the worker it ran last where it can: a frame does not
// begin with every worker's buffers on another core. (The thread is kept in
// the worker, not in thread-local storage, which a library loaded and
// unloaded at run time would leave behind in the pool's threads.)
int Workspace::TakeWorker() const {
  const std::thread::id me = std::this_thread::get_id();
  auto take = [this](int w) {
    int free = 0;
    return worker_[w].taken.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed);
  };
  int w = -1;
  for (int k = 0; w < 0 && k < workers_; ++k)
    if (worker_[k].last_thread.load(std::memory_order_relaxed) == me && take(k)) w = k;
  // There are as many stripes as workers, each taking one.
  for (int k = 0; w < 0 && k < workers_; ++k)
    if (take(k)) w = k;
  worker_[w].last_thread.store(me, std::memory_order_relaxed);
  return w;
}

// The cores of a machine shared with others do not all run at one pace, and
// the wavefront moves at that of its slowest band: a band's first row
// follows the last row of the band above, which crosses the frame in a time
// proportional to its band's rows times its core's time per row. So a worker
// slower than the fastest takes fewer rows, in proportion, and holds up the
// bands below it no more than the others do. The pace compared is that of
// the backward passes, which wait for nothing; up to an eighth slower than
// the fastest still takes whole bands.
int Workspace::NextBandRows(int worker) const {
  const uint32_t mine = worker_[worker].row_time.load(std::memory_order_relaxed);
  if (workers_ == 1 || mine == 0) return band_rows_;
  uint32_t fastest = mine;
  for (int w = 0; w < workers_; ++w) {
    const uint32_t t = worker_[w].row_time.load(std::memory_order_relaxed);
    if (t != 0 && t < fastest) fastest = t;
  }
  const uint64_t rows =
      uint64_t{9} * static_cast<uint64_t>(band_rows_) * fastest / (uint64_t{8} * mine);
  return std::max(std::min(kMinBandRows, band_rows_), std::min(band_rows_, static_cast<int>(rows)));
}

void Workspace::Band(int worker, int band, int y0, int rows) const {
  const Plan& p = *plan_;
  Worker& wk = worker_[worker];
  const int h = p.height, r = p.radius, cols = p.columns, d = p.d;
  const size_t row_size = static_cast<size_t>(cols) * d;
  // Row k's horizontal sums, as a pointer that column x of a block starting
  // at x0 is `d * x` past: the ring keeps sum_columns_ columns of each row.
  auto sums = [&](int k, int x0) {
    return wk.sums + sum_size_ * (k % sum_slots_) + static_cast<long>(x0 % sum_columns_ - x0) * d;
  };

  // The rows of horizontal sums that this band's block costs add and
  // subtract. A worker that ran the band above has most of them already,
  // where it keeps whole rows; otherwise it makes them again, which costs
  // less than moving them from the core that made them. They are made a
  // strip of columns at a time as the band's first row reaches it, so that
  // the block costs read them from the core's nearest cache.
  const int k1 = std::min(y0 + rows - 1 + r, h - 1);
  int k0 = std::max(y0 - r - 1, 0);
  const bool whole_rows = sum_columns_ == cols;
  if (whole_rows && band > 0 && wk.last_band == band - 1) k0 = std::max(k0, wk.last_row + 1);
  wk.last_band = band;
  wk.last_row = whole_rows ? std::max(k1, k0 - 1) : -1;
  for (int k = k0; k <= k1; ++k) {
    CostRow& row = wk.rows[k % sum_slots_];
    row.width = p.width;
    row.min_x = p.min_x;
    row.columns = cols;
    row.min_d = p.min_d;
    row.d = d;
    kernels_->prepare(*left_, *right_, k, p.ftzero, wk.planes + scratch_ * (k % sum_slots_), row);
  }
  auto make_strip = [&](int x0) {
    const int x1 = std::min(x0 + kStrip, cols);
    const int a = std::max(x0 - r, 0), b = std::min(x1 + r, cols);
    for (int k = k0; k <= k1; ++k) {
      CostRow row = wk.rows[k % sum_slots_];
      row.min_x += a;
      row.columns = b - a;
      kernels_->pixel_cost(row, wk.pixel);
      // The strip's own columns, straight into the ring: column x of the
      // pixel costs is column a + x of the image.
      kernels_->horizontal_sums(wk.pixel, b - a, d, r, x0 - a, x1 - a,
                                sums(k, x0) + static_cast<long>(a) * d);
    }
  };

  // Each row's block costs and path state; the last row's go to the edge
  // ring, for the next band.
  const int slot = band % edge_slots_, prev_slot = (band + edge_slots_ - 1) % edge_slots_;
  PathRow pr[kMaxBandRows];
  int16_t* cost[kMaxBandRows];
  int add_row[kMaxBandRows] = {}, sub_row[kMaxBandRows] = {};
  for (int i = 0; i < rows; ++i) {
    PathRow& row = pr[i];
    cost[i] = i < rows - 1 ? wk.cost + row_size * i : edge_costs_ + row_size * slot;
    row.c = cost[i];
    row.s = wk.sum + row_size * i;
    const int y = y0 + i;
    if (y > 0) {
      // The running block cost; the first matched column adds before it
      // subtracts while rows still enter the block.
      row.above = i > 0 ? cost[i - 1] : edge_costs_ + row_size * prev_slot;
      add_row[i] = std::min(y + r, h - 1);
      sub_row[i] = std::max(y - r - 1, 0);
      row.add_first = y + r < h;
    }
    row.columns = cols;
    if (i > 0) {
      row.prev = wk.paths + ring_size_ * (i - 1);
      row.prev_min = wk.path_mins + ring_min_size_ * (i - 1);
      row.prev_wrap = ring_;
    } else {
      const int from = band == 0 ? edge_slots_ : prev_slot;
      row.prev = edges_ + path_size_ * from;
      row.prev_min = edge_mins_ + min_size_ * from;
    }
    if (i < rows - 1) {
      row.cur = wk.paths + ring_size_ * i;
      row.cur_min = wk.path_mins + ring_min_size_ * i;
      row.cur_wrap = ring_;
    } else {
      row.cur = edges_ + path_size_ * slot;
      row.cur_min = edge_mins_ + min_size_ * slot;
      // Another core reads them, and the block costs: stored past this
      // one's caches, they are not fetched from it line by line, nor claimed
      // back from the last reader when written again.
      row.stream = workers_ > 1;
    }
    row.h[0] = wk.h[i][0];
    row.h[1] = wk.h[i][1];
    row.column = wk.column + (i & 1) * d;
    row.choice = wk.choice + (i & 1) * 2 * cols;
    row.d = d;
    row.stride = stride_;
    row.p1 = p.p1;
    row.p2 = p.p2;
    std::fill_n(row.h[1], d, int16_t{0});
    row.h_min = 0;
  }

  // The edge slot this band writes is free once the first row of the band
  // after its previous occupant has passed it, and that occupant is done.
  if (band >= edge_slots_) {
    WaitFor(band_state_[band - edge_slots_ + 1].first_done, 1);
    WaitFor(band_state_[band - edge_slots_].done, 1);
  }

  // Forward paths: at step j row i takes the block of columns from
  // j kBlock - i lag_, lag_ columns behind the row above; the first row
  // follows the band above the same way. Each block's costs are made from
  // those of the row above as it goes. A block is cut where it crosses the
  // end of the ring of sums, whose columns are in order only within it.
  //
  // Strips are made when the first row reaches them, or before, while the
  // first row waits for the band above: as far ahead as the ring of sums
  // has columns that no row of the band will read again.
  const int steps = (cols + (rows - 1) * lag_ + kBlock - 1) / kBlock;
  int next_strip = 0;  // columns from next_strip * kStrip on have no sums yet
  for (int step = 0; step < steps; ++step) {
    for (; next_strip * kStrip <= step * kBlock && next_strip * kStrip < cols; ++next_strip)
      make_strip(next_strip * kStrip);
    // A strip's sums replace those sum_columns_ columns before them.
    const int unread = std::max(step * kBlock - (rows - 1) * lag_, 0);
    auto make_ahead = [&]() {
      if (next_strip * kStrip >= cols ||
          (!whole_rows && next_strip * kStrip - (sum_columns_ - kStrip) > unread))
        return false;
      make_strip(next_strip++ * kStrip);
      return true;
    };
    for (int i = 0; i < rows; ++i) {
      const int start = step * kBlock - i * lag_;
      const int end = std::min(start + kBlock, cols);
      for (int x0 = std::max(start, 0); x0 < end;) {
        const int x1 = std::min(end, (x0 / sum_columns_ + 1) * sum_columns_);
        if (pr[i].above != nullptr) {
          pr[i].add = sums(add_row[i], x0);
          pr[i].sub = sums(sub_row[i], x0);
        } else if (y0 + i == 0) {
          // The first row of the image: P2 + the block's rows, the image's
          // first row counted for those above it.
          for (int j = 0; j <= r; ++j) wk.sum_rows[j] = sums(std::min(j, h - 1), x0) + x0 * d;
          kernels_->first_cost(wk.sum_rows, r + 1, (x1 - x0) * d, static_cast<int16_t>(p.p2),
                               static_cast<int16_t>(r + 1), cost[0] + static_cast<long>(x0) * d);
        }
        // One worker runs the bands in order, its edge rows still in its cache.
        if (i == 0 && band > 0 && workers_ > 1) {
          const std::atomic<int>& above = band_state_[band - 1].progress;
          const int need = std::min(x1 + 1, cols);
          WaitFor(above, need, make_ahead);
          // Fetch the block's part of the edge rows, written on another
          // core, all at once rather than line by line as the kernel reaches
          // them: the path costs of columns x0 - 1 to x1, and the block costs.
          const auto* from = reinterpret_cast<const uint8_t*>(PathAt(pr[0].prev, stride_, x0, 0));
          const auto* to = reinterpret_cast<const uint8_t*>(PathAt(pr[0].prev, stride_, x1 + 2, 0));
          for (const uint8_t* q = from; q < to; q += 64) __builtin_prefetch(q);
          if (pr[0].above != nullptr) {
            const auto* costs = reinterpret_cast<const uint8_t*>(pr[0].above) + size_t{2} * x0 * d;
            for (size_t o = 0; o < size_t{2} * (x1 - x0) * d; o += 64)
              __builtin_prefetch(costs + o);
          }
        }
        kernels_->forward(pr[i], x0, x1);
        if (i == rows - 1) band_state_[band].progress.store(x1, std::memory_order_release);
        if (i == 0 && x1 == cols) band_state_[band].first_done.store(1, std::memory_order_release);
        x0 = x1;
      }
    }
  }

  // The backward path and the choice of each column, row by row, or two rows
  // at a time where the kernels can. Workers without a band take some of
  // them once the band is open; this one takes the rest, in order, and waits
  // for the others' before its buffers go to its next band.
  BandState& state = band_state_[band];
  const int per_task = BackwardRows(*kernels_);
  const int tasks = (rows + per_task - 1) / per_task;
  state.rows = pr;
  state.y0 = y0;
  state.row_count = rows;
  state.tasks = tasks;
  state.open.store(1, std::memory_order_release);
  // The pace is timed over the rows before the last, whose costs went past
  // this core's caches for the next band and come back from memory.
  int timed = 0;
  int64_t ns = 0;
  for (int t; (t = state.next_task.fetch_add(1, std::memory_order_acq_rel)) < tasks;) {
    const int i = t * per_task, n = std::min(per_task, rows - i);
    const auto start = std::chrono::steady_clock::now();
    Backward(worker, pr, y0, i, n);
    if (i + n < rows && workers_ > 1) {
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 start)
                .count();
      timed += n;
    }
    state.tasks_done.fetch_add(1, std::memory_order_release);
  }
  WaitFor(state.tasks_done, tasks);
  if (timed > 0) {
    const auto t =
        static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(ns / timed, 1), 1 << 30));
    const uint32_t before = wk.row_time.load(std::memory_order_relaxed);
    wk.row_time.store(before == 0 ? t : static_cast<uint32_t>((uint64_t{before} * 3 + t) / 4),
                      std::memory_order_relaxed);
  }
  state.done.store(1, std::memory_order_release);
}

void Workspace::Backward(int worker, const PathRow* rows, int y0, int i, int n) const {
  const Plan& p = *plan_;
  Worker& wk = worker_[worker];
  const int cols = p.columns, d = p.d;
  PathRow pr[2];
  SelectionRow sr[2];
  for (int j = 0; j < n; ++j) {
    // The band's row, on this worker's scratch.
    PathRow& row = pr[j];
    row = rows[i + j];
    row.h[0] = wk.h[j][0];
    row.h[1] = wk.h[j][1];
    row.column = wk.column + j * d;
    row.choice = wk.choice + j * 2 * cols;
    std::fill_n(row.h[cols & 1], d, int16_t{0});
    row.h_min = 0;
    SelectionRow& s = sr[j];
    s.kernels = kernels_;
    s.width = p.width;
    s.min_x = p.min_x;
    s.columns = cols;
    s.d = d;
    s.min_d = p.min_d;
    s.uniqueness = p.uniqueness;
    s.max_lr_diff = p.max_lr_diff;
    s.right_disp = wk.right_disp + static_cast<size_t>(j) * p.width;
    s.right_cost = wk.right_cost + static_cast<size_t>(j) * p.width;
    s.disp = raw_->ptr<int16_t>(y0 + i + j);
    row.select = &s;
    BeginRow(s);
  }
  if (n == 2)
    kernels_->backward_pair(pr[0], pr[1], cols);
  else
    kernels_->backward(pr[0], cols);
  for (int j = 0; j < n; ++j) kernels_->end_row(sr[j]);
}

bool Workspace::HelpBackward(int worker, int bands) const {
  // Only the last bands claimed can still be in flight.
  for (int b = bands - 1; b >= std::max(0, bands - workers_ - 1); --b) {
    BandState& state = band_state_[b];
    if (state.open.load(std::memory_order_acquire) == 0 ||
        state.next_task.load(std::memory_order_relaxed) >= state.tasks)
      continue;
    const int t = state.next_task.fetch_add(1, std::memory_order_acq_rel);
    if (t >= state.tasks) continue;
    const int per_task = BackwardRows(*kernels_);
    const int i = t * per_task;
    Backward(worker, state.rows, state.y0, i, std::min(per_task, state.row_count - i));
    state.tasks_done.fetch_add(1, std::memory_order_release);
    return true;
  }
  return false;
}

void Workspace::Match(const cv::Mat& left, const cv::Mat& right, const Plan& plan,
                      const Kernels& kernels, cv::Mat& raw) {
  raw.create(plan.height, plan.width, CV_16S);
  const int threads = cv::getNumThreads();
  const int band_rows = BandRows(plan, threads);
  const int workers = std::max(1, std::min(threads, (plan.height + band_rows - 1) / band_rows));
  Layout(plan, workers);
  if (plan.columns <= 0) {
    raw.setTo(cv::Scalar::all((plan.min_d - 1) * 16));
    return;
  }
  for (int w = 0; w < workers_; ++w) {
    worker_[w].last_band = -1;
    worker_[w].taken.store(0, std::memory_order_relaxed);
  }
  for (int b = 0; b < bands_; ++b) {
    band_state_[b].progress.store(0, std::memory_order_relaxed);
    band_state_[b].first_done.store(0, std::memory_order_relaxed);
    band_state_[b].done.store(0, std::memory_order_relaxed);
    band_state_[b].open.store(0, std::memory_order_relaxed);
    band_state_[b].next_task.store(0, std::memory_order_relaxed);
    band_state_[b].tasks_done.store(0, std::memory_order_relaxed);
  }
  next_band_.store(0, std::memory_order_relaxed);
  finished_.store(0, std::memory_order_relaxed);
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
