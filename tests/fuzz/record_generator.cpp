// The record file generator: a model of the document (maps, sequences,
// matrices, scalars) built from the choices, written out as OpenCV writes
// YAML, XML or JSON, with the layouts a person editing such a file adds
// (comments, blank lines, CRLF line ends, a byte-order mark, the other YAML
// headers), then one defect, either in the model (a wrong count of data
// values, a huge size, a header whose sizes overflow 64 bits, a bad element
// type, a duplicated or empty key, a construct of the syntax that record
// files never hold...) or in the text (a cut, a NUL byte, a tab, a dedent, a
// stray document marker, an unclosed bracket, quote or tag...).
#include "record_generator.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "gzip.hpp"

namespace torvane_fuzz {
namespace {

// The input's bytes as choices; past their end, splitmix64 seeded with a
// hash of all of them.
class Choices {
 public:
  // Keeps the pointer and copies nothing, so the bytes must outlive this object. The hash runs
  // over the whole input at once, which makes the numbers that follow the last byte depend on the
  // input alone: the same input gives the same file on each run.
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {
    uint64_t hash = 1469598103934665603u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211u;
    state_ = hash;
  }

  // A number in [0, n).
  uint32_t Below(uint32_t n) {
    // Nothing is drawn when there is no choice to make, and n = 0 never reaches the modulo below.
    // Callers that may pass an empty size get 0 back, which is not a valid index into an empty
    // container.
    if (n <= 1) return 0;
    uint32_t v = Byte();
    // Spans up to 256 cost one byte of input, larger ones four. Moving a bound from 256 to 257
    // therefore shifts what all later draws read.
    if (n > 256) v |= Byte() << 8 | Byte() << 16 | Byte() << 24;
    // The modulo favours low results a little when n does not divide the range: with n = 95, byte
    // 200 gives 10, and so do 10 and 105.
    return v % n;
  }
  // A zero byte answers yes for whatever n, so input full of zeros takes the rare branch at each
  // such test. With n = 1 the answer is yes and no byte is used.
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  // A number in [lo, hi], for spans below 2^32.
  long long Range(long long lo, long long hi) {
    // The offset is drawn unsigned and added in 64 bits, so negative bounds work: Range(-128, 127)
    // has a span of 256, uses one byte, and maps byte 0 to -128 and byte 255 to 127. A span of
    // exactly 2^32 would be cut to 0 by the cast and give lo each time.
    return lo + static_cast<long long>(Below(static_cast<uint32_t>(hi - lo + 1)));
  }
  // Eight bytes, the first one ending up as the most significant.
  uint64_t Bits64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
  // The table's length comes from its type, so adding an entry needs no other change here, though
  // it alters which entry a given byte selects. The result refers into the table; the tables in
  // this generator are static or outlive the use.
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(static_cast<uint32_t>(N))];
  }

 private:
  // Input first, then the low byte of one splitmix64 step per call. There is no end-of-input
  // signal: a draw cannot fail, so the loops of the generators need no check for it.
  uint32_t Byte() {
    if (pos_ < size_) return data_[pos_++];
    uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return static_cast<uint32_t>((z ^ (z >> 31)) & 0xff);
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint64_t state_;
};

enum class Syntax { kYaml, kXml, kJson };

// One struct serves all kinds, and `kind` decides which fields mean something. For a map, keys[i]
// names items[i], so both vectors must be inserted into, erased from and reordered together; the
// writers index keys by the position in items without a check. For a sequence, keys stays empty.
// Duplicate and empty keys can be represented, which the defects need.
struct Node {
  enum Kind { kInt, kReal, kString, kRaw, kMap, kSeq };
  Kind kind = kInt;
  long long integer = 0;
  double real = 0;
  bool single = false;            // a real of a float matrix, written with 9 digits
  // For a real: 0 writes whole numbers with a bare point, 0 and 1 otherwise use exponent form, 2
  // and 3 the shorter "%g" form. For a string: 0 forces quotes, others drop them where that is
  // possible. For a map in brackets: 0 leaves out the space after the colon in YAML.
  int style = 0;                  // which of the ways of writing it
  std::string text;               // a string's value; a raw node's text, written as it is
  // Being non-empty is also how CollectMatrices recognises a matrix, so clearing it hides the node
  // from later searches.
  std::string tag;                // of a matrix map: "opencv-matrix", as type_id or a YAML tag
  std::string yaml_tag;           // when not empty, the YAML tag as written ("!!" + tag otherwise)
  bool flow = false;              // a map or sequence in brackets
  std::vector<std::string> keys;  // of a map
  std::vector<Node> items;        // of a map or a sequence
};

Node Int(long long v) {
  Node n;
  n.integer = v;
  return n;
}

Node Real(double v, int style, bool single = false) {
  Node n;
  n.kind = Node::kReal;
  n.real = v;
  n.style = style;
  n.single = single;
  return n;
}

Node String(std::string s, int style = 0) {
  Node n;
  n.kind = Node::kString;
  n.text = std::move(s);
  n.style = style;
  return n;
}

// The writers neither quote nor escape such text, nor check it against the syntax. BreakModel
// relies on this to put values into a file that the ordinary formatting could not produce.
Node Raw(std::string s) {
  Node n;
  n.kind = Node::kRaw;
  n.text = std::move(s);
  return n;
}

Node Map() {
  Node n;
  n.kind = Node::kMap;
  return n;
}

Node Seq(bool flow) {
  Node n;
  n.kind = Node::kSeq;
  n.flow = flow;
  return n;
}

// Keeps the two vectors in step. It does not look for an existing key, so callers that need unique
// keys must call Find first, as RandomValue does.
void Add(Node& map, std::string key, Node value) {
  map.keys.push_back(std::move(key));
  map.items.push_back(std::move(value));
}

// Index of `key` in `map`, or -1.
int Find(const Node& map, const std::string& key) {
  // A linear search from the front, so with a duplicated key the first occurrence is found.
  // Callers must test for a negative result before they cast it to size_t.
  for (size_t i = 0; i < map.keys.size(); ++i)
    if (map.keys[i] == key) return static_cast<int>(i);
  return -1;
}

// ---- values ----

double RandomReal(Choices& c) {
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    0.1,
                                    0.5,
                                    1e-7,
                                    1e-300,
                                    -1e300,
                                    123456789.125,
                                    1.7976931348623157e308,
                                    2.2250738585072014e-308,
                                    4.9406564584124654e-324};
  // Four of the eight outcomes have a case of their own; the other four share the default, so half
  // of the values look like calibration data.
  switch (c.Below(8)) {
    case 0:
      return static_cast<double>(c.Range(-1000, 1000));
    case 1:
      return static_cast<double>(c.Range(-1000000, 1000000)) / 1000.0;
    case 2:
      return c.Pick(kSpecial);
    case 3: {  // any finite double, subnormals included
      // Eight drawn bytes are taken as the bit pattern of a double, copied with memcpy because
      // reading them through a cast pointer would be undefined. NaN and the infinities are
      // replaced by 1.5: the number formats used for writing have no spelling for them.
      const uint64_t bits = c.Bits64();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return std::isfinite(v) ? v : 1.5;
    }
    default: {  // as calibration values come: a few digits at some scale
      // A mantissa in [-1, 1] with six decimals, scaled by 10^-6 to 10^6. For example a draw of
      // 250000 gives 0.25, and an exponent draw of 8 gives 10^2, together 25.
      const double mantissa = static_cast<double>(c.Range(-1000000, 1000000)) / 1e6;
      // The cast to int must come before the subtraction: Below returns an unsigned number, and 2
      // - 6 in unsigned arithmetic would be about four billion instead of -4.
      return mantissa * std::pow(10.0, static_cast<int>(c.Below(13)) - 6);
    }
  }
}

float RandomFloat(Choices& c) {
  // One value in six is a raw 32-bit pattern, which reaches subnormal floats that narrowing a
  // typical double would seldom give. Eight bytes are used up although only the low four count.
  if (c.OneIn(6)) {
    const uint32_t bits = static_cast<uint32_t>(c.Bits64());
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return std::isfinite(v) ? v : 0.25f;
  }
  const double v = RandomReal(c);
  // Narrowing a double beyond the range of float is undefined, so the magnitude is tested first:
  // -1e300 becomes 0.75. Tiny values need no test; 1e-300 simply becomes zero.
  return std::fabs(v) <= std::numeric_limits<float>::max() ? static_cast<float>(v) : 0.75f;
}

// Each result fits the type that `depth` names, and Matrix counts on it: its casts to the element
// type lose nothing, so the number written in the file and the one in the expected matrix agree.
long long RandomInt(Choices& c, char depth) {
  switch (depth) {
    case 'u':
      return c.Below(256);
    case 'c':
      return c.Range(-128, 127);
    case 'w':
      return c.Below(65536);
    case 's':
      return c.Range(-32768, 32767);
    default:
      // For 32-bit integers the two limits come up one time in five each, any bit pattern one in
      // five, and modest values the remaining two in five.
      switch (c.Below(5)) {
        case 0:
          return INT_MAX;
        case 1:
          return INT_MIN;
        case 2:
          return static_cast<int32_t>(static_cast<uint32_t>(c.Bits64()));
        default:
          return c.Range(-100000, 100000);
      }
  }
}

// Strings of printable ASCII, many of them what a careless writer would not
// quote.
std::string RandomString(Choices& c) {
  static const char* const kStrings[] = {"SN0042",      "torvane-cam",
                                         "1.2.3",       "stereo \"kit\"",
                                         "maker: a, b", "",
                                         "a b",         "x#y",
                                         "-dash",       "123",
                                         "0x1F",        "true",
                                         "null",        "~",
                                         "a\\b",        "it's",
                                         "<tag>",       "&amp;",
                                         "[1, 2]",      "{a: 1}",
                                         "  lead",      "trail  ",
                                         "#hash",       "%pct",
                                         "!bang",       "*star",
                                         "&anchor",     "@at",
                                         "`tick",       "|pipe",
                                         ">gt",         "?q",
                                         "%YAML:1.0",   "---",
                                         "...",         "nan",
                                         "inf",         ".Inf",
                                         "1e5",         "-1",
                                         "a: b",        "a:b",
                                         "\"",          "'",
                                         "\\",          "<!-- c -->",
                                         "]]>",         "a, b"};
  if (c.OneIn(2)) return c.Pick(kStrings);
  // Zero to 24 characters, so an empty string is possible here as well as from the table.
  std::string s(c.Below(25), ' ');
  // 0x20 plus 0 to 94 covers space to tilde. No line end or control character can occur, and
  // Quoted depends on that, since it escapes none.
  for (char& ch : s) ch = static_cast<char>(0x20 + c.Below(95));
  return s;
}

