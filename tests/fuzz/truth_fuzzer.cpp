// libFuzzer harness of the ground-truth readers: each input is written to a
// file and read through ReadTruth, which takes it as PFM, PGM or PNG by its
// first bytes (seeds of each in corpus/truth/). A refusal is an InputError;
// any other exception escapes and ends the run as a crash. A map read is
// CV_32F, of at most 2^28 pixels, with no value that is not finite or is
// negative.
//
// TORVANE_FUZZ_TMP: where to make a folder for the input file (/dev/shm
// when writable, else /tmp). TORVANE_FUZZ_VERBOSE: say on stderr how each
// input reads.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>

#include "input_error.hpp"
#include "io/file_io.hpp"
#include "truth.hpp"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "property violated: %s\n", what.c_str());
  std::abort();
}

// The input file in a folder of its own, both removed when the run ends.
struct InputFile {
  std::string dir, path;
  InputFile() {
    std::string base;
    if (const char* tmp = std::getenv("TORVANE_FUZZ_TMP")) base = tmp;
    if (base.empty()) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir = base + "/torvane-fuzz-truth-XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr) Fail("cannot make a folder for the input file");
    path = dir + "/truth";
  }
  ~InputFile() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  void Write(const uint8_t* data, size_t size) const {
    std::string temp;
    if (torvane::io::WriteTemporary(path, data, size, false, temp) != 0 ||
        std::rename(temp.c_str(), path.c_str()) != 0)
      Fail("cannot write " + path);
  }
};

bool Verbose() {
  static const bool verbose = std::getenv("TORVANE_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InputFile file;
  file.Write(data, size);
  try {
    const cv::Mat truth = torvane_depth::ReadTruth(file.path, 4);
    if (truth.type() != CV_32FC1 || truth.empty() || truth.total() > (size_t{1} << 28))
      Fail("a map read is not one CV_32F channel of 1 to 2^28 pixels");
    for (int y = 0; y < truth.rows; ++y)
      for (int x = 0; x < truth.cols; ++x) {
        const float v = truth.at<float>(y, x);
        if (!std::isfinite(v) || v < 0) Fail("a map read holds a value below 0 or not finite");
      }
    if (Verbose()) std::fprintf(stderr, "read a map of %dx%d\n", truth.cols, truth.rows);
  } catch (const torvane_depth::InputError& e) {
    // A refusal: one sentence, as the program prints it.
    if (Verbose()) std::fprintf(stderr, "refused: %s\n", e.what());
  }
  return 0;
}
