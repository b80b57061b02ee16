/*
 * Encodes a frame's pictures and point cloud in memory and puts finished files in place, so that a
 * file name shows either its old content or the complete new one. Bytes go through WriteNew into a
 * temporary file beside the destination and take the final name by a rename. WriteFileAtomically
 * does this for one file at once; for a batch, WriteTemporary hands back the temporary names, and
 * CommitFiles later flushes and renames them together, or DiscardFiles removes them. The flush has
 * to come before the rename on both paths. Write failures are std::runtime_error, while
 * CheckReadable reports bad input as InputError.
 */
#include "outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "options.hpp"
#include "png.hpp"

namespace torvane_depth {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes a descriptor on every path out of a scope.
struct Fd {
  // -1 means that nothing is owned. The destructor drops the result of close, which is why
  // WriteNew closes its file by hand.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than it was offered, so the loop moves on by what was taken until
// nothing is left.
void WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is treated as a failure too; going round again on it could loop forever.
    if (n <= 0) throw std::runtime_error(n < 0 ? ErrnoText(errno) : "short write");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A float's bits, little-endian, at `at`.
void PutFloat(unsigned char* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Shifting puts the low byte first whatever the host's byte order: 1.0f has the bits 0x3F800000
  // and is stored as 00 00 80 3F.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

// Opens the file and closes it again without reading, to get the system's reason for a failure. A
// folder opens without error for reading, so only the fstat step catches it.
void CheckReadable(const std::string& path, const std::string& what) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  int err = 0;
  if (file.fd < 0)
    err = errno;
  else if (::fstat(file.fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  if (err != 0) throw InputError("cannot read " + what + " " + path + ": " + ErrnoText(err));
}

namespace {

// Writes `bytes` to a new temporary file beside `path` and returns its name;
// `flush`: onto the disk before returning, else only started on its way.
// Throws std::runtime_error naming `path`, leaving no temporary file.
std::string WriteNew(const std::string& path, const std::vector<unsigned char>& bytes, bool flush) {
  // The process id keeps programs apart and the shared atomic counter keeps threads apart:
  // out/a.png may become out/.a.png.tmp-1234-0. Staying in the same folder keeps the later rename
  // within one file system, where it can replace the target in a single step.
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string temp = folder + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  try {
    Fd file;
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0) throw std::runtime_error(ErrnoText(errno));
    WriteAll(file.fd, bytes.data(), bytes.size());
    if (flush) {
      // Without this, a crash soon after the rename could leave the final name on a file whose
      // data never reached the disk.
      if (::fsync(file.fd) != 0) throw std::runtime_error(ErrnoText(errno));
    } else {
      // Start the file on its way to the disk now, without waiting for it,
      // so that the disk works while the frames go on and the batch's flush
      // has little left to do. Only a hint: its failure changes nothing.
      (void)::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Ownership leaves the Fd before the close, so its destructor cannot close the same number
    // again after another thread has been given it. The result is checked because some file
    // systems report a failed write only here.
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) throw std::runtime_error(ErrnoText(errno));
  } catch (const std::runtime_error& e) {
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
  return temp;
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
  const std::string temp = WriteNew(path, bytes, true);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, as unlink may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + ErrnoText(err));
  }
}

std::string WriteTemporary(const std::string& path, const std::vector<unsigned char>& bytes) {
  return WriteNew(path, bytes, false);
}

void DiscardFiles(const std::vector<PendingFile>& files) {
  for (const PendingFile& f : files) ::unlink(f.temp.c_str());
}

// Takes over the temporary files: when it returns, they have their final names; when it throws,
// those not yet renamed are deleted and those already renamed stay.
void CommitFiles(const std::vector<PendingFile>& files, const std::string& dir) {
  if (files.empty()) return;
  size_t renamed = 0;
  std::string path = dir;
  try {
    Fd folder;
    folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) throw std::runtime_error(ErrnoText(errno));
    // One call flushes the whole file system that holds dir, instead of one fsync per file. The
    // temporary files must therefore live on that file system.
    if (::syncfs(folder.fd) != 0) throw std::runtime_error(ErrnoText(errno));
    for (; renamed < files.size(); ++renamed) {
      path = files[renamed].path;
      if (::rename(files[renamed].temp.c_str(), path.c_str()) != 0)
        throw std::runtime_error(ErrnoText(errno));
    }
    path = dir;
    // The renames are changes to the folder, so the folder itself is flushed to make them last.
    if (::fsync(folder.fd) != 0) throw std::runtime_error(ErrnoText(errno));
  } catch (const std::runtime_error& e) {
    // renamed is the border between done and not done: if the third of five renames fails, it is
    // 2, and the last three files are removed. If only the folder's flush fails, the range is
    // empty.
    DiscardFiles(std::vector<PendingFile>(files.begin() + static_cast<long>(renamed), files.end()));
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
}

// The list is built once and the same object is returned on each call; ParseOptions relies on that
// when it takes begin() and end() from two separate calls.
const std::vector<std::string>& OutputNames() {
  static const std::vector<std::string> names{"left_rect",  "right_rect",      "disparity16",
                                              "disparity8", "disparity_color", "rectcheck",
                                              "cloud"};
  return names;
}

std::vector<unsigned char> EncodePng(const cv::Mat& image, PngPacking packing) {
  // Our encoder for the types the program writes (two to three times
  // OpenCV's speed); OpenCV's for the rest.
  const int type = image.type();
  if (type == CV_8UC1 || type == CV_8UC3 || type == CV_16UC1) return EncodePngFast(image, packing);
  std::vector<unsigned char> bytes;
  if (!cv::imencode(".png", image, bytes)) throw std::runtime_error("PNG encoding failed");
  return bytes;
}

// Works in two passes, because the PLY header states the number of vertices before the first one.
// Both passes must use the same kept test, or the binary writer would run past the space it sized.
std::vector<unsigned char> EncodePly(const cv::Mat& cloud, const cv::Mat& disparity,
                                     const cv::Mat& colour, bool ascii, size_t& points) {
  CV_Assert(cloud.type() == CV_32FC3 && disparity.type() == CV_16SC1 &&
            (colour.type() == CV_8UC3 || colour.type() == CV_8UC1) &&
            cloud.size() == disparity.size() && colour.size() == disparity.size());
  // Unmatched pixels and the reprojection's far sentinel carry no point.
  auto kept = [&](int v, int u) {
    if (disparity.at<short>(v, u) < 1) return false;
    const cv::Vec3f& p = cloud.at<cv::Vec3f>(v, u);
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && p[2] != 10000.f;
  };
  points = 0;
  for (int v = 0; v < cloud.rows; ++v)
    for (int u = 0; u < cloud.cols; ++u) points += kept(v, u);

  const std::string header = std::string("ply\nformat ") +
                             (ascii ? "ascii" : "binary_little_endian") +
                             " 1.0\n"
                             "element vertex " +
                             std::to_string(points) +
                             "\n"
                             "property float x\nproperty float y\nproperty float z\n"
                             "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                             "end_header\n";
  std::vector<unsigned char> out(header.begin(), header.end());
  size_t next = out.size();
  // Text lines vary in length, so 48 is only a reservation and the vector may still grow. The
  // binary size is exact: three 4-byte floats and three colour bytes make 15, so 100 points add
  // 1500 bytes.
  if (ascii)
    out.reserve(out.size() + points * 48);
  else
    out.resize(out.size() + points * 15);
  const bool bgr = colour.channels() == 3;
  char line[96];
  for (int v = 0; v < cloud.rows; ++v) {
    for (int u = 0; u < cloud.cols; ++u) {
      if (!kept(v, u)) continue;
      const cv::Vec3f& p = cloud.at<cv::Vec3f>(v, u);
      unsigned char rgb[3];
      if (bgr) {
        const cv::Vec3b& c = colour.at<cv::Vec3b>(v, u);
        // OpenCV keeps colour as blue, green, red, while the header above declares red first.
        rgb[0] = c[2], rgb[1] = c[1], rgb[2] = c[0];
      } else {
        rgb[0] = rgb[1] = rgb[2] = colour.at<uchar>(v, u);
      }
      if (ascii) {
        // Nine significant digits are enough to read a float back exactly.
        const int n = std::snprintf(line, sizeof line, "%.9g %.9g %.9g %u %u %u\n", p[0], p[1],
                                    p[2], rgb[0], rgb[1], rgb[2]);
        out.insert(out.end(), line, line + n);
      } else {
        // 15 bytes a vertex, written in place.
        unsigned char* at = out.data() + next;
        for (int k = 0; k < 3; ++k, at += 4) PutFloat(at, p[k]);
        at[0] = rgb[0], at[1] = rgb[1], at[2] = rgb[2];
        next += 15;
      }
    }
  }
  return out;
}

void ColourDisparity(const cv::Mat& disparity, cv::Mat& picture) {
  // Stored value s is disparity s - 1; 0 to 64 pixels span the scale.
  cv::Mat scaled;
  // Stored 1 gives 0, 17 gives 63.75 and so 64, and 65 gives 255; larger values are clamped to
  // 255.
  disparity.convertTo(scaled, CV_8U, 255.0 / 64.0, -255.0 / 64.0);
  cv::applyColorMap(scaled, picture, cv::COLORMAP_TURBO);
  // Stored 0 is clamped to the same colour as stored 1, so pixels without a match are painted
  // black afterwards.
  picture.setTo(cv::Scalar::all(0), disparity == 0);
}

// When the channels already agree, out shares its pixels with image and nothing is copied, so
// writing into out would change image too. The conversion handles 1 and 3 channels.
void WithChannels(const cv::Mat& image, int channels, cv::Mat& out) {
  if (image.channels() == channels)
    out = image;
  else
    cv::cvtColor(image, out, channels == 1 ? cv::COLOR_BGR2GRAY : cv::COLOR_GRAY2BGR);
}

void RectificationCheck(const cv::Mat& left, const cv::Mat& right, cv::Mat& picture) {
  cv::Mat l, r;
  WithChannels(left, 3, l);
  WithChannels(right, 3, r);
  cv::hconcat(l, r, picture);
  // In a well rectified pair a feature sits on the same row in both halves, which lines at rows
  // 10, 30, 50 and so on make easy to see.
  for (int y = 10; y < picture.rows; y += 20)
    cv::line(picture, cv::Point(0, y), cv::Point(picture.cols - 1, y), cv::Scalar(0, 255, 0), 1);
}

}  // namespace torvane_depth
