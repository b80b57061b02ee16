// Ground-truth disparity maps of torvane-depth: PFM in both byte orders and
// through a pipe, PNG and PGM with their scale, the files refused, the
// Middlebury truths in the data folder, and the measures on a map worked out
// by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "input_error.hpp"
#include "support/test_data.hpp"
#include "truth.hpp"

namespace {

namespace fs = std::filesystem;
using torvane_depth::CompareWithTruth;
using torvane_depth::InputError;
using torvane_depth::ReadTruth;
using torvane_depth::TruthCounts;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Floats in a PFM file's byte order.
std::string Floats(const std::vector<float>& values, bool little) {
  std::string out;
  for (const float v : values) {
    unsigned char b[4];
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) b[little ? i : 3 - i] = static_cast<unsigned char>(bits >> (8 * i));
    out.append(reinterpret_cast<const char*>(b), 4);
  }
  return out;
}

// Every element bit for bit (the maps read hold no NaN).
bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

// Files of one test in a folder of their own.
class TruthFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("depth_truth_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  // The message of the InputError that ReadTruth throws.
  static std::string Refusal(const std::string& path, double scale) {
    try {
      ReadTruth(path, scale);
    } catch (const InputError& e) {
      return e.what();
    }
    return "(read without an error)";
  }

  fs::path dir_;
};

// A 4x2 map as a PFM file holds it, bottom row first, and the map read.
const std::vector<float> kBottomThenTop = {1.5f, kInf, -2.0f, 40.25f, kNaN, 0.125f, -0.0f, 3.0f};
const cv::Mat kRead = (cv::Mat_<float>(2, 4) << 0, 0.125f, 0, 3, 1.5f, 0, 0, 40.25f);

TEST_F(TruthFiles, PfmInBothByteOrdersBottomRowFirst) {
  // The scale's sign alone gives the byte order; its size changes nothing.
  const struct {
    const char* header;
    bool little;
  } cases[] = {
      {"Pf\n4 2\n-1\n", true},   {"Pf\n4 2\n1.000000\n", false}, {"Pf 4\t2\n-0.5e1\n", true},
      {"Pf\n4\n2\n+4\n", false}, {"Pf\r\n4 2\r\n-1.0 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string path = Write("map.pfm", c.header + Floats(kBottomThenTop, c.little));
    EXPECT_TRUE(Same(ReadTruth(path, 0), kRead));  // the scale is not used for PFM
  }
}

TEST_F(TruthFiles, PfmRefused) {
  const std::string pixels = Floats({1, 2}, true);  // 2x1
  const struct {
    std::string bytes, phrase;
  } cases[] = {
      {"", "is an empty file"},
      {"hello world\n", "is not a PFM, PNG or PGM file"},
      {"Pfx\n2 1\n-1\n" + pixels, "is not a PFM file"},
      {"Pf2 1\n-1\n" + pixels, "is not a PFM file"},
      {"Pf\n2 1\n", "is not a PFM file"},  // cut inside the header
      {"Pf\n2 1\n-1", "is not a PFM file"},
      {"Pf\n-2 1\n-1\n" + pixels, "is not a PFM file"},
      {"Pf\n2.0 1\n-1\n" + pixels, "is not a PFM file"},
      {"Pf\n2 1\n# note\n-1\n" + pixels, "is not a PFM file"},
      {"Pf\n2 1\nabc\n" + pixels, "is not a PFM file"},
      {"Pf\n2 1\n-inf\n" + pixels, "is not a PFM file"},
      {"Pf\n2 1\n1e\n" + pixels, "is not a PFM file"},
      {"Pf\n2 1\n-1x" + pixels, "is not a PFM file"},
      {"Pf\n99999999999 1\n-1\n" + pixels, "is not a PFM file"},
      {"Pf\n0 1\n-1\n", "is a PFM file of 0x1 pixels"},
      {"Pf\n2 1\n-0.0\n" + pixels, "with a scale of 0"},
      {"Pf\n65536 65536\n-1\n" + pixels, "65536x65536 pixels, more than"},
      {"Pf\n2 1\n-1\n" + pixels.substr(0, 7), "needs 8 bytes of pixels and has 7"},
      {"Pf\n2 1\n-1\n", "needs 8 bytes of pixels and has 0"},
      {"Pf\n2 1\n-1\n" + pixels + "\n", "needs 8 bytes of pixels and has 9"},
      {"Pf\n2 1\n-1\r\n" + pixels, "needs 8 bytes of pixels and has 9"},  // data off by one
      {"PF\n2 1\n-1\n" + Floats({1, 2, 3, 4, 5, 6}, true), "is a three-channel PFM image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string path = Write("bad.pfm", c.bytes);
    const std::string message = Refusal(path, 1);
    EXPECT_EQ(message.rfind("ground truth " + path + " ", 0), 0u) << message;
    EXPECT_NE(message.find(c.phrase), std::string::npos) << message;
  }
  EXPECT_NE(Refusal(Path("missing.pfm"), 1)
                .find("cannot read ground truth " + Path("missing.pfm") + ": No such file"),
            std::string::npos);
  EXPECT_NE(Refusal(dir_.string(), 1).find("Is a directory"), std::string::npos);
}

// A pipe has no size to check first: the rows are read as they come.
TEST_F(TruthFiles, PfmThroughAPipe) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string good = "Pf\n4 2\n-1\n" + Floats(kBottomThenTop, true);
  const struct {
    std::string bytes, phrase;
  } cases[] = {
      {good, ""},
      {good.substr(0, good.size() - 1), "needs 32 bytes of pixels and has 31"},
      {good + "x", "with bytes after its 4x2 pixels"},
  };
  for (const auto& c : cases) {
    const std::string path = Path("pipe");
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0) return;
      ssize_t ignored = ::write(fd, c.bytes.data(), c.bytes.size());
      (void)ignored;
      ::close(fd);
    });
    if (c.phrase.empty()) {
      EXPECT_TRUE(Same(ReadTruth(path, 0), kRead));
    } else {
      EXPECT_NE(Refusal(path, 0).find(c.phrase), std::string::npos) << c.phrase;
    }
    writer.join();
  }
}

