/*
 * Pins down which tar streams VerifyVolumeArchive accepts and which error it gives for the rest.
 * Tar appends entries to one byte string, base() supplies a small valid volume to extend, and
 * stringSource feeds the bytes to the verifier in short reads. The accepting test compares entry
 * count, size, digest and names. The refusing test runs a table of damaged or disallowed streams
 * and compares the exact message, so rewording an error in the verifier means changing this table
 * too.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "docker/volume.h"
#include "hashing/sha256.h"

namespace yeld::docker {
namespace {

// Builds tar streams block by block, as the archiving helper writes them or damaged on purpose.
struct Tar {
  // Headers, data and padding in stream order. Tests copy it out and cut or overwrite bytes by
  // offset, which works because an entry starts on a multiple of 512.
  std::string bytes;

  // Writes one 512-byte header, then the data, then zeros up to the next block. Names and link
  // targets are cut at 100 bytes, the width of their fields, so a longer name has to go through
  // pax() first. Returning the same object lets calls be chained.
  Tar& entry(const std::string& name, char type, const std::string& data = "",
             const std::string& link = "") {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::memcpy(h.data() + 100, "0000644", 7);
    std::memcpy(h.data() + 108, "0000000", 7);
    std::memcpy(h.data() + 116, "0000000", 7);
    // Eleven octal digits; the twelfth byte of the field stays NUL from the zero fill. 1500 bytes
    // of data become 00000002734.
    const std::string size = fmt::format("{:011o}", data.size());
    std::memcpy(h.data() + 124, size.data(), 11);
    std::memcpy(h.data() + 136, "00000000000", 11);
    h[156] = type;
    std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    // The literal is split because "\000" would be read as one octal escape, and the two version
    // digits after the NUL would be lost.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come after the other fields are set and before the sum.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    // Summed as unsigned bytes; with a signed char, a byte such as \xc3 in a name would subtract
    // from the total.
    for (char c : h) sum += static_cast<unsigned char>(c);
    const std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(h.data() + 148, chk.data(), 6);
    // The field ends up as six digits, a NUL and the one space left over from the fill.
    h[154] = '\0';
    bytes += h;
    bytes += data;
    // The outer modulo keeps whole blocks from gaining an extra one: 5 bytes get 507 zeros, 1500
    // get 36, and 0 or 512 get none.
    bytes.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // A pax extended header for the next entry.
  Tar& pax(const std::string& key, const std::string& value) {
    std::string rec = " " + key + "=" + value + "\n";
    // A pax record begins with its own total length, digits included, so the length is searched
    // for upwards. For path=ab the rest of the record is 9 bytes: 10 fails because two digits make
    // 11, and 11 fits.
    std::size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    return entry("./PaxHeaders/x", 'x', std::to_string(len) + rec);
  }
  // Two zero blocks are the regular end marker. Passing 1 builds half a marker and a larger number
  // adds trailing padding.
  Tar& end(int blocks = 2) {
    bytes.append(static_cast<std::size_t>(blocks) * 512, '\0');
    return *this;
  }
};

// Hands out at most chunk bytes per call. The default of 700 is no multiple of 512, so reads end
// in the middle of blocks and the verifier has to put them together itself. At the end of the
// string it returns 0.
class stringSource : public ByteSource {
 public:
  explicit stringSource(std::string s, std::size_t chunk = 700) : s_(std::move(s)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, chunk_, s_.size() - at_});
    std::memcpy(buf, s_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

Result<VolumeArchive> verify(const std::string& bytes) {
  stringSource in(bytes);
  return VerifyVolumeArchive(in);
}

// The root, a file, a folder with a file in it.
Tar base() {
  Tar t;
  t.entry("./", '5').entry("./a", '0', "hello").entry("./d/", '5').entry("./d/f", '0', "x");
  return t;
}

// Extends base() with links, a pax path holding a byte that is not UTF-8, and a sparse file named
// by its pax record. The pax headers are not entries of their own: four entries from base() and
// four added here give 8.
TEST(VolumeTar, AcceptsWhatTheHelperWritesWithItsDigest) {
  Tar t = base();
  t.entry("./hl", '1', "", "./a")
      .entry("./sym", '2', "", "/etc/passwd")
      .pax("path", "./d/long name \xc3\xa9 \xff" + std::string(120, 'n'))
      .entry("./d/short", '0', std::string(1500, 'z'))
      .pax("GNU.sparse.name", "./d/sparse")
      .entry("./d/GNUSparseFile.0/sparse", '0', "map")
      .end(2 + 18);  // the archiving tar pads to its record size
  auto a = verify(t.bytes);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Entries, 8);
  EXPECT_EQ(a->Bytes, static_cast<int64_t>(t.bytes.size()));
  EXPECT_EQ(a->Digest, hashing::Sha256Hex(t.bytes));
  // The names as the volume shows them: what a listing of it is held against.
  std::unordered_set<std::string> names;
  // A source is used up by one pass, so collecting the names needs a second one over the same
  // bytes.
  stringSource again(t.bytes);
  ASSERT_TRUE(VerifyVolumeArchive(again, &names));
  EXPECT_EQ(names, (std::unordered_set<std::string>{
                       ".", "a", "d", "d/f", "hl", "sym",
                       "d/long name \xc3\xa9 \xff" + std::string(120, 'n'), "d/sparse"}));

  Tar empty;
  empty.entry("./", '5').end();
  auto e = verify(empty.bytes);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Entries, 1);
  EXPECT_EQ(e->Bytes % 512, 0);
}

TEST(VolumeTar, RefusesEveryArchiveThatIsNotAWholeVolume) {
  const std::string body = base().bytes;
  // The chained call refers to a temporary Tar, which lives until the end of the statement; bytes
  // is copied out before that.
  std::string badPadding = base().entry("./p", '0', "abc").bytes;
  badPadding[badPadding.size() - 1] = 'x';
  badPadding += std::string(1024, '\0');
  std::string cutEntry = base().entry("./big", '0', std::string(2000, 'b')).bytes;
  // The 2000 bytes are followed by 48 of padding, so dropping 1000 leaves 1048 bytes of data where
  // the header promises 2000.
  cutEntry.resize(cutEntry.size() - 1000);
  std::string footerNoise = base().end().bytes + std::string(511, '\0') + "!";
  // Each row holds a label for failure output, the stream and the full expected message. Entry
  // types appear in messages as decimal character codes: '3' is 51, '6' is 54 and 'g' is 103.
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a second archive after the end marker", base().end().bytes + base().end().bytes,
       "unexpected data after volume tar footer"},
      {"data in the trailing blocks", footerNoise, "unexpected data after volume tar footer"},
      {"nonzero padding of an entry", badPadding, "nonzero volume tar padding"},
      {"a truncated last block", base().end().bytes + std::string(100, '\0'),
       "volume tar: unexpected end of data"},
      {"a stream cut inside an entry", cutEntry, "volume tar: unexpected end of data"},
      {"no end marker", body, "incomplete volume tar"},
      {"a single zero block", body + std::string(512, '\0'), "incomplete volume tar"},
      {"nothing at all", "", "incomplete volume tar"},
      {"only the end marker", Tar().end().bytes, "incomplete volume tar"},
      {"a zero block then a header", body + std::string(512, '\0') + Tar().entry("./z", '0').bytes,
       "volume tar: invalid tar header"},
      {"a name with ..", Tar(base()).entry("./d/../b", '0').end().bytes,
       "noncanonical volume tar entry"},
      {"an absolute name", Tar(base()).entry("/etc/passwd", '0').end().bytes,
       "noncanonical volume tar entry"},
      {"a name going up", Tar(base()).entry("../x", '0').end().bytes, "noncanonical volume tar entry"},
      {"a repeated slash", Tar(base()).entry("./d//g", '0').end().bytes,
       "noncanonical volume tar entry"},
      {"a pax path going up", Tar(base()).pax("path", "d/../../x").entry("./ok", '0').end().bytes,
       "noncanonical volume tar entry"},
      {"a hard link to outside", Tar(base()).entry("./h", '1', "", "../../etc/shadow").end().bytes,
       "invalid volume tar hard link"},
      {"a hard link to an absolute name", Tar(base()).entry("./h", '1', "", "/etc/shadow").end().bytes,
       "invalid volume tar hard link"},
      {"a hard link to a later entry",
       Tar(base()).entry("./h", '1', "", "./later").entry("./later", '0').end().bytes,
       "invalid volume tar hard link"},
      {"a hard link to a folder", Tar(base()).entry("./h", '1', "", "./d").end().bytes,
       "invalid volume tar hard link"},
      {"a hard link to a symbolic link",
       Tar(base()).entry("./s", '2', "", "a").entry("./h", '1', "", "./s").end().bytes,
       "invalid volume tar hard link"},
      {"a device entry", Tar(base()).entry("./dev", '3').end().bytes,
       "unsupported volume tar entry type 51"},
      {"a FIFO", Tar(base()).entry("./fifo", '6').end().bytes, "unsupported volume tar entry type 54"},
      {"a pax global header", Tar(base()).entry("/tmp/GlobalHead.1", 'g', "9 a=bcd\n").end().bytes,
       "unsupported volume tar entry type 103"},
      {"a duplicate under another spelling", Tar(base()).entry("a", '0').end().bytes,
       "duplicate volume tar entry"},
      {"an entry before its folder", Tar().entry("./", '5').entry("./e/f", '0').entry("./e/", '5').end().bytes,
       "volume tar parent is not an archived directory"},
      {"no root entry first", Tar().entry("./a", '0').entry("./", '5').end().bytes,
       "volume tar parent is not an archived directory"},
      {"a root that is a file", Tar().entry(".", '0').end().bytes,
       "volume tar parent is not an archived directory"},
  };
  for (const auto& c : cases) {
    auto a = verify(c.bytes);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().Message(), c.error) << c.what;
  }
  std::string damaged = base().end().bytes;
  // The root entry carries no data, so the second header starts at 512. Byte 10 lies in its name
  // field behind "./a" and turns from 0 to 1, which puts the sum off by one.
  damaged[512 + 10] ^= 1;  // the second header's checksum no longer holds
  auto a = verify(damaged);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "volume tar: invalid tar header");
}

}  // namespace
}  // namespace yeld::docker
