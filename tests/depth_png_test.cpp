// The program's PNG encoder and decoders (its own, libspng's) against
// OpenCV's: the same pixels.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "images.hpp"
#include "input_error.hpp"
#include "png.hpp"
#include "support/same_bits.hpp"
#include "support/test_data.hpp"

namespace {

// libspng's decoding of a file the walk finds whole.
cv::Mat Spng(const std::vector<unsigned char>& bytes, torvane_depth::PngPixels pixels) {
  torvane_depth::PngLayout layout;
  EXPECT_EQ(torvane_depth::WalkPngChunks(bytes, layout), "");
  return torvane_depth::DecodePng(bytes, layout, pixels, "image");
}

cv::Mat RealImage() {
  return cv::imread(
      torvane_test::DataPath("raw-pairs-with-calibration/roco321-owl-640x480/left29.png"));
}

TEST(Png, OurFilesDecodeToTheSamePixels) {
  TORVANE_REQUIRE_DATA("raw-pairs-with-calibration/roco321-owl-640x480");
  const cv::Mat colour = RealImage();
  cv::Mat grey, sixteen;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(sixteen, CV_16U, 257);
  // Byte counts that make a Huffman code deeper than deflate's 15 bits:
  // counts in a Fibonacci series, after the Sub filter.
  std::vector<unsigned char> skewed;
  for (int i = 0, a = 1, b = 1; i < 24; ++i, b = a + b, a = b - a)
    skewed.insert(skewed.end(), a, static_cast<unsigned char>(i * 7));
  cv::Mat deep(1, static_cast<int>(skewed.size()), CV_8UC1);
  for (int x = 0, prev = 0; x < deep.cols; ++x)
    prev = deep.at<unsigned char>(0, x) = static_cast<unsigned char>(prev + skewed[x]);
  // Odd sizes, one value only, a view into a larger image too.
  for (const cv::Mat& m : {colour, grey, sixteen, cv::Mat(colour, cv::Rect(3, 5, 101, 7)),
                           cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)),
                           cv::Mat(9, 5, CV_8UC1, cv::Scalar(0)), deep.reshape(1, 3)})
    for (auto packing :
         {torvane_depth::PngPacking::kMatches, torvane_depth::PngPacking::kLiterals}) {
      const std::vector<unsigned char> bytes = torvane_depth::EncodePngFast(m, packing);
      EXPECT_TRUE(torvane_test::SameBits(m, cv::imdecode(bytes, cv::IMREAD_UNCHANGED)));
      cv::Mat ours;
      if (m.depth() == CV_8U) {
        ASSERT_TRUE(torvane_depth::DecodePngFast(bytes, ours));
        EXPECT_TRUE(torvane_test::SameBits(m, ours));
      } else {
        EXPECT_FALSE(torvane_depth::DecodePngFast(bytes, ours)) << "16 bits go to libspng";
        EXPECT_TRUE(torvane_test::SameBits(
            m, torvane_depth::DecodePngGrey(bytes, "image", torvane_depth::kDefaultMaxPixels)));
      }
      EXPECT_TRUE(torvane_test::SameBits(cv::imdecode(bytes, cv::IMREAD_ANYCOLOR),
                                         Spng(bytes, torvane_depth::PngPixels::kAnyColour)));
    }
  EXPECT_THROW(torvane_depth::EncodePngFast(cv::Mat(4, 4, CV_32F)), std::runtime_error);
}

