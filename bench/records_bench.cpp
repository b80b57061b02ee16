// Reading a calibration file through the library (the grammar, then
// OpenCV's parse of what passes) beside OpenCV's own read of the same file
// (cv::FileStorage on the path and the six matrices read from it), for the
// files Save writes in each syntax, a large file with extra keys, and a real
// file when the data folder is there.
//
// Names: "Load/<library|floor>/<file>"; the table after the run gives the
// cost of the library's read relative to OpenCV's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "torvane/calibration_parameters.hpp"

namespace {

using torvane::CalibrationParameters;

const char* const kKeys[] = {"M1", "D1", "M2", "D2", "R", "T"};

CalibrationParameters Typical() {
  return CalibrationParameters(
      (cv::Mat_<double>(3, 3) << 658.11, 0, 325.26, 0, 656.17, 238.96, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.42, 0.21, 1.2e-3, -3.4e-4, -0.06),
      (cv::Mat_<double>(3, 3) << 661.59, 0, 316.87, 0, 659.86, 243.11, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.41, 0.19, 9.1e-4, 2.2e-4, -0.04),
      (cv::Mat_<double>(3, 3) << 0.9999, 0.0032, -0.0112, -0.0031, 0.9999, 0.0041, 0.0112, -0.0041,
       0.9999),
      (cv::Mat_<double>(3, 1) << -0.1201, 0.0012, -0.0034));
}

// The six matrices and, as a calibration tool leaves them, extra keys: a
// time stamp, image lists, rectification products and a large matrix.
void WriteLarge(const std::string& path) {
  const CalibrationParameters c = Typical();
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "calibration_time"
     << "Wed Dec 23 11:05:28 2026";
  fs << "images"
     << "[";
  for (int i = 0; i < 200; ++i) fs << "left" + std::to_string(i) + ".png";
  fs << "]";
  fs << "M1" << c.M1 << "D1" << c.D1 << "M2" << c.M2 << "D2" << c.D2 << "R" << c.R << "T" << c.T;
  cv::Mat errors(1, 2000, CV_64F), points(300, 300, CV_32FC2);
  cv::randu(errors, 0, 1);
  cv::randu(points, 0, 1000);
  fs << "per_view_reprojection_errors" << errors << "image_points" << points;
}

struct File {
  std::string name, path;
};

// Where the files go: a folder of its own under the temporary directory.
std::string BenchDir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/torvane-record-bench-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::vector<File> Files() {
  const std::string dir = BenchDir();
  std::vector<File> files;
  for (const char* ext : {".yml", ".xml", ".json", ".yml.gz"}) {
    const std::string path = dir + "/calib" + ext;
    CalibrationParameters c = Typical();
    if (c.Save(path) == torvane::SUCCESS) files.push_back({std::string("calib") + ext, path});
  }
  const std::string large = dir + "/large.yml";
  WriteLarge(large);
  files.push_back({"large.yml", large});
  const std::string real = std::string(TORVANE_DATA_DIR) +
                           "/calibration-files/laoshen14789-opencv_sgbm-onefile/intrinsics.yml";
  if (::access(real.c_str(), R_OK) == 0) files.push_back({"real-onefile.yml", real});
  return files;
}

void Register(const File& file) {
  benchmark::RegisterBenchmark(("Load/library/" + file.name).c_str(), [file](benchmark::State& s) {
    for (auto _ : s) {
      CalibrationParameters c;
      c.Load(file.path);
      benchmark::DoNotOptimize(c.M1.data);
    }
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("Load/floor/" + file.name).c_str(), [file](benchmark::State& s) {
    for (auto _ : s) {
      cv::FileStorage fs(file.path, cv::FileStorage::READ);
      cv::Mat m[6];
      for (int i = 0; i < 6; ++i) cv::read(fs[kKeys[i]], m[i], cv::Mat());
      benchmark::DoNotOptimize(m[0].data);
    }
  })->Unit(benchmark::kMicrosecond);
}

// The console output, then the library's time over the floor's per file.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median; else the one run.
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;  // Load/<side>/<file>
      const size_t a = name.find('/'), b = name.find('/', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      auto& row = rows_[name.substr(b + 1)];
      (name.compare(a + 1, b - a - 1, "library") == 0 ? row.first : row.second) =
          run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n| file | library us | floor us | library / floor |\n|---|---|---|---|\n");
    for (const auto& [file, t] : rows_)
      if (t.first > 0 && t.second > 0)
        std::printf("| %s | %.1f | %.1f | %.2f |\n", file.c_str(), t.first, t.second,
                    t.first / t.second);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::pair<double, double>> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<File> files = Files();
  for (const File& f : files) Register(f);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const File& f : files)
    if (f.path.rfind(BenchDir(), 0) == 0) std::remove(f.path.c_str());
  ::rmdir(BenchDir().c_str());
  return 0;
}
