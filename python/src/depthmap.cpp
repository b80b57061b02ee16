// torvane.DepthMap: the library's depth-map object for NumPy arrays.
//
// The object is made by depthmap_create, handed back to depthmap_destroy and
// used only through the DepthMap interface. Each call converts its arguments
// while it holds the GIL, then releases the GIL and takes the object's own
// mutex for the C++ call: calls on one object from several Python threads
// run one after another, while separate objects compute side by side. The
// mutex is only ever taken with the GIL released and let go before the GIL
// is taken back, so a thread holding it never waits for the GIL.
#include "torvane/depthmap.hpp"

#include <pybind11/pybind11.h>

#include <climits>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <utility>

#include "arrays.hpp"
#include "bindings.hpp"
#include "frame.hpp"
#include "input_error.hpp"
#include "io/file_io.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/torvane.hpp"

namespace torvane_python {

namespace {

// Arguments handed to the array helpers unchecked, so that their messages,
// not pybind11's overload mismatch, tell the caller what was expected; the
// names are what help() shows for them.
namespace arg_names {
TORVANE_ARG_NAME(Array, "numpy.ndarray");
TORVANE_ARG_NAME(Size, "tuple[int, int]");
}  // namespace arg_names

using ArrayArg = Arg<arg_names::Array>;
using SizeArg = Arg<arg_names::Size>;

struct Destroy {
  void operator()(torvane::DepthMap* object) const { depthmap_destroy(object); }
};

class DepthMapObject {
 public:
  DepthMapObject() : object_(depthmap_create()) {}

  // Runs `call(object)` with the GIL released and the mutex held. Everything `call` reads must
  // already be C++ state of its own.
  template <typename Call>
  void Run(Call&& call) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    std::forward<Call>(call)(*object_);
  }

 private:
  std::unique_ptr<torvane::DepthMap, Destroy> object_;
  std::mutex mutex_;
};

// A record whose six matrices are the caller's, deep-copied: the object
// keeps sharing the storage of what it is given, and the caller's matrices
// may change in Python while the set-up runs without the GIL.
torvane::CalibrationParameters OwnCopy(const torvane::CalibrationParameters& calib) {
  return torvane::CalibrationParameters(calib.M1.clone(), calib.D1.clone(), calib.M2.clone(),
                                        calib.D2.clone(), calib.R.clone(), calib.T.clone());
}

cv::Size SetUpSize(const SizeArg& arg) { return SizeFromTuple(arg.object, "size"); }

void SetUp(DepthMapObject& self, const torvane::CalibrationParameters& own, const cv::Size& size) {
  // InitParams raises before the set-up changes.
  self.Run([&](torvane::DepthMap& object) { object.InitParams(own, size); });
}

// Whether the record reader can open `path`: it refuses what open(2)
// refuses and directories.
bool Openable(const std::string& path) {
  torvane::io::InputFile file;
  return torvane::io::OpenForReading(path, file) == 0;
}

void InitFromRecord(DepthMapObject& self, const torvane::CalibrationParameters& calib,
                    const SizeArg& size) {
  const cv::Size s = SetUpSize(size);
  SetUp(self, OwnCopy(calib), s);
}

void InitFromFiles(DepthMapObject& self, const std::string& intrinsics_path,
                   const std::string& extrinsics_path, const SizeArg& size) {
  RefuseNul(intrinsics_path, "intrinsics_path");
  RefuseNul(extrinsics_path, "extrinsics_path");
  const cv::Size s = SetUpSize(size);
  // A fresh record, read without the GIL: nothing else can see it.
  torvane::CalibrationParameters own;
  torvane::ErrorCode loaded;
  {
    py::gil_scoped_release release;
    loaded = own.Load(intrinsics_path, extrinsics_path);
  }
  if (loaded != torvane::SUCCESS) {
    // The read stops at the first file it cannot open and has named it on
    // standard error already; name it in the error too.
    const std::string& failed = Openable(intrinsics_path) ? extrinsics_path : intrinsics_path;
    CV_Error(cv::Error::StsError, "cannot set up the depth map: failed to open file: " + failed);
  }
  SetUp(self, own, s);
}

py::array Remap(DepthMapObject& self, const ArrayArg& image, bool left) {
  const cv::Mat src = ImageFromArray(image.object, "image");
  cv::Mat dst;
  self.Run([&](torvane::DepthMap& object) {
    if (left)
      object.RemapLeft(src, dst);
    else
      object.RemapRight(src, dst);
  });
  return ArrayFromMat(dst);
}

py::array ComputeDisparity(DepthMapObject& self, const ArrayArg& left, const ArrayArg& right) {
  const cv::Mat l = ImageFromArray(left.object, "left");
  const cv::Mat r = ImageFromArray(right.object, "right");
  if (l.size() != r.size() || l.type() != r.type())
    throw py::value_error("left and right must be of the same shape, not " +
                          std::string(py::str(left.object.attr("shape"))) + " and " +
                          std::string(py::str(right.object.attr("shape"))));
  cv::Mat disparity;
  std::string problem;
  self.Run([&](torvane::DepthMap& object) {
    // The settings that go together only in pairs are checked here, where
    // the order of the setters no longer matters.
    if (const cv::StereoSGBM* matcher = torvane_depth::MatcherOf(object)) {
      try {
        torvane_depth::CheckMatcherCombination(*matcher, true);
      } catch (const torvane_depth::InputError& e) {
        problem = std::string("sgbm's ") + e.what();
        return;
      }
    }
    object.ComputeDisparity(l, r, disparity);
  });
  if (!problem.empty()) throw py::value_error(problem);
  return ArrayFromMat(disparity);
}

// DepthMap.sgbm: the getters and setters of the object's own matcher, under
// cv2.StereoSGBM's names, each call taking its turn on the object's lock.
class MatcherView {
 public:
  // Holds `owner`, a torvane.DepthMap, for its own life.
  explicit MatcherView(py::object owner)
      : owner_(owner.cast<DepthMapObject&>()), keep_(std::move(owner)) {}

