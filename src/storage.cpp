#include "storage.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "io/file_io.hpp"
#include "record_syntax.hpp"
#include "torvane/log.hpp"

namespace torvane {
namespace detail {
namespace {

const char kOpenFailed[] = "Failed to open file: %s";

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A failure of reading or checking a record file, before or beside OpenCV's.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No record file comes near this; the limit keeps a device such as
// /dev/zero, or a decompression bomb, from taking all memory.
constexpr size_t kMaxRecordBytes = size_t{32} << 20;

// Replaces gzip data in `text` by what it holds, every member of it, as
// OpenCV's reader of ".gz" names does; text that is not gzip data is kept as
// it is, which that reader also accepts.
void Gunzip(std::string& text) {
  if (text.size() < 2 || static_cast<unsigned char>(text[0]) != 0x1f ||
      static_cast<unsigned char>(text[1]) != 0x8b)
    return;
  std::string out;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw ParseError("zlib cannot start");
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(&text[0]);
  zs.avail_in = static_cast<uInt>(text.size());
  char buffer[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (out.size() > kMaxRecordBytes)
      throw ParseError("it unpacks to more than any record file (32 MiB)");
    if (rc == Z_STREAM_END) {
      // A further member may follow; anything else after the end is ignored.
      if (zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
        if (inflateReset(&zs) != Z_OK) throw ParseError("zlib cannot go on");
        continue;
      }
      break;
    }
    if (rc != Z_OK) throw ParseError("its gzip data is truncated or corrupt");
    if (zs.avail_in == 0 && zs.avail_out != 0)
      throw ParseError("its gzip data is truncated or corrupt");
  }
  text.swap(out);
}

}  // namespace

bool ReadRecordFile(const std::string& path,
                    const std::function<void(const cv::FileStorage&)>& read) {
  std::string text;
  io::InputFile file;
  if (io::OpenForReading(path, file) != 0) {
    log_print(std::cerr, kOpenFailed, path);
    return false;
  }
  try {
    const int err = io::ReadAll(file, kMaxRecordBytes, text);
    if (err == EFBIG) throw ParseError("it is larger than any record file (32 MiB)");
    if (err != 0) throw ParseError(std::string("reading failed: ") + std::strerror(err));
    file.fd.Reset();
    if (EndsWith(path, ".gz")) Gunzip(text);
    CheckRecordSyntax(text);
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!fs.isOpened()) throw ParseError("OpenCV cannot open it as a record file");
    read(fs);
  } catch (const cv::Exception& e) {
    throw cv::Exception(e.code, "cannot parse " + path + ": " + e.err, e.func, e.file, e.line);
  } catch (const RecordSyntaxError& e) {
    throw cv::Exception(cv::Error::StsParseError, "cannot parse " + path + ": " + e.what(),
                        "ReadRecordFile", __FILE__, __LINE__);
  } catch (const ParseError& e) {
    throw cv::Exception(cv::Error::StsParseError, "cannot parse " + path + ": " + e.what(),
                        "ReadRecordFile", __FILE__, __LINE__);
  } catch (const std::exception& e) {
    throw cv::Exception(cv::Error::StsError, "cannot parse " + path + ": " + e.what(),
                        "ReadRecordFile", __FILE__, __LINE__);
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
    if (!io::Gzip(text, packed)) return ERROR_FAILURE;
    text.swap(packed);
  }

  // The old file stays whole until the new one is: a save that fails leaves
  // it as it was.
  const io::ReplaceResult replaced = io::ReplaceFile(path, text.data(), text.size());
  if (!replaced.opened) {
    log_print(std::cerr, kOpenFailed, path);
    return ERROR_FILE_OPEN_FAILED;
  }
  return replaced.error == 0 ? SUCCESS : ERROR_FAILURE;
}

}  // namespace detail
}  // namespace torvane
