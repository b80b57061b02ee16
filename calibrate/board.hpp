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
//    cv::aruco::CharucoBoard lays them out (and draws them); its corners are
//    the (columns - 1) x (rows - 1) inner chessboard corners, with OpenCV's
//    ChArUco corner ids.
struct Board {
  BoardKind kind = BoardKind::kChessboard;
  cv::Size size;                           // see above
  double square = 0;                       // metres between neighbouring corners or circle centres
  double marker = 0;                       // ChArUco: a marker's side, metres (less than `square`)
  std::string dictionary = "DICT_4X4_50";  // ChArUco: an OpenCV predefined dictionary

  // Columns x rows of the corner grid.
  cv::Size Grid() const;
  // The corners on the board, indexed by id, in metres, z = 0.
  std::vector<cv::Point3f> Corners() const;
};

// "chessboard", "charuco", "circles"; throws InputError naming --board.
BoardKind ParseBoardKind(const std::string& text);
// "COLSxROWS", each at least 2 (3 for ChArUco squares); throws InputError
// naming --size.
cv::Size ParseBoardSize(const std::string& text);
// OpenCV's cv::aruco::PREDEFINED_DICTIONARY_NAME value of `name`
// ("DICT_4X4_50", ...); throws InputError naming --dictionary.
int DictionaryId(const std::string& name);
// Checks the whole board (sizes, a square and marker that are positive and
// finite, a marker smaller than the square, enough markers in the
// dictionary); throws InputError naming the option at fault.
void CheckBoard(const Board& board);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_BOARD_HPP