  int Get(torvane_depth::MatcherSetting setting) {
    int value = 0;
    owner_.Run([&](torvane::DepthMap& object) {
      value = torvane_depth::GetMatcherSetting(Matcher(object), setting);
    });
    return value;
  }

  void Set(const torvane_depth::MatcherSettingInfo& info, const py::handle& value) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
      throw py::type_error(std::string(info.key) + " must be an int, not " +
                           std::string(py::str(value.get_type().attr("__name__"))));
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    try {
      torvane_depth::CheckMatcherValue(info,
                                       overflow < 0   ? LONG_MIN
                                       : overflow > 0 ? LONG_MAX
                                                      : static_cast<long>(v),
                                       true);
    } catch (const torvane_depth::InputError& e) {
      // The number as given, not as clipped for the check.
      std::string text = e.what();
      const size_t at = text.rfind(", not ");
      if (at != std::string::npos)
        text = text.substr(0, at) + ", not " + std::string(py::str(value));
      throw py::value_error(text);
    }
    owner_.Run([&](torvane::DepthMap& object) {
      torvane_depth::SetMatcherSetting(Matcher(object), info.setting, static_cast<int>(v));
    });
  }

 private:
  static cv::StereoSGBM& Matcher(torvane::DepthMap& object) {
    cv::StereoSGBM* matcher = torvane_depth::MatcherOf(object);
    if (matcher == nullptr) CV_Error(cv::Error::StsError, "the depth map has no matcher");
    return *matcher;
  }
  DepthMapObject& owner_;
  py::object keep_;
};

