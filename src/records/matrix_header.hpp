// The matrices of record files: what a value is as far as a matrix's header
// needs to know, and the keys of a map, checked as a matrix's header at the
// map's end when the map is one. Shared by the three syntaxes.
#ifndef TORVANE_SRC_RECORDS_MATRIX_HEADER_HPP
#define TORVANE_SRC_RECORDS_MATRIX_HEADER_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvane {
namespace detail {
namespace records {

// What a value is, as far as the matrix checks need to know.
struct Value {
  enum Kind { kNone, kInt, kReal, kString, kSeq, kMap } kind = kNone;
  long long number = 0;   // kInt
  std::string_view text;  // kString, when written without escapes
  bool plain_text = false;
  size_t items = 0;  // kSeq: elements (XML: the literals of an element)
  bool all_numbers = true, all_ints = true;
  // kSeq of integers, as a matrix's sizes: whether one is negative, whether
  // one is zero, and the product of the others with whether it went past 64
  // bits (it is meaningless then).
  bool negative = false, zero = false, overflow = false;
  uint64_t product = 1;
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
      if (item.number < 0) {
        negative = true;
      } else if (item.number == 0) {
        zero = true;
      } else if (!overflow) {
        overflow = __builtin_mul_overflow(product, static_cast<uint64_t>(item.number), &product);
      }
    }
    all_ints = all_ints && is_int;
    all_numbers = all_numbers && (is_int || item.kind == kReal);
    ++items;
  }
};

enum class MatrixTag { kNone, kMatrix, kNdMatrix };

// The tag names of a matrix, in every syntax's spelling.
MatrixTag TagOf(std::string_view name);

// The keys of one map, collected while it is read; at its end a map that is
// a matrix is checked as a whole.
class MapKeys {
 public:
  MapKeys(MatrixTag tag, size_t line) : tag_(tag), line_(line) {}

  // Raises RecordSyntaxError for a JSON "type_id" that names no matrix or
  // comes twice.
  void Add(std::string_view key, const Value& value);

  // JSON carries a matrix's tag as the entry "type_id" of its map.
  void SetJson() { json_ = true; }

  // Checks the map when it is a matrix (tagged as one, or holding what
  // OpenCV's matrix reader goes by, which ignores the tag): its keys, its
  // element type, its sizes, which must give a matrix that cv::Mat can hold
  // (sizes up to 2^31 - 1 whose product with the element's bytes fits 64
  // bits), and the count of its data, which must be the one its header
  // promises. Raises RecordSyntaxError with the map's line otherwise.
  void Finish() const;

 private:
  // Channels of the element type: an optional count and one type letter,
  // as OpenCV writes it ("d", "3u"); 0 when it is anything else.
  long long Channels() const;

  MatrixTag tag_;
  size_t line_;
  bool json_ = false;
  Value rows_, cols_, dt_, data_, sizes_;
  std::string_view duplicate_, other_;
  size_t other_line_ = 0;
};

}  // namespace records
}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_RECORDS_MATRIX_HEADER_HPP
