#include "run.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "images.hpp"
#include "outputs.hpp"

namespace torvane_depth {

namespace {

using Clock = std::chrono::steady_clock;

// Frames written per batch at most: the batch shares one flush.
constexpr size_t kMaxBatch = 16;

// Progress on stderr: a bar redrawn in place on a terminal when the number
// of frames is known, otherwise one line per frame.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), tty_(::isatty(2) == 1 && total > 0) {}

  void FrameDone(const FrameOutput& result, bool print) {
    ++done_;
    if (!print) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = seconds > 0 ? done_ / seconds : 0;
    char text[200];
    if (tty_) {
      const double left = fps > 0 ? (total_ - std::min(done_, total_)) / fps : 0;
      constexpr int kWidth = 30;
      const int filled = static_cast<int>(kWidth * std::min(done_, total_) / total_);
      std::string bar(filled, '#');
      bar.resize(kWidth, '.');
      std::snprintf(text, sizeof text, "\r[%s] %zu/%zu frames, %.1f fps, %.0f s left ", bar.c_str(),
                    done_, total_, fps, left);
      std::cerr << text;
      if (done_ == total_) std::cerr << '\n';
    } else {
      if (total_ > 0)
        std::snprintf(text, sizeof text, "frame %zu/%zu %s: ", done_, total_, result.name.c_str());
      else
        std::snprintf(text, sizeof text, "frame %zu %s: ", done_, result.name.c_str());
      std::cerr << text;
      if (result.ok)
        std::cerr << std::lround(result.matched * 1000) / 10.0 << " % matched, "
                  << std::lround(fps * 10) / 10.0 << " fps\n";
      else
        std::cerr << "failed\n";
    }
    std::cerr.flush();
  }

  double Fps() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return seconds > 0 ? done_ / seconds : 0;
  }

 private:
  const size_t total_;
  const bool tty_;
  size_t done_ = 0;
  const Clock::time_point start_ = Clock::now();
};

// The frames between the threads: read and waiting for a worker, and done
// and waiting to be written.
class Flow {
 public:
  Flow(size_t workers) : queue_limit_(workers + 1), window_(2 * workers + kMaxBatch) {}

  // Reader side.
  bool Push(SourceFrame frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < queue_limit_; });
    queue_.push_back(std::move(frame));
    ++read_;
    changed_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Worker side: the next frame, once the writer is close enough behind it;
  // false at the end.
  bool Take(SourceFrame& frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return (!queue_.empty() && queue_.front().index < written_ + window_) ||
             (queue_.empty() && closed_);
    });
    if (queue_.empty()) return false;
    frame = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return true;
  }
  void Done(FrameOutput output) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t index = output.index;
    done_.emplace(index, std::move(output));
    changed_.notify_all();
  }

  // Writer side: the next frames in order, as many as are done (at most
  // kMaxBatch); empty at the end.
  std::vector<FrameOutput> NextBatch() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_.count(written_) || (closed_ && written_ == read_); });
    std::vector<FrameOutput> batch;
    while (batch.size() < kMaxBatch) {
      auto it = done_.find(written_);
      if (it == done_.end()) break;
      batch.push_back(std::move(it->second));
      done_.erase(it);
      ++written_;
    }
    changed_.notify_all();
    return batch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SourceFrame> queue_;
  std::map<size_t, FrameOutput> done_;
  const size_t queue_limit_, window_;
  size_t read_ = 0, written_ = 0;
  bool closed_ = false;
};

}  // namespace

RunSummary RunFrames(FrameSource& source, const std::vector<FrameProcessor*>& processors,
                     const RunSinks& sinks, std::atomic<bool>& stop) {
  const size_t workers = processors.size();
  Flow flow(workers);
  RunSummary summary;
  const auto start = Clock::now();
  std::string reader_error, sink_error;

  std::thread reader([&] {
    try {
      for (;;) {
        if (stop.load()) break;
        SourceFrame frame;
        if (!source.Next(frame)) break;
        if (frame.error.empty() && frame.index < sinks.truth_files.size())
          frame.truth = sinks.truth_files[frame.index];
        flow.Push(std::move(frame));
      }
    } catch (const std::exception& e) {
      reader_error = e.what();
    }
    flow.Close();
  });
  std::vector<std::thread> threads;
  for (FrameProcessor* p : processors) {
    threads.emplace_back([&flow, p] {
      SourceFrame frame;
      while (flow.Take(frame)) flow.Done(p->Process(frame));
    });
  }

  Progress progress(source.Count());
  std::vector<PendingFile> files;
  for (;;) {
    std::vector<FrameOutput> batch = flow.NextBatch();
    if (batch.empty()) break;
    const auto t0 = Clock::now();
    files.clear();
    for (FrameOutput& r : batch) files.insert(files.end(), r.files.begin(), r.files.end());
    try {
      CommitFiles(files, sinks.out_dir);
    } catch (const std::exception& e) {
      for (FrameOutput& r : batch)
        if (r.ok && !r.files.empty()) r.ok = false, r.error = e.what();
    }
    // Each frame's share of the batch's flush.
    const double write_ms = MsSince(t0);
    for (FrameOutput& r : batch) {
      if (!files.empty()) r.times.write += write_ms * r.files.size() / files.size();
      r.files.clear();
      r.files.shrink_to_fit();
      progress.FrameDone(r, sinks.progress);
      // A video or window that fails ends the run, once the threads are
      // through: it is reported after they have been joined.
      try {
        if (r.ok && sinks.video != nullptr && sink_error.empty()) sinks.video->Add(r.colour);
        if (r.ok && sinks.viewer != nullptr && sink_error.empty() &&
            !sinks.viewer->Show(r.left_rect, r.colour, progress.Fps()))
          stop.store(true);
      } catch (const std::exception& e) {
        sink_error = e.what();
        stop.store(true);
      }
      r.left_rect.release();
      r.colour.release();
      summary.results.push_back(std::move(r));
    }
  }
  reader.join();
  for (std::thread& t : threads) t.join();
  summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  summary.stopped = stop.load();
  if (!reader_error.empty()) throw InputError(reader_error);
  if (!sink_error.empty()) throw std::runtime_error(sink_error);

  const std::string csv = FramesCsv(summary.results);
  const std::string path = sinks.out_dir + "/frames.csv";
  CommitFiles({{WriteTemporary(path, std::vector<unsigned char>(csv.begin(), csv.end())), path}},
              sinks.out_dir);
  return summary;
}

}  // namespace torvane_depth
