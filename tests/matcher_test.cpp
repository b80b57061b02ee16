// The depth map's matcher against OpenCV's own MODE_SGBM matcher, bit for
// bit: on real and generated pairs, over a table of settings, at several
// thread counts and with the SIMD kernels on and off.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "../src/stereo/dispatch.hpp"
#include "sim/synthetic_rig.hpp"
#include "support/same_bits.hpp"
#include "support/test_data.hpp"
#include "torvane/depthmap_cpu.hpp"

namespace {

struct Settings {
  int min_d, num_d, block, p1, p2, disp12, cap, uniqueness, speckle_window, speckle_range, mode;
};

// What the depth map configures.
constexpr Settings kDepthMap = {0, 64, 3, 72, 288, 1, 63, 10, 100, 32, cv::StereoSGBM::MODE_SGBM};

void Apply(cv::StereoSGBM& m, const Settings& s) {
  m.setMinDisparity(s.min_d);
  m.setNumDisparities(s.num_d);
  m.setBlockSize(s.block);
  m.setP1(s.p1);
  m.setP2(s.p2);
  m.setDisp12MaxDiff(s.disp12);
  m.setPreFilterCap(s.cap);
  m.setUniquenessRatio(s.uniqueness);
  m.setSpeckleWindowSize(s.speckle_window);
  m.setSpeckleRange(s.speckle_range);
  m.setMode(s.mode);
}

cv::Mat OpenCv(const cv::Mat& left, const cv::Mat& right, const Settings& s) {
  cv::Ptr<cv::StereoSGBM> m = cv::StereoSGBM::create();
  Apply(*m, s);
  cv::Mat disp;
  m->compute(left, right, disp);
  return disp;
}

// Restores the thread count and the SIMD switch however a test ends.
class Threads {
 public:
  Threads() : threads_(cv::getNumThreads()) {}
  ~Threads() {
    cv::setNumThreads(threads_);
    cv::setUseOptimized(true);
  }

