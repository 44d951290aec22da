/*
 * Builds archives in memory for the tests. Zip writes each entry's local header and data to one
 * string while a second string collects the matching directory records, which are appended after
 * the last entry. TarGz instead pushes headers, data and padding through a single gzip stream.
 * Both get their deflate output from the same small zlib wrapper.
 */
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "update/testing_archive.h"

namespace yeld::update::testing {

namespace {

class gz {
 public:
  // A gzip stream, or raw deflate data for a zip entry.
  explicit gz(bool raw = false) { deflateInit2(&s_, 1, Z_DEFLATED, raw ? -MAX_WBITS : 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~gz() { deflateEnd(&s_); }
  // Takes the input piece by piece; the last call must pass end, and only after it does take()
  // return a complete stream. n is narrowed to uInt, so one piece has to stay below 4 GiB.
  void add(const char* p, size_t n, bool end = false) {
    s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    s_.avail_in = static_cast<uInt>(n);
    char buf[65536];
    // A completely filled buffer means deflate may hold more output, so it is called again until
    // some room is left over.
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

// Appends the low bytes of v, lowest first: le(out, 0x04034b50, 4) writes 50 4b 03 04. Higher
// bytes are dropped.
void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string Zip(const std::vector<Entry>& entries, ZipForm form) {
  std::string out, dir;
  const uint32_t all = 0xffffffff;
  for (const Entry& e : entries) {
    const bool file = e.type == '0';
    std::string data = e.data;
    data.append(e.zeros, '\0');
    // The checksum covers the uncompressed bytes, appended zeros included, whether or not the
    // entry is deflated.
    const uint32_t crc = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
    const bool stored = form.stored || !file || data.empty();
    std::string packed = data;
    if (!stored) {
      gz z(true);
      z.add(data.data(), data.size(), true);
      packed = z.take();
    }
    const std::string name = e.type == '5' && !e.name.ends_with("/") ? e.name + "/" : e.name;
    std::string extra;
    if (form.zip64) {
      // Three 8-byte values follow, hence the length 24. The local header is not written yet, so
      // out.size() is the offset it will get.
      le(extra, 0x0001, 2);
      le(extra, 24, 2);
      le(extra, data.size(), 8);
      le(extra, packed.size(), 8);
      le(extra, out.size(), 8);
    }
    const uint64_t offset = out.size();
    le(out, 0x04034b50, 4);
    le(out, form.zip64 ? 45 : 20, 2);
    le(out, 0, 2);
    le(out, stored ? 0 : 8, 2);
    le(out, 0, 4);  // time and date
    le(out, crc, 4);
    le(out, form.zip64 ? all : packed.size(), 4);
    le(out, form.zip64 ? all : data.size(), 4);
    le(out, name.size(), 2);
    le(out, 0, 2);
    out += name;
    out += packed;
    // Made on Unix, with the entry's mode in the upper half of the external attributes.
    const uint32_t mode = e.type == '2' ? 0120777 : e.type == '5' ? 040755 : 0100755;
    le(dir, 0x02014b50, 4);
    // The 3 in the high byte marks Unix, which tells a reader to look for a mode in the external
    // attributes.
    le(dir, (3 << 8) | 45, 2);
    le(dir, form.zip64 ? 45 : 20, 2);
    le(dir, 0, 2);
    le(dir, stored ? 0 : 8, 2);
    le(dir, 0, 4);
    le(dir, crc, 4);
    le(dir, form.zip64 ? all : packed.size(), 4);
    le(dir, form.zip64 ? all : data.size(), 4);
    le(dir, name.size(), 2);
    le(dir, extra.size(), 2);
    le(dir, 0, 2);  // comment
    le(dir, 0, 2);  // disk
    le(dir, 0, 2);  // internal attributes
    // A link's 0120777 is 0xa1ff, so the field becomes 0xa1ff0000.
    le(dir, static_cast<uint64_t>(mode) << 16, 4);
    le(dir, form.zip64 ? all : offset, 4);
    dir += name;
    dir += extra;
  }
  const uint64_t dirOffset = out.size();
  out += dir;
  if (form.zip64) {
    const uint64_t end64 = out.size();
    le(out, 0x06064b50, 4);
    // The size leaves out the signature and this field itself: 56 - 12 = 44.
    le(out, 44, 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, entries.size(), 8);
    le(out, entries.size(), 8);
    le(out, dir.size(), 8);
    le(out, dirOffset, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, end64, 8);
    le(out, 1, 4);
  }
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, form.zip64 ? 0xffff : entries.size(), 2);
  le(out, form.zip64 ? 0xffff : entries.size(), 2);
  le(out, form.zip64 ? all : dir.size(), 4);
  le(out, form.zip64 ? all : dirOffset, 4);
  le(out, 0, 2);
  return out;
}

std::string TarGz(const std::vector<Entry>& entries) {
  gz z;
  for (const Entry& e : entries) {
    char h[512] = {};
    // h starts zeroed and at most 99 bytes are copied, so the name stays NUL-terminated; a longer
    // one is cut.
    std::strncpy(h, e.name.c_str(), 99);
    std::snprintf(h + 100, 8, "%07o", 0755);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    const size_t size = e.data.size() + e.zeros;
    // Eleven octal digits and a NUL: 1000 bytes become 00000001750.
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    std::memcpy(h + 257, "ustar\00000", 8);
    // The sum is taken with its own field filled with spaces, so this comes after the other fields
    // and before the digits are written.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    z.add(h, 512);
    z.add(e.data.data(), e.data.size());
    static const std::string zeros(1 << 20, '\0');
    for (size_t left = e.zeros; left > 0;) {
      const size_t n = std::min(left, zeros.size());
      z.add(zeros.data(), n);
      left -= n;
    }
    // Data is padded to whole 512-byte blocks: 1000 bytes need 24 more. The outer remainder turns
    // 512 into 0 when the size already fits.
    const size_t pad = (512 - size % 512) % 512;
    z.add(zeros.data(), pad);
  }
  static const std::string end(1024, '\0');
  z.add(end.data(), end.size(), true);
  return z.take();
}

}  // namespace yeld::update::testing