TEST_F(TruthFiles, PngAndPgmDividedByTheScale) {
  const struct {
    const char* name;
    int type;
    double scale;
  } cases[] = {
      {"eight.png", CV_8U, 4},
      {"sixteen.png", CV_16U, 256},
      {"sixteen.pgm", CV_16U, 3},  // a scale that is no power of two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int top = c.type == CV_8U ? 255 : 65535;
    cv::Mat stored = (cv::Mat_<int>(2, 3) << 0, 1, 7, 100, top - 1, top);
    stored.convertTo(stored, c.type);
    ASSERT_TRUE(cv::imwrite(Path(c.name), stored));
    cv::Mat wide, expected;
    stored.convertTo(wide, CV_64F);
    cv::Mat(wide / c.scale).convertTo(expected, CV_32F);
    EXPECT_TRUE(Same(ReadTruth(Path(c.name), c.scale), expected));
  }
}

TEST_F(TruthFiles, PngAndPgmRefused) {
  const cv::Mat grey(4, 5, CV_8U, cv::Scalar(40));
  ASSERT_TRUE(cv::imwrite(Path("grey.png"), grey));
  ASSERT_TRUE(cv::imwrite(Path("grey.pgm"), grey));
  ASSERT_TRUE(cv::imwrite(Path("colour.png"), cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3))));
  ASSERT_TRUE(cv::imwrite(Path("colour.ppm"), cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3))));
  std::ifstream png_in(Path("grey.png"), std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(png_in)), {});
  Write("cut.png", png.substr(0, png.size() - 20));
  Write("cut.pgm", "P5\n5 4\n255\n" + std::string(19, '\x28'));
  Write("ascii.pgm", "P2\n2 1\n255\n3 15\n");
  Write("huge.pgm", "P5\n65536 65536\n255\n" + std::string(64, '\0'));

  const struct {
    const char* name;
    double scale;
    const char* phrase;
  } cases[] = {
      {"grey.png", 0, "is a PNG file, whose values need a positive scale"},
      {"grey.pgm", -4, "is a PGM file, whose values need a positive scale"},
      {"grey.png", std::numeric_limits<double>::quiet_NaN(), "need a positive scale"},
      {"grey.png", 1e-300, "need a positive scale"},  // 255 / scale is no float
      {"colour.png", 1, "is a PNG image with colour or alpha"},
      {"colour.ppm", 1, "is not a PFM, PNG or PGM file"},
      {"cut.png", 1, "is cut short"},
      {"cut.pgm", 1, "is cut short"},
      {"ascii.pgm", 1, "is an ASCII (P2) PGM file"},
      {"huge.pgm", 1, "is a PGM image of 65536x65536 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = Refusal(Path(c.name), c.scale);
    EXPECT_EQ(message.rfind("ground truth " + Path(c.name) + " ", 0), 0u) << message;
    EXPECT_NE(message.find(c.phrase), std::string::npos) << message;
  }
}

