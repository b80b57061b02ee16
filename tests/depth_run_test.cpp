// A run of frames that fails or is killed: every thread ends and the
// failure is reported, and the output folder is left with frames.csv
// listing the frames whose files are there, whole, and no file half-written
// under its final name; the next run clears the temporary files of a dead
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame.hpp"
#include "frame_source.hpp"
#include "io/file_io.hpp"
#include "outputs.hpp"
#include "run.hpp"
#include "sim/synthetic_rig.hpp"
#include "torvane/depthmap.hpp"
#include "video_out.hpp"
#include "viewer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using torvane_depth::RunStage;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh, empty folder for one test.
fs::path TestFolder() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const fs::path dir = fs::path(testing::TempDir()) / "depth_run_test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// `count` raw frames of the synthetic rig, `size` pixels, in dir/left and
// dir/right (0000.png, ...), and its calibration in dir/calibration.yml.
// The board takes eight positions; later frames are links to those.
void MakeSequence(const fs::path& dir, int count, cv::Size size) {
  fs::create_directories(dir / "left");
  fs::create_directories(dir / "right");
  const torvane_sim::SyntheticRig rig = torvane_sim::SyntheticRig::Default(size);
  ASSERT_EQ(rig.Calibration().Save((dir / "calibration.yml").string()), torvane::SUCCESS);
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.png", i);
    if (i >= 8) {
      char first[16];
      std::snprintf(first, sizeof first, "%04d.png", i % 8);
      for (const char* side : {"left", "right"})
        fs::create_hard_link(dir / side / first, dir / side / name);
      continue;
    }
    cv::Mat left, right;
    rig.Render(torvane_sim::SequenceScene(i), left, right);
    ASSERT_TRUE(cv::imwrite((dir / "left" / name).string(), left));
    ASSERT_TRUE(cv::imwrite((dir / "right" / name).string(), right));
  }
}

// The frame names of such a sequence.
std::string FrameName(size_t i) {
  char name[24];
  std::snprintf(name, sizeof name, "%04zu", i);
  return name;
}

// The files a frame writes, by their names in the folder.
std::vector<std::string> FrameFiles(size_t i) {
  std::vector<std::string> files;
  for (const std::string& output : torvane_depth::OutputNames())
    files.push_back(FrameName(i) + "_" + output + (output == "cloud" ? ".ply" : ".png"));
  return files;
}

// The rows of frames.csv: frame name and status, after a header.
struct Csv {
  bool whole = false;  // a header and rows, every line ended
  std::vector<std::pair<std::string, std::string>> rows;
};

Csv ReadCsv(const fs::path& path) {
  Csv csv;
  const std::string text = ReadFile(path);
  if (text.empty() || text.back() != '\n') return csv;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line.rfind("frame,status,", 0) != 0) return csv;
  while (std::getline(in, line)) {
    const size_t a = line.find(','), b = line.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos) return csv;
    csv.rows.emplace_back(line.substr(0, a), line.substr(a + 1, b - a - 1));
  }
  csv.whole = true;
  return csv;
}

// The names in `dir` that io::IsTemporaryName accepts.
std::set<std::string> Temporaries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (torvane::io::IsTemporaryName(name)) names.insert(name);
  }
  return names;
}

// What a folder of outputs shows, against frames.csv: the frames listed,
// in order from the first; for each frame with any file, whether all of
// them are there.
struct Folder {
  Csv csv;
  std::map<size_t, size_t> files;  // frame -> its files there
};

Folder LookAt(const fs::path& dir, size_t frames) {
  Folder f;
  f.csv = ReadCsv(dir / "frames.csv");
  for (size_t i = 0; i < frames; ++i)
    for (const std::string& name : FrameFiles(i))
      if (fs::exists(dir / name)) ++f.files[i];
  return f;
}

// frames.csv is whole, lists frames 0, 1, ... in order, and lists a frame
// as done exactly when all its files are there; frames not listed have no
// file, but for those of the batch after the last listed (`unlisted_batch`,
// when a run stopped between its files and frames.csv). Every file decodes.
void ExpectConsistent(const fs::path& dir, size_t frames, bool unlisted_batch) {
  const Folder f = LookAt(dir, frames);
  ASSERT_TRUE(f.csv.whole) << ReadFile(dir / "frames.csv");
  const size_t listed = f.csv.rows.size();
  for (size_t i = 0; i < listed; ++i) {
    SCOPED_TRACE(FrameName(i));
    EXPECT_EQ(f.csv.rows[i].first, FrameName(i));
    const size_t there = f.files.count(i) ? f.files.at(i) : 0;
    if (f.csv.rows[i].second == "ok")
      EXPECT_EQ(there, FrameFiles(i).size());
    else
      EXPECT_EQ(there, 0u);
  }
  for (const auto& [frame, there] : f.files) {
    if (frame < listed) continue;
    SCOPED_TRACE(FrameName(frame));
    EXPECT_TRUE(unlisted_batch && frame < listed + 16) << there << " files of a frame not listed";
  }
  for (const auto& [frame, there] : f.files)
    for (const std::string& name : FrameFiles(frame)) {
      if (!fs::exists(dir / name) || name.find(".png") == std::string::npos) continue;
      EXPECT_FALSE(cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED).empty()) << name;
    }
}

