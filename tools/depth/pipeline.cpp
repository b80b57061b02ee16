/*
 * Runs stereo frames through a depth map loaded at run time and writes the results of each.
 * LoadCalibration and ListSequence prepare the input, and RunFrames then sets up one depth-map
 * object per worker and lets the workers draw frames from a shared counter. Each worker has its
 * own FrameProcessor, which reads, rectifies, matches, reprojects and writes one frame at a time,
 * reusing its buffers. Errors before the first frame are thrown and stop the run; an error within
 * a frame is stored in its FrameResult, and the other frames go on.
 */
#include "pipeline.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "images.hpp"
#include "outputs.hpp"
#include "torvane/utility.hpp"

#ifndef TORVANE_LIBRARY_SONAME
#error "TORVANE_LIBRARY_SONAME must name the library to load"
#endif

namespace torvane_depth {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Width comes first here, as usual for images, whereas MatShape below puts rows first, as usual
// for matrices.
std::string SizeText(const cv::Size& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string MatShape(const cv::Mat& m) {
  std::string s = std::to_string(m.rows) + "x" + std::to_string(m.cols);
  if (m.channels() > 1) s += "x" + std::to_string(m.channels());
  return s;
}

// The matrix as doubles in one row, or empty when it holds anything but
// finite numbers.
std::vector<double> FiniteValues(const cv::Mat& m) {
  // Flattens channels and rows into one row, so that the values can be indexed in row order
  // whatever number type the matrix holds.
  cv::Mat d;
  m.reshape(1, 1).convertTo(d, CV_64F);
  std::vector<double> values(d.begin<double>(), d.end<double>());
  for (double v : values)
    if (!std::isfinite(v)) return {};
  return values;
}

// What makes a calibration field unusable for rectification, or "".
std::string Unusable(const std::string& name, const cv::Mat& m) {
  // The returned text continues a sentence that LoadCalibration begins with the file's name, hence
  // the verb at its start. The emptiness test must stay first: after it, an empty list from
  // FiniteValues can only mean a value that is not finite.
  if (m.empty()) return "has no matrix " + name;
  if (m.channels() != 1 || m.dims != 2)
    return "holds " + name + " with " + std::to_string(m.channels()) + " channels";
  const std::vector<double> v = FiniteValues(m);
  if (v.empty()) return "holds " + name + " with values that are not finite numbers";
  const size_t n = v.size();
  // The first letter covers both cameras: M1 and M2 share this branch, D1 and D2 the next.
  if (name[0] == 'M') {
    if (m.rows != 3 || m.cols != 3)
      return "holds " + name + " as a " + MatShape(m) + " matrix, not the 3x3 camera matrix";
    // In a 3x3 matrix stored by rows, indices 0 and 4 are the first two diagonal entries, the
    // focal lengths in x and y. The size check above makes these indices valid.
    if (!(v[0] > 0 && v[4] > 0))
      return "holds " + name + " with a focal length that is not positive";
  } else if (name[0] == 'D') {
    if ((m.rows != 1 && m.cols != 1) || (n != 4 && n != 5 && n != 8 && n != 12 && n != 14))
      return "holds " + name + " as a " + MatShape(m) +
             " matrix, not a row of 4, 5, 8, 12 or 14 distortion coefficients";
  } else if (name == "R") {
    if (!(m.rows == 3 && m.cols == 3) && n != 3)
      return "holds R as a " + MatShape(m) + " matrix, not a 3x3 rotation or a 3x1 rotation vector";
  } else if (name == "T") {
    if (n != 3) return "holds T as a " + MatShape(m) + " matrix, not a 3x1 translation";
    // Cameras in the same place see no disparity, so no depth could be worked out.
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) return "holds a zero baseline T";
  }
  return "";
}

// err is the bare message, while what() also carries OpenCV's source position; it serves only when
// err is empty.
std::string ExceptionText(const cv::Exception& e) {
  return e.err.empty() ? std::string(e.what()) : e.err;
}

}  // namespace

// Adds stage by stage, so a stage added to StageTimes has to be added here as well or its total
// stays at zero.
StageTimes& StageTimes::operator+=(const StageTimes& o) {
  read += o.read;
  rectify += o.rectify;
  disparity += o.disparity;
  pictures += o.pictures;
  cloud += o.cloud;
  write += o.write;
  return *this;
}

