// torvane_calibrate_testvideo: writes a side-by-side MJPG AVI of a chessboard
// rendered in many poses through the default board rig, each pose held for
// a few frames, for the tests of torvane-calibrate's live capture.
// Usage: torvane_calibrate_testvideo OUT.avi WIDTHxHEIGHT VIEWS HOLD [KIND]
// KIND: chessboard (default; 9x6 inner corners), circles (9x6 circles) or
// charuco (9x6 squares, markers of 0.018 m, DICT_4X4_50); corners 0.025 m
// apart. The rig's truth is not written.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "sim/board_render.hpp"

int main(int argc, char** argv) {
  int width = 0, height = 0;
  if ((argc != 5 && argc != 6) || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 ||
      width < 64 || height < 64) {
    std::fprintf(stderr, "usage: %s OUT.avi WIDTHxHEIGHT VIEWS HOLD [KIND]\n", argv[0]);
    return 2;
  }
  const int views = std::atoi(argv[3]), hold = std::atoi(argv[4]);
  if (views < 1 || hold < 1) {
    std::fprintf(stderr, "%s: VIEWS and HOLD must be at least 1\n", argv[0]);
    return 2;
  }
  torvane_calibrate::Board board;
  board.size = cv::Size(9, 6);
  board.square = 0.025;
  board.marker = 0.018;
  try {
    if (argc == 6) board.kind = torvane_calibrate::ParseBoardKind(argv[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 2;
  }
  const torvane_sim::BoardRig rig = torvane_sim::BoardRig::Default(cv::Size(width, height));
  const std::vector<torvane_sim::BoardView> rendered =
      torvane_sim::RenderViews(board, rig, views, 0, torvane_sim::RenderSettings());
  cv::VideoWriter writer(argv[1], cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                         10, cv::Size(2 * width, height));
  if (!writer.isOpened()) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  cv::Mat both, colour;
  for (const torvane_sim::BoardView& v : rendered) {
    cv::hconcat(v.left, v.right, both);
    cv::cvtColor(both, colour, cv::COLOR_GRAY2BGR);
    for (int i = 0; i < hold; ++i) writer.write(colour);
  }
  return 0;
}
