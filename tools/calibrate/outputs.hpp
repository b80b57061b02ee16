// The files torvane-calibrate writes: the calibration in one file or in two,
// and the report.
#ifndef TORVANE_TOOLS_CALIBRATE_OUTPUTS_HPP
#define TORVANE_TOOLS_CALIBRATE_OUTPUTS_HPP

#include <string>
#include <vector>

#include "options.hpp"
#include "solve.hpp"

namespace torvane_calibrate_tool {

// Checks, before anything is computed, that each output can be made: the
// folder of every file exists (or, for --report, can be made). Throws
// InputError naming the option.
void CheckOutputs(const Options& options);

// Writes every output the options ask for, each file atomically (its old
// content or all of the new). Throws InputError naming the file. Returns the
// paths written, for the progress lines.
std::vector<std::string> WriteOutputs(const Options& options,
                                      const torvane_calibrate::Result& result);

// The two-file form, as OpenCV's stereo sample writes it: "M1" "D1" "M2" "D2"
// in `intrinsics`, "R" "T" "R1" "R2" "P1" "P2" "Q" in `extrinsics`. The
// extension picks the syntax (.xml, .json, otherwise YAML; ".gz" after it
// compresses). Throws InputError.
void WriteTwoFiles(const std::string& intrinsics, const std::string& extrinsics,
                   const torvane_calibrate::Result& result);

}  // namespace torvane_calibrate_tool

#endif  // TORVANE_TOOLS_CALIBRATE_OUTPUTS_HPP
