// XML as OpenCV writes it: the declaration, one <opencv_storage>, elements
// with no attribute but a matrix's type_id, text of numbers and strings with
// the five entities and character references, <_> items, comments.
#include <cstring>
#include <string>
#include <string_view>

#include "records/matrix_header.hpp"
#include "records/scanner.hpp"

namespace torvane {
namespace detail {
namespace records {
namespace {

// Checks the text in one pass by recursive descent, without building a tree. Read takes the
// declaration and the root tag, then Elements calls itself for child elements and Literal for
// text, and passes a Value summary up to the parent. Named children are collected in a MapKeys,
// which checks a matrix once its element has closed. The methods share the scanner's position and
// line, so they must run in the order of the text. Names and values are views into that text,
// which must stay alive meanwhile.
class XmlReader : Scanner {
 public:
  explicit XmlReader(const std::string& text) : Scanner(text) {}

  void Read() {
    SkipBom();
    if (!At("<?xml")) Fail("an XML file that does not start with '<?xml'");
    Declaration();
    Misc();
    if (!At("<opencv_storage>")) {
      // Misc has already passed the comments, so a "<!" left here opens some other declaration.
      if (At("<!")) Fail("a DTD or other declaration, which record files do not use");
      Fail("no <opencv_storage> where the record's entries begin");
    }
    // The length of "<opencv_storage>", matched just above.
    pos_ += 16;
    MapKeys keys(MatrixTag::kNone, line_);
    Value text;
    const Content content = Elements(1, keys, text);
    // Elements itself refuses a mix with named elements; these two checks catch a root that holds
    // nothing but text or nothing but <_>.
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
  // Counts of an element's direct children. When Elements returns, a nonzero `named` means that
  // the other two are 0.
  struct Content {
    size_t named = 0, items = 0, literals = 0;
  };

  // <?xml version="1.0" encoding="..."?>
  void Declaration() {
    pos_ += 5;
    for (;;) {
      // A blank must stand before an attribute but is optional before "?>", so "<?xmlversion" is
      // refused.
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
    // The value ends at the kind of quote that opened it, so the other kind may stand inside.
    // Entities are refused, which lets the slice be compared as it is.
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
    // Passing the opening first keeps the dashes of "<!-->" from counting as the comment's end.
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
    // The whole name is read before it is compared, so "</ab>" cannot close <a>.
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
    // Checked on entry, before any further recursion, so the nesting of a file cannot exhaust the
    // stack.
    Enter(depth);
    Content content;
    // `seq` sums up the literals and <_> items together, while `first` keeps the first literal as
    // it was. Both are needed because only the end of the element tells whether it held one value
    // or a list.
    Value seq = Value::Of(Value::kSeq, line_), first;
    // The '>' of the opening tag separates as well as a blank does, so text may follow it
    // directly.
    bool spaced = true;
    for (;;) {
      if (Space()) spaced = true;
      if (At("<!--")) {
        Comment();
        spaced = true;
        continue;
      }
      // The order of these tests matters: "<![CDATA[" also starts with "<!", and the plain '<'
      // below would match any of them.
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
        // The tag was known from the opening tag, and the keys are complete only now that the
        // element has closed. The parent gets a bare kMap in place of the empty value that
        // Elements leaves for a map.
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
        // Tested after counting, so a named element that follows text or <_> is caught as well as
        // the reverse.
        if (content.named != 0 && (content.items != 0 || content.literals != 0))
          throw RecordSyntaxError(line, "an element that mixes named elements with text or <_>");
        spaced = true;
        continue;
      }
      // A quoted text ends at its quote, so "a""b" would otherwise pass as two strings with
      // nothing between them.
      if (!spaced) Unexpected("run into the text before it");
      if (content.named != 0) Fail("an element that mixes named elements with text");
      const Value literal = Literal();
      if (content.literals == 0 && content.items == 0) first = literal;
      ++content.literals;
      seq.AddItem(literal);
      spaced = false;
    }
    // One literal stays a scalar, as MapKeys needs for rows and cols: <rows>5</rows> gives the
    // integer 5. "1 2 3" gives a sequence of 3, and a single <_> still gives a sequence, of 1
    // item.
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
      // Without this, type_id="opencv-matrix"type_id=... would be read as two attributes.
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
    // A sign alone does not make a number: "-5" and "-.5" go to Number, "-abc" is read as a
    // string.
    if (LooksNumeric(Peek(), Peek(1))) {
      Value v = Number();
      // Number stops at bytes such as ',' or '-' without complaint, so "1-2" is refused here.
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
      // Blanks end only an unquoted text. In a quoted one a space is content, while a tab or line
      // end falls through to the IsPrint test and is refused there.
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
        // The slice keeps the entity as written, not decoded. This flag tells readers of the
        // value, such as the element type check, not to take the text literally.
        plain = false;
        continue;
      }
      ++pos_;
    }
    // Counts bytes as written, without the quotes: "&lt;" takes 4.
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
      // Stopping once the value passes 255 keeps it at 4095 or less, however many digits follow.
      // "&#x41;" gives 4 * 16 + 1 = 65; "&#256;" stops at 256 and is refused below.
      while ((hex ? IsHex(Peek()) : IsDigit(Peek())) && value <= 255) {
        const char c = Peek();
        value = value * (hex ? 16 : 10) + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        ++pos_;
        ++digits;
      }
      // No digits at all, as in "&#;", would otherwise pass as 0.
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

}  // namespace

// Nothing is returned: a text that breaks a rule ends in a RecordSyntaxError, and a plain return
// means that it was read to its end.
void CheckXml(const std::string& text) { XmlReader(text).Read(); }

}  // namespace records
}  // namespace detail
}  // namespace torvane
