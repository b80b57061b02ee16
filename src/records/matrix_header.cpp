// A matrix's header must promise exactly the numbers its data holds, so that
// reading one never allocates more than the file holds, and must describe a
// matrix that cv::Mat can hold without its sizes wrapping.
#include "records/matrix_header.hpp"

#include <climits>
#include <cstring>

#include "record_syntax.hpp"
#include "records/scanner.hpp"

namespace torvane {
namespace detail {
namespace records {

namespace {

// OpenCV's limits on a matrix's channels and dimensions.
constexpr long long kMaxChannels = 511;
constexpr size_t kMaxDims = 32;

// Bytes of one channel of an element of the type letter.
uint64_t ChannelBytes(char letter) {
  switch (letter) {
    case 'u':
    case 'c':
      return 1;
    case 'w':
    case 's':
    case 'h':
      return 2;
    case 'i':
    case 'f':
      return 4;
    default:  // 'd'
      return 8;
  }
}

// Multiplies `bytes` by a size, as cv::Mat::create does; false when the
// product does not fit 64 bits. A zero size is left aside: it makes the
// total 0 but not the steps that cv::Mat computes before it.
bool Scale(uint64_t& bytes, uint64_t size) {
  return size == 0 || !__builtin_mul_overflow(bytes, size, &bytes);
}

}  // namespace

MatrixTag TagOf(std::string_view name) {
  if (name == "opencv-matrix") return MatrixTag::kMatrix;
  if (name == "opencv-nd-matrix") return MatrixTag::kNdMatrix;
  return MatrixTag::kNone;
}

void MapKeys::Add(std::string_view key, const Value& value) {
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

void MapKeys::Finish() const {
  // An untagged map is read as a matrix all the same when OpenCV's reader
  // would size one from it: a valid element type and rows or sizes. Other
  // maps may hold a "dt" of their own (a time step, say): the reader fails
  // on them before it allocates anything.
  if (tag_ == MatrixTag::kNone &&
      (Channels() == 0 || (rows_.kind == Value::kNone && sizes_.kind == Value::kNone)))
    return;
  auto fail = [&](const std::string& what) { throw RecordSyntaxError(line_, "a matrix " + what); };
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
  // The bytes of the matrix, as cv::Mat::create counts them: the bytes of an
  // element times each size. Every size is an integer of 32 bits (the
  // scanner refuses others) and not negative, so at most 2^31 - 1 as cv::Mat
  // takes it; the product must fit 64 bits, or the matrix's size wraps (2^30
  // x 2^30 of "16u" comes to 2^64 bytes, 0 once wrapped, which an empty data
  // would match).
  const uint64_t channel_bytes = ChannelBytes(dt_.text.back());
  uint64_t bytes = static_cast<uint64_t>(channels) * channel_bytes;
  bool fits = true, zero = false;
  if (nd) {
    if (rows_.kind != Value::kNone || cols_.kind != Value::kNone)
      fail("with both \"sizes\" and rows or cols");
    if (sizes_.kind != Value::kSeq || !sizes_.all_ints || sizes_.items == 0 ||
        sizes_.items > kMaxDims)
      fail("whose \"sizes\" is not a list of 1 to 32 integers");
    if (sizes_.negative) fail("with a negative size");
    fits = !sizes_.overflow && Scale(bytes, sizes_.product);
    zero = sizes_.zero;
  } else {
    if (sizes_.kind != Value::kNone) fail("with both rows and cols and \"sizes\"");
    if (rows_.kind != Value::kInt || cols_.kind != Value::kInt)
      fail("without integer \"rows\" and \"cols\"");
    if (rows_.number < 0 || cols_.number < 0) fail("with a negative size");
    fits = Scale(bytes, static_cast<uint64_t>(cols_.number)) &&
           Scale(bytes, static_cast<uint64_t>(rows_.number));
    zero = rows_.number == 0 || cols_.number == 0;
  }
  if (!fits)
    fail(std::string("whose header overflows: its ") + (nd ? "sizes" : "rows x cols") +
         " x channels x bytes of a value pass 2^64");
  // How many numbers the header promises.
  const uint64_t promised = zero ? 0 : bytes / channel_bytes;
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

long long MapKeys::Channels() const {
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

}  // namespace records
}  // namespace detail
}  // namespace torvane
