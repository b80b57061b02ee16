/*
 * Finds test data under the folder fixed at build time, giving an empty string for a path that
 * does not exist, and recognises CI runs.
 */
#include "support/test_data.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace torvane_test {

std::string DataPath(const std::string& relative) {
  const std::string path = std::string(TORVANE_DATA_DIR) + "/" + relative;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? path : std::string();
}

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace torvane_test
