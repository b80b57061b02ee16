// Drives the library as the host program does: loaded by file name, found
// through its two entry points, used only through the DepthMap interface.
// The test is not linked with the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "torvane/depthmap.hpp"

namespace {

using CreateFn = torvane::DepthMap* (*)();
using DestroyFn = void (*)(torvane::DepthMap*);

class Plugin : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(TORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateFn>(dlsym(handle_, "depthmap_create"));
    destroy_ = reinterpret_cast<DestroyFn>(dlsym(handle_, "depthmap_destroy"));
    ASSERT_NE(create_, nullptr) << "depthmap_create not exported under its plain name";
    ASSERT_NE(destroy_, nullptr) << "depthmap_destroy not exported under its plain name";
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
};

TEST_F(Plugin, CreatesDrivesAndDestroysThroughTheInterface) {
  destroy_(nullptr);  // accepted, no effect

  torvane::DepthMap* first = create_();
  torvane::DepthMap* second = create_();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, second);

  // A textured pair with the right view shifted by 8 pixels.
  cv::Mat left(120, 160, CV_8UC1), right;
  cv::randu(left, 0, 256);
  right = cv::Mat::zeros(left.size(), CV_8UC1);
  left.colRange(8, left.cols).copyTo(right.colRange(0, left.cols - 8));

  destroy_(second);  // the other object stays usable
  cv::Mat disparity, picture;
  first->ComputeDisparity(left, right, disparity);
  first->DisparityNormalized(disparity, picture);
  EXPECT_EQ(disparity.type(), CV_16SC1);
  EXPECT_EQ(disparity.size(), left.size());
  EXPECT_EQ(disparity.at<short>(60, 100), 9) << "8 pixels plus one";
  EXPECT_EQ(picture.type(), CV_8UC1);

  destroy_(first);
}

}  // namespace
