// Calibration boards: what the user says about the board, and where its
// corners lie on it.
#ifndef TORVANE_CALIBRATE_BOARD_HPP
#define TORVANE_CALIBRATE_BOARD_HPP

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace torvane_calibrate {

enum class BoardKind { kChessboard, kCharuco, kCircles };

// A planar board. Corner ids are row-major over the board's corner grid:
// id = row * columns + column, with Grid() columns and rows.
//  - chessboard: `size` inner corners (columns x rows), as
//    cv::findChessboardCorners takes them;
//  - circles: a symmetric grid of `size` circles (columns x rows), as
//    cv::findCirclesGrid takes it; a "corner" is a circle's centre;
//  - ChArUco: `size` squares (columns x rows), laid out as OpenCV 4.6's
//    cv::aruco::CharucoBoard lays them out (and draws them): a black square
//    at the top left, markers 0, 1, ... in the white squares row by row. On
//    a board with an even number of rows the bottom left square is white;
//    later OpenCV versions lay such boards out differently, and boards
//    printed from them are not this one. Its corners are the
//    (columns - 1) x (rows - 1) inner chessboard corners, with OpenCV's
//    ChArUco corner ids.
struct Board {
  BoardKind kind = BoardKind::kChessboard;
  cv::Size size;                           // see above
  double square = 0;                       // metres between neighbouring corners or circle centres
  double marker = 0;                       // ChArUco: a marker's side, metres (less than `square`)
  std::string dictionary = "DICT_4X4_50";  // ChArUco: an OpenCV predefined dictionary

  // Columns x rows of the corner grid.
  cv::Size Grid() const;
  // The corners on the board, indexed by id, in metres, z = 0: corner
  // (column, row) of the grid at (column, row) * square for a chessboard and
  // a circles grid. For ChArUco exactly, bit for bit, OpenCV 4.6's
  // cv::aruco::CharucoBoard::chessboardCorners for the float square length
  // (corner (column, row) at (column + 1, row + 1) * square). Empty for a
  // grid without corners.
  std::vector<cv::Point3f> Corners() const;
};

// "chessboard", "charuco", "circles"; throws InputError naming --board.
BoardKind ParseBoardKind(const std::string& text);
// "COLSxROWS", two whole numbers of at least 2 written with digits only
// (CheckBoard asks 3 for ChArUco squares); throws InputError naming --size.
cv::Size ParseBoardSize(const std::string& text);
// OpenCV's cv::aruco::PREDEFINED_DICTIONARY_NAME value of `name`, spelt as
// the enumeration spells it: DICT_4X4_50, DICT_4X4_100, DICT_4X4_250,
// DICT_4X4_1000, the same for 5X5, 6X6 and 7X7, DICT_ARUCO_ORIGINAL,
// DICT_APRILTAG_16h5, DICT_APRILTAG_25h9, DICT_APRILTAG_36h10 and
// DICT_APRILTAG_36h11; throws InputError naming --dictionary and a few
// valid names.
int DictionaryId(const std::string& name);
// Checks the whole board: a size of at least 3x3 (inner chessboard corners,
// ChArUco squares; 2x2 circles) and
// at most 1000x1000; a square that is positive and finite; for ChArUco a
// positive marker smaller than the square, a known dictionary, and one
// that holds the board's (columns * rows) / 2 markers. Throws InputError
// naming the option at fault (--size, --square, --marker, --dictionary).
void CheckBoard(const Board& board);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_BOARD_HPP
