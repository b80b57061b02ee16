// Images whose headers declare more than their bytes can hold, one of each
// format, a few hundred bytes each: torvane-depth refuses each before it
// allocates the size declared, with one line on stderr, quickly and in
// little memory (measured in the child, under an address-space limit so
// that a failure cannot take the machine); a sequence with one such frame
// fails that frame and finishes the others. The seeds of the image fuzzer
// decode as OpenCV decodes them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "images.hpp"
#include "input_error.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string Le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string Le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string PngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return Be32(uint32_t(data.size())) + body + Be32(uint32_t(crc));
}

// A PNG of w x h RGB pixels whose image data is `raw` deflated.
Bytes Png(uint32_t w, uint32_t h, const std::string& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(&z[0]), &n, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), 9);
  z.resize(n);
  return "\x89PNG\r\n\x1a\n" +
         PngChunk("IHDR", Be32(w) + Be32(h) + std::string("\x08\x02\0\0\0", 5)) +
         PngChunk("IDAT", z) + PngChunk("IEND", "");
}

Bytes Encoded(const std::string& ext, const cv::Mat& m, const std::vector<int>& params = {}) {
  std::vector<unsigned char> b;
  EXPECT_TRUE(cv::imencode(ext, m, b, params));
  return Bytes(b.begin(), b.end());
}

cv::Mat Texture(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// A small JPEG whose frame header declares w x h.
Bytes Jpeg(uint16_t w, uint16_t h) {
  Bytes b = Encoded(".jpg", Texture(16, 16, 3));
  const size_t sof = b.find("\xFF\xC0");
  b[sof + 5] = char(h >> 8), b[sof + 6] = char(h);
  b[sof + 7] = char(w >> 8), b[sof + 8] = char(w);
  return b;
}

// A 24-bit BMP header for w x h and a few bytes of pixels.
Bytes Bmp(uint32_t w, uint32_t h) {
  return "BM" + Le32(54 + 64) + Le32(0) + Le32(54) + Le32(40) + Le32(w) + Le32(h) + Le16(1) +
         Le16(24) + Le32(0) + Le32(0) + Le32(2835) + Le32(2835) + Le32(0) + Le32(0) +
         std::string(64, '\x55');
}

// An uncompressed grey TIFF of w x h with one strip of a few bytes.
Bytes Tiff(uint32_t w, uint32_t h) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  const std::vector<Entry> entries = {{256, 4, w}, {257, 4, h}, {258, 3, 8},
                                      {259, 3, 1}, {262, 3, 1}, {273, 4, 0},
                                      {277, 3, 1}, {278, 4, h}, {279, 4, 64}};
  const uint32_t data = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
  Bytes b = "II" + Le16(42) + Le32(8) + Le16(uint16_t(entries.size()));
  for (const Entry& e : entries)
    b += Le16(e.tag) + Le16(e.type) + Le32(1) +
         (e.type == 3 ? Le16(e.value) + Le16(0) : Le32(e.tag == 273 ? data : e.value));
  return b + Le32(0) + std::string(64, '\x33');
}

// A small lossy WebP whose frame header declares w x h (14 bits each).
Bytes Webp(uint16_t w, uint16_t h) {
  cv::Mat colour;
  cv::merge(std::vector<cv::Mat>{Texture(16, 16, 4), Texture(16, 16, 5), Texture(16, 16, 6)},
            colour);
  Bytes b = Encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 50});
  EXPECT_EQ(b.substr(12, 4), "VP8 ");
  b[26] = char(w), b[27] = char(w >> 8 & 0x3F);
  b[28] = char(h), b[29] = char(h >> 8 & 0x3F);
  return b;
}

struct Bomb {
  const char* name;
  Bytes bytes;
  std::string phrase;                // in the one line on stderr
  std::vector<std::string> options;  // beyond the defaults
};

