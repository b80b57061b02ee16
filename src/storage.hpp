// Opening and writing the record files: one diagnostic line for a file that
// cannot be opened, and no success for bytes that did not reach the file.
#ifndef TORVANE_SRC_STORAGE_HPP
#define TORVANE_SRC_STORAGE_HPP

#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "torvane/torvane.hpp"

namespace torvane {
namespace detail {

// Reads the record file `path` and lets `read` take its entries from the
// parsed storage. A path that cannot be opened as a file (missing,
// unreadable, a directory) is found out before OpenCV tries, so the caller
// sees exactly the line "Failed to open file: <path>" on std::cerr and no
// line of OpenCV's; the result is then false.
//
// The bytes are read here, gunzipped when the name ends in ".gz", and
// checked against the grammar of record files (record_syntax.hpp) before
// OpenCV's parser sees them, so that it parses only text it handles soundly.
// Every failure after the open, whether of the read, the grammar, the parse
// or `read`, raises cv::Exception with the message "cannot parse <path>:
// <reason>" ("line L: <what>" for the grammar); nothing else escapes.
// `read` should only fill locals, so that a failure leaves the caller's
// record as it was.
bool ReadRecordFile(const std::string& path,
                    const std::function<void(const cv::FileStorage&)>& read);

// Lets `write` put its entries into an in-memory storage whose syntax the
// name's extension selects (.yml/.yaml, .xml, .json; YAML otherwise), then
// writes the text to `path`, gzip-compressed when the name ends in ".gz" as
// OpenCV itself would. The file is replaced atomically (io::ReplaceFile): a
// save that fails leaves the old file as it was. Returns ERROR_FILE_OPEN_FAILED (after the one
// line) when the path cannot be opened for writing, ERROR_FAILURE when not every byte reached the
// file, SUCCESS otherwise. Exceptions from `write` pass through before the file is touched.
ErrorCode SaveToFile(const std::string& path, const std::function<void(cv::FileStorage&)>& write);

}  // namespace detail
}  // namespace torvane

#endif  // TORVANE_SRC_STORAGE_HPP