// OpenCV's files at every compression level use every filter type.
TEST(Png, OpenCvsFilesDecodeAsOpenCvDecodesThem) {
  TORVANE_REQUIRE_DATA("raw-pairs-with-calibration/roco321-owl-640x480");
  const cv::Mat colour = RealImage();
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  for (const cv::Mat& m : {colour, grey}) {
    for (int level = -1; level <= 9; ++level) {
      SCOPED_TRACE(level);
      std::vector<unsigned char> bytes;
      std::vector<int> params;
      if (level >= 0) params = {cv::IMWRITE_PNG_COMPRESSION, level};
      ASSERT_TRUE(cv::imencode(".png", m, bytes, params));
      cv::Mat ours;
      ASSERT_TRUE(torvane_depth::DecodePngFast(bytes, ours));
      const cv::Mat theirs = cv::imdecode(bytes, cv::IMREAD_ANYCOLOR);
      EXPECT_TRUE(torvane_test::SameBits(theirs, ours));
      EXPECT_TRUE(
          torvane_test::SameBits(theirs, Spng(bytes, torvane_depth::PngPixels::kAnyColour)));
    }
  }
}

// Anything the fast path does not take, or finds out of order, is left
// untouched, to libspng, which gives OpenCV's pixels or refuses.
TEST(Png, OtherFilesAreLeftToLibspng) {
  std::vector<unsigned char> good =
      torvane_depth::EncodePngFast(cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)));
  cv::Mat out;
  ASSERT_TRUE(torvane_depth::DecodePngFast(good, out));
  std::vector<std::vector<unsigned char>> bad;
  bad.push_back({});                                                           // empty
  bad.push_back(std::vector<unsigned char>(good.begin(), good.begin() + 40));  // cut short
  bad.push_back(good);
  bad.back()[40] ^= 1;  // a byte of the compressed data, so a CRC no longer matches
  for (size_t i = 0; i < bad.size(); ++i) {
    cv::Mat untouched;
    EXPECT_FALSE(torvane_depth::DecodePngFast(bad[i], untouched)) << i;
    EXPECT_TRUE(untouched.empty()) << i;
  }
  // Others that libspng reads: 16 bits, alpha, grey and alpha, 1 bit.
  const cv::Mat grey = cv::Mat(5, 7, CV_8UC1, cv::Scalar(9)) + cv::Mat::eye(5, 7, CV_8UC1) * 200;
  cv::Mat colour, rgba, sixteen;
  cv::merge(std::vector<cv::Mat>{grey, grey * 0.5, 255 - grey}, colour);
  cv::cvtColor(colour, rgba, cv::COLOR_BGR2BGRA);
  colour.convertTo(sixteen, CV_16UC3, 257);
  for (const auto& [m, params] : std::vector<std::pair<cv::Mat, std::vector<int>>>{
           {sixteen, {}}, {rgba, {}}, {grey, {cv::IMWRITE_PNG_BILEVEL, 1}}}) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(".png", m, bytes, params));
    cv::Mat untouched;
    EXPECT_FALSE(torvane_depth::DecodePngFast(bytes, untouched));
    EXPECT_TRUE(untouched.empty());
    EXPECT_TRUE(torvane_test::SameBits(cv::imdecode(bytes, cv::IMREAD_ANYCOLOR),
                                       Spng(bytes, torvane_depth::PngPixels::kAnyColour)));
  }
  // The truth reader's: one channel as stored, else refused.
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(cv::imencode(".png", grey, bytes, {cv::IMWRITE_PNG_BILEVEL, 1}));
  EXPECT_TRUE(torvane_test::SameBits(
      cv::imdecode(bytes, cv::IMREAD_UNCHANGED),
      torvane_depth::DecodePngGrey(bytes, "map", torvane_depth::kDefaultMaxPixels)));
  ASSERT_TRUE(cv::imencode(".png", colour, bytes));
  try {
    torvane_depth::DecodePngGrey(bytes, "map", torvane_depth::kDefaultMaxPixels);
    ADD_FAILURE() << "a colour map read";
  } catch (const torvane_depth::InputError& e) {
    EXPECT_STREQ(e.what(), "map does not decode to one channel of 8 or 16 bits");
  }
  EXPECT_THROW(torvane_depth::DecodePngGrey(bytes, "map", 10), torvane_depth::InputError);
}

}  // namespace
