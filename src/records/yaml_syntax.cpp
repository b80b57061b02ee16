// YAML as OpenCV writes it: the header, block maps and sequences, flow
// collections over several lines, plain and quoted scalars, the matrix
// tags, comments, and the further documents that appending writes.
#include <cstring>
#include <string>
#include <string_view>

#include "records/matrix_header.hpp"
#include "records/scanner.hpp"

namespace torvane {
namespace detail {
namespace records {
namespace {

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

}  // namespace

void CheckYaml(const std::string& text) { YamlReader(text).Read(); }

}  // namespace records
}  // namespace detail
}  // namespace torvane
