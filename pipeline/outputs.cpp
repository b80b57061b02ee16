/*
 * Turns a frame's images and points into PNG or PLY bytes and puts those bytes on disk without
 * exposing a half-written file. One file can go straight through WriteFileAtomically. A batch goes
 * through WriteTemporary once per file, and its PendingFile list then goes to either CommitFiles
 * or DiscardFiles. RemoveDeadTemporaries recognises leftovers of that batch route by the pid in
 * their names and by OutputNames, so the naming of outputs and the cleanup have to change
 * together.
 */
#include "outputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "input_error.hpp"
#include "io/file_io.hpp"
#include "opencv_codecs.hpp"
#include "png.hpp"

namespace torvane_depth {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A float's bits, little-endian, at `at`.
void PutFloat(unsigned char* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Shifting the integer, rather than copying the float's memory, gives the same byte order on any
  // host: 1.0f has the bits 0x3f800000 and is stored as 00 00 80 3f.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

void CheckReadable(const std::string& path, const std::string& what) {
  torvane::io::InputFile file;
  const int err = torvane::io::OpenForReading(path, file);
  if (err != 0) throw InputError("cannot read " + what + " " + path + ": " + ErrnoText(err));
}

void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
  const torvane::io::ReplaceResult replaced =
      torvane::io::ReplaceFile(path, bytes.data(), bytes.size());
  if (replaced.error != 0)
    throw std::runtime_error("cannot write " + path + ": " + ErrnoText(replaced.error));
}

std::string WriteTemporary(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::string temp;
  // The data may still be only in the page cache on return; the syncfs in CommitFiles is what
  // makes it durable before the rename.
  const int err = torvane::io::WriteTemporary(path, bytes.data(), bytes.size(), false, temp);
  if (err != 0) throw std::runtime_error("cannot write " + path + ": " + ErrnoText(err));
  return temp;
}

void DiscardFiles(const std::vector<PendingFile>& files) {
  // The result of unlink is ignored, so a file that is already gone does not keep the rest from
  // being removed.
  for (const PendingFile& f : files) ::unlink(f.temp.c_str());
}

namespace {

// Whether a temporary file's final name is one that torvane-depth writes.
bool IsOutputName(const std::string& name) {
  if (name == "frames.csv" || name == "frames.csv.kept") return true;
  for (const std::string& output : OutputNames()) {
    const std::string suffix = "_" + output + (output == "cloud" ? ".ply" : ".png");
    // Strictly longer, so a frame name must precede the suffix: "a_cloud.ply" matches,
    // "_cloud.ply" alone does not.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

}  // namespace

size_t RemoveDeadTemporaries(const std::string& dir) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return 0;
  // The descriptor belongs to `folder` and is closed by closedir, so it must not be closed
  // separately. Checking and unlinking relative to it stays in the folder being listed even if its
  // path is renamed meanwhile.
  const int fd = ::dirfd(folder);
  const pid_t self = ::getpid();
  size_t removed = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (!torvane::io::IsTemporaryName(name)) continue;
    // ".<name>.tmp-<pid>-<n>"
    const size_t mark = name.rfind(".tmp-");
    // For ".a_cloud.ply.tmp-123-4" the mark is at 12, so this tests "a_cloud.ply", and the digits
    // taken below are "123".
    if (!IsOutputName(name.substr(1, mark - 1))) continue;
    const std::string digits = name.substr(mark + 5, name.find('-', mark + 5) - (mark + 5));
    // Nine digits also keep stol and the cast to a 32-bit pid_t from overflowing.
    if (digits.size() > 9) continue;  // longer than any pid
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; EPERM means it
    // runs under another user, so its file stays. A pid of 0 or less would address process groups,
    // and our own pid may have files still being written. If a dead run's pid has been reused, its
    // file is kept.
    if (pid == self || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // A symbolic link is examined itself, not its target, and so fails the regular-file test.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(folder);
  return removed;
}

void CommitFiles(const std::vector<PendingFile>& files, const std::string& dir) {
  if (files.empty()) return;
  // Files before this index are in place, and those from it on are still temporary. `path` follows
  // along as the name an error will report.
  size_t renamed = 0;
  std::string path = dir;
  try {
    torvane::io::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw std::runtime_error(ErrnoText(errno));
    // The contents must reach the disk before any rename; otherwise a crash could leave a final
    // name pointing at incomplete data.
    if (::syncfs(folder.Get()) != 0) throw std::runtime_error(ErrnoText(errno));
    for (; renamed < files.size(); ++renamed) {
      path = files[renamed].path;
      if (::rename(files[renamed].temp.c_str(), path.c_str()) != 0)
        throw std::runtime_error(ErrnoText(errno));
    }
    path = dir;
    // Makes the renames themselves durable. If this fails, every file is already renamed, so the
    // handler has nothing to discard.
    if (::fsync(folder.Get()) != 0) throw std::runtime_error(ErrnoText(errno));
  } catch (const std::runtime_error& e) {
    // If the second of three renames fails, `renamed` is 1: the first file keeps its new content,
    // and the temporaries of the second and third are removed.
    DiscardFiles(std::vector<PendingFile>(files.begin() + static_cast<long>(renamed), files.end()));
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
}

const std::vector<std::string>& OutputNames() {
  // IsOutputName reads this list too, and gives "cloud" the ending .ply and the others .png. An
  // output missing here would never have its dead temporaries removed.
  static const std::vector<std::string> names{"left_rect",  "right_rect",      "disparity16",
                                              "disparity8", "disparity_color", "rectcheck",
                                              "cloud"};
  return names;
}

std::vector<unsigned char> EncodePng(const cv::Mat& image, PngPacking packing) {
  // Our encoder for the types the program writes (two to three times
  // OpenCV's speed); OpenCV's for the rest.
  const int type = image.type();
  // `packing` has no effect on the types that go to OpenCV below.
  if (type == CV_8UC1 || type == CV_8UC3 || type == CV_16UC1) return EncodePngFast(image, packing);
  std::vector<unsigned char> bytes;
  if (!OpenCvEncode(".png", image, bytes)) throw std::runtime_error("PNG encoding failed");
  return bytes;
}

std::vector<unsigned char> EncodePly(const cv::Mat& cloud, const cv::Mat& disparity,
                                     const cv::Mat& colour, bool ascii, size_t& points) {
  CV_Assert(cloud.type() == CV_32FC3 && disparity.type() == CV_16SC1 &&
            (colour.type() == CV_8UC3 || colour.type() == CV_8UC1) &&
            cloud.size() == disparity.size() && colour.size() == disparity.size());
  // Unmatched pixels and the reprojection's far sentinel carry no point. The
  // test is made without branches: which pixels are points follows the
  // image, not a pattern a branch predictor learns.
  auto kept = [](short d, const float* p) -> int {
    auto one = [](bool b) { return static_cast<int>(b); };
    // The result must be exactly 0 or 1: it is summed into the count and later multiplied into the
    // write position.
    return one(d >= 1) & one(std::isfinite(p[0])) & one(std::isfinite(p[1])) &
           one(std::isfinite(p[2])) & one(p[2] != 10000.f);
  };
  // The header states the vertex count ahead of the vertices, so a first pass counts them; both
  // passes must use the same test.
  size_t count = 0;
  for (int v = 0; v < cloud.rows; ++v) {
    const short* d = disparity.ptr<short>(v);
    const float* p = cloud.ptr<float>(v);
    for (int u = 0; u < cloud.cols; ++u) count += kept(d[u], p + 3 * u);
  }
  points = count;

  const std::string header = std::string("ply\nformat ") +
                             (ascii ? "ascii" : "binary_little_endian") +
                             " 1.0\n"
                             "element vertex " +
                             std::to_string(count) +
                             "\n"
                             "property float x\nproperty float y\nproperty float z\n"
                             "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                             "end_header\n";
  // Binary vertices, 15 bytes each, are written in place after the header:
  // every pixel's, the next written over it where it is not a point, so the
  // buffer has room for one more.
  std::vector<unsigned char> out(header.size() + (ascii ? 0 : (count + 1) * 15));
  std::copy(header.begin(), header.end(), out.begin());
  // 48 bytes a line is an estimate, not a limit; longer lines make the vector grow.
  if (ascii) out.reserve(header.size() + count * 48);
  unsigned char* at = out.data() + header.size();  // binary only
  // Every pixel in order to `emit`, with whether it is a point and its
  // colour as RGB.
  const bool bgr = colour.channels() == 3;
  auto each = [&](auto&& emit) {
    for (int v = 0; v < cloud.rows; ++v) {
      const short* d = disparity.ptr<short>(v);
      const float* row = cloud.ptr<float>(v);
      const unsigned char* c = colour.ptr<unsigned char>(v);
      for (int u = 0; u < cloud.cols; ++u) {
        const float* p = row + 3 * u;
        const unsigned char rgb[3] = {bgr ? c[3 * u + 2] : c[u], bgr ? c[3 * u + 1] : c[u],
                                      bgr ? c[3 * u] : c[u]};
        emit(p, kept(d[u], p), rgb);
      }
    }
  };
  if (ascii) {
    char line[96];
    each([&](const float* p, int keep, const unsigned char* rgb) {
      if (!keep) return;
      // Nine significant digits bring a float back exactly. The longest line, three numbers of 15
      // characters and three colours of 3, is 60 characters and fits `line`.
      const int n = std::snprintf(line, sizeof line, "%.9g %.9g %.9g %u %u %u\n", p[0], p[1], p[2],
                                  rgb[0], rgb[1], rgb[2]);
      out.insert(out.end(), line, line + n);
    });
    return out;
  }
  each([&](const float* p, int keep, const unsigned char* rgb) {
    for (int k = 0; k < 3; ++k) PutFloat(at + 4 * k, p[k]);
    at[12] = rgb[0], at[13] = rgb[1], at[14] = rgb[2];
    // With pixels kept, dropped, kept, the writes land at offsets 0, 15 and 15, and `at` ends at
    // 30. A dropped pixel after that writes to bytes 30 to 44, the spare slot.
    at += 15 * static_cast<size_t>(keep);
  });
  // Cuts off the spare slot; with no points at all, only the header remains.
  out.resize(out.size() - 15);
  return out;
}

void ColourDisparity(const cv::Mat& disparity, cv::Mat& picture) {
  // Stored value s is disparity s - 1; 0 to 64 pixels span the scale.
  cv::Mat scaled;
  // Stored 1 maps to 0 and stored 65 to 255; larger values saturate at 255.
  disparity.convertTo(scaled, CV_8U, 255.0 / 64.0, -255.0 / 64.0);
  cv::applyColorMap(scaled, picture, cv::COLORMAP_TURBO);
  // Stored 0 saturates to the same scale value as stored 1, so unmatched pixels have to be blacked
  // out from the original disparity after colouring.
  picture.setTo(cv::Scalar::all(0), disparity == 0);
}

void WithChannels(const cv::Mat& image, int channels, cv::Mat& out) {
  // Sharing means that drawing on `out` would also change `image`.
  if (image.channels() == channels)
    out = image;
  else
    cv::cvtColor(image, out, channels == 1 ? cv::COLOR_BGR2GRAY : cv::COLOR_GRAY2BGR);
}

void RectificationCheck(const cv::Mat& left, const cv::Mat& right, cv::Mat& picture) {
  cv::Mat l, r;
  WithChannels(left, 3, l);
  WithChannels(right, 3, r);
  // Copies both images, which must have equal heights, so the lines below do not touch `left` or
  // `right`, whose pixels `l` and `r` may share.
  cv::hconcat(l, r, picture);
  for (int y = 10; y < picture.rows; y += 20)
    cv::line(picture, cv::Point(0, y), cv::Point(picture.cols - 1, y), cv::Scalar(0, 255, 0), 1);
}

}  // namespace torvane_depth
