// Writes a sequence of synthetic raw stereo frames for torvane-depth:
// OUT/left/NNNN.png, OUT/right/NNNN.png and OUT/calibration.yml.
//
//   torvane_sequence OUT COUNT [WIDTH HEIGHT]
//
// The board of the scene moves through eight positions; frames beyond the
// eighth are hard links to the rendered ones, so a long sequence costs eight
// renderings.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/synthetic_rig.hpp"

namespace fs = std::filesystem;

namespace {

// Zero padding makes the names sort in frame order up to 9999. The buffer fits even the longest
// int: 11 characters, ".png" and the terminator make 16.
std::string FrameName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.png", i);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s OUT COUNT [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const int count = std::atoi(argv[2]);
  const cv::Size size =
      argc == 5 ? cv::Size(std::atoi(argv[3]), std::atoi(argv[4])) : cv::Size(640, 480);
  // atoi yields 0 for text that is not a number, so such arguments are rejected here too.
  if (count < 1 || size.width < 64 || size.height < 48) {
    std::fprintf(stderr, "%s: COUNT must be positive and the size at least 64x48\n", argv[0]);
    return 2;
  }
  try {
    fs::create_directories(out / "left");
    fs::create_directories(out / "right");
    const torvane_sim::SyntheticRig rig = torvane_sim::SyntheticRig::Default(size);
    if (rig.Calibration().Save((out / "calibration.yml").string()) != torvane::SUCCESS) return 1;

    constexpr int kPositions = 8;
    const int rendered = count < kPositions ? count : kPositions;
    std::vector<std::thread> threads;
    // One int per thread, not vector<bool>, whose packed bits would make neighbouring writes a
    // data race.
    std::vector<int> ok(static_cast<size_t>(rendered), 0);
    for (int i = 0; i < rendered; ++i) {
      // The index is captured by value, since the loop goes on changing i while the threads run.
      threads.emplace_back([&, i] {
        cv::Mat left, right;
        rig.Render(torvane_sim::SequenceScene(i), left, right);
        ok[static_cast<size_t>(i)] = cv::imwrite((out / "left" / FrameName(i)).string(), left) &&
                                     cv::imwrite((out / "right" / FrameName(i)).string(), right);
      });
    }
    // Joined before ok is read and before the links below need the rendered files.
    for (std::thread& t : threads) t.join();
    for (int v : ok)
      if (!v) {
        std::fprintf(stderr, "%s: cannot write the frames into %s\n", argv[0], argv[1]);
        return 1;
      }
    // Runs only when count exceeds 8, so each target exists: frame 8 links to 0, frame 13 to 5.
    for (int i = rendered; i < count; ++i) {
      for (const char* side : {"left", "right"}) {
        const fs::path link = out / side / FrameName(i);
        // create_hard_link fails on an existing name, as left by an earlier run; removing a
        // missing one is no error.
        fs::remove(link);
        fs::create_hard_link(out / side / FrameName(i % kPositions), link);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
