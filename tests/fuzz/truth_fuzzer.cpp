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
#include "input_file.hpp"
#include "truth.hpp"

namespace {

using torvane_fuzz::Fail;
using torvane_fuzz::InputFile;
using torvane_fuzz::Verbose;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InputFile file("truth", "truth");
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
