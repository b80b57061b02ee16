// A mutator that keeps inputs close to record files: it works on the lines
// and tokens of YAML, XML and JSON (delete, repeat, move, re-indent, swap in
// a token that such files hold, cut short as a lost write does) and leaves
// byte-level changes to libFuzzer for a part of the inputs. OpenCV is not
// instrumented, so coverage alone would drift away from anything it parses.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

const char* const kTokens[] = {
    // keys of the records and of OpenCV's matrix maps
    "M1", "D1", "M2", "D2", "R", "T", "name", "framerate", "sn", "ver", "pro", "mfr", "pid", "vid",
    "rows", "cols", "dt", "data", "sizes", "type_id", "opencv-matrix", "opencv-nd-matrix",
    "!!opencv-matrix", "!!opencv-nd-matrix", "\"opencv-matrix\"", "type_id=\"opencv-matrix\"",
    // element types
    "d", "f", "i", "u", "s", "c", "w", "3d", "2f", "\"d\"", "r",
    // numbers
    "0", "1", "-1", "3", "9", "65535", "65536", "2147483647", "-2147483648", "4294967296", "1e308",
    "1e400", "-1e400", ".Nan", ".Inf", "-.Inf", "nan", "inf", "-0", "0x10", "1.5",
    "99999999999999999999",
    // structure of the three syntaxes
    ":", ": ", ",", "{", "}", "[", "]", "\"", "'", "-", "- ", "---", "...", "%YAML:1.0",
    "%YAML 1.0", "<?xml version=\"1.0\"?>", "<opencv_storage>", "</opencv_storage>", "<", ">", "</",
    "/>", "<data>", "</data>", "<rows>", "</rows>", "&amp;", "&#0;", "<!--", "-->", "\\", "\\\"",
    "#", "\t", "\r\n", "    ", "\"\":", "{ : 1}", "   :cols: 0", "\xEF\xBB\xBF",
    "",  // a plain deletion when it replaces a token
};
const size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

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

std::string Mutate(std::string text, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::vector<std::string> lines = SplitLines(text);
  switch (rng() % 9) {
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
        const size_t indent = line.find_first_not_of(' ');
        line.erase(0, indent == std::string::npos ? 0 : indent);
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
    default: {  // copy a run of text from one place to another
      if (text.empty()) return text;
      const size_t from = pick(text.size());
      const std::string run = text.substr(from, 1 + pick(48));
      text.insert(pick(text.size() + 1), run);
      return text;
    }
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::mt19937 rng(seed);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  // gzip data, and a fifth of the rest, get libFuzzer's byte-level changes.
  if (gzip || rng() % 5 == 0) return LLVMFuzzerMutate(data, size, max_size);
  std::string text(reinterpret_cast<const char*>(data), size);
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < rounds; ++i) text = Mutate(std::move(text), rng);
  if (text.size() > max_size) text.resize(max_size);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}
