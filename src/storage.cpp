#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "torvane/log.hpp"

namespace torvane {
namespace detail {
namespace {

const char kOpenFailed[] = "Failed to open file: %s";

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `path` names something that opens for reading and is not a directory.
bool CanRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return ok;
}

// gzip stream of `text`, the form OpenCV reads back from a ".gz" name.
bool Gzip(const std::string& text, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(text.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Writes all of `data` to `fd` and makes sure a regular file holds it.
bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) return false;
  return true;
}

}  // namespace

bool OpenForReading(cv::FileStorage& fs, const std::string& path) {
  if (!CanRead(path) || !fs.open(path, cv::FileStorage::READ)) {
    log_print(std::cerr, kOpenFailed, path);
    return false;
  }
  return true;
}

ErrorCode SaveToFile(const std::string& path, const std::function<void(cv::FileStorage&)>& write) {
  const bool gz = EndsWith(path, ".gz");
  // In memory mode the name only selects the syntax; nothing touches the disk.
  cv::FileStorage fs(gz ? path.substr(0, path.size() - 3) : path,
                     cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  write(fs);
  std::string text = fs.releaseAndGetString();
  if (gz) {
    std::string packed;
    if (!Gzip(text, packed)) return ERROR_FAILURE;
    text.swap(packed);
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log_print(std::cerr, kOpenFailed, path);
    return ERROR_FILE_OPEN_FAILED;
  }
  const bool written = WriteAll(fd, text);
  const bool closed = ::close(fd) == 0;
  return written && closed ? SUCCESS : ERROR_FAILURE;
}

}  // namespace detail
}  // namespace torvane
