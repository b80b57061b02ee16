/*
 * Turns what the user typed about a calibration board into values, checks that those values fit
 * together, and computes where the corners lie on the board. ParseBoardSize does not know the
 * board kind, so it can accept a size that CheckBoard still refuses; CheckBoard has to run once
 * the other fields are set. Bad input ends in an InputError whose text names the option. Grid ties
 * the parts together: Corners lays out its points by it, and detection numbers corners over the
 * same grid.
 */
#include "board.hpp"

#include <cmath>
#include <cstddef>
#include <opencv2/aruco/dictionary.hpp>

#include "input_error.hpp"

namespace torvane_calibrate {

using torvane_depth::InputError;

namespace {

// The predefined dictionaries, in the order of their enumeration values.
struct DictionaryName {
  const char* name;
  int id;
};
// DictionaryId accepts just the names listed here, and its error text spells out the range by
// hand, so a new entry may need that text changed too.
const DictionaryName kDictionaries[] = {
    {"DICT_4X4_50", cv::aruco::DICT_4X4_50},
    {"DICT_4X4_100", cv::aruco::DICT_4X4_100},
    {"DICT_4X4_250", cv::aruco::DICT_4X4_250},
    {"DICT_4X4_1000", cv::aruco::DICT_4X4_1000},
    {"DICT_5X5_50", cv::aruco::DICT_5X5_50},
    {"DICT_5X5_100", cv::aruco::DICT_5X5_100},
    {"DICT_5X5_250", cv::aruco::DICT_5X5_250},
    {"DICT_5X5_1000", cv::aruco::DICT_5X5_1000},
    {"DICT_6X6_50", cv::aruco::DICT_6X6_50},
    {"DICT_6X6_100", cv::aruco::DICT_6X6_100},
    {"DICT_6X6_250", cv::aruco::DICT_6X6_250},
    {"DICT_6X6_1000", cv::aruco::DICT_6X6_1000},
    {"DICT_7X7_50", cv::aruco::DICT_7X7_50},
    {"DICT_7X7_100", cv::aruco::DICT_7X7_100},
    {"DICT_7X7_250", cv::aruco::DICT_7X7_250},
    {"DICT_7X7_1000", cv::aruco::DICT_7X7_1000},
    {"DICT_ARUCO_ORIGINAL", cv::aruco::DICT_ARUCO_ORIGINAL},
    {"DICT_APRILTAG_16h5", cv::aruco::DICT_APRILTAG_16h5},
    {"DICT_APRILTAG_25h9", cv::aruco::DICT_APRILTAG_25h9},
    {"DICT_APRILTAG_36h10", cv::aruco::DICT_APRILTAG_36h10},
    {"DICT_APRILTAG_36h11", cv::aruco::DICT_APRILTAG_36h11},
};

// Infinity would pass the comparison alone, hence the isfinite test; NaN fails both.
bool PositiveFinite(double value) { return std::isfinite(value) && value > 0; }

std::string SizeText(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// A whole number of at most 6 digits, or -1.
int SmallNumber(const std::string& text) {
  // Six digits keep the value at 999999 or less, so the sum below cannot overflow an int. Without
  // the empty test, "" would come back as 0.
  if (text.empty() || text.size() > 6) return -1;
  int value = 0;
  for (char c : text) {
    // Signs and spaces are refused too, so "+9" gives -1.
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

cv::Size Board::Grid() const {
  // Inner corners lie between squares: 5x7 squares have 4x6 of them. A width of 0 gives -1 here,
  // which Corners turns into an empty result.
  if (kind == BoardKind::kCharuco) return cv::Size(size.width - 1, size.height - 1);
  return size;
}

std::vector<cv::Point3f> Board::Corners() const {
  const cv::Size grid = Grid();
  std::vector<cv::Point3f> corners;
  // Must come before the reserve, where a negative width would convert to a huge unsigned count.
  if (grid.width <= 0 || grid.height <= 0) return corners;
  corners.reserve(static_cast<std::size_t>(grid.width) * grid.height);
  if (kind == BoardKind::kCharuco) {
    // Computed as cv::aruco::CharucoBoard::create computes chessboardCorners,
    // in float from the float square length, so that the two agree bit for bit.
    const float length = static_cast<float>(square);
    // Rows form the outer loop so that a corner's index is its id: on a grid 4 wide, id 5 is
    // column 1, row 1, at (2, 2) squares from the board's corner.
    for (int y = 0; y < grid.height; ++y)
      for (int x = 0; x < grid.width; ++x)
        corners.emplace_back((x + 1) * length, (y + 1) * length, 0.f);
    return corners;
  }
  // Here the product is taken in double and rounded to float once, unlike the ChArUco branch.
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x)
      corners.emplace_back(static_cast<float>(x * square), static_cast<float>(y * square), 0.f);
  return corners;
}

BoardKind ParseBoardKind(const std::string& text) {
  if (text == "chessboard") return BoardKind::kChessboard;
  if (text == "charuco") return BoardKind::kCharuco;
  if (text == "circles") return BoardKind::kCircles;
  throw InputError("--board takes chessboard, charuco or circles, not \"" + text + "\"");
}

cv::Size ParseBoardSize(const std::string& text) {
  // Splits at the first lower-case x; "9x6x2" leaves "6x2" for the second number, which
  // SmallNumber refuses.
  const std::size_t x = text.find('x');
  const cv::Size size = x == std::string::npos ? cv::Size(-1, -1)
                                               : cv::Size(SmallNumber(text.substr(0, x)),
                                                          SmallNumber(text.substr(x + 1)));
  // SmallNumber's -1 falls below 2 as well, so malformed text and too small a number share this
  // error.
  if (size.width < 2 || size.height < 2)
    throw InputError("--size takes COLSxROWS, two whole numbers of at least 2 such as 9x6, not \"" +
                     text + "\"");
  return size;
}

int DictionaryId(const std::string& name) {
  for (const DictionaryName& d : kDictionaries)
    if (name == d.name) return d.id;
  throw InputError("--dictionary takes one of OpenCV's predefined dictionaries (DICT_4X4_50 ... " +
                   std::string("DICT_7X7_1000, DICT_ARUCO_ORIGINAL, DICT_APRILTAG_16h5 ... "
                               "DICT_APRILTAG_36h11), not \"") +
                   name + "\"");
}

void CheckBoard(const Board& board) {
  // OpenCV's chessboard search needs 3 inner corners a side; ChArUco 3
  // squares; a circles grid 2 circles.
  const int least = board.kind == BoardKind::kCircles ? 2 : 3;
  // The upper limit also keeps the width times height product below at 1000000, well inside an
  // int.
  if (board.size.width < least || board.size.height < least || board.size.width > 1000 ||
      board.size.height > 1000) {
    const std::string what = board.kind == BoardKind::kChessboard ? "inner corners"
                             : board.kind == BoardKind::kCircles  ? "circles"
                                                                  : "squares";
    throw InputError("--size takes " + what + " COLSxROWS from " + std::to_string(least) + "x" +
                     std::to_string(least) + " to 1000x1000, not " + SizeText(board.size));
  }
  if (!PositiveFinite(board.square))
    throw InputError("--square takes a positive distance in metres");
  // For the other kinds, marker and dictionary are not looked at, whatever they hold.
  if (board.kind != BoardKind::kCharuco) return;
  if (!PositiveFinite(board.marker))
    throw InputError("--marker takes a positive marker side in metres");
  // Equal sides are refused too: they would leave no white margin between a marker and the corners
  // around it.
  if (!(board.marker < board.square)) throw InputError("--marker must be smaller than --square");
  const int id = DictionaryId(board.dictionary);
  // bytesList holds one row per marker.
  const int available = cv::aruco::getPredefinedDictionary(id)->bytesList.rows;
  // Multiply before halving: 5x7 squares give 35 / 2 = 17, the number of white squares when the
  // top left one is black.
  const int needed = board.size.width * board.size.height / 2;
  if (needed > available)
    throw InputError("--dictionary " + board.dictionary + " holds " + std::to_string(available) +
                     " markers, but a ChArUco board of " + SizeText(board.size) +
                     " squares needs " + std::to_string(needed));
}

}  // namespace torvane_calibrate
