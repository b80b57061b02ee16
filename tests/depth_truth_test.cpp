// Ground-truth disparity maps of torvane-depth: PFM in both byte orders and
// through a pipe, PNG and PGM with their scale, the files refused (hostile
// ones among them, read in a child whose memory is measured), the Middlebury
// truths in the data folder, and the measures on a map worked out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "input_error.hpp"
#include "support/test_data.hpp"
#include "truth.hpp"

// AddressSanitizer reserves far more address space than it uses.
#if defined(__SANITIZE_ADDRESS__)
#define TORVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANE_TEST_ASAN 1
#endif
#endif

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

// A PNG chunk: length, type, data and CRC.
std::string Chunk(const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const std::string body = type + data;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                          static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

std::string Ihdr(uint32_t w, uint32_t h, int depth = 8, int colour = 0, int interlace = 0) {
  std::string d;
  for (const uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) d += char(v >> s);
  d += {char(depth), char(colour), 0, 0, char(interlace)};
  return Chunk("IHDR", d);
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// An 8-bit grey PNG of `w` x `h` whose image data is `raw` deflated, with
// `before` chunks between IHDR and IDAT.
std::string Png(uint32_t w, uint32_t h, const std::string& raw, const std::string& before = "") {
  return kPngSignature + Ihdr(w, h) + before + Chunk("IDAT", Deflate(raw)) + Chunk("IEND", "");
}

// Rows of `w` bytes of `value`, each after filter byte `filter`.
std::string Rows(uint32_t w, uint32_t h, char value, char filter = 0) {
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) raw += filter + std::string(w, value);
  return raw;
}

// Hostile or damaged files, each refused with one sentence before anything
// of the size it claims is allocated; numbers of any length.
TEST_F(TruthFiles, HostileFilesRefusedWithOneSentence) {
  const std::string two = Floats({1, 2}, true);
  const std::string ok_idat = Chunk("IDAT", Deflate(Rows(4, 2, 9)));
  std::string bad_zlib = Deflate(Rows(4, 2, 9));
  bad_zlib[3] = char(bad_zlib[3] ^ 0x5a);
  const struct {
    std::string bytes, phrase;
  } cases[] = {
      {"Pf\n16384 16384\n-1\n" + two, "needs 1073741824 bytes of pixels and has 8"},
      {"Pf\n16385 16384\n-1\n" + two, "16385x16384 pixels, more than"},
      {"Pf\n99999999999999999999999999 1\n-1\n" + two, "is not a PFM file"},
      {"Pf\n1 18446744073709551617\n-1\n" + two, "is not a PFM file"},
      {"Pf\n2 1\n-1e99999\n" + two, "is not a PFM file"},
      {"P5\n16384 16384\n255\n" + two, "is cut short (a PGM file of 16384x16384 pixels needs"},
      {"P5\n65536 4097\n65535\n" + two, "is a PGM image of 65536x4097 pixels"},
      {"P5\n18446744073709551617 1\n255\n\x01\x02", "is not a valid PGM file (bad header)"},
      {"P5\n2 1\n4294967296\n\x01\x02", "is not a valid PGM file (bad header)"},
      {"P5\n2 1\n65536\n\x01\x02", "is not a valid PGM file (maxval 65536)"},
      {"P5\n2 1\n255\n\x01\x02\x03", "is a PGM file with bytes after its 2x1 pixels"},
      {"P5\n2 1\n" + std::string(300, ' ') + "255\n\x01\x02", "bad header"},  // beyond the head
      {kPngSignature + Ihdr(16384, 16384) + ok_idat + Chunk("IEND", ""),
       "cannot hold a PNG image of 16384x16384 pixels"},
      {kPngSignature + Ihdr(4294967295u, 4294967295u) + ok_idat + Chunk("IEND", ""),
       "is a PNG image of 4294967295x4294967295 pixels, not a disparity map"},
      {kPngSignature + Ihdr(1000, 1000) + Chunk("tEXt", std::string(2000, 'a')) + ok_idat +
           Chunk("IEND", ""),
       "is cut short (its " + std::to_string(Deflate(Rows(4, 2, 9)).size()) +
           " bytes of image data cannot hold 1000x1000 pixels)"},
      {kPngSignature + Ihdr(4, 2) + Chunk("IDAT", bad_zlib) + Chunk("IEND", ""),
       "is a damaged PNG file"},
      {Png(4, 2, Rows(4, 2, 9, 9)), "is a damaged PNG file"},  // a row of unknown filter 9
      {Png(4, 2, Rows(4, 1, 9)), "is a damaged PNG file"},     // image data short of its rows
      {Png(4, 2, Rows(4, 2, 9), Chunk("A1cd", "")), "a chunk type that is not four letters"},
      {kPngSignature + Ihdr(4, 2) + Chunk("IDAT", Deflate(Rows(4, 2, 9)).substr(0, 5)) +
           Chunk("tEXt", "a") + Chunk("IDAT", Deflate(Rows(4, 2, 9)).substr(5)) + Chunk("IEND", ""),
       "its IDAT chunks are not consecutive"},
      {kPngSignature + Ihdr(4, 2, 8, 0, 2) + ok_idat + Chunk("IEND", ""),
       "unknown compression, filter or interlace method"},
      {kPngSignature + Ihdr(4, 2).substr(0, 20) + "\xff" + Ihdr(4, 2).substr(21) + ok_idat +
           Chunk("IEND", ""),
       "the CRC of its PNG chunk IHDR does not match"},
      {kPngSignature + Ihdr(4, 2).substr(0, 10), "is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    const std::string path = Write("hostile", c.bytes);
    const std::string message = Refusal(path, 1);
    EXPECT_EQ(message.rfind("ground truth " + path + " ", 0), 0u) << message;
    EXPECT_NE(message.find(c.phrase), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// Numbers with leading zeros, an interlaced PNG (its seven passes) and
// chunks the decoder does not know are read as any other.
TEST_F(TruthFiles, UnusualButValidFilesRead) {
  const cv::Mat twos(1, 2, CV_32F, cv::Scalar(2));
  EXPECT_TRUE(Same(
      ReadTruth(Write("zeros.pfm", "Pf\n00000000000000002 01\n-1\n" + Floats({2, 2}, true)), 0),
      twos));
  EXPECT_TRUE(
      Same(ReadTruth(Write("zeros.pgm", "P5\n# note\n0002 000001\n00255\n\x04\x04"), 2), twos));
  // 5x3 in Adam7: passes 1, 2, 4, 5, 6 and 7 hold pixels, columns by rows
  // (pass 3 starts at row 4).
  std::string raw;
  for (const auto& pass : {std::pair<int, int>{1, 1}, {1, 1}, {1, 1}, {3, 1}, {2, 2}, {5, 1}})
    raw += Rows(static_cast<uint32_t>(pass.first), static_cast<uint32_t>(pass.second), 6);
  const std::string interlaced = kPngSignature + Ihdr(5, 3, 8, 0, 1) + Chunk("zzZz", "private") +
                                 Chunk("IDAT", Deflate(raw)) + Chunk("IEND", "");
  EXPECT_TRUE(Same(ReadTruth(Write("interlaced.png", interlaced), 3),
                   cv::Mat(3, 5, CV_32F, cv::Scalar(2))));
  // Chunks that change no value, some of them broken: libpng would warn of
  // those on stderr, and decode a grey image with tRNS to two channels.
  const std::string extras = Chunk("gAMA", "abc") + Chunk("tRNS", "\x01") +
                             Chunk("iCCP", std::string("name\0\0junk", 10)) +
                             Chunk("tEXt", "Comment\0fine");
  testing::internal::CaptureStderr();
  const cv::Mat read = ReadTruth(Write("extras.png", Png(4, 2, Rows(4, 2, 8), extras)), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(Same(read, cv::Mat(2, 4, CV_32F, cv::Scalar(2))));
  // As OpenCV's decoder reads them, and the program's images: image data
  // beyond the rows, bytes after the zlib stream, a palette in a grey image
  // (ignored).
  const std::string lenient[] = {
      Png(4, 2, Rows(4, 3, 8)),
      kPngSignature + Ihdr(4, 2) + Chunk("IDAT", Deflate(Rows(4, 2, 8)) + "xy") + Chunk("IEND", ""),
      Png(4, 2, Rows(4, 2, 8), Chunk("PLTE", "abc")),
  };
  for (const std::string& bytes : lenient) {
    testing::internal::CaptureStderr();
    const cv::Mat got = ReadTruth(Write("lenient.png", bytes), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(Same(got, cv::Mat(2, 4, CV_32F, cv::Scalar(2))));
  }
}

// What a forked child reading one file reports: the sentence it was refused
// with (or "read"), and how far its resident memory rose while reading.
struct ChildRead {
  std::string message;
  long rss_rise_kib = -1;
};

// Reads `path` in a child process, while `writer` (if any) runs beside the
// read on a thread of the child, as a FIFO's writer. Outside the
// sanitizers the child's address space is also capped at 256 MiB above what
// it has, so that a large allocation fails even if it is never touched.
ChildRead ReadInChild(const std::string& path, double scale, std::function<void()> writer) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
#ifndef TORVANE_TEST_ASAN
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlimit cap{rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20),
                     RLIM_INFINITY};
    if (pages > 0) ::setrlimit(RLIMIT_AS, &cap);
#endif
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string message = "read";
    std::thread thread;
    if (writer) thread = std::thread(writer);
    try {
      ReadTruth(path, scale);
    } catch (const InputError& e) {
      message = e.what();
    } catch (const std::exception& e) {
      message = std::string("not an InputError: ") + e.what();
    }
    ::getrusage(RUSAGE_SELF, &after);
    message = std::to_string(after.ru_maxrss - before.ru_maxrss) + " " + message;
    ssize_t ignored = ::write(fds[1], message.data(), message.size());
    (void)ignored;
    ::_exit(0);  // the writer's thread ends with the process
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRead r;
  const size_t space = got.find(' ');
  if (space == std::string::npos) return r;
  r.rss_rise_kib = std::stol(got.substr(0, space));
  r.message = got.substr(space + 1);
  return r;
}

// A FIFO streaming far more than its header needs, or less than a huge
// header claims, is refused having taken no more memory than the header
// legitimately needs; so are the large regular files above.
TEST_F(TruthFiles, StreamsAreReadOnlyAsFarAsTheirHeaderNeeds) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr size_t kStreamed = size_t{256} << 20;
  const std::string png_head = kPngSignature + Ihdr(1, 1);
  const struct {
    std::string head;
    size_t streamed;  // zero bytes after the head
    std::string phrase;
  } cases[] = {
      {"Pf\n2 1\n-1\n", kStreamed, "is a PFM file with bytes after its 2x1 pixels"},
      {"P5\n2 1\n255\n", kStreamed, "is a PGM file with bytes after its 2x1 pixels"},
      {png_head, kStreamed, "is larger than a PNG file of 1x1 pixels can be"},
      {"Pf\n16384 16384\n-1\n", size_t{1} << 20,
       "needs 1073741824 bytes of pixels and has 1048576"},
      {"P5\n16384 16384\n65535\n", size_t{1} << 20, "is cut short (a PGM file of 16384x16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    const std::string path = Path("stream");
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const ChildRead r = ReadInChild(path, 1, [&] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0) return;
      const std::string zeros(size_t{1} << 20, '\0');
      bool open = ::write(fd, c.head.data(), c.head.size()) == ssize_t(c.head.size());
      for (size_t sent = 0; open && sent < c.streamed; sent += zeros.size())
        open = ::write(fd, zeros.data(), zeros.size()) == ssize_t(zeros.size());
      ::close(fd);
    });
    EXPECT_EQ(r.message.rfind("ground truth " + path + " ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(c.phrase), std::string::npos) << r.message;
    EXPECT_LT(r.rss_rise_kib, 64 << 10);
  }
  // A regular file whose header claims 1 GiB of floats is measured, not
  // read.
  const std::string big = Write("big.pfm", "Pf\n16384 16384\n-1\n" + std::string(100, '\0'));
  const ChildRead r = ReadInChild(big, 1, nullptr);
  EXPECT_NE(r.message.find("needs 1073741824 bytes of pixels and has 100"), std::string::npos)
      << r.message;
  EXPECT_LT(r.rss_rise_kib, 16 << 10);
}

// A refused file leaves no descriptor open, whatever refused it.
TEST_F(TruthFiles, RefusalsLeaveNoDescriptorOpen) {
  auto open_descriptors = [] {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  };
  const std::string files[] = {dir_.string(), Write("bad.pgm", "P5\n2 1\n255\n\x01"),
                               Write("bad.png", kPngSignature + Ihdr(0, 1)),
                               Write("bad.pfm", "Pf\n2 1\n-1\n"), Path("missing")};
  const size_t before = open_descriptors();
  for (int round = 0; round < 20; ++round)
    for (const std::string& f : files) EXPECT_NE(Refusal(f, 1), "(read without an error)");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(Refusal(dir_.string(), 1),
            "cannot read ground truth " + dir_.string() + ": Is a directory");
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
