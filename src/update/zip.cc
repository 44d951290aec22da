// The zip archives Windows releases come in, read from memory: the central directory (with its
// zip64 records) names the entries, each entry's data is found through its local header and
// read stored or inflated, and its size and CRC-32 are checked once the last byte is read.
#include <zlib.h>

#include <cstring>
#include <memory>

#include "update/extract.h"

namespace yeld::update {

namespace {

// Signatures as little-endian numbers: the archive holds this one as the bytes 50 4b 05 06.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocator64Signature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed parts only; names, extra fields and comments of variable length come after
// them.
constexpr size_t kEndSize = 22, kLocator64Size = 20, kEnd64Size = 56, kCentralSize = 46, kLocalSize = 30;

Error invalid(std::string_view why) { return Errorf("zip: not a valid zip file ({})", why); }

// Little-endian fields of a record that lies wholly inside the archive.
struct record {
  std::string_view b;
  // Does not check bounds: the caller makes sure that off + n lies within b. The cast to unsigned
  // char keeps bytes from 0x80 up from being sign-extended into the higher bits.
  uint64_t at(size_t off, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
    return v;
  }
  uint16_t u16(size_t off) const { return static_cast<uint16_t>(at(off, 2)); }
  uint32_t u32(size_t off) const { return static_cast<uint32_t>(at(off, 4)); }
  uint64_t u64(size_t off) const { return at(off, 8); }
};

// The bytes [off, off + n) of the archive, when they are inside it.
bool slice(std::string_view archive, uint64_t off, uint64_t n, std::string_view& out) {
  // Subtracting avoids a sum that could wrap. With 100 bytes, off 90 and n 2^64 - 50, off + n
  // would wrap to 40 and seem to fit.
  if (off > archive.size() || n > archive.size() - off) return false;
  out = archive.substr(static_cast<size_t>(off), static_cast<size_t>(n));
  return true;
}

// What the central directory says about one entry. The sizes and the offset are 64 bits wide
// because widen may replace their 32-bit values.
struct entry {
  std::string name;
  uint16_t flags = 0, method = 0, madeBy = 0;
  uint32_t crc = 0, external = 0;
  uint64_t compressed = 0, size = 0, local = 0;
};

// The zip64 extended information of a central header: the fields whose 32-bit value is all ones
// follow in this order.
Error widen(std::string_view extra, entry& e, bool wideSize, bool wideCompressed, bool wideOffset) {
  if (!wideSize && !wideCompressed && !wideOffset) return Error();
  // Extra data is a chain of records, each with a 2-byte id, a 2-byte length and that many bytes.
  // A record longer than what is left ends the walk, and the missing field is then reported.
  while (extra.size() >= 4) {
    record r{extra};
    const uint16_t id = r.u16(0), len = r.u16(2);
    if (len > extra.size() - 4) break;
    if (id == 0x0001) {
      record f{extra.substr(4, len)};
      size_t off = 0;
      // Only the fields marked wide are present, so positions shift: when just the offset is wide,
      // it is at byte 0 of the record rather than at 16.
      for (auto [wide, field] : {std::pair{wideSize, &e.size}, {wideCompressed, &e.compressed}, {wideOffset, &e.local}}) {
        if (!wide) continue;
        if (off + 8 > len) return invalid("short zip64 field");
        *field = f.u64(off);
        off += 8;
      }
      return Error();
    }
    extra.remove_prefix(4 + len);
  }
  return invalid("zip64 field missing");
}

// Reads one entry front to back. Init must succeed before the first Read, and both the archive
// bytes and the entry must outlive the reader, which only refers to them.
class entryReader {
 public:
  entryReader(std::string_view data, const entry& e) : data_(data), e_(e) {}
  ~entryReader() {
    if (inflating_) inflateEnd(&z_);
  }
  Error Init() {
    if (e_.method == 8) {
      // Negative window bits select raw deflate data, which has no zlib header or trailer.
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Error("zip: cannot start inflating");
      inflating_ = true;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
      z_.avail_in = 0;
    }
    return Error();
  }
  // Returns up to n bytes, and for n above 0 a result of 0 means the end. Size and checksum are
  // settled only in the call that reaches the end, so a caller has to read until 0 or an error
  // before relying on earlier pieces.
  Result<size_t> Read(char* out, size_t n) {
    if (done_ || n == 0) return size_t{0};
    size_t got = 0;
    if (e_.method == 0) {
      got = std::min(n, data_.size() - pos_);
      std::memcpy(out, data_.data() + pos_, got);
      pos_ += got;
      if (pos_ == data_.size()) done_ = true;
    } else {
      // The compressed bytes are handed over in pieces zlib's counters can hold.
      while (got == 0 && !done_) {
        const size_t left = data_.size() - pos_;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + pos_));
        z_.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        const uInt offered = z_.avail_in, room = z_.avail_out;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        // zlib counts avail_in down, so the difference is what it consumed; the next round offers
        // the rest again from pos_.
        pos_ += offered - z_.avail_in;
        got = room - z_.avail_out;
        if (rc == Z_STREAM_END) {
          done_ = true;
        } else if (rc == Z_BUF_ERROR && got == 0) {
          // No progress is possible although there is room for output, so the compressed data
          // stopped before its end marker.
          return Fail(Errorf("zip: {}: unexpected EOF", e_.name));
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          return Fail(Errorf("zip: {}: {}", e_.name, z_.msg != nullptr ? z_.msg : "invalid data"));
        }
      }
    }
    total_ += got;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(out), got);
    // Checked on every call, so an entry that inflates far beyond its stated size is stopped
    // early.
    if (total_ > e_.size) return Fail(Errorf("zip: {}: more data than the directory says", e_.name));
    if (done_) {
      if (total_ != e_.size) return Fail(Errorf("zip: {}: less data than the directory says", e_.name));
      if (crc_ != e_.crc) return Fail(Errorf("zip: {}: checksum error", e_.name));
    }
    return got;
  }

 private:
  std::string_view data_;
  const entry& e_;
  z_stream z_{};
  bool inflating_ = false, done_ = false;
  size_t pos_ = 0;
  uint64_t total_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Folders and links (by the Unix mode a Unix tool records, or the DOS folder attribute) are not
