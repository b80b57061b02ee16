// What the file fuzzers share: the input written to a file of its own for
// the reader under test, and how a broken property is reported.
#ifndef TORVANE_TESTS_FUZZ_INPUT_FILE_HPP
#define TORVANE_TESTS_FUZZ_INPUT_FILE_HPP

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/file_io.hpp"

namespace torvane_fuzz {

// Ends the run with a line scripts/fuzz.sh looks for.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "property violated: %s\n", what.c_str());
  std::abort();
}

// Whether TORVANE_FUZZ_VERBOSE asks for what each input did.
inline bool Verbose() {
  static const bool verbose = std::getenv("TORVANE_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

// The input file `name` in a folder of its own, torvane-fuzz-<tag>-XXXXXX
// under $TORVANE_FUZZ_TMP (else /dev/shm or /tmp), both removed when the
// run ends.
struct InputFile {
  std::string dir, path;
  InputFile(const std::string& tag, const std::string& name) {
    std::string base;
    if (const char* tmp = std::getenv("TORVANE_FUZZ_TMP")) base = tmp;
    if (base.empty()) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir = base + "/torvane-fuzz-" + tag + "-XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr) Fail("cannot make a folder for the input file");
    path = dir + "/" + name;
  }
  ~InputFile() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Replaces the file by the input, whole.
  void Write(const uint8_t* data, size_t size) const {
    std::string temp;
    if (torvane::io::WriteTemporary(path, data, size, false, temp) != 0 ||
        std::rename(temp.c_str(), path.c_str()) != 0)
      Fail("cannot write " + path);
  }
};

}  // namespace torvane_fuzz

#endif  // TORVANE_TESTS_FUZZ_INPUT_FILE_HPP
