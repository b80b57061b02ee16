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
// reason, error_left, error_right}], baseline, baseline_sigma, sigmas {...},
// square, square_measured, coverage_left, coverage_right,
// cross_validation_px, cross_validation_predicted_px, depth_error
// [{range, error}], warnings, image_size.
std::string ReportJson(const Result& result, const Board& board);

// Writes report.json and the pictures (corners_left.png, corners_right.png:
// corners used in green, dropped in red, the 10x10 grid; residuals_left.png,
// residuals_right.png: residuals as arrows, magnified) into `dir`, made when
// missing; each file atomically. Throws InputError when it cannot.
void WriteReport(const std::string& dir, const Result& result, const Board& board);

}  // namespace torvane_calibrate

#endif  // TORVANE_CALIBRATE_REPORT_HPP
