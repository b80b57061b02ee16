// One formatted diagnostic line, written whole under a process-wide mutex.
#ifndef TORVANE_LOG_HPP
#define TORVANE_LOG_HPP

#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>

#include "torvane/export.hpp"

/// The one diagnostic mutex of the process. It is defined once, in the
/// library, so that every `log_print` line, the library's and those of
/// applications instantiating the template with other arguments, takes the
/// same lock. Constant-initialised: usable from the start of the process.
TORVANE_EXPORT std::mutex& __get_mutex();

/// Writes one line: `format` with printf conversions, applied to the
/// character data of `args`, then a newline, then a flush of `os`.
///
/// The diagnostic mutex is held from formatting until after the flush, so
/// lines written from several threads never interleave, whatever stream they
/// go to. A line of any length is written whole (no fixed buffer). Should
/// the formatter fail (negative length), the bare `format` text is written
/// instead. Percent signs inside arguments are copied literally.
///
/// Never throws: an exception inside (memory exhausted, a stream whose
/// exception mask is set) terminates the process. A stream in a failed state
/// silently takes nothing. Returns `os`.
///
/// Each argument must be a `std::string` whose text matches its conversion
/// in `format` (`%s`).
template <typename... Args>
std::ostream& log_print(std::ostream& os, const std::string& format, const Args&... args) noexcept {
  static_assert((std::is_same<Args, std::string>::value && ...),
                "log_print takes std::string arguments only");
  std::lock_guard<std::mutex> lock(__get_mutex());
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
  const int n = std::snprintf(nullptr, 0, format.c_str(), args.c_str()...);
  if (n < 0) {
    os << format << std::endl;
    return os;
  }
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(n) + 1]);
  std::snprintf(buffer.get(), static_cast<std::size_t>(n) + 1, format.c_str(), args.c_str()...);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
  std::string line(buffer.get(), static_cast<std::size_t>(n));
  buffer.reset();
  os << line << std::endl;
  return os;
}

#endif  // TORVANE_LOG_HPP
