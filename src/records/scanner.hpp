// The scanner of record files that the three syntaxes share: the classes of
// bytes, how a byte or a text reads in a message, a position in the text
// with its line and column, numbers as OpenCV reads them, and the entries
// of a bracketed collection. Each syntax is a unit of its own, behind one
// entry each; CheckRecordSyntax (record_syntax.hpp) picks the one a text
// starts with.
#ifndef TORVANE_SRC_RECORDS_SCANNER_HPP
#define TORVANE_SRC_RECORDS_SCANNER_HPP

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "record_syntax.hpp"
#include "records/matrix_header.hpp"

namespace torvane {
namespace detail {
namespace records {

// OpenCV's own limit on a string, in bytes.
constexpr size_t kMaxString = 4096;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Printable to OpenCV's parsers: every byte from the blank up, UTF-8 included.
inline bool IsPrint(char c) { return static_cast<unsigned char>(c) >= 0x20; }

// How a byte reads in a message.
std::string Shown(char c);
// A text in a message, in quotes, cut after 40 bytes.
std::string Quoted(std::string_view s);

// Whether OpenCV's YAML and XML parsers take a token starting with c, d as a
// number.
inline bool LooksNumeric(char c, char d) {
  return IsDigit(c) || ((c == '-' || c == '+') && (IsDigit(d) || d == '.')) ||
         (c == '.' && IsAlnum(d));
}

// Position, line and column in the text, shared by the three syntaxes. The
// text has passed CheckBytes: it holds no control byte
// but tab and line feed, and a carriage return only before a line feed.
class Scanner {
 protected:
  explicit Scanner(const std::string& text) : s_(text.data()), n_(text.size()) {}

  char Peek(size_t k = 0) const { return pos_ + k < n_ ? s_[pos_ + k] : '\0'; }
  bool AtEnd() const { return pos_ >= n_; }
  bool At(std::string_view word) const {
    return n_ - pos_ >= word.size() && std::memcmp(s_ + pos_, word.data(), word.size()) == 0;
  }
  size_t Column() const { return pos_ - line_start_; }
  std::string_view Slice(size_t from) const { return std::string_view(s_ + from, pos_ - from); }

  [[noreturn]] void Fail(const std::string& what) const { throw RecordSyntaxError(line_, what); }
  [[noreturn]] void Unexpected(const std::string& where) const {
    Fail(Shown(Peek()) + " " + where);
  }

  // A line end at the position, "\n" or "\r\n", consumed.
  bool LineEnd() {
    if (Peek() == '\r') ++pos_;
    if (Peek() != '\n') return false;
    ++pos_;
    ++line_;
    line_start_ = pos_;
    return true;
  }
  bool AtLineEnd(size_t k = 0) const {
    return pos_ + k >= n_ || Peek(k) == '\n' || Peek(k) == '\r';
  }

  void SkipBom() {
    if (At("\xEF\xBB\xBF")) {
      pos_ = 3;
      line_start_ = 3;
    }
  }

  void Enter(int depth) const {
    if (depth > kMaxRecordNesting)
      Fail("collections nested deeper than " + std::to_string(kMaxRecordNesting) + " levels");
  }

  // A number as OpenCV reads one, from the position: an integer in 32 bits,
  // decimal without leading zeros or hexadecimal ("0x1d6b"), a real with a
  // '.' or an 'e' ("1.", ".5", "2e-3", "3.79e+002"), or ".Inf", "-.Inf" and
  // ".Nan" in any case.
  Value Number();

  // The entries of a flow collection or a JSON object or array, from its
  // opening bracket to its `close`: `entry` reads one, `space` what may stand
  // around them; `name` names the collection in messages.
  template <class Space, class Entry>
  void Entries(char close, const char* name, Space space, Entry entry) {
    ++pos_;
    space();
    if (Peek() == close) {
      ++pos_;
      return;
    }
    for (;;) {
      entry();
      space();
      if (Peek() == close) {
        ++pos_;
        return;
      }
      if (Peek() != ',')
        Unexpected(std::string("where ") + name + " goes on with ',' or ends with '" + close + "'");
      ++pos_;
      space();
      if (Peek() == close) Fail(std::string("a ',' before the '") + close + "' of " + name);
    }
  }

  const char* s_;
  size_t n_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

// Bytes no syntax allows anywhere, found before anything else so that the
// message names them: NUL and the other control bytes but tab, line feed
// and carriage return, and a carriage return without a line feed (OpenCV's
// parsers end a line there and drop the rest of it).
void CheckBytes(const std::string& text);

// The syntaxes, one unit each: the whole text, which has passed CheckBytes
// and starts (after a byte-order mark) with "%YAML", "<?xml" or "{".
void CheckYaml(const std::string& text);
void CheckXml(const std::string& text);
void CheckJson(const std::string& text);

}  // namespace records
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_RECORDS_SCANNER_HPP
