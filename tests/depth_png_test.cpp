// The program's PNG encoder and decoder against OpenCV's: the same pixels.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "png.hpp"
#include "support/same_bits.hpp"
#include "support/test_data.hpp"

namespace {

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
        EXPECT_FALSE(torvane_depth::DecodePngFast(bytes, ours)) << "16 bits go to OpenCV";
      }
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
      EXPECT_TRUE(torvane_test::SameBits(cv::imdecode(bytes, cv::IMREAD_ANYCOLOR), ours));
    }
  }
}

// Anything the fast path does not take, or finds out of order, is left to
// OpenCV's decoder, untouched.
TEST(Png, OtherFilesAreLeftToOpenCv) {
  std::vector<unsigned char> good =
      torvane_depth::EncodePngFast(cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)));
  cv::Mat out;
  ASSERT_TRUE(torvane_depth::DecodePngFast(good, out));
  std::vector<std::vector<unsigned char>> bad;
  bad.push_back({});                                                           // empty
  bad.push_back(std::vector<unsigned char>(good.begin(), good.begin() + 40));  // cut short
  bad.push_back(good);
  bad.back()[40] ^= 1;  // a byte of the compressed data, so a CRC no longer matches
  bad.push_back(good);
  bad.back()[24] = 16;  // 16 bits per sample
  bad.push_back(good);
  bad.back()[28] = 1;  // interlaced
  std::vector<unsigned char> rgba;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(9)), rgba));
  bad.push_back(rgba);
  for (size_t i = 0; i < bad.size(); ++i) {
    cv::Mat untouched;
    EXPECT_FALSE(torvane_depth::DecodePngFast(bad[i], untouched)) << i;
    EXPECT_TRUE(untouched.empty()) << i;
  }
}

}  // namespace