 private:
  int threads_;
};

// Our matcher as the depth map makes it, reconfigured with `s`.
cv::Mat Ours(torvane::DepthMapImpl& dm, const cv::Mat& left, const cv::Mat& right,
             const Settings& s) {
  Apply(*dm.sgbm, s);
  cv::Mat disp;
  dm.sgbm->compute(left, right, disp);
  return disp;
}

// A textured pair whose disparity grows from `d0` at the top to `d1` at the
// bottom, with an occluding band; `cn` channels.
void RampPair(cv::Size size, int cn, int d0, int d1, uint64_t seed, cv::Mat& left, cv::Mat& right) {
  cv::RNG rng(seed);
  left.create(size, CV_8UC(cn));
  rng.fill(left, cv::RNG::UNIFORM, 0, 256);
  if (size.width >= 3 && size.height >= 3) cv::GaussianBlur(left, left, cv::Size(3, 3), 0.8);
  right.create(size, left.type());
  for (int y = 0; y < size.height; ++y) {
    const int d = d0 + (d1 - d0) * y / std::max(size.height - 1, 1);
    for (int x = 0; x < size.width; ++x) {
      const bool band = x > size.width / 3 && x < size.width / 3 + 12;
      const int xs = std::min(std::max(x + (band ? d + 7 : d), 0), size.width - 1);
      for (int c = 0; c < cn; ++c)
        right.ptr<uint8_t>(y)[x * cn + c] = left.ptr<uint8_t>(y)[xs * cn + c];
    }
  }
}

// Every rectified pair of the data folder: the Middlebury scenes, the aloe
// pair, the raw pairs of real rigs after our rectification, and the
// synthetic rig. Colour as stored.
struct NamedPair {
  std::string name;
  cv::Mat left, right;
};

std::vector<NamedPair> RealPairs() {
  std::vector<NamedPair> pairs;
  const std::string mb = torvane_test::DataPath("middlebury-2001-2003");
  for (const char* scene : {"cones", "teddy", "venus"})
    pairs.push_back({scene, cv::imread(mb + "/" + scene + "/im2.ppm"),
                     cv::imread(mb + "/" + scene + "/im6.ppm")});
  pairs.push_back({"tsukuba", cv::imread(mb + "/tsukuba/scene1.row3.col3.ppm"),
                   cv::imread(mb + "/tsukuba/scene1.row3.col4.ppm")});
  const std::string aloe = torvane_test::DataPath("opencv-aloe");
  pairs.push_back({"aloe", cv::imread(aloe + "/aloeL.jpg"), cv::imread(aloe + "/aloeR.jpg")});

  struct Rig {
    const char *dir, *intrinsics, *extrinsics, *left, *right;
  };
  const Rig rigs[] = {
      {"roco321-owl-640x480", "intrinsics.xml", "extrinsics.xml", "left29.png", "right29.png"},
      {"dreameer-opencv33-320x240", "intrinsics.yml", "extrinsics.yml", "left.jpg", "right.jpg"},
      {"barry-liang-640x512-ir-swapped", "intrinsics.yml", "extrinsics.yml", "left01.jpg",
       "right01.jpg"}};
  for (const Rig& rig : rigs) {
    const std::string dir =
        torvane_test::DataPath(std::string("raw-pairs-with-calibration/") + rig.dir);
    const cv::Mat l = cv::imread(dir + "/" + rig.left), r = cv::imread(dir + "/" + rig.right);
    if (l.empty() || r.empty()) continue;
    torvane::DepthMapImpl dm;
    dm.InitParams(dir + "/" + rig.intrinsics, dir + "/" + rig.extrinsics, l.size());
    NamedPair p{rig.dir, {}, {}};
    dm.RemapLeft(l, p.left);
    dm.RemapRight(r, p.right);
    pairs.push_back(p);
  }

  const torvane_sim::SyntheticRig sim = torvane_sim::SyntheticRig::Default();
  cv::Mat raw_l, raw_r;
  sim.Render(torvane_sim::DepthScene(), raw_l, raw_r);
  torvane::DepthMapImpl dm;
  dm.InitParams(sim.Calibration(), raw_l.size());
  NamedPair p{"synthetic", {}, {}};
  dm.RemapLeft(raw_l, p.left);
  dm.RemapRight(raw_r, p.right);
  pairs.push_back(p);
  return pairs;
}

TEST(Matcher, RealPairsMatchOpenCvInGrayAndColour) {
  TORVANE_REQUIRE_DATA("middlebury-2001-2003");
  TORVANE_REQUIRE_DATA("opencv-aloe");
  TORVANE_REQUIRE_DATA("raw-pairs-with-calibration");
  torvane::DepthMapImpl dm;
  for (const NamedPair& p : RealPairs()) {
    ASSERT_FALSE(p.left.empty() || p.right.empty()) << p.name;
    cv::Mat gl = p.left, gr = p.right;
    if (p.left.channels() == 3) {
      cv::cvtColor(p.left, gl, cv::COLOR_BGR2GRAY);
      cv::cvtColor(p.right, gr, cv::COLOR_BGR2GRAY);
      EXPECT_TRUE(torvane_test::SameBits(OpenCv(p.left, p.right, kDepthMap),
                                         Ours(dm, p.left, p.right, kDepthMap)))
          << p.name << " colour";
    }
    EXPECT_TRUE(torvane_test::SameBits(OpenCv(gl, gr, kDepthMap), Ours(dm, gl, gr, kDepthMap)))
        << p.name << " gray";
  }
}

// The depth map's own call: its matcher, then the shift to whole pixels + 1.
TEST(Matcher, ComputeDisparityIsOpenCvsMatchShifted) {
  cv::Mat l, r;
  RampPair(cv::Size(200, 90), 1, 3, 40, 7, l, r);
  cv::Mat expected = OpenCv(l, r, kDepthMap);
  expected.convertTo(expected, CV_16S, 1.0 / 16.0, 1.0);
  torvane::DepthMapImpl dm;
  cv::Mat disp;
  dm.ComputeDisparity(l, r, disp);
  EXPECT_TRUE(torvane_test::SameBits(expected, disp));
}

// Generated images: texture, flat, saturated stripes, and shapes off every
// vector width, one row or one column, narrower than the disparity range.
TEST(Matcher, GeneratedImagesMatchOpenCv) {
  struct Case {
    const char* what;
    cv::Size size;
    int cn;
  };
  const Case cases[] = {
      {"texture", {160, 120}, 1}, {"texture", {160, 120}, 3}, {"texture", {97, 31}, 1},
      {"texture", {66, 20}, 1},   {"texture", {81, 17}, 3},   {"texture", {143, 2}, 1},
      {"texture", {130, 1}, 3},   {"texture", {1, 40}, 1},    {"texture", {63, 9}, 1},
      {"texture", {64, 9}, 3},    {"texture", {1, 1}, 1},     {"flat", {120, 40}, 1},
      {"flat", {120, 40}, 3},     {"stripes", {150, 50}, 1},  {"stripes", {150, 50}, 3},
  };
  torvane::DepthMapImpl dm;
  for (const Case& c : cases) {
    cv::Mat l, r;
    if (std::string(c.what) == "texture") {
      RampPair(c.size, c.cn, 2, 30, c.size.area(), l, r);
    } else if (std::string(c.what) == "flat") {
      l = cv::Mat(c.size, CV_8UC(c.cn), cv::Scalar::all(128));
      r = l.clone();
    } else {
      // Saturated edges: stripes of 0 and 255 of varying width, shifted by 5.
      l = cv::Mat(c.size, CV_8UC(c.cn));
      for (int x = 0; x < c.size.width; ++x)
        l.col(x).setTo(cv::Scalar::all(((x / 3) ^ (x / 7)) & 1 ? 255 : 0));
      r = cv::Mat(c.size, l.type(), cv::Scalar::all(0));
      l.colRange(5, c.size.width).copyTo(r.colRange(0, c.size.width - 5));
    }
    for (int speckle : {100, 0}) {
      Settings s = kDepthMap;
      s.speckle_window = speckle;
      EXPECT_TRUE(torvane_test::SameBits(OpenCv(l, r, s), Ours(dm, l, r, s)))
          << c.what << " " << c.size << " cn " << c.cn << " speckle " << speckle;
    }
  }
}

// Every kind of setting the setters accept, including those the library's
// kernels do not cover and hand to OpenCV.
TEST(Matcher, SettingsMatchOpenCv) {
  using M = cv::StereoSGBM;
  const Settings table[] = {
      kDepthMap,
      {-16, 48, 3, 72, 288, 1, 63, 10, 100, 32, M::MODE_SGBM},  // negative minimum
      {-5, 32, 5, 8, 32, 1, 31, 10, 0, 0, M::MODE_SGBM},        // minimum off the vector width
      {7, 16, 3, 10, 120, 2, 63, 5, 50, 2, M::MODE_SGBM},       // positive minimum
      {0, 128, 3, 72, 288, 1, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 1, 8, 32, 1, 63, 10, 100, 32, M::MODE_SGBM},  // block sizes 1 to 11
      {0, 64, 2, 16, 64, 1, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 4, 32, 128, 1, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 5, 50, 200, 1, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 32, 7, 98, 392, 1, 31, 10, 100, 32, M::MODE_SGBM},
      {0, 32, 9, 2, 400, 1, 15, 10, 100, 32, M::MODE_SGBM},
      {0, 32, 11, 121, 484, 1, 15, 10, 100, 32, M::MODE_SGBM},  // sums could saturate
      {0, 64, 0, 0, 0, 0, 0, 0, 0, 0, M::MODE_SGBM},            // every default
      {0, 64, -3, 300, 100, -1, 0, -1, 100, 0, M::MODE_SGBM},   // P1 > P2, negatives
      {0, 64, 3, 72, 288, 1, 63, 0, 100, 32, M::MODE_SGBM},     // uniqueness 0, 100, over 100
      {0, 64, 3, 72, 288, 1, 63, 100, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 288, 1, 63, 150, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 288, 0, 63, 10, 100, 32, M::MODE_SGBM},  // disp12MaxDiff below 1, large
      {0, 64, 3, 72, 288, -1, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 288, 40, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 288, 1, 1, 10, 100, 32, M::MODE_SGBM},  // pre-filter caps
      {0, 64, 3, 72, 288, 1, 100, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 288, 1, 200, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 288, 1, 5000, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 288, 1, 63, 10, 1000, 4, M::MODE_SGBM},  // speckles
      {0, 64, 3, 72, 288, 1, 63, 10, 100, 0, M::MODE_SGBM},
      {0, 20, 3, 72, 288, 1, 63, 10, 100, 32, M::MODE_SGBM},     // not a multiple of 16
      {0, 64, 3, 8000, 9000, 1, 63, 10, 100, 32, M::MODE_SGBM},  // large penalties
      {0, 64, 3, 72, 4852, 1, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 72, 4853, 1, 63, 10, 100, 32, M::MODE_SGBM},
      {0, 64, 3, 100, 32767, 1, 63, 10, 100, 32, M::MODE_SGBM},  // the largest P2
      {0, 64, 3, 32767, 0, 1, 63, 10, 100, 32, M::MODE_SGBM},    // P2 = P1 + 1 leaves 16 bits
      {0, 64, 3, 72, 288, 1, 63, 10, 100, 32, M::MODE_HH},       // other modes
      {0, 64, 3, 72, 288, 1, 63, 10, 100, 32, M::MODE_SGBM_3WAY},
      {0, 64, 3, 72, 288, 1, 63, 10, 100, 32, M::MODE_HH4},
      {0, 64, 3, 72, 288, 1, 63, 10, 100, 32, 7},  // an unknown mode runs as MODE_SGBM
  };
  cv::Mat gl, gr, cl, cr;
  RampPair(cv::Size(180, 100), 1, 4, 36, 11, gl, gr);
  RampPair(cv::Size(180, 100), 3, 4, 36, 12, cl, cr);
  torvane::DepthMapImpl dm;
  for (const Settings& s : table) {
    const std::string what =
        "min " + std::to_string(s.min_d) + " num " + std::to_string(s.num_d) + " block " +
        std::to_string(s.block) + " P1 " + std::to_string(s.p1) + " P2 " + std::to_string(s.p2) +
        " disp12 " + std::to_string(s.disp12) + " cap " + std::to_string(s.cap) + " uniq " +
        std::to_string(s.uniqueness) + " speckle " + std::to_string(s.speckle_window) + "/" +
        std::to_string(s.speckle_range) + " mode " + std::to_string(s.mode);
    EXPECT_TRUE(torvane_test::SameBits(OpenCv(gl, gr, s), Ours(dm, gl, gr, s))) << what << " gray";
    EXPECT_TRUE(torvane_test::SameBits(OpenCv(cl, cr, s), Ours(dm, cl, cr, s)))
        << what << " colour";
  }
}

// The settings of real rigs: block sizes 5 to 11 with the customary
// penalties (P1 = 8 x channels x block², P2 = 32 x channels x block²), 128 and
// 256 disparities, negative minima. Their summed path costs pass 2^15,
// where OpenCV's sums saturate; ours must saturate alike, in our kernels.
TEST(Matcher, RigSettingsMatchOpenCvInOurKernels) {
  using M = cv::StereoSGBM;
  std::vector<Settings> table;
  for (int cn : {1, 3})
    for (int block : {5, 7, 9, 11}) {
      const int p1 = 8 * cn * block * block, p2 = 32 * cn * block * block;
      table.push_back({0, 64, block, p1, p2, 1, 63, 10, 100, 32, M::MODE_SGBM});
      table.push_back({-32, 128, block, p1, p2, 1, 63, 5, 0, 0, M::MODE_SGBM});
      table.push_back({-16, 256, block, p1, p2, 2, 31, 15, 200, 2, M::MODE_SGBM});
    }
  table.push_back({0, 128, 11, 2904, 11616, 1, 255, 0, 0, 0, M::MODE_SGBM});  // the widest cap
  // Odd multiples of 16, which end in half a 512-bit vector, and a range
  // beyond the 256 the widest kernels keep in registers.
  table.push_back({0, 80, 7, 392, 1568, 1, 63, 10, 100, 32, M::MODE_SGBM});
  table.push_back({-8, 208, 5, 200, 800, 1, 63, 0, 100, 32, M::MODE_SGBM});
  table.push_back({-16, 272, 3, 72, 288, 1, 63, 10, 100, 32, M::MODE_SGBM});
  cv::Mat gl, gr, cl, cr;
  RampPair(cv::Size(400, 64), 1, 20, 180, 21, gl, gr);
  RampPair(cv::Size(400, 64), 3, 20, 180, 22, cl, cr);
  torvane::DepthMapImpl dm;
  for (const Settings& s : table) {
    const std::string what = "min " + std::to_string(s.min_d) + " num " + std::to_string(s.num_d) +
                             " block " + std::to_string(s.block) + " P1 " + std::to_string(s.p1) +
                             " P2 " + std::to_string(s.p2) + " cap " + std::to_string(s.cap);
    for (const auto& [l, r] : {std::pair{gl, gr}, std::pair{cl, cr}}) {
      torvane::detail::stereo::Settings ours;
      ours.min_disparity = s.min_d;
      ours.num_disparities = s.num_d;
      ours.block_size = s.block;
      ours.p1 = s.p1;
      ours.p2 = s.p2;
      ours.disp12_max_diff = s.disp12;
      ours.pre_filter_cap = s.cap;
      ours.uniqueness_ratio = s.uniqueness;
      ours.mode = s.mode;
      torvane::detail::stereo::Plan plan;
      EXPECT_TRUE(torvane::detail::stereo::Covered(ours, l, r, &plan))
          << what << " cn " << l.channels();
      EXPECT_TRUE(torvane_test::SameBits(OpenCv(l, r, s), Ours(dm, l, r, s)))
          << what << " cn " << l.channels();
    }
  }
}

// A pair whose top rows cannot match (unrelated noise of 0 and 255 in each
// image) and whose lower rows match closely: with block 11 the block costs of
// the top rows pass 2^15 and saturate, and the running sums down each column
// then subtract more than was added, so lower rows carry costs off by what
// was lost, down to negative ones; large penalties make P2 + min L wrap. Both
// kernels, several thread counts.
TEST(MatcherThreads, SaturatedCostsMatchOpenCv) {
  Threads restore;
  const cv::Size size(240, 72);
  cv::Mat l, r;
  RampPair(size, 3, 8, 20, 31, l, r);
  cv::RNG rng(32);
  for (cv::Mat* image : {&l, &r}) {
    cv::Mat top = (*image)(cv::Rect(0, 0, size.width, 24));
    rng.fill(top, cv::RNG::UNIFORM, 0, 2);
    top *= 255;
  }
  cv::Mat gl, gr;
  cv::cvtColor(l, gl, cv::COLOR_BGR2GRAY);
  cv::cvtColor(r, gr, cv::COLOR_BGR2GRAY);
  using M = cv::StereoSGBM;
  const Settings table[] = {
      {0, 64, 11, 2904, 11616, 1, 63, 10, 0, 0, M::MODE_SGBM},
      {-16, 48, 11, 20000, 30000, 1, 127, 0, 0, 0, M::MODE_SGBM},
      {0, 32, 9, 9000, 32767, 1, 200, 10, 100, 32, M::MODE_SGBM},
  };
  torvane::DepthMapImpl dm;
  const int all = cv::getNumThreads();
  for (const Settings& s : table)
    for (const auto& [left, right] : {std::pair{l, r}, std::pair{gl, gr}}) {
      const cv::Mat expected = OpenCv(left, right, s);
      for (bool simd : {true, false}) {
        cv::setUseOptimized(simd);
        for (int threads : {1, 3, all}) {
          cv::setNumThreads(threads);
          EXPECT_TRUE(torvane_test::SameBits(expected, Ours(dm, left, right, s)))
              << "P1 " << s.p1 << " P2 " << s.p2 << " cn " << left.channels() << ", " << threads
              << " threads, simd " << simd;
        }
      }
    }
}

// Every thread count, and the baseline kernels as well as the SIMD ones,
// give OpenCV's result.
TEST(MatcherThreads, EveryThreadCountAndBothKernelsMatchOpenCv) {
  Threads restore;
  cv::Mat l, r, cl, cr;
  RampPair(cv::Size(320, 240), 1, 0, 50, 5, l, r);
  RampPair(cv::Size(150, 77), 3, 0, 20, 6, cl, cr);
  const cv::Mat expected = OpenCv(l, r, kDepthMap), expected_colour = OpenCv(cl, cr, kDepthMap);
  torvane::DepthMapImpl dm;
  const int all = cv::getNumThreads();
  for (bool simd : {true, false}) {
    cv::setUseOptimized(simd);
    for (int threads : {1, 2, 3, all}) {
      cv::setNumThreads(threads);
      EXPECT_TRUE(torvane_test::SameBits(expected, Ours(dm, l, r, kDepthMap)))
          << threads << " threads, simd " << simd;
      EXPECT_TRUE(torvane_test::SameBits(expected_colour, Ours(dm, cl, cr, kDepthMap)))
          << threads << " threads, simd " << simd << ", colour";
    }
  }
}

// Rows of costs too wide for one core's cache are matched in shorter bands;
// every thread count and both kernels still give OpenCV's result.
TEST(MatcherThreads, WideRowsMatchOpenCv) {
  Threads restore;
  // Rows of costs of about 150 KB, and of about 680 KB, whose bands on
  // several threads have four rows.
  const struct { int width, height, d; } cases[] = {{720, 40, 128}, {1600, 8, 256}};
  for (const auto& c : cases) {
    cv::Mat l, r;
    RampPair(cv::Size(c.width, c.height), 1, 10, 90, 41, l, r);
    const Settings s = {-8, c.d, 5, 200, 800, 1, 63, 10, 100, 32, cv::StereoSGBM::MODE_SGBM};
    const cv::Mat expected = OpenCv(l, r, s);
    torvane::DepthMapImpl dm;
    for (bool simd : {true, false}) {
      cv::setUseOptimized(simd);
      for (int threads : {1, 3, cv::getNumThreads()}) {
        cv::setNumThreads(threads);
        EXPECT_TRUE(torvane_test::SameBits(expected, Ours(dm, l, r, s)))
            << c.width << " wide, " << threads << " threads, simd " << simd;
      }
    }
  }
}

// Where the matched width is no wider than half the block, OpenCV's block
// sums read memory they never wrote and its result changes from call to
// call. Ours repeats the last matched column, so it is the same every time,
// on every thread count and with either kernels.
TEST(MatcherThreads, NarrowImagesAreDeterministic) {
  Threads restore;
  cv::Mat l(40, 65, CV_8U), r(40, 65, CV_8U);
  cv::RNG rng(3);
  rng.fill(l, cv::RNG::UNIFORM, 0, 256);
  rng.fill(r, cv::RNG::UNIFORM, 0, 256);
  Settings s = kDepthMap;
  s.speckle_window = 0;
  torvane::DepthMapImpl dm;
  const cv::Mat first = Ours(dm, l, r, s);
  // One matched column (x = 64): it holds a match or the no-match value.
  EXPECT_EQ(cv::countNonZero(first.colRange(0, 63) != -16), 0);
  for (bool simd : {true, false}) {
    cv::setUseOptimized(simd);
    for (int threads : {1, 2, cv::getNumThreads()}) {
      cv::setNumThreads(threads);
      // Dirty the heap between calls, as a long-running host would.
      std::vector<cv::Mat> junk;
      for (int i = 0; i < 8; ++i) junk.emplace_back(64, 64, CV_16S, cv::Scalar(i * 999));
      torvane::DepthMapImpl fresh;
      EXPECT_TRUE(torvane_test::SameBits(first, Ours(fresh, l, r, s))) << threads << " " << simd;
      EXPECT_TRUE(torvane_test::SameBits(first, Ours(dm, l, r, s))) << threads << " " << simd;
    }
  }
}

TEST(Matcher, SettingsAndFilesAreOpenCvs) {
  torvane::DepthMapImpl dm;
  const cv::Ptr<cv::StereoSGBM> reference = cv::StereoSGBM::create(0, 16, 3);
  Apply(*reference, kDepthMap);
  cv::StereoSGBM& ours = *dm.sgbm;
  EXPECT_EQ(ours.getDefaultName(), reference->getDefaultName());
  EXPECT_EQ(ours.getMinDisparity(), 0);
  EXPECT_EQ(ours.getNumDisparities(), 64);
  EXPECT_EQ(ours.getBlockSize(), 3);
  EXPECT_EQ(ours.getP1(), 72);
  EXPECT_EQ(ours.getP2(), 288);
  EXPECT_EQ(ours.getDisp12MaxDiff(), 1);
  EXPECT_EQ(ours.getPreFilterCap(), 63);
  EXPECT_EQ(ours.getUniquenessRatio(), 10);
  EXPECT_EQ(ours.getSpeckleWindowSize(), 100);
  EXPECT_EQ(ours.getSpeckleRange(), 32);
  EXPECT_EQ(ours.getMode(), cv::StereoSGBM::MODE_SGBM);

  auto written = [](const cv::StereoSGBM& m) {
    cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    m.write(fs);
    return fs.releaseAndGetString();
  };
  EXPECT_EQ(written(ours), written(*reference));

  // Each reads the other's file.
  const Settings other = {-8, 32, 5, 10, 99, 3, 21, 4, 17, 6, cv::StereoSGBM::MODE_HH};
  Apply(*reference, other);
  const std::string file = written(*reference);
  cv::FileStorage in(file, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  ours.read(in.root());
  EXPECT_EQ(written(ours), file);
  const cv::Ptr<cv::StereoSGBM> back = cv::StereoSGBM::create();
  back->read(in.root());
  EXPECT_EQ(written(*back), file);

  // A file of another algorithm is refused as OpenCV refuses it.
  cv::FileStorage bad("%YAML:1.0\nname: \"StereoMatcher.BM\"\n",
                      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_THROW(ours.read(bad.root()), cv::Exception);
  EXPECT_THROW(reference->read(bad.root()), cv::Exception);
}

TEST(Matcher, BadInputsFailAsInOpenCv) {
  torvane::DepthMapImpl dm;
  const cv::Mat a(20, 80, CV_8U, cv::Scalar(1)), b(20, 81, CV_8U, cv::Scalar(1)),
      f(20, 80, CV_32F, cv::Scalar(1)), c(20, 80, CV_8UC3, cv::Scalar::all(1));
  cv::Mat out;
  const cv::Ptr<cv::StereoSGBM> reference = cv::StereoSGBM::create(0, 64, 3);
  for (const auto& [l, r] :
       {std::pair{a, b}, std::pair{f, f}, std::pair{a, c}, std::pair{cv::Mat(), cv::Mat()}}) {
    EXPECT_THROW(reference->compute(l, r, out), cv::Exception);
    EXPECT_THROW(dm.sgbm->compute(l, r, out), cv::Exception);
  }
}

// Two settings on which OpenCV's matcher ends the process (a negative number
// of disparities; the 3-way mode with uniqueness 100) raise instead, and the
// object stays usable.
TEST(Matcher, SettingsThatEndOpenCvsProcessRaise) {
  torvane::DepthMapImpl dm;
  const cv::Mat image(7, 106, CV_8UC3, cv::Scalar::all(100));
  cv::Mat out;
  dm.sgbm->setNumDisparities(-16);
  EXPECT_THROW(dm.sgbm->compute(image, image, out), cv::Exception);
  dm.sgbm->setNumDisparities(48);
  dm.sgbm->setMode(cv::StereoSGBM::MODE_SGBM_3WAY);
  dm.sgbm->setUniquenessRatio(100);
  EXPECT_THROW(dm.sgbm->compute(image, image, out), cv::Exception);
  dm.sgbm->setUniquenessRatio(99);
  EXPECT_NO_THROW(dm.sgbm->compute(image, image, out));
  EXPECT_EQ(out.size(), image.size());
}

// OpenCV's 3-way mode ends the process when no column is matched; ours
// gives the map of invalid pixels that OpenCV's other modes give there.
TEST(Matcher, ThreeWayModeWithNoMatchedColumnGivesInvalidPixels) {
  struct Case {
    int cols, rows, channels, min_d, num_d;
  };
  for (const Case& c : {Case{64, 20, 1, 0, 64}, Case{60, 20, 3, 0, 64}, Case{46, 3, 1, -61, 16},
                        Case{16, 5, 1, 16, 16}}) {
    cv::Mat l(c.rows, c.cols, CV_8UC(c.channels)), r(l.size(), l.type());
    cv::randu(l, 0, 256);
    cv::randu(r, 0, 256);
    torvane::DepthMapImpl dm;
    dm.sgbm->setMinDisparity(c.min_d);
    dm.sgbm->setNumDisparities(c.num_d);
    dm.sgbm->setMode(cv::StereoSGBM::MODE_SGBM_3WAY);
    cv::Mat ours, theirs;
    ASSERT_NO_THROW(dm.sgbm->compute(l, r, ours)) << c.cols << "x" << c.rows;
    cv::StereoSGBM::create(c.min_d, c.num_d)->compute(l, r, theirs);
    ASSERT_EQ(ours.type(), CV_16S);
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0) << c.cols << "x" << c.rows;
    EXPECT_EQ(cv::countNonZero(ours != (c.min_d - 1) * 16), 0) << c.cols << "x" << c.rows;
  }
}

// OpenCV's matcher takes images of 2 or 4 channels and gives a map that
// changes from call to call (it reads cost rows it never wrote); ours
// refuses them, in every mode.
TEST(Matcher, ImagesOfOtherChannelCountsAreRefused) {
  torvane::DepthMapImpl dm;
  cv::Mat out;
  for (int cn : {2, 4})
    for (int mode :
         {cv::StereoSGBM::MODE_SGBM, cv::StereoSGBM::MODE_HH, cv::StereoSGBM::MODE_SGBM_3WAY}) {
      dm.sgbm->setMode(mode);
      const cv::Mat image(20, 80, CV_8UC(cn), cv::Scalar::all(1));
      EXPECT_THROW(dm.sgbm->compute(image, image, out), cv::Exception) << cn << " " << mode;
    }
}

// A host that puts a matcher of its own into the depth map gets that one.
TEST(Matcher, HostsOwnMatcherIsCalled) {
  cv::Mat l, r;
  RampPair(cv::Size(120, 60), 1, 2, 12, 9, l, r);
  torvane::DepthMapImpl dm;
  dm.sgbm = cv::StereoSGBM::create(0, 16, 5);
  cv::Mat expected, disp;
  cv::StereoSGBM::create(0, 16, 5)->compute(l, r, expected);
  expected.convertTo(expected, CV_16S, 1.0 / 16.0, 1.0);
  dm.ComputeDisparity(l, r, disp);
  EXPECT_TRUE(torvane_test::SameBits(expected, disp));
}

}  // namespace
