// The calibration's figures: a few lines for a terminal, report.json and
// pictures.
#ifndef TORVANE_CALIBRATE_REPORT_HPP
#define TORVANE_CALIBRATE_REPORT_HPP

#include <string>

#include "solve.hpp"

namespace torvane_calibrate {

// A few lines (each ending in '\n') with the RMS errors, the epipolar
// error, the baseline and its sigma, the measured square, coverage, the
// cross-validation, the depth errors, the dropped views and the warnings.
std::string Summary(const Result& result, const Board& board);

// report.json: rms, rms_left, rms_right, epipolar_rms, views [{name, used,
// reason, error_left, error_right, corners, corners_dropped}], baseline,
// baseline_sigma, sigmas {...}, square, square_measured, coverage_left,
// coverage_right, cross_validation_px, cross_validation_predicted_px,
// depth_error [{range, error}], warnings, image_size [width, height]; units
// as in Result. Numbers with 17 significant digits; a number that is not
// finite, or an error not computed (-1), is null. Strings are UTF-8, bytes
// that are not replaced by U+FFFD. The same bytes for the same Result.
std::string ReportJson(const Result& result, const Board& board);

// Writes report.json and the pictures (corners_left.png, corners_right.png:
// corners used in green, dropped in red, the 10x10 grid; residuals_left.png,
// residuals_right.png: residuals as arrows, x100 or less so that the
// longest stays within a tenth of the width, the scale written on it; all
// 8-bit BGR of the calibration's image size) into `dir`, made with its
// parents when missing; each file replaced atomically. Throws InputError
// when it cannot.
void WriteReport(const std::string& dir, const Result& result, const Board& board);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_REPORT_HPP
