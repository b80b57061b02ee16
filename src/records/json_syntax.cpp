// JSON as OpenCV writes it: one object; objects, arrays, numbers, strings
// with OpenCV's escapes, true and false, a matrix's "type_id" entry, and //
// and /* */ comments.
#include <cstring>
#include <string>
#include <string_view>

#include "records/matrix_header.hpp"
#include "records/scanner.hpp"

namespace torvane {
namespace detail {
namespace records {
namespace {

// Walks the text once by recursive descent and builds no tree: a value comes back as a small Value
// summary, and a syntax error leaves as a thrown RecordSyntaxError. Read starts Object, whose
// entries go through Element, which picks Object, Array, String or Number by the first byte. They
// share the scanner's position and line, and each leaves the position just past what it read.
// Summaries hold views into the text, which must outlive the reader.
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
    // Must come before the entries: Add takes "type_id" as a tag only once this is set.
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
    // The tag may be the last entry, so the matrix check has to wait for the closing brace.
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
      // The nested map is checked by its own Object call; the parent learns only that a map stood
      // here.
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
      // Tested before IsPrint, which would also refuse a line feed but with a less fitting
      // message.
      if (AtLineEnd()) Fail("a string that does not end on its line");
      if (!IsPrint(c)) Unexpected("inside a string, where it must be escaped");
      if (c == '\\') {
        const char e = Peek(1);
        if (e == 'u') Fail("a \\u escape, which OpenCV does not read");
        // strchr also finds the terminating NUL, so a backslash as the last byte needs its own
        // test, or the step of 2 would pass the end of the text.
        if (e == '\0' || !std::strchr("\"'\\nrtbf", e))
          Fail("an escape '\\" + std::string(1, e) + "', which OpenCV does not read");
        pos_ += 2;
        plain = false;
        continue;
      }
      ++pos_;
    }
    // Escapes count as written, so \n takes two of the 4096 bytes.
    if (pos_ - start > kMaxString) Fail("a string longer than 4096 bytes");
    v.text = Slice(start);
    v.plain_text = plain;
    ++pos_;
    return v;
  }
};

}  // namespace

void CheckJson(const std::string& text) { JsonReader(text).Read(); }

}  // namespace records
}  // namespace detail
}  // namespace torvane
