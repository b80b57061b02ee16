#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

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
constexpr size_t kMaxRecordBytes = size_t{64} << 20;

// A descriptor for reading `path`, or -1 when it cannot be opened or is a
// directory. A FIFO without a writer does not block the open.
int OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads `fd` to its end into `text` and closes it.
void ReadAll(int fd, std::string& text) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ParseError(std::string("reading failed: ") + std::strerror(errno));
    }
    if (text.size() + static_cast<size_t>(n) > kMaxRecordBytes)
      throw ParseError("it is larger than any record file (64 MiB)");
    text.append(buffer, static_cast<size_t>(n));
  }
}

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
      throw ParseError("it unpacks to more than any record file (64 MiB)");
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

// What in YAML text OpenCV's YAML parser is known to mishandle, or "":
// - a map entry whose key is empty: a ':' with only blanks before it back to
//   the start of its line or, inside a flow map, back to the '{' or ',' before
//   it (the parser reads out of bounds);
// - a line indented less than the first entry (also inside a flow
//   collection, whose lines go deeper than its key, and a directive or a
//   document marker after the first entry), a document marker "---" or
//   "..." with text run into it, or text after "..." other than a new
//   document (the parser can loop for ever on what follows).
std::string YamlProblem(const std::string& text) {
  size_t line = 1;
  long root_indent = -1;  // of the first entry
  bool ended = false;     // after "...", until a new document begins
  std::string brackets;   // open flow collections, innermost last
  for (size_t i = 0; i < text.size(); ++line) {
    const size_t end = std::min(text.find('\n', i), text.size());
    // A byte-order mark before the first line is not indentation.
    if (i == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    const size_t first = text.find_first_not_of(" ", i);
    // Directives ('%') and document markers ("---", "...") before the first
    // entry set no indentation; after it, they are held to it like any line.
    const bool marker = first < end && (text[first] == '%' || text.compare(first, 3, "---") == 0 ||
                                        text.compare(first, 3, "...") == 0);
    const bool content =
        first < end && text[first] != '#' && text[first] != '\r' && (!marker || root_indent >= 0);
    for (const char* mark : {"---", "..."})
      if (first < end && text.compare(first, 3, mark) == 0 && first + 3 < end &&
          text[first + 3] != ' ' && text[first + 3] != '\t' && text[first + 3] != '\r')
        return "line " + std::to_string(line) + " runs text into the document marker '" + mark +
               "'";
    if (first < end && text.compare(first, 3, "...") == 0) {
      const size_t after = text.find_first_not_of(" \t\r", first + 3);
      if (after < end && text[after] != '#')
        return "line " + std::to_string(line) + " has text after the end-of-document marker '...'";
      ended = true;
    } else if (first < end && (text.compare(first, 3, "---") == 0 || text[first] == '%')) {
      ended = false;
    } else if (ended && first < end && text[first] != '#' && text[first] != '\r') {
      return "line " + std::to_string(line) + " follows the end-of-document marker '...'";
    }
    if (content) {
      const long indent = static_cast<long>(first - i);
      if (root_indent < 0) root_indent = indent;
      if (indent < root_indent)
        return "line " + std::to_string(line) + " is indented less than the first entry";
    }
    bool blanks_only = true;  // since the line start or a '{' / ',' of a flow map
    char quote = 0;
    for (size_t j = i; j < end; ++j) {
      const char c = text[j];
      if (quote != 0) {
        if (c == '\\' && quote == '"')
          ++j;
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        blanks_only = false;
      } else if (c == '#' && (j == i || text[j - 1] == ' ' || text[j - 1] == '\t')) {
        break;  // a comment to the end of the line
      } else if (c == ':') {
        if (blanks_only)
          return "line " + std::to_string(line) + " has a map entry with an empty key";
        blanks_only = false;
      } else if (c == '{' || c == '[') {
        brackets.push_back(c);
        blanks_only = c == '{';
      } else if (c == '}' || c == ']') {
        if (!brackets.empty()) brackets.pop_back();
        blanks_only = false;
      } else if (c == ',') {
        blanks_only = !brackets.empty() && brackets.back() == '{';
      } else if (c != ' ' && c != '\t' && c != '\r') {
        blanks_only = false;
      }
    }
    i = end + 1;
  }
  return "";
}

// In XML, a tag, comment or declaration that the text ends inside, an
// attribute whose value is not quoted, or a carriage return without a line
// feed inside a tag. OpenCV's XML parser dereferences a null pointer on such
// text (a file cut short inside a tag). Returns an explanation, or "".
std::string XmlTagProblem(const std::string& text) {
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      const size_t close = text.find("-->", i + 4);
      if (close == std::string::npos) return "it ends inside a comment";
      i = close + 3;
      continue;
    }
    // A tag or declaration: a name, then attributes name="value" or
    // name='value', up to '>'.
    size_t j = i + 1;
    char quote = 0;
    bool after_equals = false;
    for (; j < text.size(); ++j) {
      const char c = text[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '>') break;
      if (after_equals && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        if (c != '"' && c != '\'') return "an attribute value in it is not quoted";
        quote = c;
        after_equals = false;
        continue;
      }
      if (c == '\r' && (j + 1 >= text.size() || text[j + 1] != '\n'))
        return "a carriage return without a line feed is inside a tag";
      if (c == '=') after_equals = true;
    }
    if (j >= text.size())
      return quote != 0 ? "it ends inside an attribute value" : "it ends inside a tag";
    if (after_equals) return "an attribute in it has no value";
    i = j + 1;
  }
  return "";
}

