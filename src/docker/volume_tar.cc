// The check of a volume archive: our own streaming tar reader (pax extended headers and long
// names merged into the entry they precede, pax sparse files presented under their real names)
// and the rules every entry must keep. One block of header and one buffer of data are held at a
// time, with a small record per entry name.
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "docker/volume.h"
#include "hashing/sha256.h"

namespace yeld::docker {

namespace {

// Reads a tar stream once from front to back, hashing and counting each byte, and accepts it only
// if its structure and every entry pass. VerifyVolumeArchive takes a header block, holds back
// metadata that belongs to the next entry, records the finished name in `table`, then skips the
// data and checks its padding. All reads go through `counted`, so the digest and size cover
// headers, padding and footer alike. Order matters: a directory must come before what it holds,
// and a file before its hard links. The first broken rule ends the check with an error.
constexpr std::size_t kBlock = 512;
// Extended headers and long names are metadata: anything larger is not an archive of ours.
constexpr int64_t kMaxMeta = 1 << 20;

constinit const Error::Sentinel kUnexpectedEOFSentinel("volume tar: unexpected end of data");
const Error kUnexpectedEOF(kUnexpectedEOFSentinel);
constinit const Error::Sentinel kInvalidHeaderSentinel("volume tar: invalid tar header");
const Error kInvalidHeader(kInvalidHeaderSentinel);

class counted {
 public:
  explicit counted(ByteSource& in) : in_(in) {}
  // Reads up to n bytes, fewer only at the end of the source.
  Result<std::size_t> full(char* buf, std::size_t n) {
    std::size_t got = 0;
    // A source may return less than asked: a 512-byte block can come as 200 and then 312. A read
    // of 0 is taken as the end.
    while (got < n) {
      auto r = in_.Read(buf + got, n - got);
      if (!r) return Fail(r.error());
      if (*r == 0) break;
      sha_.Update(std::string_view(buf + got, *r));
      bytes_ += static_cast<int64_t>(*r);
      got += *r;
    }
    return got;
  }
  // Reads and drops exactly n bytes.
  Error skip(int64_t n) {
    while (n > 0) {
      // Data passes through one fixed buffer, so 600000 bytes go as 262144, 262144 and 75712.
      const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(n, kBuf));
      auto r = full(buf_.data(), want);
      if (!r) return r.error();
      if (*r < want) return kUnexpectedEOF;
      n -= static_cast<int64_t>(want);
    }
    return Error();
  }
  int64_t bytes() const { return bytes_; }
  // Finishes the hash, so it is called once, after the last read.
  std::string digest() { return hashing::HexDigest(sha_.Finish()); }

