// The program's frame code for torvane.distributed: one frame in, the same
// files torvane-depth writes for it out, through the same FrameProcessor,
// CommitFiles and FramesCsv. Everything here is private to the package.
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <set>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "calibration_check.hpp"
#include "frame.hpp"
#include "images.hpp"
#include "input_error.hpp"
#include "outputs.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/depthmap.hpp"

namespace torvane_python {

namespace {

namespace fs = std::filesystem;
using torvane_depth::FrameOutput;
using torvane_depth::FrameProcessor;

const char* const kFieldNames[6] = {"M1", "D1", "M2", "D2", "R", "T"};

cv::Mat* Field(torvane::CalibrationParameters& c, int i) {
  cv::Mat* const fields[6] = {&c.M1, &c.D1, &c.M2, &c.D2, &c.R, &c.T};
  return fields[i];
}

// The six matrices as plain values, (type, rows, cols, bytes) each: what a
// task carries to the workers and what their runners are keyed by. Exact:
// the workers rebuild matrices of the same type and elements.
py::tuple CalibrationState(const py::handle& obj) {
  if (!py::isinstance<torvane::CalibrationParameters>(obj))
    throw py::type_error("calib must be a torvane.CalibrationParameters, not " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
  auto calib = obj.cast<torvane::CalibrationParameters>();
  py::tuple state(6);
  for (int i = 0; i < 6; ++i) {
    const cv::Mat& m = *Field(calib, i);
    const std::string why = torvane_depth::UnusableCalibrationField(kFieldNames[i], m);
    if (!why.empty()) throw py::value_error("calib " + why);
    const cv::Mat c = m.isContinuous() ? m : m.clone();
    state[i] =
        py::make_tuple(c.type(), c.rows, c.cols,
                       py::bytes(reinterpret_cast<const char*>(c.data), c.total() * c.elemSize()));
  }
  return state;
}

torvane::CalibrationParameters CalibrationFromState(const py::tuple& state) {
  if (state.size() != 6) throw py::value_error("a calibration state holds six matrices");
  torvane::CalibrationParameters calib;
  for (int i = 0; i < 6; ++i) {
    const auto field = state[i].cast<py::tuple>();
    const int type = field[0].cast<int>(), rows = field[1].cast<int>(), cols = field[2].cast<int>();
    const std::string bytes = field[3].cast<std::string>();
    cv::Mat m(rows, cols, type);
    if (bytes.size() != m.total() * m.elemSize())
      throw py::value_error(std::string("the calibration state's ") + kFieldNames[i] +
                            " does not hold its elements");
    std::copy(bytes.begin(), bytes.end(), m.data);
    *Field(calib, i) = m;
  }
  return calib;
}

// One depth map set up for one calibration and size, and the program's
// frame processor on it. Calls are serialised: one frame at a time.
class FrameRunner {
 public:
  // `sgbm`: (key, value) pairs of the matcher's settings, keyed as
  // cv2.StereoSGBM's getters name them ("numDisparities"); the others keep
  // the depth map's own.
  FrameRunner(const py::tuple& state, const py::handle& size,
              const std::vector<std::pair<std::string, int>>& sgbm)
      : size_(SizeFromTuple(size, "size")), object_(depthmap_create()) {
    if (size_.width == 0 || size_.height == 0)
      throw py::value_error("size must hold a width and a height of 1 or more");
    torvane_depth::MatcherSettings settings;
    for (const auto& [key, value] : sgbm) {
      const torvane_depth::MatcherSettingInfo* info = torvane_depth::FindMatcherSetting(key, true);
      if (info == nullptr) throw py::value_error("sgbm has no setting " + key);
      settings.values[static_cast<size_t>(info->setting)] = value;
    }
    try {
      torvane_depth::ApplyMatcherSettings(settings, *object_, true);
    } catch (const torvane_depth::InputError& e) {
      throw py::value_error(std::string("sgbm's ") + e.what());
    }
    range_ = torvane_depth::RangeOf(*object_);
    // The record's matrices are this runner's own, rebuilt from the state:
    // separate runners share nothing.
    calib_ = CalibrationFromState(state);
    std::string error;
    {
      // The set-up takes a while; the record and the object are this
      // runner's own.
      py::gil_scoped_release release;
      try {
        object_->InitParams(calib_, size_);
      } catch (const cv::Exception& e) {
        error = "calib cannot rectify images of " + torvane_depth::SizeText(size_) + ": " +
                torvane_depth::ExceptionText(e);
      }
    }
    if (!error.empty()) throw py::value_error(error);
  }

  py::dict Process(size_t index, const std::string& name, const std::string& left,
                   const std::string& right, const std::string& out_dir,
                   const std::vector<std::string>& save, uint64_t max_pixels) {
    // The names are checked by the caller; the processor skips others.
    const std::set<std::string> outputs(save.begin(), save.end());
    FrameOutput out;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mutex_);
      const torvane_depth::ScopedMaxPixels limit(max_pixels);
      if (!processor_ || out_dir != out_dir_ || outputs != save_) {
        // The program's settings for calibrated raw pairs without truth.
        FrameProcessor::Settings settings;
        settings.out_dir = out_dir;
        settings.size = size_;
        settings.save = outputs;
        settings.range = range_;
        processor_ = std::make_unique<FrameProcessor>(*object_, settings);
        out_dir_ = out_dir;
        save_ = outputs;
      }
      torvane_depth::SourceFrame frame;
      frame.index = index;
      frame.name = name;
      frame.left_path = left;
      frame.right_path = right;
      out = processor_->Process(frame);
      // The frame's files are made durable and renamed into place here, one
      // flush per frame; a frame whose files cannot be committed fails, as in
      // the program.
      const auto start = std::chrono::steady_clock::now();
      try {
        torvane_depth::CommitFiles(out.files, out_dir);
      } catch (const std::exception& e) {
        if (out.ok && !out.files.empty()) out.ok = false, out.error = e.what();
      }
      out.times.write += torvane_depth::MsSince(start);
    }
    py::list files;
    if (out.ok)
      for (const auto& f : out.files) files.append(f.path);
    py::dict times;
    times["read"] = out.times.read;
    times["rectify"] = out.times.rectify;
    times["disparity"] = out.times.disparity;
    times["pictures"] = out.times.pictures;
    times["cloud"] = out.times.cloud;
    times["write"] = out.times.write;
    py::dict record;
    record["index"] = out.index;
    record["name"] = out.name;
    record["ok"] = out.ok;
    record["error"] = out.ok ? py::object(py::none()) : py::object(py::str(out.error));
    record["matched"] = out.matched;
    record["files"] = files;
    record["points"] = out.points;
    record["times"] = times;
    return record;
  }

