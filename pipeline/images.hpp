// Reading the raw images of torvane-depth: the bytes, checked before a codec
// sees them.
#ifndef TORVANE_PIPELINE_IMAGES_HPP
#define TORVANE_PIPELINE_IMAGES_HPP

#include <chrono>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace torvane_depth {

// The whole file; throws InputError "cannot read <what> <path>: <reason>".
std::vector<unsigned char> ReadFileBytes(const std::string& path, const std::string& what);

// What is structurally wrong with a JPEG or PNG file, as a phrase that
// follows the file's name ("is cut short ..."), or "" when nothing is found
// or the file is in another format. A file cut short by a lost write decodes
// in part with a codec's warning on stderr, or not at all with its error
// there; this finds it first, so the program can say so once.
std::string ImageProblem(const std::vector<unsigned char>& bytes);

// Reads an image for matching (8-bit, grey or BGR); throws InputError.
cv::Mat ReadImage(const std::string& path, const std::string& what);

// Reads both images of a pair and checks that they are of one size, and of
// `size` unless it is empty; throws InputError.
void ReadPair(const std::string& left_path, const std::string& right_path, const cv::Size& size,
              cv::Mat& left, cv::Mat& right);

// Milliseconds since `start` on the steady clock.
double MsSince(std::chrono::steady_clock::time_point start);

// "640x480".
std::string SizeText(const cv::Size& size);

// OpenCV's own message of an exception.
std::string ExceptionText(const cv::Exception& e);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_IMAGES_HPP