std::vector<Bomb> Bombs() {
  const std::string over = "pixels, more than the 268435456 an image may have here";
  return {
      {"png.png", Png(65536, 65536, std::string(100, '\0')), "declares 65536x65536 " + over, {}},
      {"png-short.png",
       Png(16000, 16000, std::string(100, '\0')),
       "bytes of image data cannot hold 16000x16000 pixels",
       {}},
      {"jpeg.jpg", Jpeg(32000, 32000), "declares 32000x32000 " + over, {}},
      {"jpeg-short.jpg",
       Jpeg(16000, 16000),
       "bytes of scan data cannot hold 16000x16000 pixels",
       {}},
      {"bmp.bmp", Bmp(30000, 30000), "declares 30000x30000 " + over, {}},
      {"bmp-short.bmp",
       Bmp(10000, 10000),
       "bytes of image data cannot hold 10000x10000 pixels",
       {}},
      {"pnm.ppm",
       "P6\n30000 30000\n255\n" + std::string(64, 'x'),
       "declares 30000x30000 " + over,
       {}},
      {"pnm-short.pgm",
       "P5\n10000 10000\n255\n" + std::string(64, 'x'),
       "bytes of image data cannot hold 10000x10000 pixels",
       {}},
      {"tiff.tif", Tiff(60000, 60000), "declares 60000x60000 " + over, {}},
      {"tiff-short.tif",
       Tiff(10000, 10000),
       "bytes of image data cannot hold 10000x10000 pixels",
       {}},
      {"webp.webp",
       Webp(16000, 16000),
       "declares 16000x16000 pixels, more than the 100000000 an image may have here",
       {"--max-pixels", "100000000"}},
  };
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

struct ChildRun {
  int status = -1;
  std::string err;
  long max_rss_mb = 0;
};

// torvane-depth with `args`, under an address-space limit of 2 GiB (not
// under AddressSanitizer, whose shadow memory needs more); its exit status,
// stderr and peak resident size.
ChildRun RunProgram(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path err = dir / "stderr.txt";
  std::fflush(nullptr);  // nothing buffered written twice
  const pid_t pid = fork();
  if (pid == 0) {
    if (!kSanitized) {
      const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (!freopen("/dev/null", "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    std::vector<std::string> all = {TORVANE_DEPTH_EXE, "--library", TORVANE_LIBRARY_FILE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ChildRun run;
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.max_rss_mb = usage.ru_maxrss / 1024;
  }
  run.err = Slurp(err);
  return run;
}

class ImageBombs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("image_bombs_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ImageBombs, OnePairIsRefusedWithOneLineBeforeItsSizeIsAllocated) {
  const fs::path good = dir_ / "good.png";
  Write(good, Encoded(".png", Texture(160, 120, 1)));
  for (const Bomb& bomb : Bombs()) {
    SCOPED_TRACE(bomb.name);
    const fs::path path = dir_ / bomb.name;
    Write(path, bomb.bytes);
    ASSERT_LT(bomb.bytes.size(), 1000u);
    std::vector<std::string> args = {"--rectified", "--out", (dir_ / "out").string()};
    args.insert(args.end(), bomb.options.begin(), bomb.options.end());
    args.push_back(good.string());
    args.push_back(path.string());
    const ChildRun run = RunProgram(args, dir_);
    EXPECT_EQ(run.status, 2) << run.err;
    // One line, naming the file, saying why.
    const std::string start = "torvane-depth: right image " + path.string() + " ";
    EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(bomb.phrase), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    if (!kSanitized) {
      EXPECT_LT(run.max_rss_mb, 200) << "MB at the peak";
    }
  }
}

TEST_F(ImageBombs, ASequenceFailsTheFrameAndFinishesTheOthers) {
  fs::create_directories(dir_ / "L");
  fs::create_directories(dir_ / "R");
  for (const char* name : {"a", "b", "c", "d"}) {
    const cv::Mat left = Texture(160, 120, name[0]);
    cv::Mat right;
    cv::hconcat(left.colRange(4, 160), left.colRange(0, 4), right);
    Write(dir_ / "L" / (std::string(name) + ".png"), Encoded(".png", left));
    Write(dir_ / "R" / (std::string(name) + ".png"), Encoded(".png", right));
  }
  // b's right image a bomb, c's left image of another size.
  Write(dir_ / "R" / "b.png", Jpeg(32000, 32000));
  Write(dir_ / "L" / "c.png", Encoded(".png", Texture(80, 60, 9)));
  const ChildRun run = RunProgram({"--rectified", "--out", (dir_ / "out").string(), "--left-dir",
                                   (dir_ / "L").string(), "--right-dir", (dir_ / "R").string()},
                                  dir_);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string right_b = (dir_ / "R" / "b.png").string(),
                    left_c = (dir_ / "L" / "c.png").string();
  // After the progress lines, the failed frames.
  const size_t summary = run.err.find("torvane-depth: ");
  ASSERT_NE(summary, std::string::npos) << run.err;
  EXPECT_EQ(run.err.substr(summary),
            "torvane-depth: 2 of 4 frames failed:\n  b: right image " + right_b +
                " declares 32000x32000 pixels, more than the 268435456 an image may "
                "have here\n  c: left image " +
                left_c + " is 80x60, not the first left image's 160x120\n");
  const std::string csv = Slurp(dir_ / "out" / "frames.csv");
  std::istringstream rows(csv);
  std::string row, status;
  std::getline(rows, row);  // header
  for (const char* expected : {"a,ok", "b,failed", "c,failed", "d,ok"}) {
    ASSERT_TRUE(std::getline(rows, row)) << csv;
    EXPECT_EQ(row.rfind(expected, 0), 0u) << row;
  }
  EXPECT_TRUE(fs::exists(dir_ / "out" / "d_disparity16.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "b_disparity16.png"));
  if (!kSanitized) {
    EXPECT_LT(run.max_rss_mb, 200) << "MB at the peak";
  }
}

// The reading itself, without the program: each bomb refused by
// DecodeImageBytes with the same sentence; a flat image of a camera's size
// in every format still read.
TEST(ImageLimits, BombsAreRefusedAndFlatImagesRead) {
  for (const Bomb& bomb : Bombs()) {
    SCOPED_TRACE(bomb.name);
    torvane_depth::ImageLimits limits;
    if (!bomb.options.empty()) limits.max_pixels = std::stoull(bomb.options[1]);
    const std::vector<unsigned char> bytes(bomb.bytes.begin(), bomb.bytes.end());
    try {
      torvane_depth::DecodeImageBytes(bytes, "image", limits);
      ADD_FAILURE() << "read";
    } catch (const torvane_depth::InputError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("image ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(bomb.phrase), std::string::npos) << e.what();
    }
  }
  const cv::Mat black(3000, 4000, CV_8UC3, cv::Scalar::all(0));
  for (const char* ext : {".png", ".jpg", ".bmp", ".ppm", ".tif", ".webp"}) {
    SCOPED_TRACE(ext);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(ext, black, bytes));
    const cv::Mat read = torvane_depth::DecodeImageBytes(bytes, "image", {});
    EXPECT_EQ(read.size(), black.size());
    EXPECT_EQ(cv::norm(read, cv::imdecode(bytes, cv::IMREAD_ANYCOLOR), cv::NORM_INF), 0);
  }
  // A size other than the one expected, from the header.
  std::vector<unsigned char> small;
  ASSERT_TRUE(cv::imencode(".png", Texture(8, 6, 2), small));
  torvane_depth::ImageLimits limits;
  limits.size = cv::Size(16, 12);
  EXPECT_THROW(torvane_depth::DecodeImageBytes(small, "image", limits), torvane_depth::InputError);
}

// The fuzzer's seeds, one of each kind each format has (palette, interlaced,
// 16-bit, EXIF orientation, progressive, arithmetic, CMYK, run-length,
// ASCII, tiled, LZW ...): the pixels OpenCV gives.
TEST(ImageLimits, SeedsDecodeAsOpenCvDecodesThem) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(TORVANE_IMAGE_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    const std::string b = Slurp(entry.path());
    const std::vector<unsigned char> bytes(b.begin(), b.end());
    const cv::Mat theirs = cv::imdecode(bytes, cv::IMREAD_ANYCOLOR);
    ASSERT_FALSE(theirs.empty());
    const cv::Mat ours = torvane_depth::DecodeImageBytes(bytes, "seed", {});
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(ours.type(), theirs.type());
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0);
    ++files;
  }
  EXPECT_GE(files, 40u);
}

}  // namespace
