/*
 * Guards both ends of a calibration run: CheckOutputs tests the requested paths without writing,
 * and WriteOutputs later turns the finished result into files. The two share no state beyond
 * Options, where an empty path means that the output was not asked for. WriteOutputs takes the
 * one-file form, the two-file form and the report in that order. A failed calibration file throws
 * InputError, so outputs already written stay on disk and later ones are not tried.
 */
#include "outputs.hpp"

#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>

#include "io/file_io.hpp"
#include "report.hpp"

namespace fs = std::filesystem;

namespace torvane_calibrate_tool {

namespace {

// The size test must come first: for a text shorter than the tail the unsigned subtraction would
// wrap around.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The folder a file goes into must be there, and the file must not be a
// folder.
void CheckFile(const std::string& option, const std::string& path) {
  // With an error code the filesystem calls return false instead of throwing; the code itself is
  // not read.
  std::error_code ec;
  if (fs::is_directory(path, ec))
    throw InputError(option + " " + path + " is a folder, not a file");
  // A bare name such as "calib.yml" has an empty parent, meaning the current folder, and skips
  // this test.
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    throw InputError(option + " " + path + ": its folder " + parent.string() + " does not exist");
}

// Writes named matrices to `path` in the syntax its name selects, replacing
// the file atomically.
void WriteMatrices(const std::string& path,
                   const std::vector<std::pair<const char*, cv::Mat>>& entries) {
  // For "rig.json.gz" the storage sees "rig.json" and writes JSON; the compression is done
  // separately below.
  const bool gz = EndsWith(path, ".gz");
  // In memory the name only selects the syntax.
  cv::FileStorage storage(gz ? path.substr(0, path.size() - 3) : path,
                          cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  for (const auto& [key, value] : entries) storage << key << value;
  std::string text = storage.releaseAndGetString();
  if (gz) {
    std::string packed;
    if (!torvane::io::Gzip(text, packed)) throw InputError("cannot compress " + path);
    text.swap(packed);
  }
  // The text is complete, and compressed if need be, before the target is touched, so a failure up
  // to here leaves the old file alone.
  const torvane::io::ReplaceResult replaced =
      torvane::io::ReplaceFile(path, text.data(), text.size());
  if (replaced.error != 0)
    throw InputError("cannot write " + path + ": " + std::strerror(replaced.error));
}

}  // namespace

void CheckOutputs(const Options& o) {
  if (!o.out.empty()) CheckFile("--out", o.out);
  if (!o.intrinsics.empty()) CheckFile("--intrinsics", o.intrinsics);
  if (!o.extrinsics.empty()) CheckFile("--extrinsics", o.extrinsics);
  std::error_code ec;
  // A path that does not exist yet passes, as the report folder can still be made.
  if (!o.report.empty() && fs::exists(o.report, ec) && !fs::is_directory(o.report, ec))
    throw InputError("--report " + o.report + " is a file, not a folder");
}

void WriteTwoFiles(const std::string& intrinsics, const std::string& extrinsics,
                   const torvane_calibrate::Result& result) {
  const torvane::CalibrationParameters& c = result.calibration;
  // The intrinsics go first; if they cannot be written, the extrinsics file is left untouched.
  WriteMatrices(intrinsics, {{"M1", c.M1}, {"D1", c.D1}, {"M2", c.M2}, {"D2", c.D2}});
  WriteMatrices(extrinsics, {{"R", c.R},
                             {"T", c.T},
                             {"R1", result.R1},
                             {"R2", result.R2},
                             {"P1", result.P1},
                             {"P2", result.P2},
                             {"Q", result.Q}});
}

std::vector<std::string> WriteOutputs(const Options& o, const torvane_calibrate::Result& result) {
  std::vector<std::string> written;
  if (!o.out.empty()) {
    // Save leaves the record as it is; a copy keeps `result` const.
    torvane::CalibrationParameters calibration = result.calibration;
    const torvane::ErrorCode code = calibration.Save(o.out);
    if (code != torvane::SUCCESS)
      throw InputError("cannot write --out " + o.out +
                       (code == torvane::ERROR_FILE_OPEN_FAILED ? ": it cannot be created"
                                                                : ": the write failed"));
    written.push_back(o.out);
  }
  // Only the intrinsics path is tested, so the extrinsics path must be set whenever this one is.
  if (!o.intrinsics.empty()) {
    WriteTwoFiles(o.intrinsics, o.extrinsics, result);
    written.push_back(o.intrinsics);
    written.push_back(o.extrinsics);
  }
  if (!o.report.empty()) {
    torvane_calibrate::WriteReport(o.report, result, o.board);
    written.push_back(o.report + "/report.json");
  }
  return written;
}

}  // namespace torvane_calibrate_tool
