// libFuzzer harness for the record loaders, fed through real files as a
// camera's applications read them. Built once per loader, chosen by
// TORVANE_FUZZ_LOADER:
//   1 CalibrationParameters::Load(path)
//   2 CalibrationParameters::Load(path, path)
//   3 InitParameters::Load(path)
//   4 CameraInformation::Load(path)
// and in three ways: with the structure-aware mutator (record_mutator.cpp),
// with libFuzzer's own byte-level mutations alone, and, with
// TORVANE_FUZZ_GENERATE, reading each input as the choices of the record
// generator (record_generator.cpp), whose file is what gets loaded.
//
// Each input either loads or fails with an error code or a cv::Exception
// that names the file; on failure the record must be exactly as before, on
// success every matrix loaded must be whole (its bytes countable and there
// to read). Any other exception ends the run as a crash. A generated file
// in which nothing was broken must load, with the values written.
//
// TORVANE_FUZZ_DIR: the folder of the input files (a fixed path keeps a
// seeded run reproducible); TORVANE_FUZZ_TMP: where to make a folder of
// their own otherwise (/dev/shm when writable, else /tmp).
// TORVANE_FUZZ_DUMP (generated inputs): also write the file to this path and
// say on stderr what was broken in it, to see what a found input was.
// TORVANE_FUZZ_VERBOSE: say on stderr how each input loads.
// TORVANE_FUZZ_ORACLE (generated inputs): "0" does not check what whole
// files load, "report" prints each kind of wrong load once and goes on (to
// list what a reader in the making still gets wrong).
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <typeinfo>

#include "torvane/calibration_parameters.hpp"
#include "torvane/camera_information.hpp"
#include "torvane/init_parameters.hpp"

#ifdef TORVANE_FUZZ_GENERATE
#include "record_generator.hpp"
#endif

#ifndef TORVANE_FUZZ_LOADER
#error "TORVANE_FUZZ_LOADER selects the loader"
#endif

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "property violated: %s\n", what.c_str());
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The folder of the input files, and the files written there, removed when
// the run ends normally.
struct InputFolder {
  std::string path;
  bool own = false;
  std::set<std::string> files;

  InputFolder() {
    if (const char* fixed = std::getenv("TORVANE_FUZZ_DIR")) {
      path = fixed;
      return;
    }
    std::string base;
    if (const char* tmp = std::getenv("TORVANE_FUZZ_TMP")) base = tmp;
    if (base.empty()) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/torvane-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) Fail("cannot make a folder for the input files");
    path = pattern;
    own = true;
  }
  ~InputFolder() {
    for (const std::string& f : files) unlink(f.c_str());
    if (own) rmdir(path.c_str());
  }
};

InputFolder& Folder() {
  static InputFolder folder;
  return folder;
}

std::string WriteFile(const uint8_t* data, size_t size, const std::string& extension) {
  const std::string path = Folder().path + "/input" + extension;
  Folder().files.insert(path);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("cannot write " + path);
  if (size > 0 && std::fwrite(data, 1, size, f) != size) Fail("cannot write " + path);
  if (std::fclose(f) != 0) Fail("cannot write " + path);
  return path;
}

