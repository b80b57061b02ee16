/*
 * Turns command-line text into checked values and frames a program's run. TakeOptionValue only
 * finds an option's handler and value; the caller invokes the handler, which may use ParseWhole or
 * ParseNumber. Bad input is thrown as InputError, which RunMain reports if it leaves the body it
 * runs.
 */
#include "cli.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "images.hpp"
#include "input_error.hpp"

namespace torvane_depth {

// The returned handler points into `handlers`, so that map must outlive the result.
OptionValue TakeOptionValue(const OptionHandlers& handlers, int argc, char** argv, int& i) {
  OptionValue option;
  option.name = argv[i];
  bool has_value = false;
  const size_t eq = option.name.find('=');
  // Splits at the first '=', so "--video=a=b" keeps "a=b" as its value.
  if (option.name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
    option.value = option.name.substr(eq + 1);
    option.name.resize(eq);
    has_value = true;
  }
  const auto it = handlers.find(option.name);
  if (it == handlers.end()) throw InputError("unknown option " + option.name);
  if (!has_value) {
    if (i + 1 >= argc) throw InputError(option.name + " needs a value");
    // The next argument is taken as it stands, even if it begins with "--".
    option.value = argv[++i];
  }
  if (option.value.empty()) throw InputError(option.name + " needs a non-empty value");
  option.handler = &it->second;
  return option;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Pushing before the end test is what yields one empty item for "" and a last empty one for
    // "a,".
    items.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

long ParseWhole(const std::string& option, const std::string& text, long lo, long hi) {
  // strtol sets errno on overflow but does not clear it, so an old error would reject good input.
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test because `end` then already points at the terminator. "12px"
  // fails on the leftover characters.
  if (text.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
    throw InputError(option + " takes a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not \"" + text + "\"");
  return n;
}

double ParseNumber(const std::string& option, const std::string& text, bool positive) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", hence the finiteness test.
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || (positive && v <= 0) ||
      (!positive && v < 0))
    throw InputError(option + " takes a " + (positive ? "positive" : "non-negative") +
                     " number, not \"" + text + "\"");
  return v;
}

bool StartRun(bool help, const char* help_text, uint64_t max_pixels) {
  if (help) {
    std::fputs(help_text, stdout);
    return false;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  SetMaxPixels(max_pixels);
  return true;
}

int RunMain(const char* program, const std::function<int()>& body) {
  try {
    return body();
  } catch (const InputError& e) {
    std::cerr << program << ": " << e.what() << '\n';
  } catch (const cv::Exception& e) {
    // cv::Exception derives from std::exception, so this handler must come before the general one.
    // The short `err` text is preferred, with what() used when it is empty.
    std::cerr << program << ": OpenCV error: " << (e.err.empty() ? e.what() : e.err.c_str())
              << '\n';
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << '\n';
  } catch (...) {
    std::cerr << program << ": unknown error\n";
  }
  return 2;
}

}  // namespace torvane_depth