// Loads the library and looks up its two entry points, throwing InputError if either step fails.
// The handle is a local that is not closed, so the code stays loaded for the objects whose release
// calls back into it.
DepthMapLibrary::DepthMapLibrary(const std::string& path) {
  // A bare SONAME leaves the search to the dynamic linker. A path given by the user is checked
  // first, which yields a plainer message than the linker's.
  const std::string name = path.empty() ? TORVANE_LIBRARY_SONAME : path;
  if (!path.empty()) CheckReadable(path, "depth-map library");
  ::dlerror();
  // RTLD_LOCAL: a library given by path keeps its symbols to itself, even
  // when it is a second build of the one the program is linked with.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw InputError("cannot load the depth-map library " + name + ": " +
                     (why ? why : "unknown error"));
  }
  create_ = reinterpret_cast<decltype(create_)>(::dlsym(handle, "depthmap_create"));
  destroy_ = reinterpret_cast<decltype(destroy_)>(::dlsym(handle, "depthmap_destroy"));
  if (create_ == nullptr || destroy_ == nullptr)
    throw InputError("the library " + name +
                     " has no depthmap_create and depthmap_destroy entry points");
}

// Pairs each object with the library's own destroy function, so that memory is released by the
// same library that allocated it.
DepthMapLibrary::Object DepthMapLibrary::Create() const {
  return Object(create_(), Destroy{destroy_});
}

// Loads either form of calibration and checks every matrix before any is used, so that a faulty
// file is reported by name here and not as an OpenCV error later on.
torvane::CalibrationParameters LoadCalibration(const Options& options) {
  torvane::CalibrationParameters calib;
  const bool one_file = !options.calib.empty();
  // Declared outside the try block because the last handler needs it for its message.
  std::string names;
  try {
    torvane::ErrorCode code;
    if (one_file) {
      CheckReadable(options.calib, "calibration file");
      names = options.calib;
      code = calib.Load(options.calib);
    } else {
      CheckReadable(options.intrinsics, "intrinsics file");
      CheckReadable(options.extrinsics, "extrinsics file");
      names = options.intrinsics + " and " + options.extrinsics;
      code = calib.Load(options.intrinsics, options.extrinsics);
    }
    if (code != torvane::SUCCESS) throw InputError("cannot open calibration file " + names);
  } catch (const cv::Exception& e) {
    // The library's message names the file: "cannot parse <path>: <reason>".
    throw InputError(ExceptionText(e));
  } catch (const InputError&) {
    // Already a full message for the user, so it passes on as it is, without the prefix that the
    // handler below adds.
    throw;
  } catch (const std::exception& e) {
    throw InputError("cannot parse calibration file " + names + ": " + e.what());
  }

  // The entries refer to the matrices in calib without copying them. The flag tells which of the
  // two files to blame: M1, D1, M2 and D2 come from the intrinsics, R and T from the extrinsics.
  const struct {
    const char* name;
    const cv::Mat& m;
    bool intrinsic;
  } fields[] = {{"M1", calib.M1, true}, {"D1", calib.D1, true}, {"M2", calib.M2, true},
                {"D2", calib.D2, true}, {"R", calib.R, false},  {"T", calib.T, false}};
  // The first unusable field in table order ends the check, so one message is given even when
  // several are wrong.
  for (const auto& f : fields) {
    const std::string why = Unusable(f.name, f.m);
    if (why.empty()) continue;
    const std::string file = one_file      ? "calibration file " + options.calib
                             : f.intrinsic ? "intrinsics file " + options.intrinsics
                                           : "extrinsics file " + options.extrinsics;
    throw InputError(file + " " + why);
  }
  return calib;
}

// Prepares one depth map for pairs of exactly this size. A failure in OpenCV is turned into
// InputError, as it is the calibration that does not suit the images.
void SetUp(torvane::DepthMap& object, const torvane::CalibrationParameters& calib,
           const cv::Size& size, const Options& options) {
  try {
    object.InitParams(calib, size);
  } catch (const cv::Exception& e) {
    const std::string file = !options.calib.empty() ? "calibration file " + options.calib
                                                    : "calibration files " + options.intrinsics +
                                                          " and " + options.extrinsics;
    throw InputError("the " + file + " cannot rectify images of " + SizeText(size) + ": " +
                     ExceptionText(e));
  }
}

