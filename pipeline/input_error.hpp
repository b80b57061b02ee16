// The error of the frame pipeline: a file or a setting it cannot take.
#ifndef TORVANE_PIPELINE_INPUT_ERROR_HPP
#define TORVANE_PIPELINE_INPUT_ERROR_HPP

#include <stdexcept>

namespace torvane_depth {

// Bad input of any kind, with one sentence that names it: the program
// prints the message and exits with 2 (or fails that frame of a sequence);
// the Python module raises it as an error of its own.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace torvane_depth

#endif  // TORVANE_PIPELINE_INPUT_ERROR_HPP