 private:
  struct Destroy {
    void operator()(torvane::DepthMap* object) const { depthmap_destroy(object); }
  };
  const cv::Size size_;
  torvane_depth::DisparityRange range_;
  torvane::CalibrationParameters calib_;
  std::unique_ptr<torvane::DepthMap, Destroy> object_;
  std::mutex mutex_;
  // Declared after the object it holds a reference to, so destroyed first.
  std::unique_ptr<FrameProcessor> processor_;
  std::string out_dir_;
  std::set<std::string> save_;
};

std::string FramesCsvText(const py::sequence& records) {
  std::vector<FrameOutput> results;
  for (const py::handle& item : records) {
    const py::object r = py::reinterpret_borrow<py::object>(item);
    FrameOutput out;
    out.name = r["name"].cast<std::string>();
    out.ok = r["ok"].cast<bool>();
    if (!r["error"].is_none()) out.error = r["error"].cast<std::string>();
    out.matched = r["matched"].cast<double>();
    const py::object t = r["times"];
    out.times.read = t["read"].cast<double>();
    out.times.rectify = t["rectify"].cast<double>();
    out.times.disparity = t["disparity"].cast<double>();
    out.times.pictures = t["pictures"].cast<double>();
    out.times.cloud = t["cloud"].cast<double>();
    out.times.write = t["write"].cast<double>();
    results.push_back(std::move(out));
  }
  return torvane_depth::FramesCsv(results);
}

// The program's names for frames whose left images are `lefts`: the file's
// stem, or its whole name when two files share the stem or it has none.
}  // namespace

