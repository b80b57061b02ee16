#include "run.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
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
  // A bar left unfinished (the run stopped or failed) ends its line, so
  // that what follows starts on its own.
  ~Progress() {
    if (tty_ && done_ > 0 && done_ < total_) std::cerr << '\n';
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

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
// and waiting to be written; and the run's first failure.
class Flow {
 public:
  Flow(size_t workers) : queue_limit_(workers + 1), window_(2 * workers + kMaxBatch) {}

  // Reader side; false once the run has failed.
  bool Push(SourceFrame frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < queue_limit_ || error_; });
    if (error_) return false;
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
  // Whether reading should stop: the run has failed.
  bool Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(error_);
  }

  // Worker side: the next frame, once the writer is close enough behind it;
  // false at the end, and once the run has been aborted.
  bool Take(SourceFrame& frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return aborted_ || (!queue_.empty() && queue_.front().index < written_ + window_) ||
             (queue_.empty() && closed_);
    });
    if (aborted_ || queue_.empty()) return false;
    frame = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return true;
  }
  void Done(FrameOutput output) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t index = output.index;
    try {
      done_.emplace(index, std::move(output));
    } catch (...) {
      DiscardFiles(output.files);
      throw;
    }
    changed_.notify_all();
  }

  // Writer side: the next frames in order, as many as are done (at most
  // kMaxBatch); empty at the end, and once the run has been aborted.
  std::vector<FrameOutput> NextBatch() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(
        lock, [&] { return aborted_ || done_.count(written_) || (closed_ && written_ == read_); });
    std::vector<FrameOutput> batch;
    if (aborted_) return batch;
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

  // Any side: the run has failed with `error` (the first failure is the one
  // kept). `abort`: nothing more is processed or written; else only the
  // reading stops.
  void Fail(std::exception_ptr error, bool abort) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    aborted_ |= abort;
    changed_.notify_all();
  }
  std::exception_ptr Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // Once the threads have ended: the files of the frames done but never
  // written, removed.
  void DiscardLeftovers() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [index, output] : done_) DiscardFiles(output.files);
    done_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SourceFrame> queue_;
  std::map<size_t, FrameOutput> done_;
  const size_t queue_limit_, window_;
  size_t read_ = 0, written_ = 0;
  bool closed_ = false, aborted_ = false;
  std::exception_ptr error_;
};

// Writes the frames in order as they are done, until the end of the run
// or its failure: their files, their rows of frames.csv, their pictures in
// the video and the window. Throws what ends the run from here.
void WriteFrames(Flow& flow, const RunSinks& sinks, size_t count, std::atomic<bool>& stop,
                 RunSummary& summary, std::vector<FrameOutput>& batch) {
  const auto& fault = sinks.fault;
  FramesCsvFile csv(sinks.out_dir);
  Progress progress(count);
  std::vector<PendingFile> files;
  bool sink_failed = false;
  for (;;) {
    batch = flow.NextBatch();
    if (batch.empty()) break;
    const auto t0 = Clock::now();
    files.clear();
    for (FrameOutput& r : batch) files.insert(files.end(), r.files.begin(), r.files.end());
    try {
      if (fault) fault(RunStage::kCommit, batch.front().index);
      CommitFiles(files, sinks.out_dir);
    } catch (const std::exception& e) {
      // CommitFiles has removed those not renamed; any other failure here
      // leaves them all.
      DiscardFiles(files);
      for (FrameOutput& r : batch)
        if (r.ok && !r.files.empty()) r.ok = false, r.error = e.what();
    }
    // Each frame's share of the batch's flush.
    const double write_ms = MsSince(t0);
    const size_t first = batch.front().index;
    for (FrameOutput& r : batch) {
      if (!files.empty()) r.times.write += write_ms * r.files.size() / files.size();
      r.files.clear();
      r.files.shrink_to_fit();
      progress.FrameDone(r, sinks.progress);
      // A video or window that fails ends the run: the reading stops, the
      // frames read are written, and the failure is reported once the
      // threads are through.
      try {
        if (r.ok && sinks.video != nullptr && !sink_failed) {
          if (fault) fault(RunStage::kVideo, r.index);
          sinks.video->Add(r.colour);
        }
        if (r.ok && sinks.viewer != nullptr && !sink_failed) {
          if (fault) fault(RunStage::kViewer, r.index);
          if (!sinks.viewer->Show(r.left_rect, r.colour, progress.Fps())) stop.store(true);
        }
      } catch (...) {
        sink_failed = true;
        flow.Fail(std::current_exception(), false);
      }
      r.left_rect.release();
      r.colour.release();
      summary.results.push_back(std::move(r));
    }
    batch.clear();
    if (fault) fault(RunStage::kCsv, first);
    csv.Update(summary.results);
  }
  // A run that wrote no batch has frames.csv too, listing what it wrote
  // (nothing, or the frames a failure left before the first batch): also a
  // run that failed before its writer took a batch. A failure to write it
  // then is second to the one that ended the run.
  if (csv.Listed() < 0) {
    try {
      if (fault) fault(RunStage::kCsv, summary.results.size());
      csv.Update(summary.results);
    } catch (...) {
      if (!flow.Error()) throw;
    }
  }
}

}  // namespace

RunSummary RunFrames(FrameSource& source, const std::vector<FrameProcessor*>& processors,
                     const RunSinks& sinks, std::atomic<bool>& stop) {
  return RunFrames(
      source, processors.size(), [&processors](size_t i) { return processors[i]; }, sinks, stop);
}

RunSummary RunFrames(FrameSource& source, size_t workers, const ProcessorMaker& make,
                     const RunSinks& sinks, std::atomic<bool>& stop) {
  RemoveDeadTemporaries(sinks.out_dir);
  const auto start = Clock::now();
  const auto& fault = sinks.fault;
  Flow flow(workers);
  RunSummary summary;
  std::vector<FrameOutput> batch;  // the one being written
  std::vector<std::thread> threads;
  // Every failure from here on ends in the flow, which every thread
  // watches; the threads are joined whatever happened.
  try {
    threads.reserve(workers + 1);
    threads.emplace_back([&] {
      try {
        for (;;) {
          if (stop.load() || flow.Failed()) break;
          SourceFrame frame;
          if (!source.Next(frame)) break;
          if (fault) fault(RunStage::kRead, frame.index);
          if (frame.error.empty() && frame.index < sinks.truth_files.size())
            frame.truth = sinks.truth_files[frame.index];
          if (!flow.Push(std::move(frame))) break;
        }
      } catch (...) {
        flow.Fail(std::current_exception(), false);
      }
      flow.Close();
    });
    for (size_t i = 0; i < workers; ++i) {
      threads.emplace_back([&flow, &fault, &make, i] {
        try {
          FrameProcessor* const p = make(i);
          SourceFrame frame;
          while (flow.Take(frame)) {
            if (fault) fault(RunStage::kProcess, frame.index);
            flow.Done(p->Process(frame));
          }
        } catch (...) {
          flow.Fail(std::current_exception(), true);
        }
      });
    }
    WriteFrames(flow, sinks, source.Count(), stop, summary, batch);
  } catch (...) {
    flow.Fail(std::current_exception(), true);
  }
  for (std::thread& t : threads) t.join();
  for (const FrameOutput& r : batch) DiscardFiles(r.files);
  flow.DiscardLeftovers();
  if (const std::exception_ptr error = flow.Error()) std::rethrow_exception(error);
  summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  summary.stopped = stop.load();
  return summary;
}

}  // namespace torvane_depth
