// frames.csv: one row per frame whatever its name holds, kept up to date
// on disk as frames are written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame.hpp"
#include "io/file_io.hpp"

namespace {

TEST(FramesCsv, NamesWithSeparatorsOrQuotesAreQuoted) {
  std::vector<torvane_depth::FrameOutput> results(3);
  results[0].name = "frame000001";
  results[0].ok = true;
  results[1].name = "left,2";
  results[1].ok = true;
  results[2].name = "say \"3\"";
  results[2].error = "cannot read left image x,y.png";
  const std::string csv = torvane_depth::FramesCsv(results);
  const std::string times = ",0.0,0.0,0.0,0.0,0.0,0.0";
  EXPECT_EQ(csv,
            "frame,status,matched,read_ms,rectify_ms,disparity_ms,pictures_ms,cloud_ms,write_ms,"
            "error\n"
            "frame000001,ok,0.0000" +
                times +
                ",\n"
                "\"left,2\",ok,0.0000" +
                times +
                ",\n"
                "\"say \"\"3\"\"\",failed,0.0000" +
                times + ",\"cannot read left image x,y.png\"\n");
}

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names of the folder other than frames.csv.
std::vector<std::string> Others(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != "frames.csv") names.push_back(entry.path().filename().string());
  return names;
}

// Frames 0 to count - 1; the truth known from frame `truth_from` on.
std::vector<torvane_depth::FrameOutput> Frames(size_t count, size_t truth_from) {
  std::vector<torvane_depth::FrameOutput> results(count);
  for (size_t i = 0; i < count; ++i) {
    results[i].name = "f" + std::to_string(i);
    results[i].ok = i % 3 != 1;
    if (!results[i].ok) results[i].error = "failed, \"badly\"";
    results[i].matched = 0.5 + 0.01 * static_cast<double>(i);
    results[i].times.write = static_cast<double>(i);
    results[i].has_truth = i >= truth_from;
    results[i].truth.known = 100 + i;
  }
  return results;
}

// After each update the file holds the whole table of the frames so far,
// byte for byte, also when the truth columns appear only with a later
// frame or someone else has replaced the file in between; the copy kept
// beside it is a temporary file, gone with the writer.
TEST(FramesCsvFile, HoldsTheTableOfEachUpdate) {
  const fs::path dir = fs::path(testing::TempDir()) / "depth_frames_csv_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<torvane_depth::FrameOutput> all = Frames(40, 9);
  {
    torvane_depth::FramesCsvFile csv(dir.string());
    EXPECT_EQ(csv.Listed(), -1);
    EXPECT_FALSE(fs::exists(dir / "frames.csv"));
    const std::vector<size_t> counts{0, 2, 5, 5, 9, 12, 20, 21, 33, 40};
    for (size_t k = 0; k < counts.size(); ++k) {
      SCOPED_TRACE(counts[k]);
      const std::vector<torvane_depth::FrameOutput> some(all.begin(), all.begin() + counts[k]);
      // Someone else's file put in its place, or written into it.
      if (k == 4) {
        std::ofstream(dir / "other") << "someone else's\n";
        fs::rename(dir / "other", dir / "frames.csv");
      }
      if (k == 6) std::ofstream(dir / "frames.csv") << "someone else's\n";
      csv.Update(some);
      EXPECT_EQ(csv.Listed(), static_cast<long>(counts[k]));
      EXPECT_EQ(ReadFile(dir / "frames.csv"), torvane_depth::FramesCsv(some));
      EXPECT_LE(Others(dir).size(), 1u);
      for (const std::string& name : Others(dir)) EXPECT_TRUE(torvane::io::IsTemporaryName(name));
    }
  }
  EXPECT_EQ(Others(dir), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(dir / "frames.csv"), torvane_depth::FramesCsv(all));
}

}  // namespace