// Returns an 8-bit image with 1 or 3 channels, the two forms that WithChannels can convert
// between, or throws InputError naming the file.
cv::Mat ReadImage(const std::string& path, const std::string& what) {
  const std::vector<unsigned char> bytes = ReadFileBytes(path, what);
  if (bytes.empty()) throw InputError(what + " " + path + " is empty");
  // Looks at the undecoded bytes, so an image refused here costs no decoding.
  const std::string problem = ImageProblem(bytes);
  if (!problem.empty()) throw InputError(what + " " + path + " " + problem);
  cv::Mat image;
  try {
    image = cv::imdecode(bytes, cv::IMREAD_ANYCOLOR);
  } catch (const cv::Exception& e) {
    throw InputError(what + " " + path + " cannot be decoded: " + ExceptionText(e));
  }
  // imdecode reports data it does not recognise by an empty image, not by an exception.
  if (image.empty()) throw InputError(what + " " + path + " is not an image that can be decoded");
  if (image.depth() != CV_8U) {
    cv::Mat eight;
    // 16-bit values are divided by 256: 1000 becomes 3.9 and is stored as 4, and 65535 rounds to
    // 256 and is clamped to 255.
    image.convertTo(eight, CV_8U, image.depth() == CV_16U ? 1.0 / 256 : 1.0);
    image = eight;
  }
  // The alpha channel is dropped; the blue, green and red values stay as they are.
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
  if (image.channels() != 1 && image.channels() != 3)
    throw InputError(what + " " + path + " has " + std::to_string(image.channels()) +
                     " channels; grey or colour images are read");
  return image;
}

FrameProcessor::FrameProcessor(torvane::DepthMap& object, cv::Size size, std::string out_dir,
                               bool ply_ascii)
    : object_(object), size_(size), out_dir_(std::move(out_dir)), ply_ascii_(ply_ascii) {}

// Reads the left image first, so when both are bad the left one is reported. An empty size accepts
// whatever size the left image has; the right one must match the left in either case.
void ReadPair(const Frame& frame, const cv::Size& size, cv::Mat& left, cv::Mat& right) {
  left = ReadImage(frame.left, "left image");
  right = ReadImage(frame.right, "right image");
  if (!size.empty() && left.size() != size)
    throw InputError("left image " + frame.left + " is " + SizeText(left.size()) +
                     ", not the first left image's " + SizeText(size));
  if (right.size() != left.size())
    throw InputError("left image " + frame.left + " (" + SizeText(left.size()) +
                     ") and right image " + frame.right + " (" + SizeText(right.size()) +
                     ") differ in size");
}

// A pair that cannot be read becomes a failed result, not an exception, so a worker can move on to
// the next frame. The time spent reading is measured here and handed to the overload that does the
// rest.
FrameResult FrameProcessor::Process(const Frame& frame) {
  cv::Mat left, right;
  const auto start = Clock::now();
  try {
    ReadPair(frame, size_, left, right);
  } catch (const std::exception& e) {
    FrameResult result;
    result.error = e.what();
    return result;
  }
  return Process(frame, left, right, Ms(start, Clock::now()));
}

// Nothing thrown inside leaves this method: an exception escaping from a worker thread would end
// the whole program. The images are kept in members and reused from frame to frame, so one
// processor must not serve two threads at once.
FrameResult FrameProcessor::Process(const Frame& frame, const cv::Mat& left, const cv::Mat& right,
                                    double read_ms) {
  FrameResult result;
  try {
    const auto t1 = Clock::now();
    object_.RemapLeft(left, left_rect_);
    object_.RemapRight(right, right_rect_);
    // The matcher's penalties are set for one channel: colour is matched as
    // grey and kept for the cloud's colours.
    WithChannels(left_rect_, 1, left_grey_);
    WithChannels(right_rect_, 1, right_grey_);
    const auto t2 = Clock::now();

    object_.ComputeDisparity(left_grey_, right_grey_, disparity_);
    const auto t3 = Clock::now();

    object_.DisparityNormalized(disparity_, normalized_);
    ColourDisparity(disparity_, colour_);
    // Covers rectifying and matching, from t1 to t3, without the reading of the files.
    const long depth_ms = std::lround(Ms(t1, t3));
    torvane::DrawInfo(colour_, frame.name + ", " + std::to_string(depth_ms) + " ms",
                      torvane::TOP_LEFT, 10, 0, 0);
    RectificationCheck(left_rect_, right_rect_, check_);
    // PNG has no signed 16-bit samples; unsigned ones also take the fast path in EncodePng.
    disparity_.convertTo(disparity16_, CV_16U);
    const auto t4 = Clock::now();

    object_.Disparity2PointCloud(disparity_, cloud_);
    const auto t5 = Clock::now();

    // The frame's name is the only thing that separates its files from those of other frames, so
    // names must be unique within a run.
    const std::string stem = out_dir_ + "/" + frame.name;
    // Each file is replaced on its own, so if a later one fails, the earlier ones of this frame
    // stay in the folder.
    WriteFileAtomically(stem + "_left_rect.png", EncodePng(left_rect_));
    WriteFileAtomically(stem + "_right_rect.png", EncodePng(right_rect_));
    WriteFileAtomically(stem + "_disparity16.png", EncodePng(disparity16_));
    WriteFileAtomically(stem + "_disparity8.png", EncodePng(normalized_));
    WriteFileAtomically(stem + "_disparity_color.png", EncodePng(colour_));
    WriteFileAtomically(stem + "_rectcheck.png", EncodePng(check_));
    // The cloud has one point per pixel of the rectified left image, which therefore supplies the
    // colours. EncodePly also fills in result.points.
    WriteFileAtomically(stem + "_cloud.ply",
                        EncodePly(cloud_, disparity_, left_rect_, ply_ascii_, result.points));
    const auto t6 = Clock::now();

    // The values are matched to the fields by position, so their order has to follow the
    // declaration of StageTimes.
    result.times = StageTimes{read_ms, Ms(t1, t2), Ms(t2, t3), Ms(t3, t4), Ms(t4, t5), Ms(t5, t6)};
    // Set last, so that ok means every file of the frame was written.
    result.ok = true;
  } catch (const cv::Exception& e) {
    result.error = "OpenCV error: " + ExceptionText(e);
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "unknown error";
  }
  return result;
}