 private:
  static constexpr int64_t kBuf = 256 * 1024;
  ByteSource& in_;
  hashing::Sha256 sha_;
  int64_t bytes_ = 0;
  std::array<char, kBuf> buf_{};
};

bool zero(const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// A tar text field ends at its first NUL, or fills its whole width with no NUL at all.
std::string field(const char* b, std::size_t n) {
  std::size_t len = 0;
  while (len < n && b[len] != 0) ++len;
  return std::string(b, len);
}

// An octal number (spaces and NULs around it), or base-256 when the first byte's top bit is set.
bool number(const char* b, std::size_t n, int64_t& out) {
  const auto u = reinterpret_cast<const unsigned char*>(b);
  if (n > 0 && (u[0] & 0x80)) {
    if (u[0] & 0x40) return false;  // negative
    uint64_t v = u[0] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) {
      // Below 2^55, a shift by 8 bits stays below 2^63, so the value cannot overflow.
      if (v >> 55) return false;
      v = (v << 8) | u[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  std::size_t i = 0;
  while (i < n && (b[i] == ' ' || b[i] == 0)) ++i;
  // A field of nothing but spaces and NULs counts as 0.
  if (i == n) {
    out = 0;
    return true;
  }
  uint64_t v = 0;
  bool any = false;
  for (; i < n && b[i] >= '0' && b[i] <= '7'; ++i) {
    // Below 2^60, eight times the value plus 7 still fits in 63 bits. "00000001750" gives 1000.
    if (v >> 60) return false;
    v = v * 8 + static_cast<uint64_t>(b[i] - '0');
    any = true;
  }
  // Digits may be followed by padding alone, so "12 3" and "18" are both refused.
  for (; i < n; ++i) {
    if (b[i] != ' ' && b[i] != 0) return false;
  }
  if (!any || v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool checksumOK(const char* h) {
  int64_t want = 0;
  if (!number(h + 148, 8, want)) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum was computed with its own eight bytes taken as spaces. Some old writers summed
    // signed chars, so either total is accepted; they differ only when a byte has its top bit set.
    const char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return want == unsignedSum || want == signedSum;
}

// "%d key=value\n" records of a pax extended header.
Error paxRecords(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return kInvalidHeader;
    uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return kInvalidHeader;
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length counts its own digits, the space and the newline: "12 path=a/b\n" is 12 bytes. A
    // length that leaves no room for a record is refused before the subtraction below could wrap.
    if (len <= sp + 1 || len > data.size()) return kInvalidHeader;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    data.remove_prefix(len);
    if (rec.empty() || rec.back() != '\n') return kInvalidHeader;
    rec.remove_suffix(1);
    // The first '=' splits the record, so a value may itself contain one, or be empty.
    const std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return kInvalidHeader;
    // A repeated key replaces the earlier value, also across several extended headers before one
    // entry.
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
  }
  return Error();
}

constinit const Error::Sentinel kNoncanonicalSentinel("noncanonical volume tar entry");
const Error kNoncanonical(kNoncanonicalSentinel);

// Gives each path one spelling, so that table lookups can compare plain strings: "./a/b" becomes
// "a/b". One leading "./" is dropped; "/a", "a//b", "a/../b" and "././a" are refused.
Result<std::string> entryName(std::string name) {
  if (name.size() > 1 && name.starts_with("./")) name.erase(0, 2);
  if (name.empty() || name.front() == '/') return Fail(kNoncanonical);
  if (name == ".") return name;
  std::size_t at = 0;
  // With `<=`, a trailing slash yields one last empty segment, so "a/" is refused.
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    const std::string_view seg(name.data() + at, slash - at);
    if (seg.empty() || seg == "." || seg == "..") return Fail(kNoncanonical);
    at = slash + 1;
  }
  return name;
}

// Remembers the type of each accepted name, which is enough to find duplicates, check parents and
// resolve hard links.
class table {
 public:
  Error record(char type, std::string name, const std::string& link) {
    // Done before entryName, which refuses a trailing slash; it also turns a root written as "./"
    // into ".".
    if (type == '5' && name.size() > 1 && name.back() == '/') name.pop_back();
    auto canon = entryName(std::move(name));
    if (!canon) return canon.error();
    if (types_.contains(*canon)) return Error("duplicate volume tar entry");
    const Error orphan("volume tar parent is not an archived directory");
    if (*canon == ".") {
      if (type != '5') return orphan;
    } else {
      const std::size_t slash = canon->rfind('/');
      // The parent of "a/b/c" is "a/b", and that of "a" is ".". Every chain ends at the root, so
      // the root has to be the first entry.
      const std::string parent = slash == std::string::npos ? "." : canon->substr(0, slash);
      auto p = types_.find(parent);
      if (p == types_.end() || p->second != '5') return orphan;
    }
    switch (type) {
      case '1': {
        auto target = entryName(link);
        // The target must already be recorded as a regular file; a link to another hard link is
        // refused, since that one is stored as '1'.
        auto t = target ? types_.find(*target) : types_.end();
        if (t == types_.end() || t->second != '0') return Error("invalid volume tar hard link");
        break;
      }
      case '0':
      case '2':
      case '5':
        break;
      default:
        return Errorf("unsupported volume tar entry type {}", static_cast<int>(type));
    }
    // Reached after all the checks, so a refused entry leaves the table unchanged.
    types_.emplace(std::move(*canon), type);
    return Error();
  }
  bool rooted() const {
    auto r = types_.find(".");
    return r != types_.end() && r->second == '5';
  }
  int64_t size() const { return static_cast<int64_t>(types_.size()); }
  void names(std::unordered_set<std::string>& out) const {
    for (const auto& [name, type] : types_) out.insert(name);
  }

 private:
  std::unordered_map<std::string, char> types_;
};

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, and 700 gives 1024.
int64_t padded(int64_t n) { return (n + static_cast<int64_t>(kBlock) - 1) / kBlock * kBlock; }

Result<std::string> meta(counted& in, int64_t size) {
  // Checked before the allocation, so a header cannot ask for more than 1 MiB of memory.
  if (size > kMaxMeta) return Fail(kInvalidHeader);
  std::string data(static_cast<std::size_t>(padded(size)), '\0');
  auto r = in.full(data.data(), data.size());
  if (!r) return Fail(r.error());
  if (*r < data.size()) return Fail(kUnexpectedEOF);
  data.resize(static_cast<std::size_t>(size));
  return data;
}

}  // namespace

Result<VolumeArchive> VerifyVolumeArchive(ByteSource& source, std::unordered_set<std::string>* names) {
  counted in(source);
  table entries;
  std::array<char, kBlock> h{};
  // These hold metadata from one pass of the loop to the next, until an ordinary entry uses it.
  std::map<std::string, std::string> pax;
  std::string longName, longLink;
  bool haveLongName = false, haveLongLink = false;
  const Error incomplete("incomplete volume tar");
  for (;;) {
    auto n = in.full(h.data(), kBlock);
    if (!n) return Fail(n.error());
    // The data ended on a block boundary but without a footer, which is told apart from a block
    // cut short.
    if (*n == 0) return Fail(incomplete);
    if (*n < kBlock) return Fail(kUnexpectedEOF);
    // The footer is two zero blocks; a single one followed by anything else is an invalid header.
    if (zero(h.data(), kBlock)) {
      auto second = in.full(h.data(), kBlock);
      if (!second) return Fail(second.error());
      if (*second == 0) return Fail(incomplete);
      if (*second < kBlock) return Fail(kUnexpectedEOF);
      if (!zero(h.data(), kBlock)) return Fail(kInvalidHeader);
      // Metadata with no entry after it means that the entry is missing.
      if (!pax.empty() || haveLongName || haveLongLink) return Fail(incomplete);
      break;
    }
    if (!checksumOK(h.data())) return Fail(kInvalidHeader);
    int64_t size = 0;
    if (!number(h.data() + 124, 12, size)) return Fail(kInvalidHeader);
    char type = h[156];
    if (type == 'x' || type == 'L' || type == 'K') {
      auto data = meta(in, size);
      if (!data) return Fail(data.error());
      if (type == 'x') {
        if (Error err = paxRecords(*data, pax)) return Fail(err);
      } else {
        while (!data->empty() && data->back() == '\0') data->pop_back();
        (type == 'L' ? longName : longLink) = std::move(*data);
        (type == 'L' ? haveLongName : haveLongLink) = true;
      }
      continue;
    }
    if (type == 'g') return Fail(Errorf("unsupported volume tar entry type {}", int{'g'}));
    std::string name = field(h.data(), 100);
    // The prefix applies only under the POSIX magic; the older GNU format uses those bytes for
    // other fields.
    if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
      if (std::string prefix = field(h.data() + 345, 155); !prefix.empty()) {
        name = prefix + "/" + name;
      }
    }
    std::string link = field(h.data() + 157, 100);
    // Later sources win: the header name gives way to a long name, that to the pax path, and that
    // to the sparse file's real name.
    if (haveLongName) name = longName;
    if (haveLongLink) link = longLink;
    if (auto p = pax.find("path"); p != pax.end()) name = p->second;
    if (auto p = pax.find("linkpath"); p != pax.end()) link = p->second;
    if (auto p = pax.find("GNU.sparse.name"); p != pax.end()) name = p->second;
    if (auto p = pax.find("size"); p != pax.end()) {
      int64_t v = 0;
      const std::string& t = p->second;
      // Eighteen digits stay below 10^18, so the sum cannot overflow int64_t.
      if (t.empty() || t.size() > 18) return Fail(kInvalidHeader);
      for (char c : t) {
        if (c < '0' || c > '9') return Fail(kInvalidHeader);
        v = v * 10 + (c - '0');
      }
      size = v;
    }
    // Old archives mark a regular file with NUL; it is stored as '0' so that hard links to it
    // resolve.
    if (type == '\0') type = '0';
    // Cleared here so that one entry's metadata does not reach the next.
    pax.clear();
    haveLongName = haveLongLink = false;
    if (Error err = entries.record(type, std::move(name), link)) return Fail(err);
    if (Error err = in.skip(size)) return Fail(err);
    // The writer pads every entry with zeros; anything else there is data hidden from a reader.
    const std::size_t pad = static_cast<std::size_t>(padded(size) - size);
    // A 700-byte file is followed by 324 bytes of padding. It is 511 at most, so it fits the
    // header block, whose fields have been used by now.
    if (pad > 0) {
      auto got = in.full(h.data(), pad);
      if (!got) return Fail(got.error());
      if (*got < pad) return Fail(kUnexpectedEOF);
      if (!zero(h.data(), pad)) return Fail(Error("nonzero volume tar padding"));
    }
  }
  // As every other entry needs the root before it, this fails just for an archive with no entries.
  if (!entries.rooted()) return Fail(incomplete);
  // Writers often fill the last record with more zero blocks. Reading to the end also brings them
  // into the digest and the count.
  for (;;) {
    auto n = in.full(h.data(), kBlock);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (*n < kBlock) return Fail(kUnexpectedEOF);
    if (!zero(h.data(), kBlock)) return Fail(Error("unexpected data after volume tar footer"));
  }
  // Filled after every check has passed, so a refused archive leaves the caller's set as it was.
  if (names) entries.names(*names);
  VolumeArchive out;
  out.Bytes = in.bytes();
  out.Digest = in.digest();
  out.Entries = entries.size();
  return out;
}

}  // namespace yeld::docker