// ---------------------------------------------------------------------------
// Each stage made to fail through the run's test hook.

struct DepthMapDeleter {
  void operator()(torvane::DepthMap* object) const { depthmap_destroy(object); }
};

struct FaultCase {
  const char* name;
  RunStage stage;
  bool std_exception;  // else the hook throws an int
  bool ends_run;       // the failure is thrown; else frames fail and the run goes on
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RunFault : public testing::TestWithParam<FaultCase> {};

constexpr int kFrames = 40;
constexpr size_t kFailAt = 20;  // the frame, or the first batch from it
const cv::Size kSize(128, 96);

TEST_P(RunFault, EndsWithItsErrorAndAWholeFolder) {
  const FaultCase& c = GetParam();
  const fs::path dir = TestFolder();
  MakeSequence(dir, kFrames, kSize);
  const fs::path out = dir / "out";
  fs::create_directories(out);

  std::unique_ptr<torvane_depth::Viewer> viewer;
  if (c.stage == RunStage::kViewer) {
    try {
      viewer = std::make_unique<torvane_depth::Viewer>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
  }
  std::unique_ptr<torvane_depth::VideoOut> video;
  if (c.stage == RunStage::kVideo)
    video = std::make_unique<torvane_depth::VideoOut>((dir / "depth.avi").string(), kSize, 10);

  const torvane_sim::SyntheticRig rig = torvane_sim::SyntheticRig::Default(kSize);
  const torvane::CalibrationParameters calib = rig.Calibration();
  torvane_depth::FrameProcessor::Settings settings;
  settings.out_dir = out.string();
  settings.size = kSize;
  for (const std::string& name : torvane_depth::OutputNames()) settings.save.insert(name);
  settings.keep_pictures = video || viewer;
  std::vector<std::unique_ptr<torvane::DepthMap, DepthMapDeleter>> objects;
  std::vector<std::unique_ptr<torvane_depth::FrameProcessor>> processors;
  std::vector<torvane_depth::FrameProcessor*> raw;
  for (int i = 0; i < 3; ++i) {
    objects.emplace_back(depthmap_create());
    objects.back()->InitParams(calib, kSize);
    processors.push_back(
        std::make_unique<torvane_depth::FrameProcessor>(*objects.back(), settings));
    raw.push_back(processors.back().get());
  }
  const std::unique_ptr<torvane_depth::FrameSource> source =
      torvane_depth::OpenFolders((dir / "left").string(), (dir / "right").string(), 0);

  torvane_depth::RunSinks sinks;
  sinks.out_dir = out.string();
  sinks.video = video.get();
  sinks.viewer = viewer.get();
  sinks.progress = false;
  std::atomic<bool> fired{false};
  sinks.fault = [&](RunStage stage, size_t frame) {
    if (stage != c.stage || frame < kFailAt || fired.exchange(true)) return;
    if (c.std_exception)
      throw std::runtime_error("the test's failure at frame " + FrameName(frame));
    throw 42;
  };
  std::atomic<bool> stop{false};

  std::string error = "(none)";
  torvane_depth::RunSummary run;
  try {
    run = torvane_depth::RunFrames(*source, raw, sinks, stop);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (int) {
    error = "(an int)";
  }
  ASSERT_TRUE(fired.load());
  if (c.ends_run) {
    // One sentence: the hook's own, whatever thread it was thrown on.
    if (c.std_exception)
      EXPECT_EQ(error.rfind("the test's failure at frame 00", 0), 0u) << error;
    else
      EXPECT_EQ(error, "(an int)");
  } else {
    EXPECT_EQ(error, "(none)");
    ASSERT_EQ(run.results.size(), static_cast<size_t>(kFrames));
    size_t failed = 0;
    for (const torvane_depth::FrameOutput& r : run.results)
      if (!r.ok) {
        ++failed;
        EXPECT_EQ(r.error.rfind("the test's failure at frame 00", 0), 0u) << r.error;
      }
    EXPECT_GT(failed, 0u);
  }
  EXPECT_EQ(Temporaries(out), std::set<std::string>{}) << "temporary files left";
  // A failed frames.csv leaves the batch it would have listed.
  ExpectConsistent(out, kFrames, c.stage == RunStage::kCsv);
  const size_t listed = ReadCsv(out / "frames.csv").rows.size();
  if (c.stage == RunStage::kRead || c.stage == RunStage::kVideo || c.stage == RunStage::kViewer) {
    EXPECT_GE(listed, kFailAt) << "the frames before the failure are written";
  }
  if (!c.ends_run) {
    EXPECT_EQ(listed, static_cast<size_t>(kFrames));
  }
}

const FaultCase kFaults[] = {
    {"read", RunStage::kRead, true, true},
    {"read_not_std", RunStage::kRead, false, true},
    {"process", RunStage::kProcess, true, true},
    {"process_not_std", RunStage::kProcess, false, true},
    {"commit", RunStage::kCommit, true, false},
    {"commit_not_std", RunStage::kCommit, false, true},
    {"csv", RunStage::kCsv, true, true},
    {"video", RunStage::kVideo, true, true},
    {"viewer", RunStage::kViewer, true, true},
};

INSTANTIATE_TEST_SUITE_P(Stages, RunFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The program killed while it writes.

#ifdef TORVANE_DEPTH_EXE

pid_t StartTool(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> words{TORVANE_DEPTH_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (cwd / ".stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The exit status, or -1 for a signal.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> SequenceArgs(const std::string& out) {
  return {"--calib", "calibration.yml", "--left-dir", "left",  "--right-dir",
          "right",   "--jobs",          "2",          "--out", out};
}

// frames.csv without its columns of milliseconds.
std::string WithoutTimes(const std::string& csv) {
  std::istringstream in(csv);
  std::string line, kept;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string cell;
    for (int column = 0; std::getline(row, cell, ','); ++column)
      if (column < 3 || column > 8) kept += cell + ",";
    kept += "\n";
  }
  return kept;
}

// Killed once frames.csv lists `rows` frames or more, at whatever point of
// its work the signal finds it.
class KilledRun : public testing::TestWithParam<size_t> {};

TEST_P(KilledRun, LeavesFramesCsvListingTheWholeFramesAndTheNextRunClearsUp) {
  constexpr size_t kCount = 60;
  const fs::path dir = TestFolder();
  MakeSequence(dir, kCount, cv::Size(320, 240));
  const pid_t reference = StartTool(SequenceArgs("ref"), dir);
  ASSERT_GT(reference, 0);
  ASSERT_EQ(Wait(reference), 0) << ReadFile(dir / ".stderr");

  const pid_t pid = StartTool(SequenceArgs("out"), dir);
  ASSERT_GT(pid, 0);
  const fs::path out = dir / "out";
  // Polled as a hang guard only: what is checked holds wherever the kill lands.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool exited = false;
  while (ReadCsv(out / "frames.csv").rows.size() < GetParam()) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frames.csv never grew";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    Wait(pid);
  }

  ExpectConsistent(out, kCount, true);
  const Csv csv = ReadCsv(out / "frames.csv");
  EXPECT_GE(csv.rows.size(), GetParam());
  // Listed the same as the full run, and every file under its own name the
  // full run's bytes.
  const std::string ref_csv = WithoutTimes(ReadFile(dir / "ref" / "frames.csv"));
  const std::string killed_csv = WithoutTimes(ReadFile(out / "frames.csv"));
  EXPECT_EQ(ref_csv.compare(0, killed_csv.size(), killed_csv), 0) << killed_csv;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.' || name == "frames.csv") continue;
    EXPECT_TRUE(ReadFile(entry.path()) == ReadFile(dir / "ref" / name)) << name;
  }
  std::printf("killed with %zu frames listed, %zu temporary files left%s\n", csv.rows.size(),
              Temporaries(out).size(), exited ? " (it had ended)" : "");

  // The next run into the folder removes the dead run's temporary files of
  // outputs, not a live process's nor other files.
  const std::string dead = std::to_string(pid);
  const std::string live = std::to_string(::getpid());
  for (const std::string& name :
       {"." + FrameName(3) + "_cloud.ply.tmp-" + dead + "-999999",
        ".frames.csv.tmp-" + dead + "-999998", ".notes.txt.tmp-" + dead + "-1",
        "." + FrameName(4) + "_cloud.ply.tmp-" + live + "-1"})
    std::ofstream(out / name) << "left by the test";
  const pid_t again = StartTool(SequenceArgs("out"), dir);
  ASSERT_GT(again, 0);
  ASSERT_EQ(Wait(again), 0) << ReadFile(dir / ".stderr");
  EXPECT_EQ(Temporaries(out),
            (std::set<std::string>{".notes.txt.tmp-" + dead + "-1",
                                   "." + FrameName(4) + "_cloud.ply.tmp-" + live + "-1"}));
  EXPECT_EQ(WithoutTimes(ReadFile(out / "frames.csv")), ref_csv);
  ExpectConsistent(out, kCount, false);
}

INSTANTIATE_TEST_SUITE_P(AfterRows, KilledRun, testing::Values(1, 17, 33));

#endif  // TORVANE_DEPTH_EXE

}  // namespace