// "numDisparities" -> "NumDisparities", for the getter's and setter's names.
std::string Capitalised(const char* key) {
  std::string name = key;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

py::array DisparityNormalized(DepthMapObject& self, const ArrayArg& disparity) {
  const cv::Mat map = MapFromArray(disparity.object, "disparity");
  cv::Mat normalized;
  self.Run([&](torvane::DepthMap& object) { object.DisparityNormalized(map, normalized); });
  return ArrayFromMat(normalized);
}

py::array Disparity2PointCloud(DepthMapObject& self, const ArrayArg& disparity) {
  const cv::Mat map = MapFromArray(disparity.object, "disparity");
  cv::Mat cloud;
  self.Run([&](torvane::DepthMap& object) { object.Disparity2PointCloud(map, cloud); });
  return ArrayFromMat(cloud);
}

constexpr const char* kClassDoc =
    R"doc(The stereo depth map: rectifies raw image pairs, matches them into
disparity maps and turns those into 8-bit pictures or 3-D point clouds.

Set up once per calibration and image size with InitParams, then per frame:

    left = depth.RemapLeft(raw_left)        # rectified, uint8
    right = depth.RemapRight(raw_right)
    disparity = depth.ComputeDisparity(left, right)   # int16 HxW
    picture = depth.DisparityNormalized(disparity)    # uint8 HxW
    cloud = depth.Disparity2PointCloud(disparity)     # float32 HxWx3

Images are uint8 NumPy arrays, HxW (grey) or HxWx3 (BGR, as cv2 gives
them); disparity maps are int16 HxW; sizes are (width, height) tuples.
Input arrays are read, never written, and are used in place (no copy)
when each row's pixels are contiguous, as in a slice of a bigger image;
other layouts are copied first. Every result is a new array of its own.

The matcher is the depth map's own semi-global block matcher, set up as the
library sets it up (disparities 0 to 63, blocks of 3x3 pixels, P1 72, P2
288, ...) and configured through `sgbm`, which has the getters and setters
of cv2.StereoSGBM under the same names:

    depth.sgbm.setNumDisparities(128)
    depth.sgbm.setMinDisparity(-16)
    depth.sgbm.getBlockSize()             # 3

With the same settings ComputeDisparity gives cv2.StereoSGBM's result, made
whole pixels plus one.

Errors: OpenCV's errors raise torvane.Error; an argument of the wrong
type, dtype or shape raises TypeError or ValueError naming what was
expected. The object stays usable after any error.

Thread-safety: the GIL is released while a call computes, so threads with
objects of their own run in parallel. Calls on one object from several
threads are serialised by the object's own lock: they run one after
another, never at once. The threads inside one call are OpenCV's
(cv2.setNumThreads).)doc";

constexpr const char* kInitCalibDoc =
    R"doc(Sets the object up for raw images of `size` = (width, height) pixels from
the stereo calibration `calib` (a torvane.CalibrationParameters), and must
precede the first RemapLeft, RemapRight or Disparity2PointCloud. Computes
the rectification (zero disparity at infinity, zoomed to show valid
pixels only, rectified images of `size` too) and the remapping tables.

The object takes copies of calib's six matrices: later changes to calib
do not reach it. Raises torvane.Error for a calibration OpenCV cannot
use (empty camera matrices, matrices of the wrong shape); the object then
keeps its previous set-up. Releases the GIL.)doc";

constexpr const char* kInitFilesDoc =
    R"doc(Sets the object up as InitParams(calib, size) does, from a calibration
read from two OpenCV storage files (YAML or XML): `intrinsics_path`
holding M1, D1, M2, D2 and `extrinsics_path` holding R, T. A file that
cannot be opened raises torvane.Error naming it (after one "Failed to
open file" line on standard error), a file that does not parse raises
torvane.Error "cannot parse <path>: ..."; the object then keeps its
previous set-up. Raises ValueError for a path holding a NUL byte.
Releases the GIL.)doc";

constexpr const char* kRemapLeftDoc =
    R"doc(Rectifies a raw left image of the set-up size: `image` is uint8, HxW or
HxWx3 (HxWx4 is taken too). Returns a new uint8 array of the set-up size
with the image's channels, bilinearly interpolated, black where no raw
pixel maps (an image of another size is read at the set-up's positions,
as the library does). Raises torvane.Error before a completed
InitParams. Releases the GIL.)doc";

constexpr const char* kRemapRightDoc =
    R"doc(Rectifies a raw right image, as RemapLeft does a left one. Releases the
GIL.)doc";

constexpr const char* kDisparityDoc =
    R"doc(Matches two rectified images, `left` and `right`: uint8 arrays of the
same shape, HxW or HxWx3. Returns a new int16 HxW disparity map of their
size: a matched pixel holds its disparity in whole pixels plus one (with
the default settings 1 to 64, halves rounded to even), a pixel without a
match the minimum disparity (0 by default). Needs no InitParams. Raises
ValueError for two shapes that differ, or for sgbm settings that do not go
together (P2 not above P1; minDisparity plus numDisparities above 2048),
torvane.Error for HxWx4.
Releases the GIL.)doc";

