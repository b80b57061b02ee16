// The scanner's work that is not inline: messages, numbers, the first pass.
#include "records/scanner.hpp"

#include <algorithm>

namespace torvane {
namespace detail {
namespace records {

// How a byte reads in a message.
std::string Shown(char c) {
  // Peek gives '\0' past the last byte, and CheckBytes has already refused a real NUL, so here it
  // can only mean the end.
  if (c == '\0') return "the end of the file";
  if (c == '\n' || c == '\r') return "the end of the line";
  if (c == '\t') return "a tab";
  if (!IsPrint(c) || c == 0x7f) {
    static const char hex[] = "0123456789abcdef";
    // Without the cast a byte from 0x80 up could be negative and index outside the table; 0x1b
    // gives hex[1] and hex[11], "1b".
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

Value Scanner::Number() {
  Value v;
  v.line = line_;
  const size_t start = pos_;
  const bool negative = Peek() == '-';
  if (Peek() == '-' || Peek() == '+') ++pos_;
  if (Peek() == '.' && !IsDigit(Peek(1))) {
    for (std::string_view word : {"inf", "nan"}) {
      bool match = true;
      for (size_t i = 0; i < 3; ++i) match = match && (Peek(1 + i) | 0x20) == word[i];
      // The byte after the word must end it, so ".info" is not read as ".inf" with an "o" left
      // over.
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
  // Only a small 'e' makes a real of bare digits: "2e3" enters here, while "2E3" stays an integer
  // and is refused at the end as run into 'E'.
  if (Peek() == '.' || Peek() == 'e') {
    size_t fraction_digits = 0;
    if (Peek() == '.') {
      ++pos_;
      for (; IsDigit(Peek()); ++pos_) ++fraction_digits;
    }
    if (int_digits + fraction_digits == 0) Fail("a number without digits " + Quoted(Slice(start)));
    // The position is past the integer digits only when a '.' was read, so "2.0E3" is accepted.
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
    // Past 2^31 a value stops growing (below 2^36 at most, so nothing
    // wraps, however many digits follow): it is outside 32 bits already.
    long long value = 0;
    if (hex) {
      ++pos_;
      const size_t first = pos_;
      // The loop goes on after the value stops growing, so that the position still ends past the
      // last digit; the decimal loop below may stop early because its digits are already passed.
      for (; IsHex(Peek()); ++pos_)
        if (value <= (1LL << 31))
          value = value * 16 + (IsDigit(Peek()) ? Peek() - '0' : (Peek() | 0x20) - 'a' + 10);
      if (pos_ == first) Fail("a hexadecimal integer without digits");
    } else {
      for (size_t i = digits; i < pos_ && value <= (1LL << 31); ++i)
        value = value * 10 + (s_[i] - '0');
    }
    // The value is still a magnitude here, and the negative side reaches one further: -2147483648
    // passes, 2147483648 does not, nor does 0xFFFFFFFF.
    if (value > (negative ? (1LL << 31) : (1LL << 31) - 1))
      Fail("an integer " + Quoted(Slice(start)) + " outside 32 bits");
    v.kind = Value::kInt;
    v.number = negative ? -value : value;
  }
  // Catches what the branches above leave over, such as the second '.' of "1.2.3" or the letters
  // of "12ab". Other bytes, such as ',' or '-', are left for the caller to judge.
  if (IsAlnum(Peek()) || Peek() == '.' || Peek() == '_')
    Fail("a number run into " + Shown(Peek()) + ": " + Quoted(Slice(start)) + "...");
  return v;
}

void CheckBytes(const std::string& text) {
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (IsPrint(c) || c == '\n' || c == '\t' || (c == '\r' && i + 1 < size && text[i + 1] == '\n'))
      continue;
    // Lines are counted only once a bad byte is found, so a text that passes is walked just once.
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + i, '\n'));
    if (c == '\r') throw RecordSyntaxError(line, "a carriage return without a line feed");
    throw RecordSyntaxError(
        line, (c == '\0' ? std::string("a NUL byte (as a write cut short leaves)") : Shown(c)) +
                  ", which no text record file holds");
  }
}

}  // namespace records
}  // namespace detail
}  // namespace torvane