// Refuses text that OpenCV's parser is known to mishandle.
void CheckText(const std::string& text) {
  const size_t nul = text.find('\0');
  if (nul != std::string::npos)
    throw ParseError("it holds a NUL byte at offset " + std::to_string(nul) +
                     ", which no text record file does (a write cut short leaves them)");
  size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  start = text.find_first_not_of(" \t\r\n", start);
  const bool yaml = start != std::string::npos && text[start] != '<' && text[start] != '{';
  const bool xml = start != std::string::npos && text[start] == '<';
  if (yaml) {
    const std::string problem = YamlProblem(text);
    if (!problem.empty()) throw ParseError(problem);
  }
  if (xml) {
    const std::string problem = XmlTagProblem(text);
    if (!problem.empty()) throw ParseError(problem);
  }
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

void ReadMatrix(const cv::FileNode& node, cv::Mat& m) {
  if (node.isMap()) {
    // OpenCV sizes the matrix from its header before it counts the data, so
    // a header that promises more than the data holds would allocate it.
    std::string dt;
    cv::read(node["dt"], dt, std::string());
    double channels = 0;
    for (size_t i = 0; i < dt.size();) {
      double count = 1;
      if (std::isdigit(static_cast<unsigned char>(dt[i]))) {
        count = 0;
        while (i < dt.size() && std::isdigit(static_cast<unsigned char>(dt[i])))
          count = count * 10 + (dt[i++] - '0');
      }
      if (i < dt.size()) ++i;
      channels += count;
    }
    if (channels > CV_CN_MAX)
      CV_Error(cv::Error::StsBadArg, "a matrix's element type \"" + dt + "\" has more than " +
                                         std::to_string(CV_CN_MAX) + " channels");
    double elements = channels;
    const cv::FileNode sizes = node["sizes"];
    if (!sizes.empty()) {
      if (!sizes.isSeq()) CV_Error(cv::Error::StsBadArg, "a matrix's sizes are not a list");
      for (const cv::FileNode& n : sizes) elements *= std::max(0.0, static_cast<double>(n));
    } else {
      elements *= std::max(0.0, static_cast<double>(node["rows"])) *
                  std::max(0.0, static_cast<double>(node["cols"]));
    }
    const cv::FileNode data = node["data"];
    if (!dt.empty() && static_cast<double>(data.size()) != elements)
      CV_Error(cv::Error::StsUnmatchedSizes,
               "a matrix's header promises " +
                   (elements < 1e15 ? std::to_string(static_cast<long long>(elements))
                                    : std::string("an impossible number of")) +
                   " values but its data holds " + std::to_string(data.size()));
  }
  cv::read(node, m, cv::Mat());
}

bool ReadRecordFile(const std::string& path,
                    const std::function<void(const cv::FileStorage&)>& read) {
  std::string text;
  const int fd = OpenForReading(path);
  if (fd < 0) {
    log_print(std::cerr, kOpenFailed, path);
    return false;
  }
  try {
    ReadAll(fd, text);
    if (EndsWith(path, ".gz")) Gunzip(text);
    CheckText(text);
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!fs.isOpened()) throw ParseError("OpenCV cannot open it as a record file");
    read(fs);
  } catch (const cv::Exception& e) {
    throw cv::Exception(e.code, "cannot parse " + path + ": " + e.err, e.func, e.file, e.line);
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