#ifndef TORVANE_FUZZ_GENERATE
// The name such a file would have: the syntax its first byte shows (after
// any byte-order mark and blanks, inside the gzip data when it is some),
// then ".gz" for gzip data.
std::string ExtensionOf(const uint8_t* data, size_t size) {
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  unsigned char head[64];
  size_t n = std::min(size, sizeof head);
  if (gz) {
    z_stream zs{};
    n = 0;
    if (inflateInit2(&zs, 15 + 16) == Z_OK) {
      zs.next_in = const_cast<Bytef*>(data);
      zs.avail_in = static_cast<uInt>(size);
      zs.next_out = head;
      zs.avail_out = sizeof head;
      inflate(&zs, Z_SYNC_FLUSH);
      n = sizeof head - zs.avail_out;
      inflateEnd(&zs);
    }
  } else {
    std::memcpy(head, data, n);
  }
  size_t i = n >= 3 && std::memcmp(head, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  while (i < n && std::strchr(" \t\r\n", head[i]) != nullptr && head[i] != '\0') ++i;
  const char* syntax = i < n && head[i] == '<'   ? ".xml"
                       : i < n && head[i] == '{' ? ".json"
                                                 : ".yml";
  return std::string(syntax) + (gz ? ".gz" : "");
}
#endif

// Runs `load`, which returns whether the load succeeded; a cv::Exception must
// name the file, and nothing else may escape. `error` gets the message of a
// failure.
template <typename Load>
bool Loaded(const std::string& path, Load load, std::string* error) {
  static const bool verbose = std::getenv("TORVANE_FUZZ_VERBOSE") != nullptr;
  try {
    if (load()) {
      if (verbose) std::fprintf(stderr, "loaded\n");
      return true;
    }
    *error = "an error code";
  } catch (const cv::Exception& e) {
    Check(e.err.find(path) != std::string::npos, "the error names the file");
    *error = e.what();
  } catch (const std::exception& e) {
    Fail(std::string("an exception other than cv::Exception escaped: ") + typeid(e).name() + ": " +
         e.what());
  } catch (...) {
    Fail("an exception of an unknown type escaped");
  }
  if (verbose) std::fprintf(stderr, "not loaded: %s\n", error->c_str());
  return false;
}

#ifdef TORVANE_FUZZ_GENERATE
using torvane_fuzz::Expected;

enum class Oracle { kOff, kReport, kCheck };

Oracle OracleMode() {
  static const Oracle mode = [] {
    const char* v = std::getenv("TORVANE_FUZZ_ORACLE");
    if (v == nullptr) return Oracle::kCheck;
    return std::strcmp(v, "0") == 0        ? Oracle::kOff
           : std::strcmp(v, "report") == 0 ? Oracle::kReport
                                           : Oracle::kCheck;
  }();
  return mode;
}

// The input being run, for reports.
const uint8_t* g_input = nullptr;
size_t g_input_size = 0;

// A whole file that loads wrong: a failure, or in report mode a line the
// first time its kind (the message without the path and numbers) is seen,
// with the input in hex.
void WrongLoad(const std::string& what, const std::string& path) {
  if (OracleMode() != Oracle::kReport) Fail(what);
  std::string kind = what;
  for (size_t at; (at = kind.find(path)) != std::string::npos;) kind.replace(at, path.size(), "F");
  for (char& c : kind)
    if (c >= '0' && c <= '9') c = 'N';
  static std::set<std::string> seen;
  if (!seen.insert(kind).second) return;
  std::string hex;
  for (size_t i = 0; i < g_input_size; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", g_input[i]);
    hex += byte;
  }
  std::fprintf(stderr, "wrong load: %s (input %s)\n", what.c_str(), hex.c_str());
}
#else
struct Expected;
#endif

#if TORVANE_FUZZ_LOADER <= 2
bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data && a.size == b.size && a.type() == b.type();
}

// A loaded matrix must be whole: its elements and their bytes counted
// without wrapping, and every byte there to read (AddressSanitizer stops a
// read past a buffer shorter than the header claims, as a header whose
// sizes wrap to a small count leaves).
void CheckWhole(const cv::Mat& m) {
  if (m.data == nullptr) return;
  size_t bytes = m.elemSize();
  for (int i = 0; i < m.dims; ++i)
    Check(!__builtin_mul_overflow(bytes, static_cast<size_t>(m.size[i]), &bytes),
          "a loaded matrix's bytes are countable in 64 bits");
  if (bytes == 0) return;
  Check(m.isContinuous(), "a loaded matrix is continuous");
  unsigned char sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum = static_cast<unsigned char>(sum + m.data[i]);
  volatile unsigned char sink = sum;
  (void)sink;
}

#ifdef TORVANE_FUZZ_GENERATE
// Same type, size and values (compared as numbers, so that -0 is 0).
bool SameValues(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a.type() != b.type() || a.size != b.size) return false;
  const cv::Mat x = a.reshape(1, 1), y = b.reshape(1, 1);
  for (int i = 0; i < x.cols; ++i) {
    bool same;
    switch (x.depth()) {
      case CV_32F:
        same = x.at<float>(i) == y.at<float>(i);
        break;
      case CV_64F:
        same = x.at<double>(i) == y.at<double>(i);
        break;
      default:
        same = std::memcmp(x.ptr(0, i), y.ptr(0, i), x.elemSize1()) == 0;
    }
    if (!same) return false;
  }
  return true;
}
#endif

