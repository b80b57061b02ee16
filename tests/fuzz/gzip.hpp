// gzip data in and out, for the fuzzers' inputs.
#ifndef TORVANE_TESTS_FUZZ_GZIP_HPP
#define TORVANE_TESTS_FUZZ_GZIP_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace torvane_fuzz {

// `text` as one gzip member at `level` (0 to 9); empty if zlib fails.
std::string Gzip(const std::string& text, int level);

// Appends what the gzip data holds to `out`, stopping once it passes `max`
// bytes; true when the data ends whole.
bool Gunzip(const uint8_t* data, size_t size, size_t max, std::string& out);

}  // namespace torvane_fuzz

#endif  // TORVANE_TESTS_FUZZ_GZIP_HPP
