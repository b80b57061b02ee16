// libFuzzer harness for the record loaders, fed through real files as a
// camera's applications read them. Built once per loader, chosen by
// TORVANE_FUZZ_LOADER:
//   1 CalibrationParameters::Load(path)
//   2 CalibrationParameters::Load(path, path)
//   3 InitParameters::Load(path)
//   4 CameraInformation::Load(path)
//
// Each input either loads or fails with an error code or a cv::Exception
// that names the file; on failure the record must be exactly as before. Any
// other exception escapes and ends the run as a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>

#include "torvane/calibration_parameters.hpp"
#include "torvane/camera_information.hpp"
#include "torvane/init_parameters.hpp"

#ifndef TORVANE_FUZZ_LOADER
#error "TORVANE_FUZZ_LOADER selects the loader"
#endif

namespace {

// The input's file: in TORVANE_FUZZ_DIR when set (a fixed path keeps a
// seeded run reproducible), else in a new folder of its own; gzip data gets a
// ".gz" name, as such files are named.
std::string WriteInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    if (const char* fixed = std::getenv("TORVANE_FUZZ_DIR")) return std::string(fixed);
    const char* shm = "/dev/shm";
    std::string pattern =
        std::string(access(shm, W_OK) == 0 ? shm : "/tmp") + "/torvane-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    return pattern;
  }();
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string path = dir + (gz ? "/input.yml.gz" : "/input.yml");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  if (std::fclose(f) != 0) abort();
  return path;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    abort();
  }
}

#if TORVANE_FUZZ_LOADER <= 2
bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data && a.size == b.size && a.type() == b.type();
}

void Run(const std::string& path) {
  const cv::Mat m1 = cv::Mat::eye(3, 3, CV_64F), d1 = cv::Mat::ones(1, 5, CV_64F);
  const cv::Mat m2 = 2 * cv::Mat::eye(3, 3, CV_64F), d2 = cv::Mat::zeros(1, 5, CV_64F);
  const cv::Mat r = cv::Mat::eye(3, 3, CV_64F), t = cv::Mat::ones(3, 1, CV_64F);
  torvane::CalibrationParameters calib(m1.clone(), d1.clone(), m2.clone(), d2.clone(), r.clone(),
                                       t.clone());
  const torvane::CalibrationParameters before = calib;  // shares the storage
  bool unchanged_expected = true;
  try {
#if TORVANE_FUZZ_LOADER == 1
    unchanged_expected = calib.Load(path) != torvane::SUCCESS;
#else
    unchanged_expected = calib.Load(path, path) != torvane::SUCCESS;
#endif
  } catch (const cv::Exception& e) {
    Check(e.err.find(path) != std::string::npos, "the error names the file");
  }
  if (unchanged_expected) {
    Check(Same(calib.M1, before.M1) && Same(calib.D1, before.D1) && Same(calib.M2, before.M2) &&
              Same(calib.D2, before.D2) && Same(calib.R, before.R) && Same(calib.T, before.T),
          "a failed load keeps the record's matrices");
    Check(cv::norm(calib.M1, m1, cv::NORM_INF) == 0 && cv::norm(calib.D1, d1, cv::NORM_INF) == 0 &&
              cv::norm(calib.M2, m2, cv::NORM_INF) == 0 &&
              cv::norm(calib.D2, d2, cv::NORM_INF) == 0 &&
              cv::norm(calib.R, r, cv::NORM_INF) == 0 && cv::norm(calib.T, t, cv::NORM_INF) == 0,
          "a failed load keeps the record's values");
  }
}
#elif TORVANE_FUZZ_LOADER == 3
void Run(const std::string& path) {
  const torvane::CalibrationParameters calib;
  torvane::InitParameters params("before", 42, &calib);
  bool failed = true;
  try {
    failed = params.Load(path) != torvane::SUCCESS;
  } catch (const cv::Exception& e) {
    Check(e.err.find(path) != std::string::npos, "the error names the file");
  }
  Check(params.calib_params == &calib, "the calibration pointer is never changed");
  if (failed)
    Check(params.name == "before" && params.framerate == 42, "a failed load keeps the record");
}
#else
void Run(const std::string& path) {
  torvane::CameraInformation info;
  info.sn = "sn";
  info.ver = "ver";
  info.pro = "pro";
  info.mfr = "mfr";
  info.pid = 7;
  info.vid = 9;
  bool failed = true;
  try {
    failed = info.Load(path) != torvane::SUCCESS;
  } catch (const cv::Exception& e) {
    Check(e.err.find(path) != std::string::npos, "the error names the file");
  }
  if (failed)
    Check(info.sn == "sn" && info.ver == "ver" && info.pro == "pro" && info.mfr == "mfr" &&
              info.pid == 7 && info.vid == 9,
          "a failed load keeps the record");
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(WriteInput(data, size));
  return 0;
}
