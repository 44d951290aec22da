/*
 * Checks how files are identified, inspected and found again, using real files, links and
 * junctions under the fixture's root. An identity combines volume, serial and file ID; the tests
 * rename, link or delete the file behind one and check what still matches. Several cases contrast
 * calls that treat the object itself, such as Identify and Inspect, with IdentifyFollowing, which
 * goes through links and passes on system errors unmapped. Checks that depend on junctions or
 * case-sensitivity information come last in their tests, so a skip loses only those.
 */
#include <gtest/gtest.h>

#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using IdentityTest = WinfsTest;

std::string lowerDrive(std::string path) {
  // The path must not be empty. The cast matters because std::tolower is undefined for negative
  // char values.
  path[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  return path;
}

TEST_F(IdentityTest, IdentifiesByVolumeSerialAndFileID) {
  std::string a = NewFile("a");
  std::string b = NewFile("b");
  fs::Identity ia = Id(a);
  EXPECT_EQ(ia.Volume, Root().substr(0, 3));
  EXPECT_NE(ia.Serial, 0u);
  // 32 lower-case hex digits spell out a 128-bit file ID.
  ASSERT_EQ(ia.FileID.size(), 32u);
  EXPECT_EQ(ia.FileID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Id(a), ia);
  EXPECT_NE(Id(b).FileID, ia.FileID);

  // Renaming keeps the identity; Identify normalises the drive letter, IdentifyFollowing
  // keeps the volume as written.
  std::string moved = P("moved");
  ASSERT_FALSE(Rename(a, moved));
  EXPECT_EQ(Id(moved), ia);
  auto lower = fs_.Identify(lowerDrive(moved));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Volume, ia.Volume);
  auto following = fs_.IdentifyFollowing(lowerDrive(moved));
  ASSERT_TRUE(following);
  EXPECT_EQ(following->Volume, lowerDrive(ia.Volume));
  EXPECT_EQ(following->FileID, ia.FileID);
}

TEST_F(IdentityTest, HardLinkedFileIsRefusedUnlessFollowing) {
  std::string a = NewFile("a");
  ASSERT_FALSE(HardLink(P("b"), a));
  // The link count belongs to the file, not to a name, so the original name is refused just like
  // the added one.
  for (const std::string& path : {a, P("b")}) {
    auto id = fs_.Identify(path);
    ASSERT_FALSE(id);
    EXPECT_TRUE(Is(id.error(), fs::ErrUnsafeToRecycle));
    EXPECT_EQ(id.error().Message(), "it has 2 hard links: unsafe to recycle");
    EXPECT_FALSE(fs_.Inspect(path));
  }
  EXPECT_TRUE(fs_.IdentifyFollowing(a));
}

TEST_F(IdentityTest, MissingObjects) {
  // Identify maps the not-found codes; IdentifyFollowing hands the system's error on.
  struct Case {
    std::string path;
    std::uint32_t followingCode;
  };
  // Code 2 means the last component is missing, code 3 that a folder on the way is; Identify has
  // to map both to the same not-found error.
  for (const Case& c : {Case{P("missing"), 2}, Case{P("no-dir\\missing"), 3}}) {
    auto id = fs_.Identify(c.path);
    ASSERT_FALSE(id) << c.path;
    EXPECT_TRUE(Is(id.error(), fs::ErrNotFound)) << c.path;
    auto following = fs_.IdentifyFollowing(c.path);
    ASSERT_FALSE(following);
    EXPECT_FALSE(Is(following.error(), fs::ErrNotFound));
    EXPECT_EQ(ErrorCode(following.error()), c.followingCode) << c.path;
  }
}

TEST_F(IdentityTest, InspectReportsModes) {
  std::string file = NewFile("f");
  std::string dir = NewDir("d");
  auto f = fs_.Inspect(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Mode, 0u);
  auto d = fs_.Inspect(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Mode, fs::ModeDir);

  std::string skip = MakeJunction(P("j"), dir);
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto j = fs_.Inspect(P("j"));
  ASSERT_TRUE(j) << j.error().Message();
  // Inspect describes the junction itself, so its mode and file ID differ from those of the folder
  // it points to.
  EXPECT_EQ(j->Mode, fs::ModeSymlink);
  EXPECT_NE(j->Identity.FileID, d->Identity.FileID);
  // Following the junction reaches the folder itself.
  auto followed = fs_.IdentifyFollowing(P("j"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->FileID, d->Identity.FileID);
  auto resolved = fs_.Resolve(P("j"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, dir);
  // Unlike Resolve, RealPath leaves a junction in the last component as it is.
  auto real = fs_.RealPath(P("j"));
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, P("j"));
}

TEST_F(IdentityTest, CanonicalGivesTheStoredName) {
  std::string stored = NewFile("MixedCase.TXT");
  // The lookup ignores case, but the result must carry the spelling stored on disk.
  auto canonical = Canonical(P("mixedcase.txt"));
  ASSERT_TRUE(canonical) << canonical.error().Message();
  EXPECT_EQ(*canonical, stored);
  auto missing = Canonical(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorCode(missing.error()), 2u);
}

TEST_F(IdentityTest, LocateFindsTheCurrentName) {
  std::string a = NewFile("a");
  fs::Identity id = Id(a);
  // The rename leaves the old path dead, so Locate can succeed only through the file ID.
  ASSERT_FALSE(Rename(a, P("renamed")));
  auto found = fs_.Locate(id);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, P("renamed"));

  // A lower-case drive letter in the record is normalised first.
  fs::Identity lower = id;
  lower.Volume = lowerDrive(lower.Volume);
  EXPECT_TRUE(fs_.Locate(lower));
}

