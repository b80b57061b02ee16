// The grammar of record files, through the loaders: texts in each syntax
// that must load exactly as OpenCV reads them, and texts that must be
// refused with "cannot parse <path>: line L: <what>", the record unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "support/same_bits.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/camera_information.hpp"
#include "torvane/init_parameters.hpp"

namespace {

using torvane::CalibrationParameters;

// The loops below fill this in field order, label first, then the bytes of the file. The text is a
// std::string because cases are built by adding shared pieces such as kY, and a mark or carriage
// return has to reach the file unchanged.
struct Accepted {
  const char* what;
  std::string text;
};

struct Refused {
  const char* what;
  std::string text;
  int line;             // of the message
  std::string message;  // a part of what follows "line L: "
};

// Returns one fixed path per extension, so each call overwrites the text of the call before; a
// case has to finish with its file before the next one is written.
std::string WriteTemp(const std::string& ext, const std::string& text) {
  const std::string path = testing::TempDir() + "record_syntax" + ext;
  // Binary mode keeps "\r\n", a lone "\r" and a NUL byte as the case spells them. The stream is a
  // temporary that is destroyed at the end of this statement, so the text is flushed and closed
  // before a loader opens the path.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Loads `text` with every loader and compares with OpenCV's own reading.
void ExpectAccepted(const Accepted& c, const std::string& ext) {
  // Failures inside this helper are reported at the helper's own lines, the same for each case;
  // the trace adds the label and the whole text, which tell the cases apart.
  SCOPED_TRACE(std::string(c.what) + "\n" + c.text);
  const std::string path = WriteTemp(ext, c.text);
  // OpenCV reads a file with a byte-order mark only from memory; its
  // reading of the same text without the mark is the reference.
  const bool bom = c.text.rfind("\xEF\xBB\xBF", 0) == 0;
  // Dropping the first 3 characters removes exactly the mark's three bytes. The extra ".reference"
  // gives the copy its own path; written under the same name it would replace the marked file that
  // the loaders are about to read.
  const std::string reference = bom ? WriteTemp(".reference" + ext, c.text.substr(3)) : path;
  cv::FileStorage fs;
  // Checks the case itself before the loaders: a text that OpenCV cannot open has no reference to
  // compare with. An ASSERT here leaves this helper only, so the caller's loop still goes on to
  // its next case.
  ASSERT_NO_THROW(fs.open(reference, cv::FileStorage::READ)) << "OpenCV itself does not read it";
  ASSERT_TRUE(fs.isOpened());

  torvane::InitParameters init;
  // The inner ASSERT_EQ returns from this function when it fails, which is why the helper has to
  // return void. The outer macro turns an exception into a failure of this one case.
  ASSERT_NO_THROW(ASSERT_EQ(init.Load(path), torvane::SUCCESS));
  // For a key the text does not hold, OpenCV's node converts to an empty string, or to 0 for the
  // integer below. Cases without these entries therefore require the loaded record to hold the
  // same empty values.
  EXPECT_EQ(init.name, static_cast<std::string>(fs["name"]));
  EXPECT_EQ(init.framerate, static_cast<int>(fs["framerate"]));
  torvane::CameraInformation info;
  ASSERT_NO_THROW(ASSERT_EQ(info.Load(path), torvane::SUCCESS));
  // The same file goes through a different loader, so each text also has to be accepted when most
  // of its entries mean nothing to the record being loaded.
  EXPECT_EQ(info.sn, static_cast<std::string>(fs["sn"]));

  // This order has to match the list of fields further down, because both are walked with the same
  // index; swapping two names in one list only would compare unrelated matrices.
  const char* keys[] = {"M1", "D1", "M2", "D2", "R", "T"};
  std::vector<cv::Mat> direct(6);
  // A text can be well formed and still hold an entry that OpenCV will not turn into a matrix.
  // This flag records that outcome, since the loader is then expected to fail as well and not to
  // return a partly filled record.
  bool opencv_reads = true;
  try {
    for (int i = 0; i < 6; ++i) fs[keys[i]] >> direct[static_cast<size_t>(i)];
  } catch (const cv::Exception&) {
    opencv_reads = false;
  }
  CalibrationParameters p;
  if (!opencv_reads) {
    // Only the exception type is checked here: the text has valid syntax, so there is no "cannot
    // parse" message with a line to expect. The return skips the comparison, as the direct reads
    // stopped at the first matrix that threw.
    EXPECT_THROW(p.Load(path), cv::Exception);
    return;
  }
  ASSERT_NO_THROW(ASSERT_EQ(p.Load(path), torvane::SUCCESS));
  // Pointers to the members, not copies, in the order of keys above. An entry missing from the
  // text is an empty matrix on the direct side, so the loaded field has to match that too.
  const cv::Mat* fields[] = {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_TRUE(torvane_test::SameBits(direct[i], *fields[i])) << keys[i];
}

// Every loader refuses `text` with the message and line, and keeps its record.
void ExpectRefused(const Refused& c, const std::string& ext) {
  SCOPED_TRACE(std::string(c.what) + "\n" + c.text);
  const std::string path = WriteTemp(ext, c.text);
  const std::string prefix = "cannot parse " + path + ": line " + std::to_string(c.line) + ": ";
  // Runs one loader on the file written above. The name of the loader is added to the trace
  // because the same case is tried four times, and a failure would otherwise not say which load it
  // came from.
  auto expect = [&](const char* loader, const std::function<void()>& load) {
    SCOPED_TRACE(loader);
    try {
      load();
      // Reached only when the load returned normally; without it, a text that is wrongly accepted
      // would pass unnoticed, because the checks on the message sit in the catch block.
      ADD_FAILURE() << "loaded";
    } catch (const cv::Exception& e) {
      // Uses err, the bare description, because what() wraps it in OpenCV's own version, file and
      // function text, and the prefix has to stand at the very start. rfind with position 0 tries
      // only that position, so it is a plain starts-with test.
      EXPECT_EQ(e.err.rfind(prefix, 0), 0u) << e.err;
      // The expected part may stand anywhere in the description, so a case can quote just the
      // words that identify the refusal and leave the rest of the wording free.
      EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
    }
  };
  // One matrix fills all six arguments. Copies of a cv::Mat share their buffer, so the fields
  // start out pointing at the data of m1, and the pointer checks below can tell whether a refused
  // load replaced them.
  const cv::Mat m1 = cv::Mat::eye(3, 3, CV_64F);
  CalibrationParameters calib(m1, m1, m1, m1, m1, m1);
  expect("calibration", [&] { calib.Load(path); });
  // Both arguments name the same bad file, so the expected path and line hold whichever of the two
  // is parsed first.
  expect("calibration pair", [&] { calib.Load(path, path); });
  // Comparing the buffer address is stricter than comparing values: a load that put an equal
  // identity matrix in a new buffer would still be noticed. The first and the last constructor
  // argument are looked at.
  EXPECT_EQ(calib.M1.data, m1.data);
  EXPECT_EQ(calib.T.data, m1.data);
  // The name "before" occurs in none of the refused texts, so finding it afterwards means that the
  // failed load did not write the field.
  torvane::InitParameters init("before", 7, nullptr);
  expect("init parameters", [&] { init.Load(path); });
  EXPECT_EQ(init.name, "before");
  torvane::CameraInformation info;
  info.sn = "before";
  expect("camera information", [&] { info.Load(path); });
  EXPECT_EQ(info.sn, "before");
}

const std::string kY = "%YAML:1.0\n---\n";
const std::string kMatrix =
    "M1: !!opencv-matrix\n   rows: 2\n   cols: 2\n   dt: d\n   data: [ 1., 2., 3., 4. ]\n";

// The counts in the matrices have to agree with their headers: 1 row by 2 columns of "3u" is 6
// values, spread over several lines, and sizes 2, 1, 2 make 4. For depth, 63 brackets inside the
// top-level map make the 64 levels that are still accepted. The hexadecimal cases reach both ends
// of a 32-bit int, 0x7FFFFFFF and -0x80000000.
TEST(RecordSyntax, YamlAsWritten) {
  const Accepted cases[] = {
      {"header, marker, entries", kY + "name: cam\nframerate: 30\n" + kMatrix},
      {"header with a blank, no marker", "%YAML 1.0\nname: cam\n"},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF%YAML:1.0\r\n---\r\nname: cam\r\n" + kMatrix},
      {"no entries", "%YAML:1.0\n---\n"},
      {"comments everywhere",
       "%YAML:1.0 # header\n# before\n---\nname: cam # after\n  # inside\n"
       "framerate: 30 # after a number\n# a tab\tin a comment\n"},
      {"the long tag, an nd-matrix, a flow matrix",
       kY + "M1: !<tag:yaml.org,2002:opencv-matrix>\n   rows: 1\n   cols: 1\n   dt: d\n"
            "   data: [ 5. ]\nN: !!opencv-nd-matrix\n   sizes: [ 2, 1, 2 ]\n   dt: f\n"
            "   data: [ 1., 2., 3., 4. ]\nD1: !!opencv-matrix { rows: 1, cols: 2, dt: d, data: [ "
            "1, 2 ] }\n"},
      {"data over several lines, channels, an empty matrix",
       kY + "M1: !!opencv-matrix\n   rows: 1\n   cols: 2\n   dt: \"3u\"\n   data: [ 1, 2, 3,\n"
            "       4,\n\n       # between\n       5, 6 ]\nM2: !!opencv-matrix\n   rows: 0\n"
            "   cols: 0\n   dt: u\n   data: []\n"},
      {"numbers as real tools write them",
       kY + "M1: !!opencv-matrix\n   rows: 1\n   cols: 9\n   dt: d\n   data: [ 3.79e+002, "
            "-4.2e-003, "
            ".Nan, -.Inf, .inf, 1., -0, 2147483647, -2147483648 ]\nframerate: -0\n"},
      {"strings",
       kY + "name: \"it\\'s \\\"q\\\": #x\\t\"\nsn: 'single '' quote'\n"
            "ver: plain text with spaces # and a hash\npro: \"\"\nmfr: \xC3\xA9t\xC3\xA9\n"},
      {"nested maps and sequences",
       kY + "board:\n   width: 9\n   size:\n      - 9\n      - 6\nimages:\n   - \"left01.jpg\"\n"
            "   - left02.jpg\n   - -3.5\n   - -.Inf\nviews:\n   -\n      err: 0.5\n   - k: 1\n     "
            "j: 2\n   -\n      - 3\n"
            "   - [ 4, 5 ]\n"},
      {"flow collections as OpenCV writes them",
       kY + "fmap: { x:1, y: [ a, \"b\" ] }\nempty_seq:\n   []\nempty_map:\n   {}\n"
            "roi: [ 0, 0,\n    640, 480 ]\nnested: [ [ 1, 2 ], { a: 1 } ]\n"},
      {"duplicate keys outside matrices", kY + "name: first\nname: second\n"},
      {"a \"dt\" that is no element type", kY + "imu:\n   dt: 0.005\n   rows: 3\n"
                                                "M1: { dt: d, step: 8 }\n"},
      {"hexadecimal, as typed by hand", kY + "pid: 0x0483\nvid: 0X1d6B\nframerate: -0x1e\n"},
      {"hexadecimal at the top of 32 bits", kY + "framerate: 0x7FFFFFFF\n"},
      {"hexadecimal at the bottom of 32 bits", kY + "framerate: -0x80000000\n"},
      {"nesting 64 deep", kY + "x: " + std::string(63, '[') + std::string(63, ']') + "\n"},
      {"appended documents", kY + "name: cam\n...\n---\nframerate: 15\n...\n---\nsn: \"42\"\n"},
  };
  // Each text is written, loaded and compared before the next one replaces it in the same file.
  // The cases are independent, so their order does not matter.
  for (const Accepted& c : cases) ExpectAccepted(c, ".yml");
}

// Several cases sit one step past an accepted one: 2147483647 loads and 2147483648 is refused,
// "..." may be followed by "---" but not by an entry. Runs of 40 digits are there because they
// exceed 64 bits as well, where a plain accumulator would wrap. In "c\x01m" the letter after the
// escape matters: C++ takes following hexadecimal digits into it, so a letter from a to f would
// change the byte.
TEST(RecordSyntax, YamlRefused) {
  // With the top-level map counted, 65 brackets are 66 levels, beyond the limit of 64. The
  // brackets are closed properly, so the depth is the only thing left to object to.
  const std::string deep = kY + "x: " + std::string(65, '[') + std::string(65, ']') + "\n";
  const Refused cases[] = {
      {"no header", "name: cam\n", 1, "starts with neither"},
      {"another version", "%YAML:1.1\nname: cam\n", 1, "a YAML header other than"},
      {"a second directive", "%YAML:1.0\n%TAG ! tag:x\n", 2, "a directive"},
      {"a tab in the indentation", kY + "board:\n\twidth: 9\n", 4, "a tab"},
      {"a tab in a value", kY + "name: a\tb\n", 3, "a tab"},
      {"an anchor", kY + "name: &a cam\n", 3, "an anchor"},
      {"an alias", kY + "name: *a\n", 3, "an alias"},
      {"a complex key", kY + "? name\n: cam\n", 3, "a complex key"},
      {"a block scalar", kY + "name: |\n   cam\n", 3, "a block scalar '|'"},
      {"a folded scalar", kY + "name: >\n   cam\n", 3, "a block scalar '>'"},
      {"another tag", kY + "name: !!str cam\n", 3, "a tag '!!str'"},
      {"base64 data", kY + "data: !!binary |\n   AAAA\n", 3, "base64 data"},
      {"a quoted key", kY + "\"name\": cam\n", 3, "a quoted key"},
      {"an empty key", kY + ": cam\n", 3, "a map entry with an empty key"},
      {"an empty key in a flow map", kY + "name: {a: 1, : 2}\n", 3, "an empty key"},
      {"a key without a value", kY + "name:\nframerate: 30\n", 3, "the key 'name' has no value"},
      {"no blank after ':'", kY + "name:cam\n", 3, "not followed by a blank"},
      {"a line indented more", kY + "name: cam\n  framerate: 30\n", 4, "indented more"},
      {"a dedent to no open level", kY + "board:\n    width: 9\n  height: 6\n", 5, "indented more"},
      {"text after '...'", kY + "name: cam\n...\nframerate: 30\n", 5, "text after '...'"},
      {"a second '---'", kY + "name: cam\n---\nframerate: 30\n", 4, "a second document"},
      {"text on the marker's line", "%YAML:1.0\n--- name: cam\n", 2, "after the value"},
      {"a first entry indented", kY + "   name: cam\n", 3, "first column"},
      {"a multi-line quoted string", kY + "name: \"a\n   b\"\n", 3, "does not end on its line"},
      {"a value on its own line", kY + "name:\n   cam\n", 4, "a value on a line of its own"},
      {"a sequence on the key's line", kY + "name: - a\n", 3, "starts with '-'"},
      {"a sequence on an item's line", kY + "seq:\n   - - a\n", 4, "starts another sequence"},
      {"a ':' in a plain value", kY + "calibration_time: Wed 11:05\n", 3, "a ':' inside"},
      {"a trailing comma", kY + "roi: [ 1, 2, ]\n", 3, "a ',' before the ']'"},
      {"a missing comma", kY + "roi: [ 1 2 ]\n", 3, "goes on with ','"},
      {"a flow line indented too little", kY + "roi: [ 1,\n 2 ]\n", 4, "not indented past its key"},
      {"a flow that never closes", kY + "roi: [ 1, 2\n", 4, "the end of the file inside"},
      {"nesting too deep", deep, 3, "nested deeper than 64"},
      {"a leading zero", kY + "framerate: 030\n", 3, "leading zero"},
      {"hexadecimal beyond 32 bits", kY + "framerate: 0x100000000\n", 3, "outside 32 bits"},
      {"an integer beyond 32 bits", kY + "framerate: 4294967296\n", 3, "outside 32 bits"},
      {"one past the top of 32 bits", kY + "framerate: 2147483648\n", 3, "outside 32 bits"},
      {"one past the bottom of 32 bits", kY + "framerate: -2147483649\n", 3, "outside 32 bits"},
      {"hexadecimal one past the top", kY + "framerate: 0x80000000\n", 3, "outside 32 bits"},
      {"hexadecimal one past the bottom", kY + "framerate: -0x80000001\n", 3, "outside 32 bits"},
      {"digits past 2^64", kY + "framerate: " + std::string(40, '9') + "\n", 3, "outside 32 bits"},
      {"hexadecimal digits past 2^64", kY + "framerate: 0x" + std::string(40, 'f') + "\n", 3,
       "outside 32 bits"},
      {"an exponent OpenCV takes for text", kY + "framerate: 1E5\n", 3, "a number run into"},
      {"a version string", kY + "ver: 1.2.3\n", 3, "a number run into"},
      {"an escape OpenCV does not write", kY + "name: \"a\\qb\"\n", 3, "an escape '\\q'"},
      {"an escape OpenCV reads wrongly", kY + "name: \"a\\x41\"\n", 3, "an escape '\\x'"},
      {"a lone carriage return", kY + "name: cam\rframerate: 30\n", 3, "carriage return"},
      {"a NUL byte", kY + "name: cam" + std::string(1, '\0') + "\n", 3, "a NUL byte"},
      {"a control byte", kY + "name: c\x01m\n", 3, "the byte 0x01"},
      {"the tag of a key that loops OpenCV", "%YAML:1.0\n---\n!o s:3\nc?l-\nM", 3, "a tag"},
  };
  for (const Refused& c : cases) ExpectRefused(c, ".yml");
}

// Matrix headers must promise exactly what their data holds, in any syntax:
// OpenCV allocates from the header before it counts the data.
TEST(RecordSyntax, MatrixHeaders) {
  auto m = [](const std::string& body) { return kY + "M1: !!opencv-matrix\n" + body; };
  const Refused cases[] = {
      {"too few values", m("   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1. ]\n"), 3,
       "a matrix whose header promises more values but whose data holds 1"},
      {"too many values", m("   rows: 1\n   cols: 1\n   dt: d\n   data: [ 1., 2. ]\n"), 3,
       "promises 1 values but whose data holds 2"},
      {"channels counted", m("   rows: 1\n   cols: 2\n   dt: \"3u\"\n   data: [ 1, 2, 3 ]\n"), 3,
       "promises more values"},
      {"a huge header", m("   rows: 2147483647\n   cols: 2147483647\n   dt: u\n   data: [ 1 ]\n"),
       3, "promises more values"},
      {"rows as text", m("   rows: \"3\"\n   cols: 1\n   dt: d\n   data: [ 1., 2., 3. ]\n"), 3,
       "without integer \"rows\" and \"cols\""},
      {"negative rows", m("   rows: -1\n   cols: 1\n   dt: d\n   data: []\n"), 3, "negative"},
      {"two element types", m("   rows: 1\n   cols: 1\n   dt: dd\n   data: [ 1. ]\n"), 3,
       "element type 'dd'"},
      {"a count without quotes", m("   rows: 1\n   cols: 1\n   dt: 3d\n   data: [ 1., 2., 3. ]\n"),
       6, "a number run into 'd'"},
      {"too many channels", m("   rows: 1\n   cols: 1\n   dt: \"512d\"\n   data: [ 1. ]\n"), 3,
       "element type '512d'"},
      {"a channel count past 2^64",
       m("   rows: 1\n   cols: 1\n   dt: \"" + std::string(40, '9') + "d\"\n   data: [ 1. ]\n"), 3,
       "is not a count of 1 to 511 channels"},
      {"no data", m("   rows: 1\n   cols: 1\n   dt: d\n"), 3, "without \"data\""},
      {"text in the data", m("   rows: 1\n   cols: 1\n   dt: d\n   data: [ one ]\n"), 3,
       "other than numbers"},
      {"another key", m("   rows: 1\n   cols: 1\n   dt: d\n   step: 8\n   data: [ 1. ]\n"), 7,
       "the key 'step'"},
      {"a key twice", m("   rows: 1\n   rows: 1\n   cols: 1\n   dt: d\n   data: [ 1. ]\n"), 3,
       "the key 'rows' twice"},
      {"untagged, read as a matrix all the same",
       kY + "M1: { rows: 100000, cols: 100000, dt: d, data: [ 1. ] }\n", 3, "promises more"},
      {"sizes beside rows",
       m("   rows: 1\n   cols: 1\n   sizes: [ 1 ]\n   dt: d\n   data: [ 1 ]\n"), 3, "both"},
      {"nd sizes not integers",
       kY + "N: !!opencv-nd-matrix\n   sizes: [ a ]\n   dt: d\n   data: []\n", 3,
       "\"sizes\" is not a list"},
  };
  // These texts have correct syntax apart from the header, except where an entry such as an
  // unquoted 3d is itself refused, so the same helper checks that the count is made before a
  // record is touched.
  for (const Refused& c : cases) ExpectRefused(c, ".yml");
}

const std::string kX = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
// Kept apart from kX so that a case can stop before the root is closed, or go on after it, as the
// cut comment and the second root do.
const std::string kXEnd = "</opencv_storage>\n";

// The sizes of a matrix's header, multiplied with its channels and the bytes
// of a value as cv::Mat does, must fit 64 bits: wrapped, a header of 2^60
// elements of 16 bytes promises 0 values, which an empty data matches. Each
// header in every syntax, 2-D (rows, cols) or n-d (sizes), refused at the
// matrix's line: past 64 bits as too large, below as promising more values
// than the data holds; or, with no data to promise, loaded.
TEST(RecordSyntax, MatrixHeaderArithmetic) {
  // Ends before the part of the message that depends on the header, so one constant serves the 2-D
  // and the n-d cases alike.
  const char* const kOver = "whose header overflows: its ";
  // The 0 at the end is the number of values found: the three writers below leave the data empty.
  const char* const kFits = "promises more values but whose data holds 0";
  struct Header {
    const char* what;
    // Kept as text because they are pasted into the file as they stand. With nd false exactly the
    // first two are used, as rows and cols, so such a header needs at least two.
    std::vector<std::string> sizes;  // rows and cols, or with nd the sizes
    bool nd;
    std::string dt;
    // Doubles as the switch between the two kinds of case: null sends the text to ExpectAccepted,
    // a message sends it to ExpectRefused.
    const char* message;  // nullptr: loads
  };
  // 2^30, whose square times 16 is exactly 2^64, and 2^31 - 1, the largest size that an int can
  // hold.
  const std::string k30 = "1073741824", kMax = "2147483647";
  // The products sit on both sides of 2^64. 2^30 x 2^30 x 8 is 2^63 and fits; values of 2 bytes
  // double it to 2^64. INT_MAX squared times 4 is 2^64 - 2^34 + 4 and fits, times 5 does not. In
  // n-d, 2^20 x 2^20 x 2^30 is 2^70, which wraps to 0. A zero size does not excuse the others:
  // beside 2^90 the header is refused, beside INT_MAX squared it loads as empty.
  const Header headers[] = {
      {"2^30 x 2^30 x 16 channels wraps to 0", {k30, k30}, false, "16u", kOver},
      {"2^30 x 2^30 x 8 channels is 2^63 bytes", {k30, k30}, false, "8u", kFits},
      {"2 bytes a value push 2^63 over", {k30, k30}, false, "8w", kOver},
      {"8 bytes a value push 2^63 over", {k30, k30}, false, "2d", kOver},
      {"INT_MAX x INT_MAX x 4 bytes stays below 2^64", {kMax, kMax}, false, "4u", kFits},
      {"INT_MAX x INT_MAX x 5 bytes does not", {kMax, kMax}, false, "5u", kOver},
      {"INT_MAX x INT_MAX of doubles", {kMax, kMax}, false, "d", kOver},
      {"INT_MAX x INT_MAX x 511 channels", {kMax, kMax}, false, "511d", kOver},
      {"0 rows leave INT_MAX x 511 doubles empty", {"0", kMax}, false, "511d", nullptr},
      {"n-d sizes wrapping to 0 by themselves", {"1048576", "1048576", k30}, true, "u", kOver},
      {"n-d sizes of 2^63 bytes",
       {"1024", "1024", "1024", "1024", "1024", "8192"},
       true,
       "u",
       kFits},
      {"n-d channels push 2^60 over",
       {"1024", "1024", "1024", "1024", "1024", "1024"},
       true,
       "16u",
       kOver},
      {"n-d element size pushes 2^63 over", {k30, k30, "8"}, true, "h", kOver},
      {"n-d INT_MAX sizes", {kMax, kMax, kMax}, true, "u", kOver},
      {"n-d zero size beside a product past 2^64", {"0", k30, k30, k30}, true, "u", kOver},
      {"n-d zero size beside a product that fits", {"0", kMax, kMax}, true, "u", nullptr},
  };
  // One way of writing the same header. The line belongs to the syntax and not to the header,
  // since each writer puts its matrix at a fixed place.
  struct Syntax {
    const char* ext;
    int line;  // of the matrix
    // A plain function pointer, so the lambdas below must capture nothing. They can still use kY,
    // kX and kXEnd, which are namespace constants, but not the locals of this test.
    std::string (*text)(const Header&);
  };
  const Syntax syntaxes[] = {
      {".yml", 3,
       [](const Header& h) {
         std::string sizes, text = kY + "M1: !!opencv-" + (h.nd ? "nd-" : "") + "matrix\n";
         // The separator goes before each size but the first, so "2" and "3" become "2, 3" with no
         // trailing comma, which the grammar refuses.
         for (const std::string& s : h.sizes) sizes += (sizes.empty() ? "" : ", ") + s;
         // The + operators bind tighter than the conditional, so a whole sizes line or the whole
         // rows and cols pair is appended, never a mix of both; a header with both is refused for
         // another reason.
         text += h.nd ? "   sizes: [ " + sizes + " ]\n"
                      : "   rows: " + h.sizes[0] + "\n   cols: " + h.sizes[1] + "\n";
         // The quotes around the type are needed: a bare 16u would be refused as a number run into
         // text, before the size of the matrix is looked at.
         return text + "   dt: \"" + h.dt + "\"\n   data: []\n";
       }},
      {".xml", 3,
       [](const Header& h) {
         std::string sizes,
             text = kX + "<M1 type_id=\"opencv-" + (h.nd ? "nd-" : "") + "matrix\">\n";
         // XML lists are separated by blanks, not commas, which is the one difference from the
         // join in the other two writers.
         for (const std::string& s : h.sizes) sizes += (sizes.empty() ? "" : " ") + s;
         text += h.nd ? "  <sizes>" + sizes + "</sizes>\n"
                      : "  <rows>" + h.sizes[0] + "</rows>\n  <cols>" + h.sizes[1] + "</cols>\n";
         return text + "  <dt>\"" + h.dt + "\"</dt>\n  <data></data></M1>\n" + kXEnd;
       }},
      {".json", 2,
       [](const Header& h) {
         std::string sizes, text = std::string("{\n    \"M1\": {\n        \"type_id\": \"opencv-") +
                                   (h.nd ? "nd-" : "") + "matrix\",\n";
         for (const std::string& s : h.sizes) sizes += (sizes.empty() ? "" : ", ") + s;
         text += h.nd ? "        \"sizes\": [ " + sizes + " ],\n"
                      : "        \"rows\": " + h.sizes[0] + ",\n        \"cols\": " + h.sizes[1] +
                            ",\n";
         return text + "        \"dt\": \"" + h.dt + "\",\n        \"data\": []\n    }\n}\n";
       }},
  };
  // 16 headers in 3 syntaxes make 48 files. The expected message is the same in each syntax; only
  // the line and the extension change.
  for (const Syntax& syntax : syntaxes) {
    for (const Header& h : headers) {
      const std::string text = syntax.text(h);
      if (h.message == nullptr) {
        // An accepted header is also compared with OpenCV's own result, so the empty matrix has to
        // match what OpenCV makes of the same zero size.
        ExpectAccepted({h.what, text}, syntax.ext);
      } else {
        ExpectRefused({h.what, text, syntax.line, h.message}, syntax.ext);
      }
    }
  }
  // A calibration file that loaded before the headers were checked for
  // overflow, and crashed when its record was printed.
  std::ifstream in(TORVANE_REGRESSION_DIR "/yaml-matrix-header-wraps-to-zero.yml",
                   std::ios::binary);
  // Reads the whole file byte for byte. The extra parentheses around the first iterator are
  // needed, since without them the line would declare a function instead of a string.
  const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened also yields an empty string. Stopping here reports the missing
  // input as such, instead of as a refusal with the wrong message.
  ASSERT_FALSE(found.empty());
  // The text is written to the temporary path first, so the message is expected to name that copy
  // and not the file in the regression directory.
  ExpectRefused({"the file found", found, 3, kOver}, ".yml");
}

// Neighbouring literals are joined by the compiler before the + operators run, so each case is
// three pieces: the opening, the body and the closing tag. Character references are covered in
// both bases: &#x09; is a tab and &#65; is the letter A.
TEST(RecordSyntax, XmlAsWritten) {
  const Accepted cases[] = {
      {"entries and a matrix",
       kX +
           "<name>cam</name>\n<framerate>30</framerate>\n<M1 type_id=\"opencv-matrix\">\n"
           "  <rows>2</rows>\n  <cols>2</cols>\n  <dt>d</dt>\n  <data>\n    1. 2. 3.\n    "
           "4.</data></M1>\n" +
           kXEnd},
      {"byte-order mark, encoding, CRLF, comments",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- before "
       "-->\r\n<opencv_storage>\r\n"
       "<!-- a\r\n  comment -->\r\n<name>cam</name> <!-- resumed -->\r\n</opencv_storage>\r\n"},
      {"strings and entities",
       kX +
           "<name>\"it&apos;s &quot;q&quot;: #x &lt;&amp;&gt;&#x09;&#65;\"</name>\n<sn>plain</sn>\n"
           "<ver>\"\"</ver>\n" +
           kXEnd},
      {"sequences, mixed with <_> items, and nested maps",
       kX +
           "<seq>\n  1 a\n  <_>\n    <k>2</k></_>\n  <_>\n    "
           "3</_></seq>\n<board><w>9</w><h>6</h></board>\n"
           "<images>\n  \"left 01.jpg\" left02.jpg</images>\n<empty>\n  </empty>\n" +
           kXEnd},
      {"an nd-matrix, channels, an empty matrix",
       kX +
           "<N type_id=\"opencv-nd-matrix\"><sizes>2 1 2</sizes><dt>f</dt><data>1. 1. 1. "
           "1.</data></N>\n"
           "<M1 type_id=\"opencv-matrix\"><rows>1</rows><cols>1</cols><dt>\"3u\"</dt><data>1 2 "
           "3</data></M1>\n"
           "<M2 "
           "type_id=\"opencv-matrix\"><rows>0</rows><cols>0</cols><dt>u</dt><data></data></M2>\n" +
           kXEnd},
      {"no entries", kX + kXEnd},
  };
  for (const Accepted& c : cases) ExpectAccepted(c, ".xml");
}

TEST(RecordSyntax, XmlRefused) {
  const Refused cases[] = {
      {"no declaration", "<opencv_storage></opencv_storage>\n", 1, "starts with neither"},
      {"a DTD",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE x [ <!ENTITY a \"b\"> ]>\n<opencv_storage>\n" + kXEnd, 2,
       "a DTD"},
      {"CDATA", kX + "<name><![CDATA[cam]]></name>\n" + kXEnd, 3, "a CDATA section"},
      {"a processing instruction", kX + "<?php x ?>\n" + kXEnd, 3, "a processing instruction"},
      {"another attribute", kX + "<name lang=\"en\">cam</name>\n" + kXEnd, 3,
       "an attribute 'lang'"},
      {"base64 data", kX + "<d type_id=\"binary\">AAAA</d>\n" + kXEnd, 3, "base64 data"},
      {"another type", kX + "<i type_id=\"opencv-image\"><width>1</width></i>\n" + kXEnd, 3,
       "a type_id 'opencv-image'"},
      {"an empty-element tag", kX + "<name/>\n" + kXEnd, 3, "an empty-element tag"},
      {"a mismatched closing tag", kX + "<name>cam</nam>\n" + kXEnd, 3, "</nam> closing <name>"},
      {"text in the root", kX + "cam\n" + kXEnd, 4, "text directly inside"},
      {"text beside named elements", kX + "<b><w>9</w> 6</b>\n" + kXEnd, 3, "mixes named elements"},
      {"a literal quote", kX + "<name>it's</name>\n" + kXEnd, 3, "a ''' in a text"},
      {"a literal '>'", kX + "<name>a>b</name>\n" + kXEnd, 3, "&gt;"},
      {"an unknown entity", kX + "<name>&nbsp;</name>\n" + kXEnd, 3, "an entity other than"},
      {"a character beyond a byte", kX + "<name>&#256;</name>\n" + kXEnd, 3, "&#0; to &#255;"},
      {"a character reference past 2^64",
       kX + "<name>&#x" + std::string(40, 'f') + ";</name>\n" + kXEnd, 3, "&#0; to &#255;"},
      {"an unquoted attribute", kX + "<M1 type_id=opencv-matrix></M1>\n" + kXEnd, 3, "not quoted"},
      {"the end inside a comment", kX + "<!-- cut", 3, "inside a comment"},
      {"the end inside a tag", kX + "<name", 3, "the end of the file"},
      {"a second root", kX + kXEnd + "<opencv_storage></opencv_storage>\n", 4, "a second element"},
      {"a carriage return alone", "<?xml version=\r\"1.0\"?>", 1, "carriage return"},
      {"a matrix that is text", kX + "<M1 type_id=\"opencv-matrix\">1</M1>\n" + kXEnd, 3,
       "a matrix that is not a map"},
      {"a matrix header promising too much",
       kX +
           "<M1 "
           "type_id=\"opencv-matrix\"><rows>9</rows><cols>9</cols><dt>d</dt><data>1</data></M1>\n" +
           kXEnd,
       3, "promises more values but whose data holds 1"},
  };
  for (const Refused& c : cases) ExpectRefused(c, ".xml");
}

// JSON texts have no shared opening; they begin with the brace of the object, so lines are counted
// from there. The matrix has a bare .Nan among its data, which standard JSON does not allow but
// these loaders have to take, as OpenCV does.
TEST(RecordSyntax, JsonAsWritten) {
  const Accepted cases[] = {
      {"entries and a matrix",
       "{\n    \"name\": \"cam\",\n    \"framerate\": 30,\n    \"M1\": {\n        \"type_id\": "
       "\"opencv-matrix\",\n"
       "        \"rows\": 1,\n        \"cols\": 2,\n        \"dt\": \"d\",\n        \"data\": [ "
       "1.0,\n"
       "            .Nan ]\n    }\n}\n"},
      {"comments, booleans, escapes, a byte-order mark",
       "\xEF\xBB\xBF{\r\n    // a comment\r\n    \"name\": \"it\\'s \\\"q\\\"\\t\"\r\n    /* "
       "another */\r\n    ,\r\n"
       "    \"flag\": true, \"off\": false,\r\n    \"seq\": [ 1, \"a\", { \"k\": 2 }, [ 3 ] ],\r\n"
       "    \"empty\": [\r\n    ], \"none\": {\r\n    }\r\n}\r\n"},
      {"no entries", "{\n}\n"},
  };
  for (const Accepted& c : cases) ExpectAccepted(c, ".json");
}

TEST(RecordSyntax, JsonRefused) {
  const Refused cases[] = {
      {"null", "{ \"name\": null }", 1, "null"},
      {"a \\u escape", "{ \"name\": \"\\u0041\" }", 1, "a \\u escape"},
      {"base64 data", "{ \"d\": \"$base64$AAAA\" }", 1, "base64 data"},
      {"a trailing comma", "{ \"a\": 1, }", 1, "a ',' before the '}'"},
      {"an empty key", "{ \"\": 1 }", 1, "an empty key"},
      {"a missing comma", "{ \"a\": 1\n  \"b\": 2 }", 2, "goes on with ','"},
      {"text after the object", "{ \"a\": 1 }\n{ }", 2, "after the closing '}'"},
      {"a string over two lines", "{ \"a\": \"x\ny\" }", 1, "does not end on its line"},
      {"a raw tab in a string", "{ \"a\": \"x\ty\" }", 1, "must be escaped"},
      {"another type_id", "{ \"i\": { \"type_id\": \"opencv-image\" } }", 1, "a \"type_id\" other"},
      {"a leading zero", "{ \"a\": 010 }", 1, "leading zero"},
      {"a matrix header promising too much",
       "{ \"M1\": { \"type_id\": \"opencv-matrix\", \"rows\": 3, \"cols\": 3, \"dt\": \"d\",\n"
       "  \"data\": [ 1 ] } }",
       1, "promises more values"},
      {"the end inside the object", "{ \"a\": [ 1,", 1, "where a value is expected"},
  };
  for (const Refused& c : cases) ExpectRefused(c, ".json");
}

}  // namespace
