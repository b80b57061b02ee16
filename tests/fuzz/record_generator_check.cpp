// Checks the record generator against OpenCV itself: every file it writes
// with nothing broken must be read by cv::FileStorage, as the loaders read
// it, with the values the generator expects. The generated fuzzers hold the
// library to the same values, so this keeps what they demand honest.
//
//   record_generator_check [FILES [SEED]]
//
// Prints each file that OpenCV reads otherwise, and exits non-zero then.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gzip.hpp"
#include "record_generator.hpp"

namespace {

using torvane_fuzz::Expected;
using torvane_fuzz::Record;

// Passes npos as the size limit, so the output is not capped, unlike the mutator's 1 MiB bound:
// the input here is the generator's own output.
std::string Unpacked(const std::string& data) {
  std::string out;
  torvane_fuzz::Gunzip(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       std::string::npos, out);
  return out;
}

bool SameValues(const cv::Mat& a, const cv::Mat& b) {
  // An absent key is an empty matrix on both sides, so two empty ones match whatever their type,
  // and one empty side alone is a difference.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a.type() != b.type() || a.size != b.size) return false;
  // Flattens both to one row of one channel, so channels are compared like columns: a 3x3 matrix
  // of two channels gives 18 values. The type and size check before this keeps every index into y
  // in range.
  const cv::Mat x = a.reshape(1, 1), y = b.reshape(1, 1);
  for (int i = 0; i < x.cols; ++i) {
    // Floating-point values are compared with ==, so 0.0 matches -0.0 and a NaN matches nothing;
    // the other depths are compared byte by byte.
    const bool same = x.depth() == CV_32F ? x.at<float>(i) == y.at<float>(i)
                      : x.depth() == CV_64F
                          ? x.at<double>(i) == y.at<double>(i)
                          : std::memcmp(x.ptr(0, i), y.ptr(0, i), x.elemSize1()) == 0;
    if (!same) return false;
  }
  return true;
}

// What OpenCV reads otherwise than expected, or "".
std::string Difference(const std::string& text, Record record, const Expected& e) {
  // With MEMORY the first argument is the content itself, not a path. What OpenCV throws from here
  // on is left to main to catch.
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  if (!fs.isOpened()) return "OpenCV does not open it";
  switch (record) {
    case Record::kCalibration: {
      const char* keys[] = {"M1", "D1", "M2", "D2", "R", "T"};
      for (size_t i = 0; i < 6; ++i) {
        cv::Mat m;
        // A key that is not in the file yields the default, an empty matrix, which is how Expected
        // marks an absent one.
        cv::read(fs[keys[i]], m, cv::Mat());
        if (!SameValues(m, e.calib[i])) {
          std::ostringstream out;
          out << "another " << keys[i] << ": " << m.rows << "x" << m.cols << " type " << m.type()
              << ", not " << e.calib[i].rows << "x" << e.calib[i].cols << " type "
              << e.calib[i].type();
          // The values are printed only when type and size agree, since otherwise the first line
          // already tells the difference.
          if (m.type() == e.calib[i].type() && m.size == e.calib[i].size) {
            out.precision(17);
            out << "\nread     " << m.reshape(1, 1) << "\nexpected " << e.calib[i].reshape(1, 1);
          }
          return out.str();
        }
      }
      return "";
    }
    case Record::kInitParameters: {
      std::string name;
      int framerate = 0;
      cv::read(fs["name"], name, std::string());
      cv::read(fs["framerate"], framerate, 0);
      if (name != e.name) return "name \"" + name + "\", not \"" + e.name + "\"";
      if (framerate != e.framerate) return "another framerate";
      return "";
    }
    default: {
      const char* keys[] = {"sn", "ver", "pro", "mfr"};
      const std::string* want[] = {&e.sn, &e.ver, &e.pro, &e.mfr};
      for (size_t i = 0; i < 4; ++i) {
        std::string s;
        cv::read(fs[keys[i]], s, std::string());
        if (s != *want[i]) return std::string(keys[i]) + " \"" + s + "\", not \"" + *want[i] + "\"";
      }
      int pid = 0, vid = 0;
      cv::read(fs["pid"], pid, 0);
      cv::read(fs["vid"], vid, 0);
      // The ids are read as plain ints and saturated here, since Expected holds them saturated
      // already: 70000 in the file compares as 65535, and -5 as 0.
      if (std::clamp(pid, 0, 65535) != e.pid || std::clamp(vid, 0, 65535) != e.vid)
        return "other ids";
      return "";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 20000;
  // The seed defaults to 1, so that a run without arguments repeats the same inputs.
  std::mt19937 rng(argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1u);
  const Record records[] = {Record::kCalibration, Record::kInitParameters,
                            Record::kCameraInformation};
  long bad = 0;
  for (long i = 0; i < files; ++i) {
    // Lengths run from 0 to 599, so empty input is covered too.
    std::vector<uint8_t> input(rng() % 600);
    for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
    const Record record = records[i % 3];
    const torvane_fuzz::GeneratedFile file =
        torvane_fuzz::GenerateRecordFile(input.data(), input.size(), record, false);
    // The length test keeps size() - 3 from wrapping below zero; for ".yml.gz" the comparison
    // starts at index 4.
    const bool gz = file.extension.size() > 3 &&
                    file.extension.compare(file.extension.size() - 3, 3, ".gz") == 0;
    const std::string text = gz ? Unpacked(file.bytes) : file.bytes;
    std::string difference;
    // An exception from OpenCV counts as a difference of this one file, and the run goes on with
    // the next.
    try {
      difference = Difference(text, record, file.expected);
    } catch (const cv::Exception& e) {
      difference = std::string("OpenCV throws: ") + e.what();
    }
    if (difference.empty()) continue;
    // The increment comes before the test, so every bad file is counted although only the first 5
    // are printed, or 100000 when CHECK_ALL is set to anything.
    if (++bad <= (std::getenv("CHECK_ALL") ? 100000 : 5))
      std::printf("file %ld (%s): %s\n----\n%s\n----\n", i, file.extension.c_str(),
                  difference.c_str(), text.substr(0, 4000).c_str());
  }
  std::printf("%ld of %ld generated well-formed files read otherwise by OpenCV\n", bad, files);
  return bad == 0 ? 0 : 1;
}
