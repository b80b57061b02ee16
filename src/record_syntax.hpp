// The grammar of record files: the YAML, XML and JSON that OpenCV's
// persistence writes, and nothing else.
#ifndef TORVANE_SRC_RECORD_SYNTAX_HPP
#define TORVANE_SRC_RECORD_SYNTAX_HPP

#include <cstddef>
#include <stdexcept>
#include <string>

namespace torvane {
namespace detail {

// A text outside the grammar: the line it was found on (1-based) and what
// was found there. what() is "line L: <what>".
class RecordSyntaxError : public std::runtime_error {
 public:
  RecordSyntaxError(size_t line, const std::string& what);
  size_t line() const { return line_; }

 private:
  size_t line_;
};

// Collections nested deeper than this are refused; record files hold three
// or four levels.
constexpr int kMaxRecordNesting = 64;

// Checks that `text` is a record file: YAML ("%YAML:1.0" or "%YAML 1.0"),
// XML ("<?xml" and <opencv_storage>) or JSON ("{"), each as OpenCV writes it,
// with an optional UTF-8 byte-order mark, LF or CRLF line ends and comments.
// Every map that is a matrix (tagged opencv-matrix or opencv-nd-matrix, or
// holding a valid "dt" and rows or sizes, from which OpenCV's reader would
// size one) is checked to hold integer rows and cols (or sizes), a valid
// element type and exactly as many numbers as they promise.
//
// Anything else raises RecordSyntaxError: tags other than the matrix tags,
// anchors, aliases, complex keys, block and multi-line scalars, base64 data,
// directives other than the header, DTDs, CDATA, NUL and other control bytes,
// a lone carriage return, tabs outside comments (YAML), inconsistent
// indentation, integers outside 32 bits or with leading zeros (which OpenCV
// would read as octal), other forms of numbers, and nesting deeper than
// kMaxRecordNesting. Time is linear in the text's size; nothing is
// allocated beyond the recursion, which the nesting limit bounds.
void CheckRecordSyntax(const std::string& text);

}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_RECORD_SYNTAX_HPP