// regular entries.
bool regular(const entry& e) {
  if (!e.name.empty() && e.name.back() == '/') return false;
  if ((e.madeBy >> 8) == 3) {
    // These bits hold the file type: a link's 0120777 gives 0120000 and is skipped. A type of 0
    // means none was recorded, and the entry counts as a file.
    const uint32_t type = (e.external >> 16) & 0170000;
    return type == 0 || type == 0100000;
  }
  return (e.external & 0x10) == 0;
}

}  // namespace

// Calls the visitor for each regular entry in directory order and stops at the first error, its
// own or the visitor's. Entries already visited are not undone.
Error eachZipEntry(std::string_view archive, const ZipVisitor& each) {
  if (archive.size() < kEndSize) return invalid("too short");
  // The end record is the last signature within the longest comment's reach of the end.
  size_t end = std::string_view::npos;
  // The comment's length has 16 bits, which limits the search: in 100000 bytes the lowest start is
  // 100000 - 22 - 65535 = 34443.
  const size_t lowest = archive.size() > kEndSize + 0xffff ? archive.size() - kEndSize - 0xffff : 0;
  // at starts one too high and drops before the body runs, so lowest itself is still tried and a
  // lowest of 0 cannot wrap around.
  for (size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (record{archive.substr(at, 4)}.u32(0) == kEndSignature) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return invalid("no end of central directory");
  record eocd{archive.substr(end, kEndSize)};
  if (eocd.u16(4) != 0 || eocd.u16(6) != 0) return invalid("archives of several disks are not read");
  uint64_t count = eocd.u16(10), dirSize = eocd.u32(12), dirOffset = eocd.u32(16);
  // The zip64 locator, if there is one, directly precedes the end record. Its presence alone makes
  // the zip64 values replace all three read above.
  if (end >= kLocator64Size && record{archive.substr(end - kLocator64Size, 4)}.u32(0) == kLocator64Signature) {
    record loc{archive.substr(end - kLocator64Size, kLocator64Size)};
    std::string_view e64;
    if (!slice(archive, loc.u64(8), kEnd64Size, e64) || record{e64}.u32(0) != kEnd64Signature) {
      return invalid("zip64 end record");
    }
    record r{e64};
    count = r.u64(32);
    dirSize = r.u64(40);
    dirOffset = r.u64(48);
  }
  std::string_view dir;
  if (!slice(archive, dirOffset, dirSize, dir)) return invalid("central directory outside the archive");
  // A huge count does no harm: each round uses up at least 46 bytes of dir and fails once they run
  // out.
  for (uint64_t i = 0; i < count; ++i) {
    if (dir.size() < kCentralSize || record{dir}.u32(0) != kCentralSignature) return invalid("central directory");
    record h{dir};
    entry e;
    e.madeBy = h.u16(4);
    e.flags = h.u16(8);
    e.method = h.u16(10);
    e.crc = h.u32(16);
    e.compressed = h.u32(20);
    e.size = h.u32(24);
    const size_t nameLen = h.u16(28), extraLen = h.u16(30), commentLen = h.u16(32);
    e.external = h.u32(38);
    e.local = h.u32(42);
    if (kCentralSize + nameLen + extraLen + commentLen > dir.size()) return invalid("central directory");
    e.name.assign(dir.substr(kCentralSize, nameLen));
    // All ones in a 32-bit field says that the real value is in the zip64 extra data.
    if (Error err = widen(dir.substr(kCentralSize + nameLen, extraLen), e, e.size == 0xffffffff,
                          e.compressed == 0xffffffff, e.local == 0xffffffff)) {
      return err;
    }
    // Moves on before the check below, so that skipped entries are stepped over as well.
    dir.remove_prefix(kCentralSize + nameLen + extraLen + commentLen);
    if (!regular(e)) continue;
    // Opening the entry: its local header, its data, and a method that can be read.
    std::string_view local, data;
    if (!slice(archive, e.local, kLocalSize, local) || record{local}.u32(0) != kLocalSignature) {
      return invalid("local header of " + e.name);
    }
    record l{local};
    // The lengths come from the local header because they may differ from the directory's. With
    // the header at 0, a 5-byte name and no extra data, the data starts at 35.
    const uint64_t start = e.local + kLocalSize + l.u16(26) + l.u16(28);
    if (!slice(archive, start, e.compressed, data)) return invalid("data of " + e.name + " outside the archive");
    if (e.flags & 0x1) return Errorf("zip: {} is encrypted", e.name);
    if (e.method != 0 && e.method != 8) return Errorf("zip: {}: unsupported compression method {}", e.name, e.method);
    // A stored entry is copied as it is, so differing sizes cannot both be right.
    if (e.method == 0 && e.compressed != e.size) return invalid("stored size of " + e.name);
    entryReader r(data, e);
    if (Error err = r.Init()) return err;
    // The read function refers to the local reader r, so the visitor must not keep it after
    // returning.
    if (Error err = each(e.name, [&r](char* out, size_t n) { return r.Read(out, n); })) return err;
  }
  return Error();
}

}  // namespace yeld::update