// The truths of the data folder, each with the scale its scene is stored
// in, against the facts measured on the staged files.
TEST(TruthMiddlebury, ScenesReadWithTheirScale) {
  const struct {
    const char* file;
    double scale;
    int cols, rows, unknown;
    float lowest, highest;
  } scenes[] = {
      {"middlebury-2001-2003/tsukuba/truedisp.row3.col3.pgm", 16, 384, 288, 22896, 5, 14},
      {"middlebury-2001-2003/venus/disp2.pgm", 8, 434, 383, 0, 3, 19.75f},
      {"middlebury-2001-2003/teddy/disp2.pgm", 4, 450, 375, 3406, 12.5f, 52.75f},
      {"middlebury-2001-2003/cones/disp2.pgm", 4, 450, 375, 5429, 5.5f, 55},
  };
  for (const auto& s : scenes) {
    SCOPED_TRACE(s.file);
    TORVANE_REQUIRE_DATA(s.file);
    const std::string path = torvane_test::DataPath(s.file);
    const cv::Mat truth = ReadTruth(path, s.scale);
    ASSERT_EQ(truth.size(), cv::Size(s.cols, s.rows));
    const int known = cv::countNonZero(truth);
    EXPECT_EQ(truth.total() - known, size_t(s.unknown));
    double lowest, highest;
    cv::minMaxLoc(truth, nullptr, &highest);
    cv::minMaxLoc(truth, &lowest, nullptr, nullptr, nullptr, truth > 0);
    EXPECT_EQ(lowest, s.lowest);
    EXPECT_EQ(highest, s.highest);

    // The truth rounded to whole pixels, as the matcher stores it, is within
    // half a pixel everywhere; two pixels more is bad-1 but never bad-4.
    cv::Mat stored;
    truth.convertTo(stored, CV_16S);
    stored.setTo(-1, truth == 0);
    stored += 1;
    TruthCounts c = CompareWithTruth(stored, truth, path);
    EXPECT_EQ(c.known, uint64_t(known));
    EXPECT_EQ(c.matched, c.known);
    EXPECT_EQ(c.bad1, 0u);
    cv::Mat shifted;
    truth.convertTo(shifted, CV_16S);
    shifted += 3;
    shifted.setTo(0, truth == 0);
    c = CompareWithTruth(shifted, truth, path);
    EXPECT_EQ(c.matched, c.known);
    EXPECT_EQ(c.bad1, c.matched);
    EXPECT_EQ(c.bad4, 0u);
  }
}

// Each pixel is one case: truth, stored value (disparity plus one) and what
// it counts for.
TEST(TruthCompare, CountsWorkedOutByHand) {
  const cv::Mat truth = (cv::Mat_<float>(2, 7) <<  //
                             0,
                         10, 10, 10, 10, 10, 10,  //
                         10, 5.5f, 10, -3, 10, 10, kNaN);
  const cv::Mat disparity = (cv::Mat_<int16_t>(2, 7) <<  //
                                 20,                     // unknown truth: not counted
                             0,                          // known, unmatched
                             11,                         // exact
                             12,                         // off by exactly 1: not bad-1
                             10,                         // off by exactly -1: not bad-1
                             13,                         // off by 2: bad-1 only
                             15,                         // off by 4: bad-1 and bad-2, not bad-4
                             16,                         // off by 5: bad everywhere
                             8,                          // 7 against 5.5: bad-1 only
                             1,                          // disparity 0 is a match, off by 10
                             5,                          // negative truth: unknown
                             -2,                         // known, not a match
                             7,                          // off by -4: bad-1 and bad-2
                             3);                         // NaN truth: unknown
  const TruthCounts c = CompareWithTruth(disparity, truth, "t.pfm");
  EXPECT_EQ(c.known, 11u);
  EXPECT_EQ(c.matched, 9u);
  EXPECT_EQ(c.bad1, 6u);
  EXPECT_EQ(c.bad2, 4u);
  EXPECT_EQ(c.bad4, 2u);
  EXPECT_DOUBLE_EQ(c.MatchedShare(), 9.0 / 11);
  EXPECT_DOUBLE_EQ(c.Bad(1), 6.0 / 9);
  EXPECT_DOUBLE_EQ(c.Bad(2), 4.0 / 9);
  EXPECT_DOUBLE_EQ(c.Bad(4), 2.0 / 9);
  EXPECT_THROW(c.Bad(3), std::invalid_argument);

  // The same maps inside larger ones, whose rows are not contiguous.
  cv::Mat big_truth(6, 11, CV_32F, cv::Scalar(10)), big_disparity(6, 11, CV_16S, cv::Scalar(40));
  truth.copyTo(big_truth(cv::Rect(3, 2, 7, 2)));
  disparity.copyTo(big_disparity(cv::Rect(3, 2, 7, 2)));
  TruthCounts sum = CompareWithTruth(big_disparity(cv::Rect(3, 2, 7, 2)),
                                     big_truth(cv::Rect(3, 2, 7, 2)), "t.pfm");
  EXPECT_EQ(sum.bad2, c.bad2);
  sum += c;
  EXPECT_EQ(sum.known, 22u);
  EXPECT_EQ(sum.matched, 18u);
  EXPECT_EQ(sum.bad1, 12u);
  EXPECT_EQ(sum.bad2, 8u);
  EXPECT_EQ(sum.bad4, 4u);
  EXPECT_EQ(TruthCounts().MatchedShare(), 0);
  EXPECT_EQ(TruthCounts().Bad(1), 0);
}

TEST(TruthCompare, SizesMustAgree) {
  try {
    CompareWithTruth(cv::Mat(2, 3, CV_16S, cv::Scalar(1)), cv::Mat(3, 2, CV_32F, cv::Scalar(1)),
                     "gt/disp2.pgm");
    FAIL() << "sizes that differ were compared";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "ground truth gt/disp2.pgm is 2x3 pixels but the disparity map is 3x2");
  }
}

}  // namespace
