// A strict reader of record files. It walks the text once, with no tree of
// its own, and refuses everything outside what OpenCV's persistence writes,
// so that OpenCV's parser only ever sees text it handles soundly. Matrices
// are checked here too: their header must promise exactly the numbers their
// data holds, so that reading one never allocates more than the file holds.
//
// The work is in src/records/: the scanner the syntaxes share
// (scanner.{hpp,cpp}), one unit per syntax (yaml_syntax.cpp, xml_syntax.cpp,
// json_syntax.cpp) and the checks of a matrix's header (matrix_header.*).
#include "record_syntax.hpp"

#include "records/scanner.hpp"

namespace torvane {
namespace detail {

RecordSyntaxError::RecordSyntaxError(size_t line, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

void CheckRecordSyntax(const std::string& text) {
  records::CheckBytes(text);
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (text.size() == start) throw RecordSyntaxError(1, "the file is empty");
  if (text.compare(start, 5, "%YAML") == 0) {
    records::CheckYaml(text);
  } else if (text.compare(start, 5, "<?xml") == 0) {
    records::CheckXml(text);
  } else if (text[start] == '{') {
    records::CheckJson(text);
  } else {
    throw RecordSyntaxError(1, "the file starts with neither \"%YAML\", \"<?xml\" nor \"{\"");
  }
}

}  // namespace detail
}  // namespace torvane
