// Files for the library, torvane-depth and the Python module: an owned
// descriptor, opening a file to read, reading all of it under a limit,
// writing all of a buffer, and replacing a file atomically. Errors are
// errno values, so that each caller words its own message.
#ifndef TORVANE_SRC_IO_FILE_IO_HPP
#define TORVANE_SRC_IO_FILE_IO_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvane {
namespace io {

// A file descriptor, closed with its owner. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release();
  // Closes the descriptor (if any) and owns `fd`.
  void Reset(int fd = -1);
  // Closes the descriptor now; 0 or the errno of close(2).
  int Close();

 private:
  int fd_ = -1;
};

// A file opened for reading.
struct InputFile {
  UniqueFd fd;
  bool regular = false;  // a regular file, whose size is known
  bool fifo = false;     // a FIFO, whose reads wait for its first writer
  uint64_t size = 0;     // of a regular file
};

// Opens `path` for reading. A FIFO without a writer does not block the open;
// ReadSome and ReadAll then wait for one (a FIFO that never had a writer
// would read as empty). Returns 0, EISDIR for a directory, or the
// errno of open(2) or fstat(2).
int OpenForReading(const std::string& path, InputFile& file);

// Reads `file` from where it stands to its end into `out` (replacing what
// it held), taking at most `limit` bytes: a regular file larger than that is
// refused from its size before anything is read, and a stream (a pipe, a
// device) is refused once it has given more. Nothing larger than what the
// file holds, or `limit` + 64 KiB for a stream, is allocated. Returns 0,
// EFBIG beyond the limit, or the errno of read(2).
int ReadAll(const InputFile& file, size_t limit, std::string& out);
int ReadAll(const InputFile& file, size_t limit, std::vector<unsigned char>& out);

// Reads up to `n` bytes into `to`, fewer only at the end of the file, and
// sets `got` to their number. Returns 0 or the errno of read(2).
int ReadSome(const InputFile& file, void* to, size_t n, size_t& got);

// Opens `path` and reads all of it under `limit`: OpenForReading, then
// ReadAll. `opened` tells whether the open itself succeeded.
int ReadFile(const std::string& path, size_t limit, std::vector<unsigned char>& out,
             bool* opened = nullptr);

// Writes all `size` bytes at `data` to `fd`, going on after interruptions
// and short writes. Returns 0 or the errno of write(2).
int WriteAll(int fd, const void* data, size_t size);

// Writes `size` bytes at `data` to a new file beside `path`, named
// ".<name>.tmp-<pid>-<n>", and sets `temp` to its name. `flush`: onto the
// disk (fsync) before returning; else only started on its way. `mode`: the
// new file's permissions before the umask. `created` tells whether the file
// could be created at all. Returns 0 or an errno, leaving no temporary file
// on failure. Safe to call from several threads.
int WriteTemporary(const std::string& path, const void* data, size_t size, bool flush,
                   std::string& temp, mode_t mode = 0666, bool* created = nullptr);

// Whether `name` (a file name without its folder) is one that
// WriteTemporary makes.
bool IsTemporaryName(const std::string& name);

// Flushes the entries of the folder `dir` (fsync of the folder). Returns 0
// or an errno.
int SyncFolder(const std::string& dir);

// How ReplaceFile ended.
struct ReplaceResult {
  int error = 0;        // 0: the file holds all of the new bytes
  bool opened = false;  // false: the file (or a file beside it) could not be created
};

// Replaces the file at `path` by `size` bytes at `data` so that it holds
// either all of its old content or all of the new, whatever happens: the
// bytes go to a temporary file in the same folder, which is flushed to the
// disk and renamed over `path`, and the folder is flushed. An existing
// file's permissions are kept and a symbolic link is followed to the file
// it names. A path that names no regular file but a FIFO, a device or a
// socket is written in place. A file that exists but may not be written is
// refused (EACCES, not opened), as opening it for writing would be.
ReplaceResult ReplaceFile(const std::string& path, const void* data, size_t size);

// `text` as one gzip stream, the form OpenCV reads back from a ".gz" name,
// in `out`; false when zlib fails.
bool Gzip(const std::string& text, std::string& out);

}  // namespace io
}  // namespace torvane

#endif  // TORVANE_SRC_IO_FILE_IO_HPP