// Pairs the two folders by position after sorting. Only the number of files is compared, not their
// names, so a file missing on each side at different places would shift the pairs between them
// unnoticed.
std::vector<Frame> ListSequence(const std::string& left_dir, const std::string& right_dir) {
  auto list = [](const std::string& dir, const std::string& what) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
      throw InputError("cannot read " + what + " " + dir + ": " +
                       (ec ? ec.message() : std::string("not a folder")));
    std::vector<fs::path> files;
    fs::directory_iterator it(dir, ec), end;
    // The error_code forms do not throw; a failure ends the loop and is reported after it, so a
    // partly read folder is not taken for a whole one.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.filename().string()[0] == '.') continue;
      // A separate code, so that an entry whose type cannot be read is skipped without ending the
      // listing.
      std::error_code type_ec;
      if (fs::is_regular_file(p, type_ec)) files.push_back(p);
    }
    if (ec) throw InputError("cannot read " + what + " " + dir + ": " + ec.message());
    if (files.empty()) throw InputError(what + " " + dir + " holds no files");
    // Names sort character by character: frame10 comes before frame2, while frame02 and frame10
    // keep their order.
    std::sort(files.begin(), files.end());
    return files;
  };
  const std::vector<fs::path> lefts = list(left_dir, "left folder");
  const std::vector<fs::path> rights = list(right_dir, "right folder");
  if (lefts.size() != rights.size())
    throw InputError("left folder " + left_dir + " holds " + std::to_string(lefts.size()) +
                     " files but right folder " + right_dir + " holds " +
                     std::to_string(rights.size()));

  // Frames are named after the left file without its extension, unless two
  // left files share that stem.
  std::set<std::string> stems, repeated;
  // insert reports false for a stem already seen. With a.jpg and a.png both frames take their full
  // file names, since output named after "a" alone would be overwritten.
  for (const fs::path& p : lefts)
    if (!stems.insert(p.stem().string()).second) repeated.insert(p.stem().string());
  std::vector<Frame> frames;
  for (size_t i = 0; i < lefts.size(); ++i) {
    std::string name = lefts[i].stem().string();
    if (name.empty() || repeated.count(name)) name = lefts[i].filename().string();
    frames.push_back(Frame{name, lefts[i].string(), rights[i].string()});
  }
  return frames;
}

namespace {

// Progress on stderr: a bar redrawn in place on a terminal, otherwise one
// line per frame.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), tty_(::isatty(2) == 1) {}

