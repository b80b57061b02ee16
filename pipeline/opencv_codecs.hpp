// OpenCV's own image codecs, for the formats and pixel types that the
// readers and writers here leave to them (BMP, PBM/PGM/PPM and WebP input;
// PNG output of other types than 8-bit grey or BGR and 16-bit grey).
// opencv_imgcodecs pulls some hundred shared libraries into a process (GDAL,
// the OpenEXR, JPEG 2000 and video codecs); it is loaded here the first time
// one of these calls needs it, so that a program reading and writing the
// common formats never maps it.
#ifndef TORVANE_PIPELINE_OPENCV_CODECS_HPP
#define TORVANE_PIPELINE_OPENCV_CODECS_HPP

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace torvane_depth {

// cv::imdecode(bytes, flags), and what it throws. Throws cv::Exception
// (StsError) when opencv_imgcodecs cannot be loaded. Thread-safe.
cv::Mat OpenCvDecode(const std::vector<unsigned char>& bytes, int flags);

// cv::imencode(ext, image, bytes) with OpenCV's default settings, and what it
// throws; cv::Exception when opencv_imgcodecs cannot be loaded. Thread-safe.
bool OpenCvEncode(const std::string& ext, const cv::Mat& image, std::vector<unsigned char>& bytes);

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_OPENCV_CODECS_HPP
