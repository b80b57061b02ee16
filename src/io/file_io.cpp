/*
 * Moves whole files between disk and memory through POSIX descriptors, and packs text as gzip. On
 * the way in, a path becomes an InputFile, whose kind and size decide how the reading waits and
 * how its buffer grows. On the way out, ReplaceFile has WriteTemporary fill a new file beside the
 * target, then renames it into place and flushes the folder. A UniqueFd holds each descriptor, so
 * early returns close it. Calls share one piece of state, the counter that keeps temporary names
 * apart.
 */
#include "io/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace torvane {
namespace io {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // The descriptor is given up before the close, so even a failed close is not repeated by the
  // destructor, which could hit a number already reused by another thread.
  const int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

int OpenForReading(const std::string& path, InputFile& file) {
  // Closes whatever the caller's object held, and leaves it empty if a later step fails.
  file = InputFile{};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  // O_NONBLOCK served only the open; with it left on, a read from an empty pipe would fail with
  // EAGAIN instead of waiting.
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  file.fd = std::move(fd);
  file.regular = S_ISREG(st.st_mode);
  file.fifo = S_ISFIFO(st.st_mode);
  file.size = file.regular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return 0;
}

namespace {

// A FIFO opened without a writer reads as empty until one comes: poll waits
// for it, or for its bytes or its end.
void WaitForWriter(const InputFile& file) {
  if (!file.fifo) return;
  pollfd p{file.fd.Get(), POLLIN, 0};
  // Only an interrupted wait is repeated. Any other outcome goes on to the read, whose own result
  // decides.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

template <typename Bytes>
int ReadAllInto(const InputFile& file, size_t limit, Bytes& out) {
  out.clear();
  if (file.regular && file.size > limit) return EFBIG;
  WaitForWriter(file);
  constexpr size_t kChunk = size_t{1} << 16;
  // A regular file is read into room for its size and one byte more, which
  // shows whether it grew; a stream grows its room as it gives bytes.
  size_t room = file.regular ? static_cast<size_t>(file.size) + 1 : kChunk;
  size_t used = 0;
  for (;;) {
    // Room stops at limit + 1, the one byte that proves an excess. With a limit of 100000, a
    // stream gets 65536 bytes, then 100001. As used never exceeds the limit here, room grows by at
    // least one, so a read of length zero is never mistaken for the end.
    if (used == room) room = used + std::min(std::max(used, kChunk), limit + 1 - used);
    if (out.size() < room) out.resize(room);
    const ssize_t n = ::read(file.fd.Get(), &out[used], room - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return err;
    }
    used += static_cast<size_t>(n);
    if (used > limit) {
      out.clear();
      return EFBIG;
    }
  }
  out.resize(used);
  return 0;
}

}  // namespace

int ReadAll(const InputFile& file, size_t limit, std::string& out) {
  return ReadAllInto(file, limit, out);
}

int ReadAll(const InputFile& file, size_t limit, std::vector<unsigned char>& out) {
  return ReadAllInto(file, limit, out);
}

int ReadSome(const InputFile& file, void* to, size_t n, size_t& got) {
  WaitForWriter(file);
  // Counts up as bytes arrive, so after an error it still tells how many were stored.
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(file.fd.Get(), static_cast<char*>(to) + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

int ReadFile(const std::string& path, size_t limit, std::vector<unsigned char>& out, bool* opened) {
  InputFile file;
  const int err = OpenForReading(path, file);
  // Set before reading, so true together with an error means that the read failed or the limit was
  // passed.
  if (opened) *opened = err == 0;
  if (err != 0) return err;
  return ReadAll(file, limit, out);
}

int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno: without this exit the loop could spin forever.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

const char kTemporaryMark[] = ".tmp-";

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the part before the slash is empty and could not be opened, hence "/"; "/d/a" gives
  // "/d".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int WriteTemporary(const std::string& path, const void* data, size_t size, bool flush,
                   std::string& temp, mode_t mode, bool* created) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/d/map.yml", process 12 and count 0 this is "/d/.map.yml.tmp-12-0". Staying in the same
  // folder matters, since rename cannot cross file systems.
  const std::string name = folder + "." + base + kTemporaryMark + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (created) *created = static_cast<bool>(fd);
  if (!fd) return errno;
  int err = WriteAll(fd.Get(), data, size);
  if (err == 0) {
    if (flush) {
      if (::fsync(fd.Get()) != 0) err = errno;
    } else {
      // Start the file on its way to the disk now, without waiting for it,
      // so that a later flush has little left to do. Only a hint: its
      // failure changes nothing.
      (void)::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (err == 0) err = fd.Close();
  if (err != 0) {
    fd.Reset();
    ::unlink(name.c_str());
    return err;
  }
  temp = name;
  return 0;
}

bool IsTemporaryName(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t mark = name.rfind(kTemporaryMark);
  // The last mark is used because the base name may contain one itself. An index below 2 means no
  // base name: "..tmp-1-2" is refused, ".a.tmp-1-2" accepted.
  if (mark == std::string::npos || mark < 2) return false;
  // <pid>-<n>
  const std::string tail = name.substr(mark + sizeof kTemporaryMark - 1);
  const size_t dash = tail.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (i != dash && (tail[i] < '0' || tail[i] > '9')) return false;
  return true;
}

int SyncFolder(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  if (::fsync(fd.Get()) != 0) return errno;
  return fd.Close();
}

ReplaceResult ReplaceFile(const std::string& path, const void* data, size_t size) {
  ReplaceResult result;
  std::string target = path;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO, a device or a socket: there is nothing to replace.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
      result.error = errno;
      return result;
    }
    result.opened = true;
    result.error = WriteAll(fd.Get(), data, size);
    const int closed = fd.Close();
    if (result.error == 0) result.error = closed;
    return result;
  }
  if (exists) {
    // A rename needs write permission on the folder only, so without this check a read-only file
    // would be replaced.
    if (::access(path.c_str(), W_OK) != 0) {
      result.error = errno;
      return result;
    }
    // The file a link names is the one replaced, not the link.
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                       &std::free);
      if (!real) {
        result.error = errno;
        return result;
      }
      target = real.get();
    }
  }
  std::string temp;
  // A temporary file that cannot be created is a path that cannot be opened
  // for writing; one that was created but not written whole, a failed write.
  result.error = WriteTemporary(target, data, size, true, temp, 0666, &result.opened);
  if (result.error != 0) return result;
  // The umask has cut the new file's mode, so the old permission bits are restored. This comes
  // before the rename, so that the path never shows the new content with other permissions.
  if (exists && ::chmod(temp.c_str(), st.st_mode & 07777) != 0) {
    result.error = errno;
    ::unlink(temp.c_str());
    return result;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    result.error = errno;
    ::unlink(temp.c_str());
    return result;
  }
  // Makes the rename itself durable. An error from here is reported although the path already
  // names the new content.
  result.error = SyncFolder(FolderOf(target));
  return result;
}

bool Gzip(const std::string& text, std::string& out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // The bound leaves room for the whole result, so a single deflate call with Z_FINISH can
  // complete it; out is cut to the real length afterwards.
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

}  // namespace io
}  // namespace torvane