void Run(const std::string& path, const Expected* expected) {
  const cv::Mat m1 = cv::Mat::eye(3, 3, CV_64F), d1 = cv::Mat::ones(1, 5, CV_64F);
  const cv::Mat m2 = 2 * cv::Mat::eye(3, 3, CV_64F), d2 = cv::Mat::zeros(1, 5, CV_64F);
  const cv::Mat r = cv::Mat::eye(3, 3, CV_64F), t = cv::Mat::ones(3, 1, CV_64F);
  torvane::CalibrationParameters calib(m1.clone(), d1.clone(), m2.clone(), d2.clone(), r.clone(),
                                       t.clone());
  const torvane::CalibrationParameters before = calib;  // shares the storage
  std::string error;
  const bool loaded = Loaded(
      path,
      [&] {
#if TORVANE_FUZZ_LOADER == 1
        return calib.Load(path) == torvane::SUCCESS;
#else
        return calib.Load(path, path) == torvane::SUCCESS;
#endif
      },
      &error);
  if (loaded) {
    for (const cv::Mat* m : {&calib.M1, &calib.D1, &calib.M2, &calib.D2, &calib.R, &calib.T})
      CheckWhole(*m);
  } else {
    Check(Same(calib.M1, before.M1) && Same(calib.D1, before.D1) && Same(calib.M2, before.M2) &&
              Same(calib.D2, before.D2) && Same(calib.R, before.R) && Same(calib.T, before.T),
          "a failed load keeps the record's matrices");
    Check(cv::norm(calib.M1, m1, cv::NORM_INF) == 0 && cv::norm(calib.D1, d1, cv::NORM_INF) == 0 &&
              cv::norm(calib.M2, m2, cv::NORM_INF) == 0 &&
              cv::norm(calib.D2, d2, cv::NORM_INF) == 0 &&
              cv::norm(calib.R, r, cv::NORM_INF) == 0 && cv::norm(calib.T, t, cv::NORM_INF) == 0,
          "a failed load keeps the record's values");
  }
#ifdef TORVANE_FUZZ_GENERATE
  if (expected == nullptr) return;
  if (!loaded) return WrongLoad("a well-formed record file does not load: " + error, path);
  const cv::Mat* fields[] = {&calib.M1, &calib.D1, &calib.M2, &calib.D2, &calib.R, &calib.T};
  const char* keys[] = {"M1", "D1", "M2", "D2", "R", "T"};
  for (size_t i = 0; i < 6; ++i)
    if (!SameValues(*fields[i], expected->calib[i]))
      WrongLoad(std::string("a well-formed record file loads another ") + keys[i], path);
#else
  (void)expected;
#endif
}
#elif TORVANE_FUZZ_LOADER == 3
void Run(const std::string& path, const Expected* expected) {
  const torvane::CalibrationParameters calib;
  torvane::InitParameters params("before", 42, &calib);
  std::string error;
  const bool loaded = Loaded(
      path, [&] { return params.Load(path) == torvane::SUCCESS; }, &error);
  Check(params.calib_params == &calib, "the calibration pointer is never changed");
  if (!loaded)
    Check(params.name == "before" && params.framerate == 42, "a failed load keeps the record");
#ifdef TORVANE_FUZZ_GENERATE
  if (expected == nullptr) return;
  if (!loaded) return WrongLoad("a well-formed record file does not load: " + error, path);
  if (params.name != expected->name)
    WrongLoad("a well-formed record file loads another name", path);
  if (params.framerate != expected->framerate)
    WrongLoad("a well-formed record file loads another framerate", path);
#else
  (void)expected;
#endif
}
#else
void Run(const std::string& path, const Expected* expected) {
  torvane::CameraInformation info;
  info.sn = "sn";
  info.ver = "ver";
  info.pro = "pro";
  info.mfr = "mfr";
  info.pid = 7;
  info.vid = 9;
  std::string error;
  const bool loaded = Loaded(
      path, [&] { return info.Load(path) == torvane::SUCCESS; }, &error);
  if (!loaded)
    Check(info.sn == "sn" && info.ver == "ver" && info.pro == "pro" && info.mfr == "mfr" &&
              info.pid == 7 && info.vid == 9,
          "a failed load keeps the record");
#ifdef TORVANE_FUZZ_GENERATE
  if (expected == nullptr) return;
  if (!loaded) return WrongLoad("a well-formed record file does not load: " + error, path);
  if (info.sn != expected->sn || info.ver != expected->ver || info.pro != expected->pro ||
      info.mfr != expected->mfr)
    WrongLoad("a well-formed record file loads other strings", path);
  if (info.pid != expected->pid || info.vid != expected->vid)
    WrongLoad("a well-formed record file loads other ids", path);
#else
  (void)expected;
#endif
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef TORVANE_FUZZ_GENERATE
  constexpr torvane_fuzz::Record kRecord =
      TORVANE_FUZZ_LOADER <= 2   ? torvane_fuzz::Record::kCalibration
      : TORVANE_FUZZ_LOADER == 3 ? torvane_fuzz::Record::kInitParameters
                                 : torvane_fuzz::Record::kCameraInformation;
  g_input = data;
  g_input_size = size;
  const torvane_fuzz::GeneratedFile file = torvane_fuzz::GenerateRecordFile(data, size, kRecord);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.bytes.data());
  if (const char* dump = std::getenv("TORVANE_FUZZ_DUMP")) {
    FILE* f = std::fopen(dump, "wb");
    if (f == nullptr || std::fwrite(bytes, 1, file.bytes.size(), f) != file.bytes.size() ||
        std::fclose(f) != 0)
      Fail(std::string("cannot write ") + dump);
    std::fprintf(stderr, "generated %s file of %zu bytes, broken: %s\n", file.extension.c_str(),
                 file.bytes.size(), file.defect.empty() ? "nothing" : file.defect.c_str());
  }
  Run(WriteFile(bytes, file.bytes.size(), file.extension),
      OracleMode() != Oracle::kOff && file.defect.empty() ? &file.expected : nullptr);
#else
  Run(WriteFile(data, size, ExtensionOf(data, size)), nullptr);
#endif
  return 0;
}
