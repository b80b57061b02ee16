// A mutator that keeps inputs close to record files: it works on the lines
// and tokens of YAML, XML and JSON (delete, repeat, move, re-indent, swap in
// a token that such files hold, nest, change the line ends, cut short as a
// lost write does, blow up a matrix header), inside the compressed text of
// gzip data too, and leaves byte-level changes to libFuzzer for a part of
// the inputs. The crossover splices lines of two inputs. OpenCV is not
// instrumented, so coverage alone would drift away from anything it parses.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gzip.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using torvane_fuzz::Gunzip;
using torvane_fuzz::Gzip;

const char* const kTokens[] = {
    // keys of the records and of OpenCV's matrix maps
    "M1", "D1", "M2", "D2", "R", "T", "name", "framerate", "sn", "ver", "pro", "mfr", "pid", "vid",
    "rows", "cols", "dt", "data", "sizes", "type_id", "opencv-matrix", "opencv-nd-matrix",
    "!!opencv-matrix", "!!opencv-nd-matrix", "\"opencv-matrix\"", "type_id=\"opencv-matrix\"",
    "!<tag:yaml.org,2002:opencv-matrix>", "\"type_id\": \"opencv-matrix\"", "opencv_storage",
    // element types
    "d", "f", "i", "u", "s", "c", "w", "h", "3d", "2f", "\"d\"", "r", "\"3u\"", "512u", "0d",
    "\"16u\"", "\"511d\"", "\"8w\"",
    // numbers
    "0", "1", "-1", "3", "9", "65535", "65536", "2147483647", "-2147483648", "4294967296", "1e308",
    "1073741824", "1048576", "46341", "1e400", "-1e400", ".Nan", ".Inf", "-.Inf", "nan", "inf",
    "-0", "0x10", "1.5", "3.", "3.0", "1e-320", "010", "99999999999999999999",
    "1.0000000000000000e+00", "true", "false", "null",
    // YAML
    ":", ": ", ",", "{", "}", "[", "]", "\"", "'", "-", "- ", "---", "...", "%YAML:1.0",
    "%YAML 1.0", "%YAML 1.1", "%TAG ! tag:x,2000:", "!!binary", "!!binary |", "!!str", "!foo", "!",
    "&anchor", "&a ", "*alias", "*a", "? ", "|", "|-", ">", ">+", "#", " # c", "~", "\\", "\\\"",
    "\\x41", "\\u0041", "\\n", "''", "{ : 1}", "   :cols: 0", "\"\":", "- - ", "[ [ ",
    // XML
    "<?xml version=\"1.0\"?>", "<opencv_storage>", "</opencv_storage>", "<", ">", "</", "/>",
    "<data>", "</data>", "<rows>", "</rows>", "<_>", "</_>", "&amp;", "&lt;", "&gt;", "&quot;",
    "&apos;", "&#0;", "&#65;", "&#x41;", "&#x110000;", "&e;", "&", "<!--", "-->", "<![CDATA[",
    "]]>", "<!DOCTYPE opencv_storage>", "<!ENTITY e \"x\">", "<?pi?>", "=", "=\"", "type_id=",
    // JSON
    "\"\": ", "\"x\": ", "\"\\u0000\"", "\"\\ud800\"", "\\u00e9", "\\/", "NaN", "Infinity", ",]",
    ",}", "//", "/*", "*/",
    // layout
    "\t", "\r\n", "\r", "\n", "    ", "\xEF\xBB\xBF", "\x80", "\xc3\xa9", "\x7f", "\x0c",
    "",  // a plain deletion when it replaces a token
};
const size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

// No mutated file is unpacked beyond this.
constexpr size_t kMaxUnpacked = size_t{1} << 20;

bool IsGzip(const uint8_t* data, size_t size) {
  return size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find('\n', i);
    if (end == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, end + 1 - i));
    i = end + 1;
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

