#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::buildinfo {
namespace {

const Stamp kRelease{"2.4.1", "", false};
const Stamp kClean{"", "0123456789abcdef0123456789abcdef01234567", false};
const Stamp kModified{"", "0123456789abcdef0123456789abcdef01234567", true};

// What a program's bytes say, as the doctor compares them.
TEST(BuildStamp, TheVersionComesFromTheFirstWellFormedStamp) {
  const std::string mark = "\x01YELD-BUILD-STAMP\x02";
  const struct {
    std::string name, bytes, version;
  } cases[] = {
      {"release", "\x7f" "ELF..." + Encode(kRelease) + "...", "2.4.1"},
      {"clean development build", Encode(kClean), kClean.revision},
      {"local modifications", Encode(kModified), ""},
      {"no revision known", Encode(Stamp{"", "", false}), ""},
      {"no stamp", std::string(4096, 'x'), ""},
      // A reader's own copy of the mark, with nothing after it, and malformed fields come first.
      {"the mark alone, then a stamp", mark + std::string(1, '\0') + "code" + Encode(kRelease), "2.4.1"},
      {"a release with a blank, then a stamp",
       mark + "release=2 4;revision=;modified=0;\x03" + Encode(kClean), kClean.revision},
      {"upper-case revision", mark + "release=;revision=ABC;modified=0;\x03", ""},
      {"modified neither 0 nor 1", mark + "release=;revision=abc;modified=2;\x03", ""},
      {"fields out of order", mark + "revision=abc;release=;modified=0;\x03", ""},
      {"a field too long", mark + "release=" + std::string(65, '1') + ";revision=;modified=0;\x03", ""},
      {"no end mark", mark + "release=1.0;revision=;modified=0;", ""},
  };
  for (const auto& c : cases) {
    std::optional<Stamp> found = Find(c.bytes);
    EXPECT_EQ(found ? Version(*found) : "", c.version) << c.name;
  }
  ASSERT_TRUE(Find(Encode(kModified)).has_value());
  EXPECT_EQ(*Find(Encode(kModified)), kModified);
}

// The file is read in pieces: a stamp cut by a piece's end is still found, in a file far larger
// than one piece, and the version reader answers empty for what it cannot read.
TEST(BuildStamp, AProgramFileIsReadInPieces) {
  testing::TempDir dir;
  const size_t piece = size_t{1} << 20;
  for (const size_t at : {size_t{0}, piece - 3, piece - Encode(kRelease).size() / 2, 3 * piece + 17}) {
    std::string bytes(4 * piece, 'x');
    bytes.replace(at, Encode(kRelease).size(), Encode(kRelease));
    testing::WriteFileBytes(dir / "program", bytes);
    auto read = Read((dir / "program").string());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    ASSERT_TRUE(read->has_value()) << "stamp at " << at;
    EXPECT_EQ(**read, kRelease) << "stamp at " << at;
  }
  testing::WriteFileBytes(dir / "plain", std::string(2 * piece + 5, 'y'));
  auto none = Read((dir / "plain").string());
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  EXPECT_FALSE(Read((dir / "missing").string()).has_value());
  EXPECT_FALSE(Read(dir.str()).has_value());
  EXPECT_EQ(BinaryVersion((dir / "missing").string()), "");
  EXPECT_EQ(BinaryVersion(dir.str()), "");
}

}  // namespace
}  // namespace yeld::buildinfo
