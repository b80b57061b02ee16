// Frames from files: one pair, or two folders.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "frame.hpp"
#include "frame_source.hpp"
#include "images.hpp"
#include "input_error.hpp"

namespace torvane_depth {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The stem drops only the last extension, so "a/left.tar.gz" gives "left.tar". A path with no file
// name, such as one ending in a slash, has an empty stem and falls back to "frame".
std::string StemOf(const std::string& path) {
  const std::string stem = fs::path(path).stem().string();
  return stem.empty() ? std::string("frame") : stem;
}

// Both images are read in the constructor, so an unreadable pair fails at opening and not in
// Next(), which only moves the stored frame out and then reports the end.
class PairSource : public FrameSource {
 public:
  PairSource(const std::string& left, const std::string& right, const std::string& name) {
    const auto start = Clock::now();
    frame_.name = name.empty() ? StemOf(left) : name;
    ReadPair(left, right, cv::Size(), frame_.left, frame_.right);
    frame_.read_ms = MsSince(start);
  }
  cv::Size Size() const override { return frame_.left.size(); }
  size_t Count() const override { return 1; }
  bool Next(SourceFrame& frame) override {
    if (done_) return false;
    done_ = true;
    frame = std::move(frame_);
    return true;
  }

 private:
  SourceFrame frame_;
  bool done_ = false;
};

struct FilePair {
  std::string name, left, right;
};

// The files are read by the workers (see SourceFrame).
class FolderSource : public FrameSource {
 public:
  // Next() opens no file: it fills in the index, name and two paths of one pair.
  FolderSource(std::vector<FilePair> pairs, cv::Size size)
      : pairs_(std::move(pairs)), size_(size) {}
  cv::Size Size() const override { return size_; }
  size_t Count() const override { return pairs_.size(); }
  bool Next(SourceFrame& frame) override {
    if (next_ >= pairs_.size()) return false;
    const FilePair& p = pairs_[next_];
    // Clears whatever an earlier pass left in the caller's frame, such as images or an error.
    frame = SourceFrame();
    frame.index = next_++;
    frame.name = p.name;
    frame.left_path = p.left;
    frame.right_path = p.right;
    return true;
  }

 private:
  std::vector<FilePair> pairs_;
  cv::Size size_;
  size_t next_ = 0;
};

}  // namespace

// Sorting compares characters, not numbers: "img10.png" comes before "img2.png", so numbered files
// need leading zeros to keep their order.
std::vector<std::string> ListFolder(const std::string& dir, const std::string& what) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw InputError("cannot read " + what + " " + dir + ": " +
                     (ec ? ec.message() : std::string("not a folder")));
  std::vector<std::string> files;
  fs::directory_iterator it(dir, ec), end;
  // A failed step sets `ec` and ends the loop; the check after it keeps a partial listing from
  // passing as a complete one.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename().string()[0] == '.') continue;
    // A separate error code, so that an entry whose type cannot be read is skipped without ending
    // the listing.
    std::error_code type_ec;
    if (fs::is_regular_file(p, type_ec)) files.push_back(p.string());
  }
  if (ec) throw InputError("cannot read " + what + " " + dir + ": " + ec.message());
  if (files.empty()) throw InputError(what + " " + dir + " holds no files");
  std::sort(files.begin(), files.end());
  return files;
}

std::unique_ptr<FrameSource> OpenPair(const std::string& left, const std::string& right,
                                      const std::string& name) {
  return std::make_unique<PairSource>(left, right, name);
}

std::unique_ptr<FrameSource> OpenFolders(const std::string& left_dir, const std::string& right_dir,
                                         size_t max_frames) {
  const std::vector<std::string> lefts = ListFolder(left_dir, "left folder");
  const std::vector<std::string> rights = ListFolder(right_dir, "right folder");
  // The full counts are compared, whatever `max_frames` is. Pairing goes by position alone; the
  // left and right names are not matched.
  if (lefts.size() != rights.size())
    throw InputError("left folder " + left_dir + " holds " + std::to_string(lefts.size()) +
                     " files but right folder " + right_dir + " holds " +
                     std::to_string(rights.size()));

  const std::vector<std::string> names = FrameNames(lefts);
  std::vector<FilePair> pairs;
  // With 10 files and `max_frames` 3, pairs 0 to 2 are kept. At least one pair results, since
  // ListFolder throws on an empty folder, so `pairs[0]` below exists.
  for (size_t i = 0; i < lefts.size() && (max_frames == 0 || i < max_frames); ++i)
    pairs.push_back(FilePair{names[i], lefts[i], rights[i]});
  // The image size of the whole sequence is the first left image's.
  const cv::Size size = ReadImage(pairs[0].left, "left image").size();
  return std::make_unique<FolderSource>(std::move(pairs), size);
}

}  // namespace torvane_depth