  void FrameDone(const Frame& frame, const FrameResult& result) {
    // Workers report from several threads; the lock guards the count and keeps their lines from
    // mixing.
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = seconds > 0 ? done_ / seconds : 0;
    // Assumes the average speed so far: 20 of 100 frames in 4 s are 5 fps, which leaves 80 / 5 =
    // 16 s.
    const double left = fps > 0 ? (total_ - done_) / fps : 0;
    char text[160];
    if (tty_) {
      constexpr int kWidth = 30;
      // Multiplying before the whole-number division keeps the fraction: 30 * 7 / 20 gives 10,
      // where 7 / 20 alone would give 0.
      const int filled = static_cast<int>(kWidth * done_ / total_);
      std::string bar(filled, '#');
      bar.resize(kWidth, '.');
      // The carriage return goes back to the start of the line, so each bar overwrites the last;
      // the line break comes only after the final frame.
      std::snprintf(text, sizeof text, "\r[%s] %zu/%zu frames, %.1f fps, %.0f s left ", bar.c_str(),
                    done_, total_, fps, left);
      std::cerr << text;
      if (done_ == total_) std::cerr << '\n';
    } else {
      std::snprintf(text, sizeof text, "frame %zu/%zu %s: ", done_, total_, frame.name.c_str());
      std::cerr << text;
      if (result.ok)
        std::cerr << result.points << " points, " << std::lround(fps * 10) / 10.0 << " fps\n";
      else
        std::cerr << "failed\n";
    }
    std::cerr.flush();
  }

 private:
  std::mutex mutex_;
  const size_t total_;
  const bool tty_;
  size_t done_ = 0;
  // The clock starts when the object is made, which RunFrames does after the set-up, so set-up
  // time does not lower the speed shown.
  const Clock::time_point start_ = Clock::now();
};

}  // namespace

// Processes the frames on several threads and returns their results in the order of the list,
// whichever finished first. Throws only for set-up problems; a failed frame is found by the ok
// flag of its result.
RunSummary RunFrames(const DepthMapLibrary& library, const torvane::CalibrationParameters& calib,
                     const cv::Size& size, const std::vector<Frame>& frames, const Options& options,
                     int jobs) {
  // No more workers than frames: 8 jobs for 3 frames give 3. An empty list still gives one worker,
  // so the calibration is tried even then.
  const size_t workers = std::max<size_t>(1, std::min<size_t>(jobs, frames.size()));
  // Every object is set up here, so that a set-up error stops the run before
  // any frame is written.
  std::vector<DepthMapLibrary::Object> objects;
  std::vector<torvane::CalibrationParameters> calibs;
  for (size_t i = 0; i < workers; ++i) {
    // Each object gets its own copy of the matrices: separate objects share
    // nothing.
    calibs.emplace_back(calib.M1.clone(), calib.D1.clone(), calib.M2.clone(), calib.D2.clone(),
                        calib.R.clone(), calib.T.clone());
    objects.push_back(library.Create());
    SetUp(*objects.back(), calibs.back(), size, options);
  }
  // Frames are the better parallel work: a frame on one core is the
  // matcher at its most efficient, and the writing of each frame's files,
  // which takes longer than the matching, runs beside the others. The cores
  // left over when there are fewer frames than cores go to the matchers
  // (OpenCV's pool, which the library's matcher runs on); one job alone gets
  // them all.
  if (workers > 1) {
    // hardware_concurrency may return 0 when it cannot tell, hence the minimum of 1.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // 8 cores and 3 workers give each matcher 2 threads; 4 cores and 8 workers would give 0 and
    // are raised to 1. The setting holds for the whole process, so it is made before the workers
    // start.
    cv::setNumThreads(std::max(1, cores / static_cast<int>(workers)));
  }

  RunSummary summary;
  // Sized before the threads start: each worker writes to its own frame's slot, so no lock is
  // needed, and the vector must not grow while they run.
  summary.results.resize(frames.size());
  Progress progress(frames.size());
  std::atomic<size_t> next{0};
  auto work = [&](torvane::DepthMap& object) {
    FrameProcessor processor(object, size, options.out, options.ply_ascii);
    // The atomic increment hands each index to one worker only, and a worker that finishes early
    // simply takes the next frame. An index past the end stops it.
    for (size_t i = next++; i < frames.size(); i = next++) {
      summary.results[i] = processor.Process(frames[i]);
      progress.FrameDone(frames[i], summary.results[i]);
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers; ++i) {
    try {
      // std::ref is needed because std::thread copies its arguments, and the worker must use this
      // very object.
      threads.emplace_back(work, std::ref(*objects[i]));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the frames
    }
  }
  // The calling thread works with object 0, so the frames get done even if no other thread could
  // be started.
  work(*objects[0]);
  // The workers write into locals of this function, so all of them must have ended before it
  // returns.
  for (std::thread& t : threads) t.join();
  summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

}  // namespace torvane_depth