// Keys are a letter or underscore followed by letters, digits and underscores. YAML and XML write
// keys without quotes, so anything wider would break a file that is meant to be whole.
std::string RandomKey(Choices& c) {
  static const char* const kKeys[] = {"calib_time",
                                      "image_width",
                                      "image_height",
                                      "camera_name",
                                      "distortion_model",
                                      "K",
                                      "P",
                                      "Q",
                                      "P1",
                                      "P2",
                                      "R1",
                                      "R2",
                                      "E",
                                      "F",
                                      "rms",
                                      "nframes",
                                      "flags",
                                      "square_size",
                                      "board_width",
                                      "cameraMatrix",
                                      "distCoeffs",
                                      "serial",
                                      "note",
                                      "a",
                                      "x",
                                      "Camera_1",
                                      "_private",
                                      "image_size",
                                      "baseline"};
  if (c.OneIn(2)) return c.Pick(kKeys);
  static const char kFirst[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  static const char kRest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
  // The - 1 leaves out the literal's terminating NUL, which would otherwise be one of the
  // characters to pick.
  std::string key(1, kFirst[c.Below(sizeof kFirst - 1)]);
  // Up to 11 characters follow the first, so a made-up key has at most 12 before the suffix that
  // reserved names get.
  for (uint32_t n = c.Below(12); n > 0; --n) key += kRest[c.Below(sizeof kRest - 1)];
  // Names that OpenCV gives a meaning of its own (XML's anonymous element,
  // the fields of a matrix) are for the defects.
  for (const char* reserved : {"_", "rows", "cols", "dt", "data", "sizes", "type_id"})
    if (key == reserved) return key + "_";
  return key;
}

// `depth` is the type letter as it appears in "dt": one of u, c, w, s, i, f, d. An additional
// letter needs a case in CvDepth, RandomInt and Matrix alike, because their defaults differ: a
// 64-bit real in the first, a 32-bit integer in the other two.
struct MatrixShape {
  int rows, cols, channels;
  char depth;
};

int CvDepth(char depth) {
  switch (depth) {
    case 'u':
      return CV_8U;
    case 'c':
      return CV_8S;
    case 'w':
      return CV_16U;
    case 's':
      return CV_16S;
    case 'i':
      return CV_32S;
    case 'f':
      return CV_32F;
    default:
      return CV_64F;
  }
}

MatrixShape RandomShape(Choices& c) {
  // The 7 drawn below is the number of letters here and must change with them.
  static const char kDepths[] = "ucwsifd";
  // Zero to four rows and columns, so empty matrices are frequent: one shape in five has no rows.
  // One in three has 2 to 4 channels. The braces also fix the order of the draws, since an
  // initializer list is evaluated from left to right.
  return {static_cast<int>(c.Below(5)), static_cast<int>(c.Below(5)),
          c.OneIn(3) ? static_cast<int>(2 + c.Below(3)) : 1, kDepths[c.Below(7)]};
}

// An "opencv-matrix" map of `shape` with values from the choices, and in
// `expected` (when given) the matrix that reading it gives.
Node Matrix(Choices& c, const MatrixShape& shape, cv::Mat* expected) {
  // The header fields go in first and in the order rows, cols, dt, data. One loop then puts each
  // value both into the node to be written and into the cv::Mat, so the two cannot drift apart.
  Node m = Map();
  m.tag = "opencv-matrix";
  Add(m, "rows", Int(shape.rows));
  Add(m, "cols", Int(shape.cols));
  // One channel is written as the letter alone ("d"), more with the count in front ("3f"). The
  // style expression turns draws 0 to 3 into 1, 2, 3, 0, so one type in four asks for quotes. "3f"
  // is quoted in any case, because it begins with a digit.
  Add(m, "dt",
      String(shape.channels > 1 ? std::to_string(shape.channels) + shape.depth
                                : std::string(1, shape.depth),
             static_cast<int>(1 + c.Below(4)) % 4));
  Node data = Seq(true);
  // Counts single values, not elements: a 2 x 3 matrix of two channels holds 12. The sizes passed
  // in are small enough for int, at most 47 x 47 from BreakModel.
  const int count = shape.rows * shape.cols * shape.channels;
  cv::Mat mat;
  // With no values the matrix stays default-constructed, so a shape such as 0 x 3 of floats is
  // expected back as a plain empty cv::Mat with neither its sizes nor its type kept.
  if (count > 0)
    mat.create(shape.rows, shape.cols, CV_MAKETYPE(CvDepth(shape.depth), shape.channels));
  // Drawn once, so all the reals of a matrix share one notation.
  const int style = static_cast<int>(c.Below(4));
  // `k` runs row by row with the channels of an element side by side. Indexing from the pointer to
  // row 0 is valid because create() allocates the rows without gaps.
  for (int k = 0; k < count; ++k) {
    switch (shape.depth) {
      case 'f': {
        const float v = RandomFloat(c);
        mat.ptr<float>()[k] = v;
        // The `single` mark selects nine significant digits, which is enough for a float to come
        // back bit for bit after it has gone through decimal text.
        data.items.push_back(Real(v, style, true));
        break;
      }
      case 'd': {
        const double v = RandomReal(c);
        mat.ptr<double>()[k] = v;
        data.items.push_back(Real(v, style));
        break;
      }
      default: {
        const long long v = RandomInt(c, shape.depth);
        switch (shape.depth) {
          case 'u':
            mat.ptr<uint8_t>()[k] = static_cast<uint8_t>(v);
            break;
          case 'c':
            mat.ptr<int8_t>()[k] = static_cast<int8_t>(v);
            break;
          case 'w':
            mat.ptr<uint16_t>()[k] = static_cast<uint16_t>(v);
            break;
          case 's':
            mat.ptr<int16_t>()[k] = static_cast<int16_t>(v);
            break;
          default:
            mat.ptr<int32_t>()[k] = static_cast<int32_t>(v);
        }
        data.items.push_back(Int(v));
      }
    }
  }
  Add(m, "data", std::move(data));
  // Assigning a cv::Mat shares its reference-counted buffer, so the values live on after the local
  // header is gone.
  if (expected != nullptr) *expected = mat;
  return m;
}

// A value of any kind for an extra key; `depth` bounds the nesting. Inside
// brackets, no matrices.
Node RandomValue(Choices& c, int depth, bool in_flow = false) {
  // The bound shuts out kinds by their case number. At depth 0 only the three scalars remain,
  // which ends the recursion; inside brackets 7 leaves out the matrix, whose tagged block form
  // cannot stand there. A new kind has to be placed with these cut-offs in mind.
  const uint32_t kinds = depth <= 0 ? 3 : in_flow ? 7 : 8;
  switch (c.Below(kinds)) {
    case 0:
      return Int(c.OneIn(3) ? RandomInt(c, 'i') : c.Range(-100, 1000));
    case 1:
      return Real(RandomReal(c), static_cast<int>(c.Below(4)));
    case 2:
      return String(RandomString(c), static_cast<int>(c.Below(4)));
    case 3:
    case 4: {  // a sequence, in brackets over one or more lines, or one item a line
      // Inside brackets the sequence must be in brackets too, since YAML does not allow an
      // indented block there. Otherwise two of three are.
      Node s = Seq(in_flow || c.Below(3) != 0);
      // Usually zero to five items; one time in eight up to 39, long enough to be broken over
      // several lines. The flow flag is passed on so that the items obey the same restriction.
      for (uint32_t n = c.Below(c.OneIn(8) ? 40 : 6); n > 0; --n)
        s.items.push_back(RandomValue(c, depth - 1, s.flow));
      return s;
    }
    case 5:
    case 6: {
      Node m = Map();
      m.flow = in_flow || c.OneIn(3);
      m.style = static_cast<int>(c.Below(2));
      for (uint32_t n = c.Below(5); n > 0; --n) {
        std::string key = RandomKey(c);
        // A name drawn twice is dropped, so the map may hold fewer than `n` entries. Duplicates
        // would otherwise turn up in files that count as whole.
        if (Find(m, key) < 0) Add(m, key, RandomValue(c, depth - 1, m.flow));
      }
      return m;
    }
    default:
      return Matrix(c, RandomShape(c), nullptr);
  }
}

// ---- writing ----

struct Writer {
  Syntax syntax;
  // A reference to the same stream that built the model: layout draws go on where the model's
  // stopped, so adding a draw anywhere in the writers changes all that is read after it.
  Choices& c;
  // Write fills this struct by position with the syntax, the choices and an empty text, so these
  // first three members must keep their order.
  std::string out;
  // A soft limit: a line is broken after the comma that follows it, so it may run over by the
  // length of an item.
  size_t wrap = 70;       // where flow collections break their lines
  bool comments = false;  // YAML and XML comments between entries
  bool blank_lines = false;
};

// A negative count is taken as zero; cast directly to size_t it would ask for an enormous string.
std::string Spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// Characters since the last line feed: for "ab", a line feed and "cde", 6 - 2 - 1 = 3. It knows
// only the line feed, one reason why CRLF ends are put in after all else is written.
size_t Column(const std::string& out) {
  const size_t nl = out.rfind('\n');
  return nl == std::string::npos ? out.size() : out.size() - nl - 1;
}

// Reals are written with enough digits to be read back exactly, and with a point or an exponent so
// that they stay reals. The value must be finite, as those from RandomReal and RandomFloat are.
std::string FormatReal(const Node& n, Syntax syntax) {
  char buf[64];
  const double v = n.real;
  // OpenCV writes a whole number as "3." ("3.0" in JSON).
  if (n.style == 0 && v == std::floor(v) && std::fabs(v) < 1e15) {
    // Below 1e15 the digits are exact. 3 becomes "3." or "3.0", and negative zero keeps its sign
    // as "-0." or "-0.0".
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return std::string(buf) + (syntax == Syntax::kJson ? ".0" : ".");
  }
  // "%.8e" and "%.9g" both give 9 significant digits, "%.16e" and "%.17g" both 17: what a float
  // and a double need to survive the round trip. 0.1 as a double in style 1 comes out as
  // 1.0000000000000001e-01.
  if (n.single)
    std::snprintf(buf, sizeof buf, n.style < 2 ? "%.8e" : "%.9g", v);
  else
    std::snprintf(buf, sizeof buf, n.style < 2 ? "%.16e" : "%.17g", v);
  // A whole number from "%g" must stay a real: OpenCV reads an integer
  // beyond the range of int wrapped to 32 bits.
  if (std::strpbrk(buf, ".e") == nullptr) std::strcat(buf, syntax == Syntax::kJson ? ".0" : ".");
  return buf;
}

// Compares ASCII ranges directly, so the result does not vary with the locale as isalpha's may.
bool IsLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// Text that every syntax reads back as the same string without quotes: a
// letter, then letters, digits, '_', '.', '-', and single spaces inside (not
// in XML, which OpenCV quotes then).
bool PlainSafe(const std::string& s, bool spaces) {
  // Besides refusing empty text and a trailing space, the test of the first character makes the
  // loop's look at s[i - 1] valid: at index 0 the letter test already succeeds and the rest is
  // skipped.
  if (s.empty() || !IsLetter(s[0]) || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    // "torvane-cam" passes, "a b" passes only with `spaces`, "a" and "b" two spaces apart fail,
    // and so does "1.2.3" for its leading digit.
    const bool ok = IsLetter(ch) || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' ||
                    ch == '-' || (spaces && ch == ' ' && s[i - 1] != ' ');
    if (!ok) return false;
  }
  return true;
}

// One pass over the input, so the ampersands and backslashes it adds are not escaped again. In
// YAML and JSON only the quote and the backslash are escaped; a control character would go out as
// it is, so string values must not contain any.
std::string Quoted(const std::string& s, Syntax syntax) {
  std::string out = "\"";
  for (const char ch : s) {
    if (syntax == Syntax::kXml) {
      switch (ch) {
        case '"':
          out += "&quot;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          out += ch;
      }
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

// Serves scalars only. The default case is meant for raw nodes; a map or sequence passed here
// would come out as its empty text, so callers sort those out first.
std::string Scalar(const Node& n, Syntax syntax) {
  switch (n.kind) {
    case Node::kInt:
      return std::to_string(n.integer);
    case Node::kReal:
      return FormatReal(n, syntax);
    case Node::kString:
      // Quotes are dropped only on request and only where the text allows it. "stereo kit" with
      // style 1 is bare in YAML but quoted in XML, where a space would separate two values, and
      // JSON strings have quotes in all cases.
      if (syntax != Syntax::kJson && n.style != 0 && PlainSafe(n.text, syntax == Syntax::kYaml))
        return n.text;
      return Quoted(n.text, syntax);
    default:
      return n.text;
  }
}

// YAML and XML keys go out unchanged and unescaped. That is sound for what RandomKey makes, and it
// is what lets the odd keys of BreakModel damage the syntax.
std::string Key(const std::string& key, Syntax syntax) {
  return syntax == Syntax::kJson ? Quoted(key, syntax) : key;
}

// Emits whole lines, so the output must be at the start of a line when this is called.
void MaybeComment(Writer& w, int indent) {
  if (w.blank_lines && w.c.OneIn(5)) w.out += "\n";
  // With comments off the test stops before its draw, so no input is spent on it.
  if (!w.comments || !w.c.OneIn(4)) return;
  // None of these texts contains two hyphens in a row, which XML forbids inside a comment.
  // Additions must keep to that.
  static const char* const kTexts[] = {"calibrated 2024-05-01", "units: mm", "left camera", "",
                                       "values: M1 D1 - R T",   "TODO"};
  const std::string text = w.c.Pick(kTexts);
  // Half of the YAML comments start in column 0 whatever the depth of the entry, the others line
  // up with it.
  if (w.syntax == Syntax::kYaml)
    w.out += Spaces(w.c.OneIn(2) ? 0 : indent) + "#" + (text.empty() ? "" : " " + text) + "\n";
  else
    w.out += Spaces(indent) + "<!-- " + text + " -->\n";
}

// Declared ahead because Flow and FlowItem call each other for nested collections.
void Flow(Writer& w, const Node& n, int indent);

// One item of a flow collection (or a key and its value).
void FlowItem(Writer& w, const Node& n, int indent) {
  if (n.kind == Node::kMap || n.kind == Node::kSeq)
    Flow(w, n, indent);
  else
    w.out += Scalar(n, w.syntax);
}

// "[ a, b, c ]" or "{ k: v }", broken over lines deeper than `indent`.
void Flow(Writer& w, const Node& n, int indent) {
  // No tag is written here. YamlValue writes it before it calls, and JsonValue sends tagged maps
  // to its block form instead.
  const bool map = n.kind == Node::kMap;
  const char* open = map ? "{" : "[";
  const char* close = map ? "}" : "]";
  // An empty collection is written without inner spaces, "[]" or "{}". YAML relies on this form as
  // well, because an empty block would leave nothing after the key.
  if (n.items.empty()) {
    w.out += std::string(open) + close;
    return;
  }
  w.out += std::string(open) + " ";
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (i > 0) {
      w.out += ",";
      // Tested after the comma, so a break never separates an item from its comma. Nested
      // collections get the same `indent`, so their continuation lines start in the same column as
      // the outer ones.
      if (Column(w.out) > w.wrap)
        w.out += "\n" + Spaces(indent + 4);
      else
        w.out += " ";
    }
    if (map)
      w.out += Key(n.keys[i], w.syntax) +
               (w.syntax == Syntax::kYaml && n.style == 0 ? ":" : ": ");  // OpenCV's "x:1"
    FlowItem(w, n.items[i], indent);
  }
  w.out += std::string(" ") + close;
}

void YamlEntry(Writer& w, const std::string& key, const Node& n, int indent);

// What follows "key:" or "-" at `indent`, to the end of its lines.
void YamlValue(Writer& w, const Node& n, int indent) {
  // The caller has written up to the colon or hyphen without a space. Each branch therefore begins
  // with a space or a line end, and leaves the output at the start of a fresh line, which the next
  // entry needs.
  if (n.kind == Node::kMap) {
    // `yaml_tag` replaces the normal tag text entirely, so a defect can put any characters in its
    // place, comments and anchors included.
    if (!n.tag.empty()) w.out += " " + (n.yaml_tag.empty() ? "!!" + n.tag : n.yaml_tag);
    // An empty map is written as "{}" even with a tag, since a key followed by nothing would not
    // read as a map. A tagged map that has items takes the block form whatever its `flow` says.
    if (n.items.empty() || (n.flow && n.tag.empty())) {
      w.out += " ";
      Flow(w, n, indent);
      w.out += "\n";
      return;
    }
    w.out += "\n";
    for (size_t i = 0; i < n.items.size(); ++i) YamlEntry(w, n.keys[i], n.items[i], indent + 3);
    return;
  }
  if (n.kind == Node::kSeq) {
    if (n.flow || n.items.empty()) {
      w.out += " ";
      Flow(w, n, indent);
      w.out += "\n";
      return;
    }
    w.out += "\n";
    for (const Node& item : n.items) {
      // The item's value is handed the column of its hyphen as indent, so a map inside a sequence
      // puts its keys three columns further in, on the lines below the hyphen.
      w.out += Spaces(indent + 3) + "-";
      YamlValue(w, item, indent + 3);
    }
    return;
  }
  // Kept in a variable because its first character decides below whether a comment may follow: a
  // quoted string can take one, a bare one cannot. Raw text is left out of that test; it may be
  // empty, and an added comment would alter the defect it carries.
  const std::string scalar = Scalar(n, w.syntax);
  w.out += " " + scalar;
  // OpenCV reads a comment after a plain string as part of it.
  if (w.comments && n.kind != Node::kRaw && (n.kind != Node::kString || scalar[0] == '"') &&
      w.c.OneIn(8))
    w.out += " # note";
  w.out += "\n";
}

// Comment and blank lines go before the key, never between the key and its value.
void YamlEntry(Writer& w, const std::string& key, const Node& n, int indent) {
  MaybeComment(w, indent);
  w.out += Spaces(indent) + key + ":";
  YamlValue(w, n, indent);
}

// Writes one element with all its content. `flow` and `yaml_tag` play no part here: XML has one
// layout for collections, and the tag goes into the type_id attribute.
void XmlEntry(Writer& w, const std::string& key, const Node& n, int indent) {
  MaybeComment(w, indent);
  w.out += Spaces(indent) + "<" + key;
  if (!n.tag.empty()) w.out += " type_id=\"" + n.tag + "\"";
  w.out += ">";
  if (n.kind == Node::kMap) {
    if (!n.items.empty()) {
      w.out += "\n";
      for (size_t i = 0; i < n.items.size(); ++i) XmlEntry(w, n.keys[i], n.items[i], indent + 2);
      // OpenCV closes the element on its last child's line.
      if (w.c.OneIn(2) && w.out.back() == '\n') w.out.pop_back();
      // Indentation is added only when the closing tag starts a line of its own. If the line end
      // was just removed, the tag follows the last child directly.
      if (w.out.back() == '\n') w.out += Spaces(indent);
    }
  } else if (n.kind == Node::kSeq) {
    // Scalars are separated by white space alone, while nested maps and sequences become elements
    // named "_". The last scalar is followed by the closing tag on the same line.
    if (!n.items.empty()) {
      w.out += "\n" + Spaces(indent + 2);
      // True while the output stands at the start of an indented line, where no separator is
      // wanted. It is set again after each nested element, which ends its own line.
      bool first = true;
      for (const Node& item : n.items) {
        if (item.kind == Node::kMap || item.kind == Node::kSeq) {
          if (!first) w.out += "\n";
          XmlEntry(w, "_", item, indent + 2);
          w.out += Spaces(indent + 2);
          first = true;
          continue;
        }
        if (!first) w.out += Column(w.out) > w.wrap ? "\n" + Spaces(indent + 2) : " ";
        w.out += Scalar(item, w.syntax);
        first = false;
      }
    }
  } else {
    w.out += Scalar(n, w.syntax);
  }
  w.out += "</" + key + ">\n";
}

// Writes the value with no comma or line end after it, because only the parent knows whether
// another member follows. The first line is not indented either: it continues the caller's line.
void JsonValue(Writer& w, const Node& n, int indent) {
  if ((n.kind == Node::kMap || n.kind == Node::kSeq) && n.tag.empty() &&
      (n.flow || n.items.empty())) {
    Flow(w, n, indent);
    return;
  }
  if (n.kind == Node::kMap) {
    w.out += "{\n";
    // In JSON the tag is an ordinary member and goes first. Its comma depends on whether fields
    // follow, since JSON allows none before a closing brace.
    if (!n.tag.empty())
      w.out += Spaces(indent + 4) + "\"type_id\": \"" + n.tag + "\"" +
               (n.items.empty() ? "" : ",") + "\n";
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (w.blank_lines && w.c.OneIn(8)) w.out += "\n";
      w.out += Spaces(indent + 4) + Key(n.keys[i], w.syntax) + ": ";
      JsonValue(w, n.items[i], indent + 4);
      // The comma goes after all members but the last, keeping the output valid JSON.
      w.out += std::string(i + 1 < n.items.size() ? "," : "") + "\n";
    }
    w.out += Spaces(indent) + "}";
  } else if (n.kind == Node::kSeq) {
    w.out += "[\n";
    for (size_t i = 0; i < n.items.size(); ++i) {
      w.out += Spaces(indent + 4);
      JsonValue(w, n.items[i], indent + 4);
      w.out += std::string(i + 1 < n.items.size() ? "," : "") + "\n";
    }
    w.out += Spaces(indent) + "]";
  } else {
    w.out += Scalar(n, w.syntax);
  }
}

// ---- the record ----

struct Document {
  Syntax syntax = Syntax::kYaml;
  Node root = Map();
  // Holds all the keys of the record, those left out of this file included. Build uses it to keep
  // extra entries off these names, and the defects use it to aim at values that matter.
  std::vector<std::string> record_keys;  // the keys the loader reads
  // Filled while the model is built and not updated by a defect, so it describes the record as it
  // was before any damage. A key that is left out keeps its default here.
  Expected expected;
};

// `key` is the position in Build's list M1, D1, M2, D2, R, T: odd numbers up to 3 are the
// distortions, 5 the translation, the rest 3 x 3. One in six gets an arbitrary shape and type,
// which is still a well-formed matrix.
MatrixShape CalibrationShape(Choices& c, int key) {
  if (c.OneIn(6)) return RandomShape(c);
  switch (key) {
    case 1:
    case 3: {  // distortion: a row or a column of 4, 5, 8, 12 or 14
      // 5 is listed three times, so it comes up in about three of seven cases.
      static const int kCounts[] = {4, 5, 5, 5, 8, 12, 14};
      const int n = c.Pick(kCounts);
      return c.OneIn(3) ? MatrixShape{n, 1, 1, 'd'} : MatrixShape{1, n, 1, 'd'};
    }
    case 5:
      return {3, 1, 1, c.OneIn(3) ? 'f' : 'd'};
    default:
      return {3, 3, 1, 'd'};
  }
}

// Record strings: what such fields hold, quoted where needed.
std::string RecordString(Choices& c) {
  static const char* const kValues[] = {"SN0042", "1.2.3",          "torvane-cam", "stereo kit",
                                        "Maker",  "stereo \"kit\"", "maker: a, b", "",
                                        "v2",     "cam 0"};
  return c.OneIn(2) ? c.Pick(kValues) : RandomString(c);
}

// Returns the number to write and stores the one the loader is expected to give, which is held to
// 0..65535: 70000 is written as such but expected as 65535, and -5 as 0. Four draws in six are in
// range already.
int RecordId(Choices& c, int* stored) {
  int v;
  switch (c.Below(6)) {
    case 0:
      v = static_cast<int>(c.Range(-100000, 200000));
      break;
    case 1:
      v = c.OneIn(2) ? INT_MAX : INT_MIN;
      break;
    default:
      v = static_cast<int>(c.Below(65536));
  }
  *stored = std::clamp(v, 0, 65535);
  return v;
}

Document Build(Choices& c, Record record) {
  Document doc;
  // Two of the four outcomes are YAML, so it comes up twice as often as XML or JSON.
  const uint32_t syntax = c.Below(4);
  doc.syntax = syntax < 2 ? Syntax::kYaml : syntax == 2 ? Syntax::kXml : Syntax::kJson;
  // Collected apart from the root so that pairs can be shuffled as units before Add splits them
  // into keys and items.
  std::vector<std::pair<std::string, Node>> entries;
  Expected& e = doc.expected;
  // Each key of the record is missing about once in twelve, which exercises the defaults of the
  // loader.
  auto present = [&] { return !c.OneIn(12); };
  switch (record) {
    case Record::kCalibration: {
      static const char* const kKeys[] = {"M1", "D1", "M2", "D2", "R", "T"};
      // `k` serves as index of the name, as argument to CalibrationShape and as slot in the
      // expected matrices, so the three orders must agree.
      for (int k = 0; k < 6; ++k) {
        doc.record_keys.push_back(kKeys[k]);
        if (present())
          entries.emplace_back(kKeys[k], Matrix(c, CalibrationShape(c, k), &e.calib[k]));
      }
      break;
    }
    case Record::kInitParameters:
      doc.record_keys = {"name", "framerate"};
      if (present()) {
        e.name = RecordString(c);
        // Styles 0 to 2: one in three asks for quotes, the others go without them where the text
        // permits.
        entries.emplace_back("name", String(e.name, static_cast<int>(c.Below(3))));
      }
      if (present()) {
        static const int kRates[] = {30, 60, 15, 25, 0, -1, 120, INT_MAX, INT_MIN};
        e.framerate = c.OneIn(2) ? c.Pick(kRates) : static_cast<int>(c.Range(-1000, 1000));
        entries.emplace_back("framerate", Int(e.framerate));
      }
      break;
    case Record::kCameraInformation: {
      doc.record_keys = {"sn", "ver", "pro", "mfr", "pid", "vid"};
      // In the order of the first four record keys, which the loop pairs up by position. Inserting
      // a key before "pid" would shift them.
      std::string* fields[] = {&e.sn, &e.ver, &e.pro, &e.mfr};
      for (int k = 0; k < 4; ++k)
        if (present()) {
          *fields[k] = RecordString(c);
          entries.emplace_back(doc.record_keys[k],
                               String(*fields[k], static_cast<int>(c.Below(3))));
        }
      if (present()) entries.emplace_back("pid", Int(RecordId(c, &e.pid)));
      if (present()) entries.emplace_back("vid", Int(RecordId(c, &e.vid)));
      break;
    }
  }
  // Extra keys: other records' keys too, as a file holding several has them.
  static const char* const kOtherKeys[] = {"name", "framerate", "sn", "pid", "M1", "R"};
  // Zero to three extra entries, or up to eight one time in four.
  for (uint32_t n = c.Below(c.OneIn(4) ? 9 : 4); n > 0; --n) {
    std::string key = c.OneIn(5) ? c.Pick(kOtherKeys) : RandomKey(c);
    // A name counts as taken if the record uses it, even when it was left out above: adding it
    // would give the loader a value that `expected` does not know. A rejected name is not redrawn.
    bool taken =
        std::find(doc.record_keys.begin(), doc.record_keys.end(), key) != doc.record_keys.end();
    for (const auto& entry : entries) taken = taken || entry.first == key;
    if (!taken) entries.emplace_back(key, RandomValue(c, c.OneIn(4) ? 3 : 2));
  }
  // Two files in three are shuffled with Fisher-Yates: the last open place is swapped with a
  // random one up to and including itself, then the next one down. The others list the record's
  // keys first.
  if (c.Below(3) != 0)  // in any order
    for (size_t i = entries.size(); i > 1; --i)
      std::swap(entries[i - 1], entries[c.Below(static_cast<uint32_t>(i))]);
  for (auto& entry : entries) Add(doc.root, entry.first, std::move(entry.second));
  return doc;
}

// The root's entries that the loader reads, else any.
Node* PickEntry(Choices& c, Document& doc, std::string* key = nullptr) {
  // Returns a pointer into the root's items, or null when there are none. It is valid only until
  // an entry is added or removed, so callers assign through it at once.
  Node& root = doc.root;
  if (root.items.empty()) return nullptr;
  std::vector<size_t> wanted;
  for (size_t i = 0; i < root.keys.size(); ++i)
    if (std::find(doc.record_keys.begin(), doc.record_keys.end(), root.keys[i]) !=
        doc.record_keys.end())
      wanted.push_back(i);
  // When the loader reads any of the entries, three picks in four come from those; the fourth is
  // drawn from all, so it may still hit one.
  const size_t i = !wanted.empty() && !c.OneIn(4)
                       ? wanted[c.Below(static_cast<uint32_t>(wanted.size()))]
                       : c.Below(static_cast<uint32_t>(root.items.size()));
  if (key != nullptr) *key = root.keys[i];
  return &root.items[i];
}

// Goes through the tree depth first and collects each node with a tag. The pointers stay valid as
// long as no vector along their path grows or shrinks.
void CollectMatrices(Node& n, std::vector<Node*>& out) {
  if (!n.tag.empty()) out.push_back(&n);
  for (Node& item : n.items) CollectMatrices(item, out);
}

// A matrix of the document, one that the loader reads when there is one; a
// new one under a record key when there is none.
Node& PickMatrix(Choices& c, Document& doc) {
  // Matrices are sorted by the root key they lie under, so one nested deep below an extra key
  // lands in `all`. The defects call this at the start, since the fallback at the end may add an
  // entry to the root and move the others.
  std::vector<Node*> wanted, all;
  for (size_t i = 0; i < doc.root.items.size(); ++i) {
    std::vector<Node*>& list = std::find(doc.record_keys.begin(), doc.record_keys.end(),
                                         doc.root.keys[i]) != doc.record_keys.end()
                                   ? wanted
                                   : all;
    CollectMatrices(doc.root.items[i], list);
  }
  // Always a matrix the loader reads if there are no others, else three times in four.
  if (!wanted.empty() && (all.empty() || !c.OneIn(4)))
    return *wanted[c.Below(static_cast<uint32_t>(wanted.size()))];
  if (!all.empty()) return *all[c.Below(static_cast<uint32_t>(all.size()))];
  // The key is picked without looking whether the root has it. In a document whose "name" is a
  // string, for instance, the new matrix may come under a second "name".
  Add(doc.root, doc.record_keys[c.Below(static_cast<uint32_t>(doc.record_keys.size()))],
      Matrix(c, RandomShape(c), nullptr));
  return doc.root.items.back();
}

// Raw values of each syntax that no record file holds.
std::string ForeignValue(Choices& c, Syntax syntax) {
  // Entries of several lines bring their own indentation, since raw text is copied as it stands.
  // Three spaces make them deeper than a key at the root.
  static const char* const kYaml[] = {"&a 1",
                                      "*a",
                                      "!!binary |\n   AAAA",
                                      "!!str 5",
                                      "!!int 5",
                                      "!foo 5",
                                      "!<tag:yaml.org,2002:str> x",
                                      "|\n   text",
                                      ">\n   folded\n   text",
                                      "? x",
                                      "[ 1, 2",
                                      "{ a: 1",
                                      "'it''s'",
                                      "\"\\u0041\"",
                                      "\"\\x41\"",
                                      "\"\\q\"",
                                      "~",
                                      "null",
                                      "true",
                                      "0x10",
                                      "0o17",
                                      "1_000",
                                      ".5",
                                      "+.inf",
                                      ".NaN",
                                      "1e",
                                      "- 1",
                                      "{ a: 1, a: 2 }",
                                      "[ ]]",
                                      "\"a\" b",
                                      "a: b: c",
                                      "!!opencv-matrix",
                                      "&a [ *a ]",
                                      "\"\\"};
  static const char* const kXml[] = {"<![CDATA[1]]>",
                                     "&e;",
                                     "&#49;",
                                     "&#x31;",
                                     "&#0;",
                                     "&lt;",
                                     "&amp",
                                     "<_>1</_>",
                                     "<x/>",
                                     "1<!-- c -->2",
                                     "\"open",
                                     "<a>1</b>",
                                     "<![CDATA[",
                                     "]]>",
                                     "<!DOCTYPE x>",
                                     "<?pi x?>",
                                     "&#x110000;",
                                     "&#65;&#66;",
                                     "<_ type_id=\"opencv-matrix\"></_>",
                                     "< x>",
                                     "</>",
                                     "&quot;",
                                     "1 2 3"};
  // The Unicode escapes are spelled out with their backslashes, so no entry contains a real NUL
  // byte and the conversion to std::string keeps them whole.
  static const char* const kJson[] = {"true",        "false",
                                      "null",        "\"\\u0041\"",
                                      "\"\\u00e9\"", "\"\\ud800\"",
                                      "\"\\u0000\"", "\"\\x41\"",
                                      "'single'",    "NaN",
                                      "Infinity",    "-Infinity",
                                      "01",          "1.",
                                      ".5",          "+1",
                                      "1e",          "[1, 2,]",
                                      "{\"a\": 1,}", "[1 2]",
                                      "{\"a\" 1}",   "\"a\" \"b\"",
                                      "{}",          "[]",
                                      "\"\\u00\"",   "{\"type_id\": \"opencv-matrix\"}",
                                      "-",           "\"\\/\"",
                                      "1e400"};
  switch (syntax) {
    case Syntax::kYaml:
      return c.Pick(kYaml);
    case Syntax::kXml:
      return c.Pick(kXml);
    default:
      return c.Pick(kJson);
  }
}

// Lines of each syntax that no record file holds, put between others.
std::string ForeignLine(Choices& c, Syntax syntax) {
  // The lines in all three tables end with a line feed. BreakText inserts them at a line start and
  // removes the final character for the defect's name, so a new one must end likewise.
  static const char* const kYaml[] = {"? x\n",
                                      "- 1\n",
                                      "&a x: 1\n",
                                      "x: *a\n",
                                      "!!map\n",
                                      "x: |\n  text\n",
                                      "x: >\n  text\n",
                                      "{a: 1}\n",
                                      "[1, 2]\n",
                                      "x: !!binary |\n  AAAA\n",
                                      "\"key\": 1\n",
                                      "'key': 1\n",
                                      "%TAG ! tag:x,2000:\n",
                                      "%YAML 1.1\n",
                                      "--- !!map\n",
                                      "!foo x: 1\n",
                                      "x?y-\n",
                                      "x: !!opencv-matrix\n",
                                      ":\n",
                                      "? - a\n  - b\n: 1\n"};
  static const char* const kXml[] = {"<![CDATA[x]]>\n",
                                     "<!DOCTYPE opencv_storage>\n",
                                     "<!DOCTYPE x [<!ENTITY e \"v\">]>\n",
                                     "<?pi?>\n",
                                     "<x a=1>2</x>\n",
                                     "<x/>\n",
                                     "<x>&e;</x>\n",
                                     "<x>&#0;</x>\n",
                                     "<x>&#x110000;</x>\n",
                                     "</opencv_storage>\n",
                                     "<opencv_storage>\n",
                                     "<?xml version=\"1.0\"?>\n",
                                     "<_>1</_>\n",
                                     "<x type_id=\"opencv-matrix\"><rows>1</rows></x>\n",
                                     "<!-- -- -->\n",
                                     "<x>1</y>\n"};
  static const char* const kJson[] = {"\"x\": true,\n",
                                      "\"x\": null,\n",
                                      "\"x\": \"\\u0041\",\n",
                                      "\"x\": \"\\ud800\",\n",
                                      "\"x\": [1, 2,],\n",
                                      "// c\n",
                                      "/* c */\n",
                                      "\"x\": 'a',\n",
                                      "\"x\": NaN,\n",
                                      "\"x\": 01,\n",
                                      ",\n",
                                      "\"x\" 1,\n",
                                      "{\n",
                                      "}\n",
                                      "\"\": 1,\n",
                                      "\"x\": {\"y\": [\n"};
  switch (syntax) {
    case Syntax::kYaml:
      return c.Pick(kYaml);
    case Syntax::kXml:
      return c.Pick(kXml);
    default:
      return c.Pick(kJson);
  }
}

// A value nested `depth` deep, written as raw text.
std::string Nested(Choices& c, Syntax syntax, int depth) {
  // Built as text because a tree of Nodes that deep would make the writers and the destructor of
  // Node recurse once per level.
  std::string open, close;
  if (syntax == Syntax::kXml) {
    open = "<a>";
    close = "</a>";
  } else if (c.OneIn(2)) {
    open = "[";
    close = "]";
  } else {
    open = syntax == Syntax::kJson ? "{\"a\": " : "{ a: ";
    close = "}";
  }
  std::string out;
  // Exactly the length of the closed form: depth 3 with square brackets needs 3 x 2 + 1 = 7
  // characters, "[[[1]]]".
  out.reserve(static_cast<size_t>(depth) * (open.size() + close.size()) + 1);
  for (int i = 0; i < depth; ++i) out += open;
  out += "1";
  if (c.OneIn(8)) return out;  // never closed
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// Sizes near the limits of a matrix's header, and one past them.
long long HugeSize(Choices& c) {
  // Small sizes are mixed in so that one huge dimension can also meet an ordinary one, or a zero
  // that makes the whole product vanish.
  static const long long kSizes[] = {
      1LL << 30, (1LL << 31) - 1, (1LL << 30) + 1, 1LL << 20, (1LL << 20) + 1,
      1LL << 16, 46341,           1LL << 10,       3,         1,
      0,         1LL << 31,       1LL << 32};
  return c.OneIn(6) ? c.Range(0, INT_MAX) : c.Pick(kSizes);
}

// Makes `m` a matrix whose header promises more than any memory holds: 2-D
// or n-d, its sizes near 2^30 and 2^31 - 1 or powers of two whose product
// with the channels and the bytes of a value comes to exactly 2^64 (0 once
// wrapped, which empty data matches), its element type of many channels;
// its data mostly emptied. The name of what was made.
std::string OverflowingHeader(Choices& c, Node& m) {
  // Element types by log2 of their bytes, channels and value together.
  static const struct {
    const char* dt;
    // For "64s", 64 channels of 2 bytes are 128 = 2^7, hence 7. -1 marks types whose element size
    // is not a power of two, such as "3c" with 3 bytes; they can only take the branch with sizes
    // from HugeSize.
    int log2;
  } kTypes[] = {{"16u", 4},  {"8w", 4},    {"2d", 4},    {"4f", 4},  {"32u", 5},   {"64s", 7},
                {"128f", 9}, {"256d", 11}, {"8u", 3},    {"d", 3},   {"u", 0},     {"h", 1},
                {"4u", 2},   {"5u", -1},   {"511d", -1}, {"3c", -1}, {"510w", -1}, {"7i", -1}};
  const auto& type = c.Pick(kTypes);
  const bool nd = c.OneIn(2);
  std::vector<long long> sizes;
  if (type.log2 >= 0 && c.OneIn(2)) {
    // Powers of two, each at most 2^30, whose exponents with the type's make
    // 64 (now and then 63 or 65, either side of the wrap), as far as the
    // sizes reach.
    int left = 64 - type.log2 + static_cast<int>(c.OneIn(5) ? c.Range(-1, 1) : 0);
    // Two sizes for the plain form. The n-dimensional form has one to six, or up to 32 one time in
    // four.
    const int dims = nd ? static_cast<int>(1 + c.Below(c.OneIn(4) ? 32 : 6)) : 2;
    for (int i = 0; i < dims; ++i) {
      // `least` is what this size must take so that the remaining ones, at 30 each, can still use
      // up `left`. Example for "256d" and two sizes: left = 64 - 11 = 53, so the first exponent
      // lies in 23..30. If it is 25, 28 is left, and the second must be 28: 25 + 28 + 11 = 64.
      const int least = std::clamp(left - 30 * (dims - i - 1), 0, 30), most = std::min(30, left);
      // Once `left` is used up both bounds are 0 and the remaining sizes become 1. Equal bounds
      // need no draw.
      const int e = least >= most ? least : static_cast<int>(c.Range(least, most));
      sizes.push_back(1LL << e);
      left -= e;
    }
  } else {
    const int dims = nd ? static_cast<int>(1 + c.Below(c.OneIn(4) ? 32 : 6)) : 2;
    for (int i = 0; i < dims; ++i) sizes.push_back(HugeSize(c));
  }
  if (c.OneIn(8)) std::swap(sizes.front(), sizes.back());
  // Looked up rather than assumed to be present, so that a matrix without this field gets one.
  const int d = Find(m, "dt");
  Node dt = String(type.dt, static_cast<int>(c.Below(2)));
  if (d >= 0)
    m.items[static_cast<size_t>(d)] = std::move(dt);
  else
    Add(m, "dt", std::move(dt));
  std::string shape;
  for (const long long n : sizes) shape += (shape.empty() ? "" : " x ") + std::to_string(n);
  if (nd) {
    m.tag = "opencv-nd-matrix";
    // Otherwise an older literal tag would be written in YAML instead of the new n-dimensional
    // one.
    m.yaml_tag.clear();
    for (const char* key : {"rows", "cols"}) {
      // Searched anew in each round, because the erasure before it moves the positions of the
      // later fields.
      const int i = Find(m, key);
      if (i < 0) continue;
      // Key and value are erased at the same index to keep the two vectors paired.
      m.keys.erase(m.keys.begin() + static_cast<long>(i));
      m.items.erase(m.items.begin() + static_cast<long>(i));
    }
    Node seq = Seq(true);
    for (const long long n : sizes) seq.items.push_back(Int(n));
    const int i = Find(m, "sizes");
    if (i >= 0) {
      m.items[static_cast<size_t>(i)] = std::move(seq);
    } else {  // first, as OpenCV writes it
      m.keys.insert(m.keys.begin(), "sizes");
      m.items.insert(m.items.begin(), std::move(seq));
    }
  } else {
    for (size_t k = 0; k < 2; ++k) {
      const char* key = k == 0 ? "rows" : "cols";
      const int i = Find(m, key);
      if (i >= 0)
        m.items[static_cast<size_t>(i)] = Int(sizes[k]);
      else
        Add(m, key, Int(sizes[k]));
    }
  }
  // Looked up only now, since the changes to the header may have moved it.
  const int data = Find(m, "data");
  std::string held = "its data";
  if (data >= 0 && c.Below(4) != 0) {
    std::vector<Node>& items = m.items[static_cast<size_t>(data)].items;
    // Three times in four nothing is left, else up to 16 values. The minimum keeps resize from
    // growing the list with default nodes.
    items.resize(c.OneIn(4) ? std::min<size_t>(items.size(), 1 + c.Below(16)) : 0);
    held = std::to_string(items.size()) + " values";
  }
  return std::string(nd ? "n-d" : "2-D") + " header " + shape + " of " + type.dt + ", " + held;
}

// The model-level defects; the name of the one made.
std::string BreakModel(Choices& c, Document& doc, uint32_t which) {
  // `which` runs from 0 to kModelDefects - 1, the last being the default case. Only the tree is
  // changed, never doc.expected. When the document lacks what a defect needs, a name is still
  // returned and the tree may stay as it was, so a name does not prove that the file is malformed.
  const Syntax syntax = doc.syntax;
  switch (which) {
    case 0: {  // a wrong count of data values
      Node& m = PickMatrix(c, doc);
      const int d = Find(m, "data");
      if (d < 0) return "matrix without data";
      std::vector<Node>& items = m.items[static_cast<size_t>(d)].items;
      switch (c.Below(4)) {
        case 0:
          // With nothing to remove it falls through and adds a value, so the count is off by one
          // either way.
          if (!items.empty()) {
            items.pop_back();
            return "one data value too few";
          }
          [[fallthrough]];
        case 1:
          items.push_back(Int(1));
          return "one data value too many";
        case 2:
          items.clear();
          return "no data values";
        default:
          for (uint32_t n = 1 + c.Below(200); n > 0; --n) items.push_back(Int(7));
          return "many data values too many";
      }
    }
    case 1: {  // a huge or odd size
      static const char* const kSizes[] = {
          "100000",     "2147483647", "2147483648", "-1",    "-2147483648",
          "4294967297", "1e9",        "3.5",        "0x10",  "99999999999999999999",
          ".Inf",       ".Nan",       "abc",        "\"3\"", "65536",
          "46341",      "1e300",      "-0"};
      Node& m = PickMatrix(c, doc);
      const char* field = c.OneIn(2) ? "rows" : "cols";
      const int i = Find(m, field);
      // Kept as a string because it goes both into the node and into the returned name.
      const std::string size = c.Pick(kSizes);
      if (i >= 0) m.items[static_cast<size_t>(i)] = Raw(size);
      if (c.OneIn(3)) {  // both
        const int j = Find(m, field[0] == 'r' ? "cols" : "rows");
        if (j >= 0) m.items[static_cast<size_t>(j)] = Raw(c.Pick(kSizes));
      }
      return std::string("odd ") + field + " " + size;
    }
    case 2: {  // a bad element type
      // Some entries carry their own quotes: they are written as raw text, so quoted and bare
      // spellings of a type both occur.
      static const char* const kTypes[] = {"\"\"",
                                           "x",
                                           "dd",
                                           "3",
                                           "0d",
                                           "600d",
                                           "513u",
                                           "d3",
                                           "ud",
                                           "1000000000000000000000d",
                                           "h",
                                           "r",
                                           "\"d\"",
                                           "\"4294967296f\"",
                                           "\"2147483647u\"",
                                           "\"3 d\"",
                                           "\"%d\"",
                                           "\"d,f\"",
                                           "dddddddddddddddddddddddddddddddddddd",
                                           "1u2d",
                                           "\"512u\"",
                                           "\"-1d\"",
                                           "u  d"};
      Node& m = PickMatrix(c, doc);
      const int i = Find(m, "dt");
      const std::string dt = c.Pick(kTypes);
      if (i >= 0) m.items[static_cast<size_t>(i)] = Raw(dt);
      return "element type " + dt;
    }
    case 3: {  // a matrix header changed otherwise
      Node& m = PickMatrix(c, doc);
      switch (c.Below(5)) {
        case 0:
          if (!m.items.empty()) {
            const size_t i = c.Below(static_cast<uint32_t>(m.items.size()));
            // Copied before the erasure, which destroys the string it comes from.
            const std::string key = m.keys[i];
            m.keys.erase(m.keys.begin() + static_cast<long>(i));
            m.items.erase(m.items.begin() + static_cast<long>(i));
            return "matrix without " + key;
          }
          return "empty matrix";
        case 1: {
          Node sizes = Seq(true);
          // Up to three sizes from -1 to 70000 are added beside rows and cols, so the header
          // describes the shape in two ways.
          for (uint32_t n = c.Below(4); n > 0; --n) sizes.items.push_back(Int(c.Range(-1, 70000)));
          Add(m, "sizes", std::move(sizes));
          return "matrix with sizes";
        }
        case 2: {
          static const char* const kTags[] = {"opencv-nd-matrix", "opencv-foo", "",
                                              "opencv-matrix-x", "OPENCV-MATRIX"};
          m.tag = c.Pick(kTags);
          if (m.tag.empty()) m.yaml_tag = "!!";
          return "matrix type \"" + m.tag + "\"";
        }
        case 3: {
          static const char* const kYamlTags[] = {"!<tag:yaml.org,2002:opencv-matrix>",
                                                  "!opencv-matrix",
                                                  "!!opencv-nd-matrix",
                                                  "!!opencv-matrix!!",
                                                  "!",
                                                  "!!binary",
                                                  "&m !!opencv-matrix",
                                                  "!!opencv-matrix &m",
                                                  "!!map",
                                                  "!!seq",
                                                  "!!opencv-matrix # c",
                                                  "!!opencv-matrix {"};
          // Only YamlValue reads this field; in XML and JSON the matrix is written with its
          // ordinary type_id.
          m.yaml_tag = c.Pick(kYamlTags);
          return "matrix tag " + m.yaml_tag;
        }
        default:
          for (size_t i = m.items.size(); i > 1; --i)
            std::swap(m.items[i - 1], m.items[c.Below(static_cast<uint32_t>(i))]);
          return "matrix fields out of order";
      }
    }
    case 4: {  // a value of the wrong kind
      std::string key;
      Node* n = PickEntry(c, doc, &key);
      if (n == nullptr) return "nothing to change";
      static const char* const kScalars[] = {"abc",    "1e300", "-1e300",     "29.97",
                                             "\"30\"", "",      "2147483648", "-5",
                                             "0x1E",   ".Inf",  ".Nan",       "1,5"};
      switch (c.Below(3)) {
        case 0:
          *n = Raw(c.Pick(kScalars));
          break;
        case 1:
          *n = RandomValue(c, 2);
          break;
        default:
          *n = Matrix(c, RandomShape(c), nullptr);
      }
      return "other value for " + key;
    }
    case 5: {  // a duplicated key
      // The root itself does not move when PickMatrix adds an entry, so this pointer stays good.
      Node* target = &doc.root;
      if (c.OneIn(3)) target = &PickMatrix(c, doc);
      if (target->items.empty()) return "nothing to duplicate";
      const size_t i = c.Below(static_cast<uint32_t>(target->items.size()));
      // Key and value are copied before the inserts, which may move the elements they come from.
      const std::string key = target->keys[i];
      Node copy = c.OneIn(2) ? target->items[i] : RandomValue(c, 2);
      // Any place from the front to the very end, so the copy may come before or after the
      // original and either can be the first one a reader meets. The same index is used for both
      // vectors.
      const size_t at = c.Below(static_cast<uint32_t>(target->items.size() + 1));
      target->keys.insert(target->keys.begin() + static_cast<long>(at), key);
      target->items.insert(target->items.begin() + static_cast<long>(at), std::move(copy));
      return "duplicated key " + key;
    }
    case 6: {  // an empty key
      Node* target = &doc.root;
      if (c.OneIn(3)) target = &PickMatrix(c, doc);
      const size_t at = c.Below(static_cast<uint32_t>(target->items.size() + 1));
      target->keys.insert(target->keys.begin() + static_cast<long>(at), "");
      target->items.insert(target->items.begin() + static_cast<long>(at), RandomValue(c, 1));
      return "empty key";
    }
    case 7: {  // a deeply nested value
      static const int kDepths[] = {8, 64, 200, 1000, 5000, 20000};
      const int depth = c.Pick(kDepths);
      std::string key;
      // Half of the time an existing entry is replaced, preferably one that the loader reads. An
      // empty root also leads to the new key "deep".
      Node* n = c.OneIn(2) ? PickEntry(c, doc, &key) : nullptr;
      if (n == nullptr) {
        key = "deep";
        Add(doc.root, key, Node());
        // Taken after Add, whose push_back may have moved the items.
        n = &doc.root.items.back();
      }
      *n = Raw(Nested(c, syntax, depth));
      return "nested " + std::to_string(depth) + " deep under " + key;
    }
    case 8: {  // an odd key
      static const char* const kKeys[] = {"a b",     "a:b",
                                          "a#b",     "#a",
                                          "1a",      "-",
                                          "a\"b",    "\xc3\xa9",
                                          "a.b",     "a/b",
                                          "[a]",     "{a}",
                                          "a,b",     "?",
                                          "&a",      "*a",
                                          "!a",      "%a",
                                          "@a",      "a\\b",
                                          "_",       "\"a\"",
                                          "'a'",     "<a>",
                                          "a=b",     "---",
                                          "...",     "rows",
                                          "cols",    "dt",
                                          "data",    "sizes",
                                          "type_id", "opencv_storage"};
      // One in four is a run of up to 20000 letters, the others come from the table.
      std::string key = c.OneIn(4) ? std::string(1 + c.Below(20000), 'k') : c.Pick(kKeys);
      // Either an extra entry under this key or an existing one renamed. Renaming can take a key
      // away from the loader as well as add an odd one.
      if (doc.root.items.empty() || c.OneIn(2))
        Add(doc.root, key, RandomValue(c, 1));
      else
        doc.root.keys[c.Below(static_cast<uint32_t>(doc.root.keys.size()))] = key;
      // The name holds the first 16 bytes only, so that a very long key does not flood a message.
      return "key of " + std::to_string(key.size()) + " bytes: " + key.substr(0, 16);
    }
    case 9: {  // an odd data value
      static const char* const kValues[] = {"abc",        ".Nan",
                                            ".Inf",       "-.Inf",
                                            "1e400",      "-1e400",
                                            "300",        "-129",
                                            "1e20",       "0x1F",
                                            "1,5",        "\"\"",
                                            "nan",        "+",
                                            "-",          "1e",
                                            ".",          "--1",
                                            "1..",        "[]",
                                            "{}",         "\"1\"",
                                            "1.5.5",      "0b1",
                                            "4294967297", "11719328075742870",
                                            "-2147483649"};
      Node& m = PickMatrix(c, doc);
      const int d = Find(m, "data");
      if (d < 0 || m.items[static_cast<size_t>(d)].items.empty()) return "no data value to change";
      std::vector<Node>& items = m.items[static_cast<size_t>(d)].items;
      const std::string v = c.Pick(kValues);
      // Replaces one value in place, so the count still matches the header and only the value
      // itself is odd.
      items[c.Below(static_cast<uint32_t>(items.size()))] = Raw(v);
      return "data value " + v;
    }
    case 10: {  // a construct of the syntax that record files do not hold
      std::string key;
      Node* n = PickEntry(c, doc, &key);
      const std::string v = ForeignValue(c, syntax);
      if (n == nullptr)
        Add(doc.root, "x", Raw(v));
      else
        *n = Raw(v);
      return "value " + v;
    }
    case 11:  // a huge or overflowing matrix header
      return OverflowingHeader(c, PickMatrix(c, doc));
    default: {  // something long
      switch (c.Below(3)) {
        case 0: {
          // 1000 to 30999 letters. With style 1 they pass PlainSafe and go out bare in YAML and
          // XML, quoted in JSON.
          std::string s(1000 + c.Below(30000), 'x');
          Add(doc.root, "long", String(s, 1));
          return "a string of " + std::to_string(s.size()) + " bytes";
        }
        case 1: {
          const uint32_t n = 500 + c.Below(4000);
          for (uint32_t i = 0; i < n; ++i) Add(doc.root, "k" + std::to_string(i), Int(i));
          return std::to_string(n) + " more keys";
        }
        default: {
          // 16 to 47 rows and columns, at most 47 x 47 = 2209 values.
          const int side = static_cast<int>(16 + c.Below(32));
          Add(doc.root, "big", Matrix(c, {side, side, 1, 'd'}, nullptr));
          return "a matrix of " + std::to_string(side * side) + " values";
        }
      }
    }
  }
}
// The number of outcomes of BreakModel's switch: cases 0 to 11 and the default. A new case needs a
// higher number here, or it takes the default's place and that one can no longer be reached.
constexpr uint32_t kModelDefects = 13;

// Offsets in ascending order. A line feed at the very end starts no line: "a", line feed, "b",
// line feed gives 0 and 2. Position 0 is there even for empty text, so the result is never empty.
std::vector<size_t> LineStarts(const std::string& text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && i + 1 < text.size()) starts.push_back(i + 1);
  return starts;
}

// `v` must not be empty: the draw would return 0 and index past its end.
size_t PickOf(Choices& c, const std::vector<size_t>& v) {
  return v[c.Below(static_cast<uint32_t>(v.size()))];
}

// Positions of any of `chars` in `text`.
std::vector<size_t> Positions(const std::string& text, const char* chars) {
  std::vector<size_t> out;
  // strchr also matches the terminator of `chars`, so a NUL byte in the text would count as found
  // without the second test.
  for (size_t i = 0; i < text.size(); ++i)
    if (std::strchr(chars, text[i]) != nullptr && text[i] != '\0') out.push_back(i);
  return out;
}

// The text-level defects; the name of the one made.
std::string BreakText(Choices& c, std::string& text, Syntax syntax, uint32_t which) {
  // May equal the size, which means the end of the text. This position and the line are drawn for
  // all defects, including those that use neither.
  const size_t pos = c.Below(static_cast<uint32_t>(text.size() + 1));
  const std::vector<size_t> lines = LineStarts(text);
  const size_t line = PickOf(c, lines);
  switch (which) {
    case 0: {  // cut short, as a lost write leaves it
      // A cut drawn at the very end leaves the text whole. The zero bytes added one time in three
      // number 1 to 512.
      text.resize(pos);
      if (c.OneIn(3)) text.append(1 + c.Below(512), '\0');
      return "cut at " + std::to_string(pos);
    }
    case 1:
      text.insert(pos, 1, '\0');
      return "NUL at " + std::to_string(pos);
    case 2: {
      static const char* const kBytes[] = {"\x80",         "\xff",
                                           "\xc3\xa9",     "\xe2\x80\x8b",
                                           "\xc0\xaf",     "\xed\xa0\x80",
                                           "\xef\xbb\xbf", "\x01",
                                           "\x1b",         "\x7f",
                                           "\x0b",         "\x0c",
                                           "\xc3",         "\xf4\x90\x80\x80"};
      text.insert(pos, c.Pick(kBytes));
      return "non-ASCII or control byte at " + std::to_string(pos);
    }
    case 3: {  // a tab
      // On an indented line this can replace the first space and keep the length; otherwise a tab
      // is inserted, at the line start or anywhere.
      if (text.compare(line, 1, " ") == 0 && c.OneIn(2))
        text[line] = '\t';
      else
        text.insert(c.OneIn(2) ? line : pos, 1, '\t');
      return "tab";
    }
    case 4: {  // a dedent
      std::vector<size_t> indented;
      for (const size_t l : lines)
        if (text.compare(l, 1, " ") == 0) indented.push_back(l);
      if (indented.empty()) return "no line to dedent";
      const size_t l = PickOf(c, indented);
      // The number of leading spaces. The minimum covers a line of spaces that runs to the end of
      // the text, where the search finds nothing.
      const size_t indent = std::min(text.find_first_not_of(' ', l), text.size()) - l;
      // Removes at least one space and at most all: with an indent of 4 and a draw of 1, three go
      // and one stays.
      text.erase(l, indent - c.Below(static_cast<uint32_t>(indent)));
      return "dedent at " + std::to_string(l);
    }
    case 5:  // an indent
      text.insert(line, 1 + c.Below(8), ' ');
      return "indent at " + std::to_string(line);
    case 6: {  // a stray document marker or directive
      static const char* const kMarkers[] = {"---\n",       "...\n",       "--- x\n",     "...x\n",
                                             "... # c\n",   "%YAML:1.0\n", "%YAML 1.1\n", "---x\n",
                                             "...\nx: 1\n", "---\n---\n",  "... ...\n",   " ---\n",
                                             "%\n"};
      const std::string marker = c.Pick(kMarkers);
      text.insert(c.OneIn(4) ? text.size() : line, marker);
      return "marker " + marker.substr(0, marker.size() - 1);
    }
    case 7: {  // an unclosed or extra bracket
      // The search does not tell syntax from content, so the bracket may also be one inside a
      // quoted string.
      const std::vector<size_t> at = Positions(text, "[]{}");
      if (at.empty() || c.OneIn(4)) {
        text.insert(pos, 1, "[{]}"[c.Below(4)]);
        return "extra bracket";
      }
      const size_t i = PickOf(c, at);
      // One in three is doubled, the others removed.
      if (c.OneIn(3))
        text.insert(i, 1, text[i]);
      else
        text.erase(i, 1);
      return "unbalanced bracket at " + std::to_string(i);
    }
    case 8: {  // an unclosed quote
      const std::vector<size_t> at = Positions(text, "\"'");
      if (at.empty() || c.OneIn(3)) {
        text.insert(pos, 1, c.OneIn(3) ? '\'' : '"');
        return "extra quote";
      }
      const size_t i = PickOf(c, at);
      text.erase(i, 1);
      return "unclosed quote at " + std::to_string(i);
    }
    case 9: {  // an unclosed or mismatched tag
      const std::vector<size_t> at = Positions(text, "<>");
      // A case that finds nothing to work on falls through to the next, and the default can be
      // applied to any text. A YAML file without angle brackets thus ends up with an extra tag.
      switch (c.Below(4)) {
        case 0:
          if (!at.empty()) {
            const size_t i = PickOf(c, at);
            text.erase(i, 1);
            return "tag bracket removed at " + std::to_string(i);
          }
          [[fallthrough]];
        case 1: {
          // Searches forward from the random position, so it finds nothing when that lies beyond
          // the last closing tag.
          const size_t i = text.find("</", pos);
          if (i != std::string::npos) {
            const size_t end = text.find('>', i);
            // Erases through the closing bracket, or to the end of the text when there is none.
            text.erase(i, end == std::string::npos ? std::string::npos : end + 1 - i);
            return "closing tag removed at " + std::to_string(i);
          }
          [[fallthrough]];
        }
        case 2: {
          const size_t i = text.find("</", pos);
          if (i != std::string::npos && i + 2 < text.size() && text[i + 2] != '>') {
            // Changes the first letter of the name to x, or to y if it is x already, so the new
            // name differs in every case.
            text[i + 2] = text[i + 2] == 'x' ? 'y' : 'x';
            return "closing tag renamed at " + std::to_string(i);
          }
          [[fallthrough]];
        }
        default:
          text.insert(pos, c.OneIn(2) ? "<" : "<x>");
          return "extra tag at " + std::to_string(pos);
      }
    }
    case 10: {  // odd line ends
      const std::vector<size_t> at = Positions(text, "\n");
      if (at.empty()) return "no line end";
      const size_t i = PickOf(c, at);
      static const char* const kEnds[] = {"\r", "\r\r\n", "\n\r", "\r\n", "\x0c\n", "\x0b\n"};
      text.replace(i, 1, c.Pick(kEnds));
      return "line end at " + std::to_string(i);
    }
    case 11: {  // a line deleted, repeated or moved
      // One past the line's end, its line feed included. On a last line without one, find returns
      // npos and the minimum makes this the size of the text.
      const size_t end = std::min(text.find('\n', line), text.size() - 1) + 1;
      const std::string l = text.substr(line, end - line);
      switch (c.Below(3)) {
        case 0:
          text.erase(line, l.size());
          return "line deleted";
        case 1:
          // The offsets in `lines` still hold here because nothing has been removed yet.
          text.insert(PickOf(c, lines), l);
          return "line repeated";
        default: {
          text.erase(line, l.size());
          // Computed again because the erasure has shifted the offsets of the lines after it.
          const std::vector<size_t> rest = LineStarts(text);
          text.insert(rest.empty() ? 0 : PickOf(c, rest), l);
          return "line moved";
        }
      }
    }
    case 12:
      // A position at the end is moved back to the last byte. The new value is drawn freely and
      // may equal the old one.
      if (!text.empty()) text[std::min(pos, text.size() - 1)] = static_cast<char>(c.Below(256));
      return "byte changed";
    default: {
      const std::string l = ForeignLine(c, syntax);
      text.insert(line, l);
      return "line " + l.substr(0, l.size() - 1);
    }
  }
}
// The number of outcomes of BreakText's switch: cases 0 to 12 and the default. It must grow with
// them, as kModelDefects does.
constexpr uint32_t kTextDefects = 14;

std::string Write(Choices& c, const Document& doc) {
  Writer w{doc.syntax, c, ""};
  // Lines in brackets break somewhere past column 30 to 109.
  w.wrap = 30 + c.Below(80);
  // JSON has no comments; for it the test ends before the draw.
  w.comments = doc.syntax != Syntax::kJson && c.OneIn(3);
  w.blank_lines = c.OneIn(4);
  const Node& root = doc.root;
  switch (doc.syntax) {
    case Syntax::kYaml: {
      static const char* const kHeaders[] = {"%YAML:1.0\n---\n", "%YAML:1.0\n", "%YAML 1.0\n---\n",
                                             "%YAML 1.0\n"};
      // Mostly OpenCV's header, else another of the forms it reads.
      w.out += c.Below(3) != 0 ? kHeaders[0] : c.Pick(kHeaders);
      for (size_t i = 0; i < root.items.size(); ++i) YamlEntry(w, root.keys[i], root.items[i], 0);
      break;
    }
    case Syntax::kXml:
      w.out += "<?xml version=\"1.0\"?>\n";
      MaybeComment(w, 0);
      w.out += "<opencv_storage>\n";
      for (size_t i = 0; i < root.items.size(); ++i) XmlEntry(w, root.keys[i], root.items[i], 0);
      w.out += "</opencv_storage>\n";
      break;
    default:
      JsonValue(w, root, 0);
      w.out += "\n";
  }
  // Done on the finished text because the writers look for a bare line feed when they measure
  // columns or remove a line end. Line ends inside raw values are converted too.
  if (c.OneIn(6)) {  // CRLF line ends, as an editor on another system leaves them
    std::string crlf;
    crlf.reserve(w.out.size() + w.out.size() / 16);
    for (const char ch : w.out) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    w.out.swap(crlf);
  }
  // Inserted last, since the mark has to be the first thing in the file.
  if (c.OneIn(8)) w.out.insert(0, "\xEF\xBB\xBF");
  return w.out;
}

// `data` is the compressed file and is changed in place; `text` is the uncompressed content it was
// made from. The draws take for granted that `data` is not empty.
std::string BreakGzip(Choices& c, std::string& data, const std::string& text) {
  switch (c.Below(5)) {
    case 0:
      // The new length is below the old one, so at least one byte is lost, and possibly all.
      data.resize(c.Below(static_cast<uint32_t>(data.size())));
      return "gzip data cut at " + std::to_string(data.size());
    case 1: {
      const size_t i = c.Below(static_cast<uint32_t>(data.size()));
      // XOR with a single set bit, so the byte is certain to change.
      data[i] = static_cast<char>(data[i] ^ (1 << c.Below(8)));
      return "gzip data bit flipped at " + std::to_string(i);
    }
    case 2:
      data += c.OneIn(2) ? std::string("garbage") : std::string(1 + c.Below(64), '\0');
      return "bytes after the gzip data";
    case 3:
      // The gzip format allows several members in a row, and their contents are joined. A reader
      // that follows it sees the text twice, one that stops after the first member sees it once.
      data += Gzip(text, 6);
      return "a second gzip member";
    default:
      data = text;
      return "plain text under a .gz name";
  }
}

}  // namespace

// The steps share one stream of choices: model, gzip or not, which defect, layout, text defect,
// extension, compression. Their order decides what each input byte means, so moving a draw changes
// the files that stored inputs give. `file.defect` is non-empty exactly when a defect was chosen,
// and `file.expected` describes the record without it.
GeneratedFile GenerateRecordFile(const uint8_t* data, size_t size, Record record, bool break_one) {
  Choices c(data, size);
  Document doc = Build(c, record);
  GeneratedFile file;
  // One input in four is left whole; the rest get one defect, in the model,
  // in the text, or in the compressed bytes.
  const bool gzip = c.OneIn(8);
  // 0 means none, 1 to 13 are the model defects, 14 to 27 the text defects and 28 damage to the
  // gzip data. Without `break_one` nothing is drawn here.
  uint32_t defect = break_one && !c.OneIn(4) ? 1 + c.Below(kModelDefects + kTextDefects + 1) : 0;
  // Damage to gzip data needs a compressed file; without one it turns into the first text defect,
  // the cut.
  if (defect == kModelDefects + kTextDefects + 1 && !gzip) defect = kModelDefects + 1;
  // Has to happen before Write turns the model into text, while the text defects can only come
  // after it.
  if (defect >= 1 && defect <= kModelDefects) file.defect = BreakModel(c, doc, defect - 1);
  std::string text = Write(c, doc);
  if (defect > kModelDefects && defect <= kModelDefects + kTextDefects)
    file.defect = BreakText(c, text, doc.syntax, defect - kModelDefects - 1);
  // XML and JSON have one extension each and draw nothing; YAML gets the longer spelling one time
  // in four.
  file.extension = doc.syntax == Syntax::kXml    ? ".xml"
                   : doc.syntax == Syntax::kJson ? ".json"
                   : c.OneIn(4)                  ? ".yaml"
                                                 : ".yml";
  if (gzip) {
    // A compression level from 0 to 9, the range of zlib.
    file.bytes = Gzip(text, static_cast<int>(c.Below(10)));
    if (defect == kModelDefects + kTextDefects + 1) file.defect = BreakGzip(c, file.bytes, text);
    // Added even where BreakGzip has put the plain text back, which is how uncompressed content
    // comes to carry a compressed name.
    file.extension += ".gz";
  } else {
    file.bytes = std::move(text);
  }
  file.expected = std::move(doc.expected);
  return file;
}

}  // namespace torvane_fuzz
