// Writes record files from a fuzzer's input bytes: a well-formed file as
// OpenCV writes it (YAML, XML or JSON, sometimes gzip-compressed), with the
// keys of one record among extra keys of every kind, in which exactly one
// thing is then broken, or, for a share of the inputs, nothing.
#ifndef TORVANE_TESTS_FUZZ_RECORD_GENERATOR_HPP
#define TORVANE_TESTS_FUZZ_RECORD_GENERATOR_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace torvane_fuzz {

enum class Record { kCalibration, kInitParameters, kCameraInformation };

// What loading a file in which nothing was broken gives: the values written,
// as the record holds them.
struct Expected {
  std::array<cv::Mat, 6> calib;  // M1 D1 M2 D2 R T; empty for an absent key
  std::string name;
  int framerate = 0;
  std::string sn, ver, pro, mfr;
  int pid = 0, vid = 0;  // saturated to 0..65535, as the record stores them
};

struct GeneratedFile {
  std::string bytes;      // the file's contents
  std::string extension;  // ".yml", ".yaml", ".xml" or ".json", then ".gz" when compressed
  std::string defect;     // what was broken, empty when nothing was
  Expected expected;      // meaningful when nothing was broken
};

// The file that `data` describes: its bytes are read as a sequence of
// choices, then a generator seeded by all of them takes over, so that any
// input gives a whole file and a change early in the input changes its
// shape. With `break_one` false nothing is ever broken.
GeneratedFile GenerateRecordFile(const uint8_t* data, size_t size, Record record,
                                 bool break_one = true);

}  // namespace torvane_fuzz

#endif  // TORVANE_TESTS_FUZZ_RECORD_GENERATOR_HPP