void BindFrames(py::module_& m) {
  m.def(
      "_output_names", [] { return torvane_depth::OutputNames(); },
      "The outputs a frame can write, named as the suffixes of its files, in the order it "
      "writes them (torvane-depth's --save names).");
  m.def(
      "_matcher_keys",
      [] {
        std::vector<std::string> keys;
        for (const auto& info : torvane_depth::MatcherSettingInfos()) keys.push_back(info.key);
        return keys;
      },
      "The matcher's settings process_sequence's sgbm takes, named as cv2.StereoSGBM's "
      "getters name them, without get.");
  m.def("_calibration_state", &CalibrationState, py::arg("calib"),
        "The six matrices of `calib` as a hashable tuple of (type, rows, cols, bytes); "
        "ValueError when one is unusable for rectification.");

  py::class_<FrameRunner>(m, "_FrameRunner",
                          "One depth map set up for a calibration state and size, with the "
                          "program's frame processor on it; one frame at a time.")
      .def(py::init<const py::tuple&, const py::handle&,
                    const std::vector<std::pair<std::string, int>>&>(),
           py::arg("state"), py::arg("size"),
           py::arg("sgbm") = std::vector<std::pair<std::string, int>>())
      .def("process", &FrameRunner::Process, py::arg("index"), py::arg("name"), py::arg("left"),
           py::arg("right"), py::arg("out_dir"), py::arg("save"), py::arg("max_pixels") = 0,
           "Reads, matches and writes one frame's files into out_dir as the program does, "
           "each image of at most max_pixels pixels (0: the program's default); returns its "
           "record as a dict. A failing frame is reported in the record.");

  m.def("_frames_csv", &FramesCsvText, py::arg("records"),
        "The program's frames.csv text for records (mappings with name, ok, error, matched "
        "and times).");

  m.def(
      "_write_durably",
      [](const std::string& path, const std::string& dir, const py::bytes& data) {
        const std::string bytes = data;
        std::string error;
        {
          // The flush can take a while on a disk.
          py::gil_scoped_release release;
          try {
            torvane_depth::CommitFiles(
                {{torvane_depth::WriteTemporary(
                      path, std::vector<unsigned char>(bytes.begin(), bytes.end())),
                  path}},
                dir);
          } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "cannot write " + path;
          }
        }
        if (!error.empty()) {
          PyErr_SetString(PyExc_OSError, error.c_str());
          throw py::error_already_set();
        }
      },
      py::arg("path"), py::arg("dir"), py::arg("data"),
      "Writes data to path in dir as the program writes frames.csv; OSError on failure.");

  m.def("_frame_names", &torvane_depth::FrameNames, py::arg("lefts"),
        "The program's frame names for a sequence of left image paths.");

  m.def(
      "_image_size",
      [](const std::string& path, uint64_t max_pixels) {
        cv::Size size;
        std::string error;
        {
          py::gil_scoped_release release;
          const torvane_depth::ScopedMaxPixels limit(max_pixels);
          try {
            size = torvane_depth::ReadImage(path, "left image").size();
          } catch (const torvane_depth::InputError& e) {
            error = e.what();
          }
        }
        if (!error.empty()) throw py::value_error(error);
        return py::make_tuple(size.width, size.height);
      },
      py::arg("path"), py::arg("max_pixels") = 0,
      "(width, height) of a left image of at most max_pixels pixels (0: the program's "
      "default), read as the program reads it.");

  m.def(
      "_set_num_threads", [](int n) { cv::setNumThreads(n); }, py::arg("threads"),
      "cv::setNumThreads for this process's OpenCV.");
}

}  // namespace torvane_python