TEST_F(IdentityTest, LocateRefusals) {
  std::string a = NewFile("a");
  fs::Identity id = Id(a);

  fs::Identity shortID = id;
  // Two digits short of the required 32, so the ID is rejected as malformed and quoted in the
  // message.
  shortID.FileID = id.FileID.substr(0, 30);
  auto bad = fs_.Locate(shortID);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad file ID \"" + shortID.FileID + "\"");

  fs::Identity otherSerial = id;
  // Flipping one bit guarantees a different serial while the drive stays valid, as when another
  // disk has taken over the letter.
  otherSerial.Serial ^= 0x1;
  auto volume = fs_.Locate(otherSerial);
  ASSERT_FALSE(volume);
  EXPECT_EQ(volume.error().Message(),
            "volume " + id.Volume + " is not the one the item was on");

  ASSERT_FALSE(Remove(a));
  // The ID is well formed and the serial matches, so the only thing left to report is that the
  // file is gone.
  auto gone = fs_.Locate(id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), fs::ErrNotFound)) << gone.error().Message();
}

TEST_F(IdentityTest, SameName) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Case is folded one character to one: "é" matches "É", but "ß" is not expanded to "SS", so the
  // German pair differs.
  for (const Case& c : {Case{"readme", "README", true}, Case{"a", "b", false},
                        Case{"Straße", "STRASSE", false}, Case{"é", "É", true}}) {
    auto same = fs_.SameName(c.a, c.b);
    ASSERT_TRUE(same) << c.a;
    EXPECT_EQ(*same, c.same) << c.a << " " << c.b;
  }
  EXPECT_FALSE(fs_.SameName(std::string("a\0b", 3), "a"));
}

TEST_F(IdentityTest, ReadMetadataDescribesTheFile) {
  std::string a = NewFile("a", "hello");
  auto stamp = ReadMetadata(a);
  ASSERT_TRUE(stamp) << stamp.error().Message();
  EXPECT_EQ(stamp->Size, 5u);
  EXPECT_FALSE(stamp->Directory);
  fs::Identity id = Id(a);
  EXPECT_EQ(stamp->Serial, id.Serial);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Modified counts nanoseconds from the system clock's epoch. An hour of tolerance absorbs clock
  // differences, while a wrong unit or a 1601-based time would miss by far more.
  EXPECT_LT(std::abs(nowNanos - stamp->Modified), std::int64_t{3600} * 1000000000);

  auto dir = ReadMetadata(Root());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->Directory);

  auto missing = ReadMetadata(P("missing"));
  ASSERT_FALSE(missing);
  // ReadMetadata keeps the raw system code, here ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(ErrorCode(missing.error()), 2u);
}

TEST_F(IdentityTest, SameDirectoryEntry) {
  NewFile("Readme");
  NewDir("other");
  struct Case {
    std::string a, b;
    bool same;
  };
  // Equal last names in different folders are different entries, and a missing parent folder gives
  // a plain false, not an error.
  for (const Case& c : {Case{P("Readme"), P("Readme"), true},
                        Case{P("Readme"), P("other\\Readme"), false},
                        Case{P("missing-dir\\x"), P("Readme"), false}}) {
    auto same = SameDirectoryEntry(c.a, c.b);
    ASSERT_TRUE(same) << c.a << ": " << same.error().Message();
    EXPECT_EQ(*same, c.same) << c.a << " " << c.b;
  }
  // Whether "Readme" and "README" are one entry depends on the folder's case sensitivity, so this
  // check needs a system that can report it.
  std::string skip = CaseSensitiveInfoMissing(Root());
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto folded = SameDirectoryEntry(P("Readme"), P("README"));
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_TRUE(*folded);
}

TEST_F(IdentityTest, IdentifyHandleUsesThePathsVolume) {
  std::string a = NewFile("a");
  // 0x80 is FILE_READ_ATTRIBUTES, which is enough to query an identity without access to the
  // content.
  auto held = Open(a, 0x80, 7);
  ASSERT_TRUE(held);
  // The handle supplies the serial and file ID, the path only the volume, whose lower-case drive
  // letter must come out normalised for the result to equal Id(a).
  auto id = IdentifyHandle(held->get(), lowerDrive(a));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, Id(a));
  EXPECT_EQ(id->Volume, Root().substr(0, 3));
}

}  // namespace
}  // namespace yeld::winfs::testing