constexpr const char* kMatcherDoc =
    R"doc(The semi-global block matcher of one DepthMap, with the getters and
setters of cv2.StereoSGBM under the same names: getNumDisparities and
setNumDisparities, getMinDisparity, getBlockSize, getP1, getP2,
getUniquenessRatio, getSpeckleWindowSize, getSpeckleRange,
getDisp12MaxDiff, getPreFilterCap, getMode (cv2.STEREO_SGBM_MODE_*) and
their setters. A setter takes an int and raises TypeError for anything
else, ValueError for a value the matcher does not take (numDisparities a
multiple of 16 from 16 to 2048, minDisparity -2047 to 2047, blockSize odd
from 1 to 255, P1 1 to 32766, P2 2 to 32767, uniquenessRatio 0 to 100,
speckleWindowSize 0 or more, speckleRange 0 to 32767, disp12MaxDiff -1 to
32767, preFilterCap 1 to 127, mode 0 to 3). The calls take their turn on
the depth map's lock, as its own calls do; the object keeps its DepthMap
alive.)doc";

constexpr const char* kNormalizedDoc =
    R"doc(Scales an int16 HxW disparity map linearly so that its smallest value
becomes 0 and its largest 255; returns a new uint8 HxW array (all 0 for
a map of one value). The map is not modified. Needs no InitParams.
Releases the GIL.)doc";

constexpr const char* kCloudDoc =
    R"doc(Reprojects an int16 HxW disparity map from ComputeDisparity to one 3-D
point per pixel: returns a new float32 HxWx3 array of X, Y, Z in the
rectified left camera's frame, in the units of the calibration's T. The
one that ComputeDisparity adds is taken off first, so matched points lie
at their true depth; pixels holding the map's smallest value (the
unmatched ones, which hold sgbm's minDisparity) get Z = 10000. The map
is not modified and may have any size. Raises torvane.Error before a completed InitParams. Releases
the GIL.)doc";

}  // namespace

void BindDepthMap(py::module_& m) {
  py::class_<MatcherView> matcher(m, "SemiGlobalMatcher", kMatcherDoc);
  for (const torvane_depth::MatcherSettingInfo& info : torvane_depth::MatcherSettingInfos()) {
    const std::string name = Capitalised(info.key);
    const torvane_depth::MatcherSettingInfo* entry = &info;
    matcher.def(("get" + name).c_str(),
                [entry](MatcherView& self) { return self.Get(entry->setting); },
                ("The matcher's " + std::string(info.key) + ".").c_str());
    matcher.def(("set" + name).c_str(),
                [entry](MatcherView& self, const py::object& value) { self.Set(*entry, value); },
                py::arg("value"), ("Sets the matcher's " + std::string(info.key) + ".").c_str());
  }

  py::class_<DepthMapObject>(m, "DepthMap", kClassDoc)
      .def(py::init<>(), "A new depth-map object, not yet set up; its matcher is ready.")
      .def("InitParams", &InitFromRecord, py::arg("calib"), py::arg("size"), kInitCalibDoc)
      .def("InitParams", &InitFromFiles, py::arg("intrinsics_path"), py::arg("extrinsics_path"),
           py::arg("size"), kInitFilesDoc)
      .def(
          "RemapLeft",
          [](DepthMapObject& self, const ArrayArg& image) { return Remap(self, image, true); },
          py::arg("image"), kRemapLeftDoc)
      .def(
          "RemapRight",
          [](DepthMapObject& self, const ArrayArg& image) { return Remap(self, image, false); },
          py::arg("image"), kRemapRightDoc)
      .def("ComputeDisparity", &ComputeDisparity, py::arg("left"), py::arg("right"), kDisparityDoc)
      .def("DisparityNormalized", &DisparityNormalized, py::arg("disparity"), kNormalizedDoc)
      .def("Disparity2PointCloud", &Disparity2PointCloud, py::arg("disparity"), kCloudDoc)
      .def_property_readonly(
          "sgbm", [](py::object self) { return MatcherView(std::move(self)); },
          "The depth map's own matcher, with cv2.StereoSGBM's getters and setters "
          "(torvane.SemiGlobalMatcher).");
}

}  // namespace torvane_python
