// The process-wide diagnostic mutex.
#include "torvane/log.hpp"

std::mutex& __get_mutex() {
  // std::mutex has a constexpr constructor: this is constant-initialised,
  // with no first-use guard, and lives until the process ends.
  static std::mutex mtx;
  return mtx;
}
