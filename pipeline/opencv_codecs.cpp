#include "opencv_codecs.hpp"

#include <dlfcn.h>

#include <mutex>
#include <opencv2/imgcodecs.hpp>

#ifndef TORVANE_IMGCODECS_SONAME
#error "TORVANE_IMGCODECS_SONAME must name opencv_imgcodecs's shared library"
#endif

namespace torvane_depth {

namespace {

// The two calls' types, from OpenCV's own declarations (unevaluated: this
// file does not link them), and their symbols in the library, which are
// OpenCV 4's ABI.
using Decode = decltype(static_cast<cv::Mat (*)(cv::InputArray, int)>(&cv::imdecode));
using Encode = decltype(static_cast<bool (*)(const cv::String&, cv::InputArray, std::vector<uchar>&,
                                             const std::vector<int>&)>(&cv::imencode));
constexpr char kDecodeSymbol[] = "_ZN2cv8imdecodeERKNS_11_InputArrayEi";
constexpr char kEncodeSymbol[] =
    "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayERSt6"
    "vectorIhSaIhEERKSB_IiSaIiEE";

struct Codecs {
  Decode decode = nullptr;
  Encode encode = nullptr;
};

// Loaded once and kept for the life of the process; a failure is retried
// on the next call.
const Codecs& Load() {
  static std::mutex mutex;
  static Codecs codecs;
  std::lock_guard<std::mutex> lock(mutex);
  if (codecs.decode != nullptr) return codecs;
  // RTLD_NOLOAD first: a program that links opencv_imgcodecs has it already.
  void* handle = ::dlopen(TORVANE_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) {
    ::dlerror();
    handle = ::dlopen(TORVANE_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = ::dlerror();
    CV_Error(cv::Error::StsError, std::string("cannot load OpenCV's image codecs ") +
                                      TORVANE_IMGCODECS_SONAME + ": " +
                                      (why != nullptr ? why : "unknown error"));
  }
  const auto decode = reinterpret_cast<Decode>(::dlsym(handle, kDecodeSymbol));
  const auto encode = reinterpret_cast<Encode>(::dlsym(handle, kEncodeSymbol));
  if (decode == nullptr || encode == nullptr)
    CV_Error(cv::Error::StsError, std::string("OpenCV's image codecs ") + TORVANE_IMGCODECS_SONAME +
                                      " lack cv::imdecode or cv::imencode");
  codecs.encode = encode;
  codecs.decode = decode;
  return codecs;
}

}  // namespace

cv::Mat OpenCvDecode(const std::vector<unsigned char>& bytes, int flags) {
  return Load().decode(bytes, flags);
}

bool OpenCvEncode(const std::string& ext, const cv::Mat& image, std::vector<unsigned char>& bytes) {
  return Load().encode(ext, image, bytes, std::vector<int>());
}

}  // namespace torvane_depth
