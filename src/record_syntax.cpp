// A strict reader of record files. It walks the text once, with no tree of
// its own, and refuses everything outside what OpenCV's persistence writes,
// so that OpenCV's parser only ever sees text it handles soundly. Matrices
// are checked here too: their header must promise exactly the numbers their
// data holds, so that reading one never allocates more than the file holds.
#include "record_syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace torvane {
namespace detail {

RecordSyntaxError::RecordSyntaxError(size_t line, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

namespace {

// OpenCV's own limit on a string, in bytes.
constexpr size_t kMaxString = 4096;
// OpenCV's limits on a matrix's channels and dimensions.
constexpr long long kMaxChannels = 511;
constexpr size_t kMaxDims = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Printable to OpenCV's parsers: every byte from the blank up, UTF-8 included.
bool IsPrint(char c) { return static_cast<unsigned char>(c) >= 0x20; }

// How a byte reads in a message.
std::string Shown(char c) {
  if (c == '\0') return "the end of the file";
  if (c == '\n' || c == '\r') return "the end of the line";
  if (c == '\t') return "a tab";
  if (!IsPrint(c) || c == 0x7f) {
    static const char hex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("the byte 0x") + hex[u >> 4] + hex[u & 15];
  }
  return std::string("'") + c + "'";
}

std::string Quoted(std::string_view s) {
  constexpr size_t kShown = 40;
  std::string out = "'";
  out.append(s.substr(0, kShown));
  if (s.size() > kShown) out += "...";
  return out + "'";
}

// What a value is, as far as the matrix checks need to know.
struct Value {
  enum Kind { kNone, kInt, kReal, kString, kSeq, kMap } kind = kNone;
  long long number = 0;   // kInt
  std::string_view text;  // kString, when written without escapes
  bool plain_text = false;
  size_t items = 0;  // kSeq: elements (XML: the literals of an element)
  bool all_numbers = true, all_ints = true;
  // kSeq of integers, as sizes: whether one is negative, and their product,
  // which stops growing past any count a file can hold.
  bool negative = false;
  unsigned long long product = 1;
  size_t line = 0;

  static Value Of(Kind kind, size_t line) {
    Value v;
    v.kind = kind;
    v.line = line;
    return v;
  }

  void AddItem(const Value& item) {
    const bool is_int = item.kind == kInt;
    if (is_int) {
      negative = negative || item.number < 0;
      if (product <= (1ULL << 40))
        product *= item.number < 0 ? 0 : static_cast<unsigned long long>(item.number);
    }
    all_ints = all_ints && is_int;
    all_numbers = all_numbers && (is_int || item.kind == kReal);
    ++items;
  }
};

enum class MatrixTag { kNone, kMatrix, kNdMatrix };

// The tag names of a matrix, in every syntax's spelling.
MatrixTag TagOf(std::string_view name) {
  if (name == "opencv-matrix") return MatrixTag::kMatrix;
  if (name == "opencv-nd-matrix") return MatrixTag::kNdMatrix;
  return MatrixTag::kNone;
}

// The keys of one map, collected while it is read; at its end a map that is
// a matrix is checked as a whole.
class MapKeys {
 public:
  MapKeys(MatrixTag tag, size_t line) : tag_(tag), line_(line) {}

  void Add(std::string_view key, const Value& value) {
    Value* slot = key == "rows"    ? &rows_
                  : key == "cols"  ? &cols_
                  : key == "dt"    ? &dt_
                  : key == "data"  ? &data_
                  : key == "sizes" ? &sizes_
                                   : nullptr;
    if (key == "type_id" && json_) {
      // JSON carries a matrix's tag as an entry of its map.
      if (value.kind != Value::kString || TagOf(value.text) == MatrixTag::kNone)
        throw RecordSyntaxError(value.line,
                                "a \"type_id\" other than \"opencv-matrix\" or "
                                "\"opencv-nd-matrix\", which record files do not use");
      if (tag_ != MatrixTag::kNone)
        throw RecordSyntaxError(value.line, "a second \"type_id\" in one map");
      tag_ = TagOf(value.text);
      return;
    }
    if (slot == nullptr) {
      if (other_.empty()) {
        other_ = key;
        other_line_ = value.line;
      }
      return;
    }
    if (slot->kind != Value::kNone) duplicate_ = key;
    *slot = value;
    if (slot->kind == Value::kNone) slot->kind = Value::kSeq;  // an empty XML element
  }

  void SetJson() { json_ = true; }

  // Checks the map when it is a matrix: tagged as one, or holding what
  // OpenCV's matrix reader goes by, which ignores the tag.
  void Finish() const {
    // An untagged map is read as a matrix all the same when OpenCV's reader
    // would size one from it: a valid element type and rows or sizes. Other
    // maps may hold a "dt" of their own (a time step, say): the reader fails
    // on them before it allocates anything.
    if (tag_ == MatrixTag::kNone &&
        (Channels() == 0 || (rows_.kind == Value::kNone && sizes_.kind == Value::kNone)))
      return;
    auto fail = [&](const std::string& what) {
      throw RecordSyntaxError(line_, "a matrix " + what);
    };
    if (!duplicate_.empty()) fail("with the key " + Quoted(duplicate_) + " twice");
    if (!other_.empty())
      throw RecordSyntaxError(other_line_, "a matrix with the key " + Quoted(other_) +
                                               " besides rows, cols, dt and data");
    if (dt_.kind == Value::kNone) fail("without \"dt\"");
    if (data_.kind == Value::kNone) fail("without \"data\"");
    const long long channels = Channels();
    if (channels == 0) {
      fail("whose element type " + (dt_.kind == Value::kString ? Quoted(dt_.text) : "") +
           " is not a count of 1 to 511 channels and one of u c w s i f d h");
    }
    const bool nd =
        tag_ == MatrixTag::kNdMatrix || (tag_ == MatrixTag::kNone && sizes_.kind != Value::kNone);
    // How many numbers the header promises; past any count a file can hold
    // the product stops growing, as the data cannot match it anyway.
    unsigned long long promised = static_cast<unsigned long long>(channels);
    if (nd) {
      if (rows_.kind != Value::kNone || cols_.kind != Value::kNone)
        fail("with both \"sizes\" and rows or cols");
      if (sizes_.kind != Value::kSeq || !sizes_.all_ints || sizes_.items == 0 ||
          sizes_.items > kMaxDims)
        fail("whose \"sizes\" is not a list of 1 to 32 integers");
      if (sizes_.negative) fail("with a negative size");
      promised *= sizes_.product;
    } else {
      if (sizes_.kind != Value::kNone) fail("with both rows and cols and \"sizes\"");
      if (rows_.kind != Value::kInt || cols_.kind != Value::kInt)
        fail("without integer \"rows\" and \"cols\"");
      if (rows_.number < 0 || cols_.number < 0) fail("with a negative size");
      promised *= static_cast<unsigned long long>(rows_.number) *
                  static_cast<unsigned long long>(cols_.number);
    }
    const size_t have = data_.kind == Value::kSeq ? data_.items : 1;
    const bool numbers = data_.kind == Value::kSeq
                             ? data_.all_numbers
                             : data_.kind == Value::kInt || data_.kind == Value::kReal;
    if (!numbers) fail("whose \"data\" holds something other than numbers");
    if (promised != have) {
      fail("whose header promises " +
           (promised < have ? std::to_string(promised) : std::string("more")) +
           " values but whose data holds " + std::to_string(have));
    }
  }

 private:
  // Channels of the element type: an optional count and one type letter,
  // as OpenCV writes it ("d", "3u"); 0 when it is anything else.
  long long Channels() const {
    if (dt_.kind != Value::kString || !dt_.plain_text) return 0;
    const std::string_view dt = dt_.text;
    size_t i = 0;
    long long count = 1;
    if (i < dt.size() && IsDigit(dt[i]) && dt[i] != '0') {
      count = 0;
      while (i < dt.size() && IsDigit(dt[i]) && count <= kMaxChannels)
        count = count * 10 + (dt[i++] - '0');
    }
    if (count > kMaxChannels || i + 1 != dt.size() || std::strchr("ucwsifdh", dt[i]) == nullptr)
      return 0;
    return count;
  }

  MatrixTag tag_;
  size_t line_;
  bool json_ = false;
  Value rows_, cols_, dt_, data_, sizes_;
  std::string_view duplicate_, other_;
  size_t other_line_ = 0;
};

// Position, line and column in the text, shared by the three syntaxes. The
// text has passed CheckRecordSyntax's first pass: it holds no control byte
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
  Value Number() {
    Value v;
    v.line = line_;
    const size_t start = pos_;
    const bool negative = Peek() == '-';
    if (Peek() == '-' || Peek() == '+') ++pos_;
    if (Peek() == '.' && !IsDigit(Peek(1))) {
      for (std::string_view word : {"inf", "nan"}) {
        bool match = true;
        for (size_t i = 0; i < 3; ++i) match = match && (Peek(1 + i) | 0x20) == word[i];
        if (match && !IsAlnum(Peek(4))) {
          pos_ += 4;
          v.kind = Value::kReal;
          return v;
        }
      }
      Fail("a number " + Quoted(std::string_view(s_ + start, 8 < n_ - start ? 8 : n_ - start)) +
           " that is not one");
    }
    const size_t digits = pos_;
    while (IsDigit(Peek())) ++pos_;
    const size_t int_digits = pos_ - digits;
    if (Peek() == '.' || Peek() == 'e') {
      size_t fraction_digits = 0;
      if (Peek() == '.') {
        ++pos_;
        for (; IsDigit(Peek()); ++pos_) ++fraction_digits;
      }
      if (int_digits + fraction_digits == 0)
        Fail("a number without digits " + Quoted(Slice(start)));
      if (Peek() == 'e' || (Peek() == 'E' && pos_ > digits + int_digits)) {
        ++pos_;
        if (Peek() == '-' || Peek() == '+') ++pos_;
        if (!IsDigit(Peek())) Fail("a number whose exponent has no digits");
        while (IsDigit(Peek())) ++pos_;
      }
      v.kind = Value::kReal;
    } else {
      if (int_digits == 0) Fail("a sign that is not followed by a number");
      // OpenCV reads integers with C's base detection: "0x1F" is hexadecimal,
      // which it reads right; "0042" would be octal, which no one means.
      const bool hex = int_digits == 1 && s_[digits] == '0' && (Peek() | 0x20) == 'x';
      if (int_digits > 1 && s_[digits] == '0')
        Fail("an integer with a leading zero " + Quoted(Slice(start)) +
             ", which OpenCV would read as octal");
      long long value = 0;
      if (hex) {
        ++pos_;
        const size_t first = pos_;
        for (; IsHex(Peek()); ++pos_)
          if (value <= (1LL << 31))
            value = value * 16 + (IsDigit(Peek()) ? Peek() - '0' : (Peek() | 0x20) - 'a' + 10);
        if (pos_ == first) Fail("a hexadecimal integer without digits");
      } else {
        for (size_t i = digits; i < pos_ && value <= (1LL << 31); ++i)
          value = value * 10 + (s_[i] - '0');
      }
      if (value > (negative ? (1LL << 31) : (1LL << 31) - 1))
        Fail("an integer " + Quoted(Slice(start)) + " outside 32 bits");
      v.kind = Value::kInt;
      v.number = negative ? -value : value;
    }
    if (IsAlnum(Peek()) || Peek() == '.' || Peek() == '_')
      Fail("a number run into " + Shown(Peek()) + ": " + Quoted(Slice(start)) + "...");
    return v;
  }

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

// Whether OpenCV's YAML and XML parsers take a token starting with c, d as a
// number.
bool LooksNumeric(char c, char d) {
  return IsDigit(c) || ((c == '-' || c == '+') && (IsDigit(d) || d == '.')) ||
         (c == '.' && IsAlnum(d));
}

// ---------------------------------------------------------------- YAML

class YamlReader : Scanner {
 public:
  explicit YamlReader(const std::string& text) : Scanner(text) {}

  void Read() {
    SkipBom();
    if (!At("%YAML:1.0") && !At("%YAML 1.0"))
      Fail("a YAML header other than \"%YAML:1.0\" or \"%YAML 1.0\"");
    pos_ += 9;
    EndOfLine();
    if (col_ == 0 && AtMarker("---")) EndOfMarker();
    for (;;) {
      if (col_ < 0) return;
      if (col_ != 0) Fail("a first entry that does not start in the first column");
      if (AtMarker("---")) Fail("a second document that does not follow '...'");
      if (AtMarker("...")) {
        // Appending to a file writes "...", "---" and then further entries.
        EndOfMarker();
        if (col_ < 0) return;
        if (col_ != 0 || !AtMarker("---")) Fail("text after '...' other than a new document '---'");
        EndOfMarker();
        continue;
      }
      MapKeys keys(MatrixTag::kNone, line_);
      BlockMap(0, 1, keys);
    }
  }

 private:
  // A '-' that starts a block sequence item.
  bool AtItem() const { return Peek() == '-' && (Peek(1) == ' ' || AtLineEnd(1)); }

  bool AtMarker(std::string_view marker) const {
    return At(marker) && (pos_ + 3 >= n_ || Peek(3) == ' ' || Peek(3) == '\r' || Peek(3) == '\n');
  }
  void EndOfMarker() {
    pos_ += 3;
    EndOfLine();
  }

  // From the start of a line: skips blank and comment lines and stops at the
  // first byte of the next line with content, whose column goes to col_
  // (-1 at the end of the text).
  void NextContent() {
    for (;;) {
      while (Peek() == ' ') ++pos_;
      if (AtEnd()) {
        col_ = -1;
        return;
      }
      if (Peek() == '#') {
        Comment();
      } else if (!LineEnd()) {
        if (Peek() == '\t') Fail("a tab, which YAML allows only in comments");
        col_ = static_cast<long>(Column());
        return;
      }
    }
  }

  // A comment, from '#' to the end of its line.
  void Comment() {
    while (!AtLineEnd()) ++pos_;
    LineEnd();
  }

  // After a value or marker: blanks, an optional comment, the line end.
  void EndOfLine() {
    while (Peek() == ' ') ++pos_;
    if (Peek() == '#') {
      Comment();
    } else if (!AtEnd() && !LineEnd()) {
      Unexpected("after the value");
    }
    NextContent();
  }

  // A key as OpenCV writes one: a letter or '_', then letters, digits, '_',
  // '-' and blanks, right before the ':'.
  bool AtKey() const {
    size_t i = pos_;
    if (i >= n_ || !(IsAlpha(s_[i]) || s_[i] == '_')) return false;
    while (i < n_ && (IsAlnum(s_[i]) || s_[i] == '_' || s_[i] == '-' || s_[i] == ' ')) ++i;
    return i < n_ && s_[i] == ':' && s_[i - 1] != ' ';
  }

  // The key at the position, which AtKey() has found, and its ':'.
  std::string_view KeyText() {
    const size_t start = pos_;
    while (Peek() != ':') ++pos_;
    if (pos_ - start > kMaxString) Fail("a key longer than 4096 bytes");
    const std::string_view key = Slice(start);
    ++pos_;
    return key;
  }

  std::string_view Key() {
    const char c = Peek();
    if (!AtKey()) {
      if (c == ':') Fail("a map entry with an empty key");
      if (c == '?') Fail("a complex key '?', which record files do not use");
      if (AtItem()) Fail("a sequence item among map entries");
      if (c == '"' || c == '\'') Fail("a quoted key, which record files do not use");
      if (c == '%') Fail("a directive after the header");
      if (c == '&' || c == '*' || c == '!')
        Fail(std::string(c == '&'   ? "an anchor"
                         : c == '*' ? "an alias"
                                    : "a tag") +
             " where a key is expected");
      const size_t start = pos_;
      while (!AtLineEnd() && Peek() != ':') ++pos_;
      if (Peek() != ':')
        Fail("a line that is not a map entry 'key: value': " + Quoted(Slice(start)));
      Fail("a key " + Quoted(Slice(start)) +
           " that is not letters, digits, '_', '-' and blanks starting with a letter or '_'");
    }
    const std::string_view key = KeyText();
    if (Peek() != ' ' && !AtLineEnd())
      Fail("a ':' not followed by a blank after the key " + Quoted(key));
    return key;
  }

  // Entries of a block map whose keys stand in column `indent`; returns at
  // the first line with content in a lesser column, or at the end.
  void BlockMap(long indent, int depth, MapKeys& keys) {
    Enter(depth);
    for (;;) {
      if (indent == 0 && (AtMarker("---") || AtMarker("..."))) break;
      const size_t key_line = line_;
      const std::string_view key = Key();
      while (Peek() == ' ') ++pos_;
      Value value;
      if (Peek() == '#' || AtLineEnd()) {
        EndOfLine();
        if (col_ <= indent)
          throw RecordSyntaxError(key_line, "the key " + Quoted(key) + " has no value");
        value = ValueBelow(indent, depth, key);
      } else {
        value = InlineValue(indent, depth);
      }
      keys.Add(key, value);
      if (col_ < indent) break;
      if (col_ > indent) Fail("a line indented more than the entries above it");
    }
    keys.Finish();
  }

  // Items of a block sequence whose '-' stand in column `indent`.
  Value BlockSeq(long indent, int depth) {
    Enter(depth);
    Value seq = Value::Of(Value::kSeq, line_);
    for (;;) {
      if (!AtItem()) Fail("a map entry among sequence items");
      ++pos_;
      while (Peek() == ' ') ++pos_;
      Value item;
      if (Peek() == '#' || AtLineEnd()) {
        EndOfLine();
        if (col_ <= indent) Fail("an empty sequence item");
        item = ValueBelow(indent, depth, "");
      } else if (AtKey()) {
        // A map that starts on the item's line: "- key: value".
        item = Value::Of(Value::kMap, line_);
        MapKeys keys(MatrixTag::kNone, line_);
        BlockMap(static_cast<long>(Column()), depth + 1, keys);
      } else {
        if (AtItem()) Fail("a sequence item that starts another sequence on its line");
        item = InlineValue(indent, depth);
      }
      seq.AddItem(item);
      if (col_ < indent) return seq;
      if (col_ > indent) Fail("a line indented more than the sequence items above it");
    }
  }

  // The value of a key or item given on the lines below it, indented more:
  // a block map, a block sequence or a flow collection.
  Value ValueBelow(long indent, int depth, std::string_view key) {
    const char c = Peek();
    if (AtItem()) return BlockSeq(col_, depth + 1);
    if (c == '[' || c == '{') {
      Value v = Flow(indent + 2, depth + 1);
      EndOfLine();
      return v;
    }
    if (AtKey()) {
      const Value map = Value::Of(Value::kMap, line_);
      MapKeys keys(MatrixTag::kNone, line_);
      BlockMap(col_, depth + 1, keys);
      return map;
    }
    Fail("a value on a line of its own below " +
         (key.empty() ? "its '-'" : "the key " + Quoted(key)) + " (" + Shown(c) +
         "), which record files do not write");
  }

  // A value that starts on the line of its key or '-', which stands in
  // column `indent`.
  Value InlineValue(long indent, int depth) {
    const char c = Peek();
    Value v;
    v.line = line_;
    if (c == '!') {
      const MatrixTag tag = Tag();
      while (Peek() == ' ') ++pos_;
      MapKeys keys(tag, line_);
      if (Peek() == '{') {
        FlowMap(indent + 2, depth + 1, keys);
        EndOfLine();
      } else {
        if (Peek() != '#' && !AtLineEnd()) Unexpected("after a matrix tag");
        const size_t tag_line = line_;
        EndOfLine();
        if (col_ <= indent || !AtKey())
          throw RecordSyntaxError(tag_line, "a matrix tag without its map");
        BlockMap(col_, depth + 1, keys);
      }
      v.kind = Value::kMap;
      return v;
    }
    if (c == '[' || c == '{') {
      v = Flow(indent + 2, depth + 1);
    } else {
      v = Scalar(false);
    }
    EndOfLine();
    return v;
  }

  // A tag, of which only a matrix's is allowed.
  MatrixTag Tag() {
    const size_t start = pos_;
    while (!AtLineEnd() && Peek() != ' ') ++pos_;
    const std::string_view tag = Slice(start);
    MatrixTag kind = MatrixTag::kNone;
    constexpr std::string_view kLong = "!<tag:yaml.org,2002:";
    if (tag.substr(0, 2) == "!!") {
      kind = TagOf(tag.substr(2));
    } else if (tag.substr(0, kLong.size()) == kLong && tag.back() == '>') {
      kind = TagOf(tag.substr(kLong.size(), tag.size() - kLong.size() - 1));
    }
    if (kind == MatrixTag::kNone) {
      if (tag.substr(0, 8) == "!!binary")
        throw RecordSyntaxError(line_, "base64 data (!!binary), which record files do not use");
      throw RecordSyntaxError(line_, "a tag " + Quoted(tag) +
                                         ", where record files use only !!opencv-matrix and "
                                         "!!opencv-nd-matrix");
    }
    return kind;
  }

  // A scalar: a number, a quoted string or a plain string. In a flow
  // collection a plain string ends at ',', ']' or '}'.
  Value Scalar(bool in_flow) {
    const char c = Peek();
    switch (c) {
      case '&':
        Fail("an anchor '&', which record files do not use");
      case '*':
        Fail("an alias '*', which record files do not use");
      case '?':
        Fail("a complex key '?', which record files do not use");
      case '|':
      case '>':
        Fail(std::string("a block scalar '") + c +
             "' (multi-line text), which record files do not use");
      case '%':
      case '@':
      case '`':
        Fail(std::string("the reserved character '") + c + "' starting a value");
      case '!':
        Fail("a tag inside a value");
      case '"':
      case '\'':
        return QuotedString();
      default:
        break;
    }
    if (LooksNumeric(c, Peek(1))) return Number();
    if (c == '-') Fail("an unquoted value that starts with '-'");
    if (c == ']' || c == '}' || c == ',') Unexpected("where a value is expected");
    Value v;
    v.kind = Value::kString;
    v.plain_text = true;
    v.line = line_;
    const size_t start = pos_;
    size_t end = pos_;
    while (!AtLineEnd()) {
      const char d = Peek();
      if (in_flow && (d == ',' || d == ']' || d == '}')) break;
      if (d == ':') Fail("a ':' inside an unquoted value, which must then be quoted");
      if (d == '\t') Fail("a tab, which YAML allows only in comments");
      ++pos_;
      if (d != ' ') end = pos_;
    }
    if (end - start > kMaxString) Fail("a text longer than 4096 bytes");
    v.text = std::string_view(s_ + start, end - start);
    return v;
  }

  // A string in double or single quotes, on one line, with the escapes
  // OpenCV reads (\" \' \\ \n \r \t) or '' for a single quote.
  Value QuotedString() {
    Value v;
    v.kind = Value::kString;
    v.line = line_;
    const char quote = Peek();
    const size_t start = ++pos_;
    bool escaped = false;
    for (;;) {
      const char c = Peek();
      if (AtLineEnd()) Fail("a quoted text that does not end on its line");
      if (!IsPrint(c)) Unexpected("inside a quoted text");
      if (c == quote) {
        if (quote == '\'' && Peek(1) == '\'') {
          pos_ += 2;
          escaped = true;
          continue;
        }
        break;
      }
      if (c == '\\' && quote == '"') {
        const char e = Peek(1);
        // OpenCV writes control bytes as \xHH but reads them back wrongly
        // (as octal, dropping the byte after), so they are refused.
        if (e == 'x') Fail("an escape '\\x', which OpenCV does not read back as written");
        if (!std::strchr("\"'\\nrt", e) || e == '\0') {
          Fail("an escape '\\" + std::string(1, e) + "', which record files do not use");
        }
        pos_ += 2;
        escaped = true;
        continue;
      }
      ++pos_;
    }
    if (pos_ - start > kMaxString) Fail("a text longer than 4096 bytes");
    v.text = Slice(start);
    v.plain_text = !escaped;
    ++pos_;
    return v;
  }

  // A flow collection, "[...]" or "{...}", whose lines after its first are
  // indented at least `min_indent`.
  Value Flow(long min_indent, int depth) {
    if (Peek() == '{') {
      const size_t line = line_;
      MapKeys keys(MatrixTag::kNone, line);
      FlowMap(min_indent, depth, keys);
      return Value::Of(Value::kMap, line);
    }
    Enter(depth);
    Value seq = Value::Of(Value::kSeq, line_);
    Entries(
        ']', "a flow sequence", [&] { FlowSpace(min_indent); },
        [&] { seq.AddItem(FlowItem(min_indent, depth)); });
    return seq;
  }

  void FlowMap(long min_indent, int depth, MapKeys& keys) {
    Enter(depth);
    Entries(
        '}', "a flow map", [&] { FlowSpace(min_indent); },
        [&] {
          if (!AtKey()) {
            if (Peek() == ':') Fail("a map entry with an empty key");
            Unexpected("where a key of a flow map is expected");
          }
          const std::string_view key = KeyText();
          FlowSpace(min_indent);
          keys.Add(key, FlowItem(min_indent, depth));
        });
    keys.Finish();
  }

  Value FlowItem(long min_indent, int depth) {
    const char c = Peek();
    if (c == '[' || c == '{') return Flow(min_indent, depth + 1);
    if (c == '!') {
      const MatrixTag tag = Tag();
      while (Peek() == ' ') ++pos_;
      if (Peek() != '{') Fail("a matrix tag inside a flow collection without its '{'");
      const Value map = Value::Of(Value::kMap, line_);
      MapKeys keys(tag, line_);
      FlowMap(min_indent, depth + 1, keys);
      return map;
    }
    if (AtEnd()) Fail("the end of the file inside a flow collection");
    return Scalar(true);
  }

  // Blanks, comments and line ends inside a flow collection.
  void FlowSpace(long min_indent) {
    for (;;) {
      while (Peek() == ' ') ++pos_;
      if (Peek() == '#') {
        Comment();
      } else if (!LineEnd()) {
        if (AtEnd()) Fail("the end of the file inside a flow collection");
        if (Peek() == '\t') Fail("a tab, which YAML allows only in comments");
        return;
      }
      // A new line: its content must stay right of the collection's key.
      while (Peek() == ' ') ++pos_;
      if (!AtLineEnd() && Peek() != '#' && static_cast<long>(Column()) < min_indent)
        Fail("a line inside a flow collection that is not indented past its key");
      if (AtLineEnd() || Peek() == '#') continue;
      return;
    }
  }

  long col_ = -1;
};

// ---------------------------------------------------------------- XML

class XmlReader : Scanner {
 public:
  explicit XmlReader(const std::string& text) : Scanner(text) {}

  void Read() {
    SkipBom();
    if (!At("<?xml")) Fail("an XML file that does not start with '<?xml'");
    Declaration();
    Misc();
    if (!At("<opencv_storage>")) {
      if (At("<!")) Fail("a DTD or other declaration, which record files do not use");
      Fail("no <opencv_storage> where the record's entries begin");
    }
    pos_ += 16;
    MapKeys keys(MatrixTag::kNone, line_);
    Value text;
    const Content content = Elements(1, keys, text);
    if (content.literals != 0) Fail("text directly inside <opencv_storage>");
    if (content.items != 0) Fail("an element <_> directly inside <opencv_storage>");
    Close("opencv_storage");
    Misc();
    if (!AtEnd()) {
      if (Peek() == '<') Fail("a second element after </opencv_storage>");
      Unexpected("after </opencv_storage>");
    }
  }

 private:
  struct Content {
    size_t named = 0, items = 0, literals = 0;
  };

  // <?xml version="1.0" encoding="..."?>
  void Declaration() {
    pos_ += 5;
    for (;;) {
      const bool blank = Space();
      if (At("?>")) {
        pos_ += 2;
        return;
      }
      if (!blank) Unexpected("in the XML declaration");
      const size_t start = pos_;
      while (IsAlpha(Peek())) ++pos_;
      const std::string_view name = Slice(start);
      if (name != "version" && name != "encoding" && name != "standalone")
        Fail("an attribute " + Quoted(name) + " in the XML declaration");
      if (Peek() != '=') Unexpected("after an attribute's name");
      ++pos_;
      AttributeValue();
    }
  }

  // A quoted attribute value of plain characters; returns it.
  std::string_view AttributeValue() {
    const char quote = Peek();
    if (quote != '"' && quote != '\'') Fail("an attribute value that is not quoted");
    const size_t start = ++pos_;
    while (Peek() != quote) {
      const char c = Peek();
      if (AtLineEnd() || !IsPrint(c) || c == '<' || c == '>' || c == '&')
        Unexpected("inside an attribute value");
      ++pos_;
    }
    const std::string_view value = Slice(start);
    ++pos_;
    return value;
  }

  // Blanks, tabs and line ends; true if there were any.
  bool Space() {
    const size_t start = pos_;
    for (;;) {
      if (Peek() == ' ' || Peek() == '\t') {
        ++pos_;
      } else if (!LineEnd()) {
        return pos_ != start;
      }
    }
  }

  // Blanks and comments between elements.
  void Misc() {
    for (;;) {
      Space();
      if (!At("<!--")) return;
      Comment();
    }
  }

  void Comment() {
    pos_ += 4;
    while (!At("-->")) {
      if (AtEnd()) Fail("the end of the file inside a comment");
      if (!LineEnd()) ++pos_;
    }
    pos_ += 3;
  }

  // An element name: a letter or '_', then letters, digits, '_' and '-'.
  std::string_view Name() {
    const size_t start = pos_;
    if (!IsAlpha(Peek()) && Peek() != '_') Unexpected("where an element name is expected");
    while (IsAlnum(Peek()) || Peek() == '_' || Peek() == '-') ++pos_;
    if (pos_ - start > kMaxString) Fail("an element name longer than 4096 bytes");
    return Slice(start);
  }

  void Close(std::string_view name) {
    if (!At("</")) Unexpected("where </" + std::string(name) + "> is expected");
    pos_ += 2;
    const size_t line = line_;
    const std::string_view closing = Name();
    if (closing != name)
      throw RecordSyntaxError(
          line, "</" + std::string(closing) + "> closing <" + std::string(name) + ">");
    if (Peek() != '>') Unexpected("in a closing tag");
    ++pos_;
  }

  // The content of an element up to its closing tag: child elements (all
  // named, a map; or all <_>, a sequence, which may mix with text), or text
  // of numbers and strings. Named children go into `keys`; `text` gets the
  // element's value otherwise: one literal, a sequence, or none.
  Content Elements(int depth, MapKeys& keys, Value& text) {
    Enter(depth);
    Content content;
    Value seq = Value::Of(Value::kSeq, line_), first;
    bool spaced = true;
    for (;;) {
      if (Space()) spaced = true;
      if (At("<!--")) {
        Comment();
        spaced = true;
        continue;
      }
      if (At("</")) break;
      if (AtEnd()) Fail("the end of the file inside an element");
      if (At("<![CDATA[")) Fail("a CDATA section, which record files do not use");
      if (At("<!")) Fail("a DTD or other declaration inside an element");
      if (At("<?")) Fail("a processing instruction inside an element");
      if (Peek() == '<') {
        ++pos_;
        const size_t line = line_;
        const std::string_view name = Name();
        const MatrixTag tag = Attributes();
        MapKeys child_keys(tag, line);
        Value value;
        const Content child = Elements(depth + 1, child_keys, value);
        Close(name);
        if (child.named != 0) {
          child_keys.Finish();
          value = Value::Of(Value::kMap, line);
        } else if (tag != MatrixTag::kNone) {
          throw RecordSyntaxError(line, "a matrix that is not a map");
        }
        value.line = line;
        if (name == "_") {
          ++content.items;
          seq.AddItem(value);
        } else {
          ++content.named;
          keys.Add(name, value);
        }
        if (content.named != 0 && (content.items != 0 || content.literals != 0))
          throw RecordSyntaxError(line, "an element that mixes named elements with text or <_>");
        spaced = true;
        continue;
      }
      if (!spaced) Unexpected("run into the text before it");
      if (content.named != 0) Fail("an element that mixes named elements with text");
      const Value literal = Literal();
      if (content.literals == 0 && content.items == 0) first = literal;
      ++content.literals;
      seq.AddItem(literal);
      spaced = false;
    }
    if (content.literals + content.items == 0) {
      text = Value();
    } else if (content.literals == 1 && content.items == 0) {
      text = first;
    } else {
      text = seq;
    }
    return content;
  }

  // Attributes of an opening tag up to its '>': only type_id, naming a
  // matrix. Returns the tag.
  MatrixTag Attributes() {
    MatrixTag tag = MatrixTag::kNone;
    for (;;) {
      const bool blank = Space();
      if (Peek() == '>') {
        ++pos_;
        return tag;
      }
      if (At("/>")) Fail("an empty-element tag '/>', which OpenCV does not read");
      if (!blank) Unexpected("in a tag");
      const size_t line = line_;
      const std::string_view name = Name();
      if (Peek() != '=') Unexpected("after the attribute name " + Quoted(name));
      ++pos_;
      const std::string_view value = AttributeValue();
      if (name != "type_id")
        throw RecordSyntaxError(
            line, "an attribute " + Quoted(name) + ", where record files use only type_id");
      if (tag != MatrixTag::kNone) throw RecordSyntaxError(line, "type_id twice in one tag");
      tag = TagOf(value);
      if (tag == MatrixTag::kNone) {
        if (value == "binary")
          throw RecordSyntaxError(
              line, "base64 data (type_id=\"binary\"), which record files do not use");
        throw RecordSyntaxError(line, "a type_id " + Quoted(value) +
                                          ", where record files use only opencv-matrix and "
                                          "opencv-nd-matrix");
      }
    }
  }

  // A number, or a string: quoted ("..."), or a run of characters up to a
  // blank or '<'; with the entities &lt; &gt; &amp; &apos; &quot; &#N; &#xH;.
  Value Literal() {
    if (LooksNumeric(Peek(), Peek(1))) {
      Value v = Number();
      if (!AtEnd() && Peek() != '<' && Peek() != ' ' && Peek() != '\t' && Peek() != '\n' &&
          Peek() != '\r')
        Unexpected("run into a number");
      return v;
    }
    Value v;
    v.kind = Value::kString;
    v.line = line_;
    const bool quoted = Peek() == '"';
    if (quoted) ++pos_;
    const size_t start = pos_;
    bool plain = true;
    for (;;) {
      const char c = Peek();
      if (quoted && c == '"') break;
      if (AtEnd() || c == '<' || (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r'))) {
        if (quoted) Fail("a quoted text that does not end on its line");
        break;
      }
      if (!IsPrint(c)) Unexpected("in a text");
      if (c == '"') Fail("a '\"' inside a text, which must be written &quot;");
      if (c == '\'' || c == '>')
        Fail(std::string("a '") + c + "' in a text, which must be written " +
             (c == '>' ? "&gt;" : "&apos;"));
      if (c == '&') {
        Entity();
        plain = false;
        continue;
      }
      ++pos_;
    }
    if (pos_ - start > kMaxString) Fail("a text longer than 4096 bytes");
    v.text = Slice(start);
    v.plain_text = plain;
    if (quoted) ++pos_;
    return v;
  }

  void Entity() {
    ++pos_;
    if (Peek() == '#') {
      ++pos_;
      const bool hex = Peek() == 'x';
      if (hex) ++pos_;
      long value = 0;
      size_t digits = 0;
      while ((hex ? IsHex(Peek()) : IsDigit(Peek())) && value <= 255) {
        const char c = Peek();
        value = value * (hex ? 16 : 10) + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        ++pos_;
        ++digits;
      }
      if (digits == 0 || value > 255 || Peek() != ';')
        Fail("a character reference that is not &#0; to &#255;");
      ++pos_;
      return;
    }
    const size_t start = pos_;
    while (IsAlnum(Peek())) ++pos_;
    const std::string_view name = Slice(start);
    if (Peek() != ';' ||
        !(name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot"))
      Fail("an entity other than &lt; &gt; &amp; &apos; &quot;");
    ++pos_;
  }
};

// ---------------------------------------------------------------- JSON

class JsonReader : Scanner {
 public:
  explicit JsonReader(const std::string& text) : Scanner(text) {}

  void Read() {
    SkipBom();
    if (Peek() != '{') Fail("a JSON file that does not start with '{'");
    MapKeys keys(MatrixTag::kNone, line_);
    Object(1, keys);
    Space();
    if (!AtEnd()) Unexpected("after the closing '}'");
  }

 private:
  // Blanks, tabs, line ends and comments (// and /* */).
  void Space() {
    for (;;) {
      if (Peek() == ' ' || Peek() == '\t') {
        ++pos_;
      } else if (At("//")) {
        while (!AtLineEnd()) ++pos_;
      } else if (At("/*")) {
        pos_ += 2;
        while (!At("*/")) {
          if (AtEnd()) Fail("the end of the file inside a comment");
          if (!LineEnd()) ++pos_;
        }
        pos_ += 2;
      } else if (!LineEnd()) {
        return;
      }
    }
  }

  void Object(int depth, MapKeys& keys) {
    Enter(depth);
    keys.SetJson();
    Entries(
        '}', "an object", [&] { Space(); },
        [&] {
          if (Peek() != '"') Unexpected("where a key in quotes is expected");
          const Value key = String();
          if (key.text.empty()) Fail("an empty key");
          if (!key.plain_text) Fail("a key with an escape, which OpenCV does not read as one");
          Space();
          if (Peek() != ':') Unexpected("after a key, where ':' is expected");
          ++pos_;
          Space();
          keys.Add(key.text, Element(depth));
        });
    keys.Finish();
  }

  Value Array(int depth) {
    Enter(depth);
    Value seq = Value::Of(Value::kSeq, line_);
    Entries(
        ']', "an array", [&] { Space(); }, [&] { seq.AddItem(Element(depth)); });
    return seq;
  }

  Value Element(int depth) {
    const char c = Peek();
    Value v;
    v.line = line_;
    if (c == '{') {
      MapKeys keys(MatrixTag::kNone, line_);
      Object(depth + 1, keys);
      v.kind = Value::kMap;
      return v;
    }
    if (c == '[') return Array(depth + 1);
    if (c == '"') return String();
    if (IsDigit(c) || c == '-' || c == '+' || c == '.') return Number();
    if (At("true") || At("false")) {
      pos_ += c == 't' ? 4 : 5;
      if (IsAlnum(Peek())) Unexpected("run into true or false");
      v.kind = Value::kInt;
      v.number = c == 't';
      return v;
    }
    if (At("null")) Fail("null, which OpenCV does not read");
    Unexpected("where a value is expected");
  }

  // A string on one line with the escapes OpenCV reads (\" \' \\ \n \r \t \b
  // \f); \u and base64 data ("$base64$...") are refused.
  Value String() {
    Value v;
    v.kind = Value::kString;
    v.line = line_;
    const size_t start = ++pos_;
    if (At("$base64$")) Fail("base64 data (\"$base64$\"), which record files do not use");
    bool plain = true;
    while (Peek() != '"') {
      const char c = Peek();
      if (AtLineEnd()) Fail("a string that does not end on its line");
      if (!IsPrint(c)) Unexpected("inside a string, where it must be escaped");
      if (c == '\\') {
        const char e = Peek(1);
        if (e == 'u') Fail("a \\u escape, which OpenCV does not read");
        if (e == '\0' || !std::strchr("\"'\\nrtbf", e))
          Fail("an escape '\\" + std::string(1, e) + "', which OpenCV does not read");
        pos_ += 2;
        plain = false;
        continue;
      }
      ++pos_;
    }
    if (pos_ - start > kMaxString) Fail("a string longer than 4096 bytes");
    v.text = Slice(start);
    v.plain_text = plain;
    ++pos_;
    return v;
  }
};

}  // namespace

void CheckRecordSyntax(const std::string& text) {
  // Bytes no syntax allows anywhere, found before anything else so that the
  // message names them: NUL and the other control bytes but tab, line feed
  // and carriage return, and a carriage return without a line feed (OpenCV's
  // parsers end a line there and drop the rest of it).
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (IsPrint(c) || c == '\n' || c == '\t' || (c == '\r' && i + 1 < size && text[i + 1] == '\n'))
      continue;
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + i, '\n'));
    if (c == '\r') throw RecordSyntaxError(line, "a carriage return without a line feed");
    throw RecordSyntaxError(
        line, (c == '\0' ? std::string("a NUL byte (as a write cut short leaves)") : Shown(c)) +
                  ", which no text record file holds");
  }
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (text.size() == start) throw RecordSyntaxError(1, "the file is empty");
  if (text.compare(start, 5, "%YAML") == 0) {
    YamlReader(text).Read();
  } else if (text.compare(start, 5, "<?xml") == 0) {
    XmlReader(text).Read();
  } else if (text[start] == '{') {
    JsonReader(text).Read();
  } else {
    throw RecordSyntaxError(1, "the file starts with neither \"%YAML\", \"<?xml\" nor \"{\"");
  }
}

}  // namespace detail
}  // namespace torvane
