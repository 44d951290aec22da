/*
 * Builds the gzip-compressed tar archive alone, with no zip support. Each entry becomes a 512-byte
 * header, its data and padding, all fed in order to one zlib stream whose output gathers in a
 * string. It defines the same TarGz as testing_archive.cc, so one program can link only one of the
 * two.
 */
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "update/testing_archive.h"

namespace yeld::update::testing {

namespace {

class gz {
 public:
  gz() { deflateInit2(&s_, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~gz() { deflateEnd(&s_); }
  // Without end, zlib may keep input back for later; the call with end forces the rest and the
  // gzip trailer out.
  void add(const char* p, size_t n, bool end = false) {
    s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    s_.avail_in = static_cast<uInt>(n);
    char buf[65536];
    do {
      s_.next_out = reinterpret_cast<Bytef*>(buf);
      s_.avail_out = sizeof buf;
      deflate(&s_, end ? Z_FINISH : Z_NO_FLUSH);
      out_.append(buf, sizeof buf - s_.avail_out);
    } while (s_.avail_out == 0 || (end && s_.avail_in > 0));
  }
  std::string take() { return std::move(out_); }

 private:
  z_stream s_{};
  std::string out_;
};

}  // namespace

std::string TarGz(const std::vector<Entry>& entries) {
  gz z;
  for (const Entry& e : entries) {
    char h[512] = {};
    std::strncpy(h, e.name.c_str(), 99);
    std::snprintf(h + 100, 8, "%07o", 0755);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    const size_t size = e.data.size() + e.zeros;
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    // The escape takes three octal digits, so these 8 bytes are ustar, a NUL and the version 00.
    std::memcpy(h + 257, "ustar\00000", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    z.add(h, 512);
    z.add(e.data.data(), e.data.size());
    static const std::string zeros(1 << 20, '\0');
    // Zeros go in as pieces of at most 1 MiB, so a large entry never exists uncompressed in
    // memory.
    for (size_t left = e.zeros; left > 0;) {
      const size_t n = std::min(left, zeros.size());
      z.add(zeros.data(), n);
      left -= n;
    }
    const size_t pad = (512 - size % 512) % 512;
    z.add(zeros.data(), pad);
  }
  // Two zero blocks mark the end of a tar stream.
  static const std::string end(1024, '\0');
  z.add(end.data(), end.size(), true);
  return z.take();
}

}  // namespace yeld::update::testing
