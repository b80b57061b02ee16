/*
 * Packs a string into gzip form and unpacks gzip bytes with zlib, each call setting up and ending
 * its own stream.
 */
#include "gzip.hpp"

#include <zlib.h>

namespace torvane_fuzz {

std::string Gzip(const std::string& text, int level) {
  z_stream zs{};
  // 15 is the largest window; adding 16 selects the gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // Room for the worst case lets a single Z_FINISH call complete; the excess is trimmed
  // afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool Gunzip(const uint8_t* data, size_t size, size_t max, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  char buffer[16384];
  int rc;
  // The limit is tested after each append, so `out` can pass `max` by up to one buffer.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (rc == Z_OK && out.size() <= max);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace torvane_fuzz