size_t Indent(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

// Start and length of the token at or after `pos`: a run of letters and
// digits (with . - + _), a run of blanks, a quoted string, or one other byte.
std::pair<size_t, size_t> TokenAt(const std::string& s, size_t pos) {
  auto word = [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '_';
  };
  if (pos >= s.size()) return {s.size(), 0};
  size_t end = pos + 1;
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (word(c)) {
    while (end < s.size() && word(static_cast<unsigned char>(s[end]))) ++end;
  } else if (c == ' ') {
    while (end < s.size() && s[end] == ' ') ++end;
  } else if (c == '"') {
    const size_t close = s.find('"', pos + 1);
    if (close != std::string::npos) end = close + 1;
  }
  return {pos, end - pos};
}

// Blows up the header of one matrix, the one whose "rows" or "sizes" is
// picked: its sizes become ones near 2^30 and 2^31 - 1, or powers of two
// whose product with the channels and the bytes of a value comes to exactly
// 2^64 (0 once wrapped), with an element type of many channels; its data is
// mostly emptied, so that a wrapped count matches it.
std::string HugeHeader(std::string text, std::mt19937& rng) {
  static const char* const kSizes[] = {"1073741824", "2147483647", "1048576", "65536",
                                       "46341",      "1073741825", "0",       "1024"};
  // Element types by log2 of the bytes of an element.
  static const struct {
    const char* dt;
    int log2;
  } kTypes[] = {{"\"16u\"", 4}, {"\"8w\"", 4},    {"\"2d\"", 4},    {"\"4f\"", 4},
                {"\"32u\"", 5}, {"\"256d\"", 11}, {"\"511d\"", -1}, {"\"5u\"", -1}};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<size_t> anchors;
  for (const char* key : {"rows", "sizes"})
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
      anchors.push_back(at);
  if (anchors.empty()) return text;
  const size_t anchor = anchors[pick(anchors.size())];
  const auto& type = kTypes[pick(sizeof kTypes / sizeof kTypes[0])];
  // The exponents left for exact powers of two; below 0, sizes from the list.
  int left = type.log2 >= 0 && rng() % 2 == 0 ? 64 - type.log2 : -1;
  auto next_size = [&](int after) {
    if (left < 0) return std::string(kSizes[pick(sizeof kSizes / sizeof kSizes[0])]);
    const int e = std::min(30, std::max(0, left - 30 * after));
    left -= e;
    return std::to_string(1LL << e);
  };
  // The numbers of the matrix's "rows" and "cols" (one each) or "sizes"
  // (all of its list), up to where its data starts.
  for (const char* key : {"cols", "rows", "sizes"}) {
    const size_t data = std::min(text.find("data", anchor), text.size());
    const size_t at = text.find(key, anchor);
    if (at == std::string::npos || at >= data) continue;
    const char* const stops = key[0] == 's' ? "\n]<" : "\n,}]<";
    std::vector<std::pair<size_t, size_t>> numbers;
    for (size_t i = at + std::strlen(key); i < data && !std::strchr(stops, text[i]); ++i) {
      if (!digit(text[i])) continue;
      size_t j = i;
      while (j < text.size() && digit(text[j])) ++j;
      numbers.emplace_back(i, j - i);
      i = j - 1;
      if (key[0] != 's') break;
    }
    // From the last, so that the positions before stay.
    for (size_t k = numbers.size(); k > 0; --k)
      text.replace(numbers[k - 1].first, numbers[k - 1].second,
                   next_size(static_cast<int>(k - 1) + (key[0] == 'c' ? 1 : 0)));
  }
  const size_t dt = text.find("dt", anchor);
  if (dt != std::string::npos && dt < text.find("data", anchor)) {
    size_t i = dt + 2;
    while (i < text.size() && std::strchr("\": >", text[i]) != nullptr && text[i] != '\0') ++i;
    if (i > dt + 3 && text[i - 1] == '"') --i;  // the value's own quote
    const size_t end = std::min(text.find_first_of("\n,}]<", i), text.size());
    text.replace(i, end - i, type.dt);
  }
  if (rng() % 4 != 0) {
    const size_t at = text.find("data", anchor);
    const size_t open = at == std::string::npos ? at : text.find_first_of("[>", at);
    if (open != std::string::npos) {
      const size_t close = text.find(text[open] == '[' ? "]" : "</", open);
      if (close != std::string::npos) text.erase(open + 1, close - open - 1);
    }
  }
  return text;
}

std::string Mutate(std::string text, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::vector<std::string> lines = SplitLines(text);
  switch (rng() % 15) {
    case 0:  // delete a line
      if (!lines.empty()) lines.erase(lines.begin() + static_cast<long>(pick(lines.size())));
      return Join(lines);
    case 1:  // repeat a line somewhere
      if (!lines.empty()) {
        const std::string line = lines[pick(lines.size())];
        lines.insert(lines.begin() + static_cast<long>(pick(lines.size() + 1)), line);
      }
      return Join(lines);
    case 2:  // swap two lines
      if (lines.size() >= 2) std::swap(lines[pick(lines.size())], lines[pick(lines.size())]);
      return Join(lines);
    case 3:  // re-indent a line
      if (!lines.empty()) {
        std::string& line = lines[pick(lines.size())];
        line.erase(0, Indent(line));
        line.insert(0, pick(9), ' ');
      }
      return Join(lines);
    case 4:    // replace a token
    case 5: {  // insert a token
      const std::string token = kTokens[pick(kTokenCount)];
      const size_t pos = pick(text.size() + 1);
      if (rng() % 2 == 0) {
        const auto [start, length] = TokenAt(text, pos);
        text.replace(start, length, token);
      } else {
        text.insert(pos, token);
      }
      return text;
    }
    case 6: {  // delete a token
      const auto [start, length] = TokenAt(text, pick(text.size()));
      text.erase(start, length);
      return text;
    }
    case 7:  // cut short, as a lost write leaves a file, sometimes padded with NULs
      text.resize(pick(text.size() + 1));
      if (rng() % 2 == 0) text.append(1 + pick(64), '\0');
      return text;
    case 8: {  // copy a run of text from one place to another
      if (text.empty()) return text;
      const size_t from = pick(text.size());
      const std::string run = text.substr(from, 1 + pick(48));
      text.insert(pick(text.size() + 1), run);
      return text;
    }
    case 9: {  // repeat, delete or shift a block: a line and the deeper ones after it
      if (lines.empty()) return text;
      const size_t first = pick(lines.size());
      size_t last = first + 1;
      while (last < lines.size() && Indent(lines[last]) > Indent(lines[first])) ++last;
      const std::vector<std::string> block(lines.begin() + static_cast<long>(first),
                                           lines.begin() + static_cast<long>(last));
      switch (rng() % 3) {
        case 0:
          lines.insert(lines.begin() + static_cast<long>(pick(lines.size() + 1)), block.begin(),
                       block.end());
          break;
        case 1:
          lines.erase(lines.begin() + static_cast<long>(first),
                      lines.begin() + static_cast<long>(last));
          break;
        default: {
          const bool deeper = rng() % 2 == 0;
          const size_t by = 1 + pick(4);
          for (size_t i = first; i < last; ++i) {
            std::string& line = lines[i];
            if (deeper)
              line.insert(0, by, ' ');
            else
              line.erase(0, std::min(by, Indent(line)));
          }
        }
      }
      return Join(lines);
    }
    case 10: {  // nest: open brackets or tags around a point, closed or not
      static const char* const kOpen[] = {"[", "{", "[ ", "{ a: ", "<a>", "- ", "{\"a\": "};
      static const char* const kClose[] = {"]", "}", " ]", " }", "</a>", "", "}"};
      const size_t which = pick(sizeof kOpen / sizeof kOpen[0]);
      const size_t depth = 1 + pick(rng() % 4 == 0 ? 2000 : 16);
      const size_t pos = pick(text.size() + 1);
      std::string open, close;
      for (size_t i = 0; i < depth; ++i) open += kOpen[which];
      if (rng() % 3 != 0)
        for (size_t i = 0; i < depth; ++i) close += kClose[which];
      text.insert(std::min(pos + pick(32), text.size()), close);
      text.insert(pos, open);
      return text;
    }
    case 11: {  // line ends: all CRLF, all LF, or one of them changed
      std::string out;
      switch (rng() % 3) {
        case 0:
          for (const char c : text) {
            if (c == '\n') out += '\r';
            out += c;
          }
          return out;
        case 1:
          for (const char c : text)
            if (c != '\r') out += c;
          return out;
        default: {
          const size_t nl = text.find('\n', pick(text.size() + 1));
          if (nl != std::string::npos) text.replace(nl, 1, rng() % 2 == 0 ? "\r" : "\r\r\n");
          return text;
        }
      }
    }
    case 12:  // a byte-order mark, put or taken away
      if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
      else
        text.insert(0, "\xEF\xBB\xBF");
      return text;
    case 13:
      return HugeHeader(std::move(text), rng);
    default: {  // change a number: a digit, its sign, its size
      static const char kDigits[] = "0123456789";
      std::vector<size_t> digits;
      for (size_t i = 0; i < text.size(); ++i)
        if (std::isdigit(static_cast<unsigned char>(text[i]))) digits.push_back(i);
      if (digits.empty()) return text;
      const size_t at = digits[pick(digits.size())];
      switch (rng() % 4) {
        case 0:
          text[at] = kDigits[pick(10)];
          break;
        case 1:
          text.insert(at, "-");
          break;
        case 2:
          text.insert(at, std::string(1 + pick(12), kDigits[pick(10)]));
          break;
        default:
          text.erase(at, 1);
      }
      return text;
    }
  }
}

size_t Store(const std::string& out, uint8_t* data, size_t max_size) {
  const size_t n = std::min(out.size(), max_size);
  std::memcpy(data, out.data(), n);
  return n;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::mt19937 rng(seed);
  // A fifth of the inputs get libFuzzer's byte-level changes, compressed
  // ones too (a corrupt stream).
  if (rng() % 5 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const bool gzip = IsGzip(data, size);
  std::string text;
  if (gzip) {
    if (!Gunzip(data, size, kMaxUnpacked, text)) return LLVMFuzzerMutate(data, size, max_size);
  } else {
    text.assign(reinterpret_cast<const char*>(data), size);
  }
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < rounds; ++i) text = Mutate(std::move(text), rng);
  // The text of gzip data stays packed, but now and then a text gets packed
  // or the packing is dropped.
  const bool pack = rng() % 16 == 0 ? !gzip : gzip;
  if (pack) {
    const std::string packed = Gzip(text, static_cast<int>(rng() % 10));
    if (!packed.empty() && packed.size() <= max_size) return Store(packed, data, max_size);
  }
  return Store(text, data, max_size);
}

// Splices lines: the first lines of one input and the last of the other,
// or a run of the other's lines put in.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t max_out_size, unsigned int seed) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::string a, b;
  if (!IsGzip(data1, size1) || !Gunzip(data1, size1, kMaxUnpacked, a))
    a.assign(reinterpret_cast<const char*>(data1), size1);
  if (!IsGzip(data2, size2) || !Gunzip(data2, size2, kMaxUnpacked, b))
    b.assign(reinterpret_cast<const char*>(data2), size2);
  std::vector<std::string> x = SplitLines(a);
  const std::vector<std::string> y = SplitLines(b);
  if (rng() % 2 == 0) {
    x.resize(pick(x.size() + 1));
    x.insert(x.end(), y.begin() + static_cast<long>(pick(y.size() + 1)), y.end());
  } else if (!y.empty()) {
    const size_t from = pick(y.size());
    const size_t to = std::min(y.size(), from + 1 + pick(8));
    x.insert(x.begin() + static_cast<long>(pick(x.size() + 1)), y.begin() + static_cast<long>(from),
             y.begin() + static_cast<long>(to));
  }
  return Store(Join(x), out, max_out_size);
}
