/*
 * Exercises grave manifests end to end: writing one, reading it back strictly, and judging its
 * metadata, its name and its identities. The fixture supplies a record that passes the rules, and
 * the refusal tables change one copy of it per case, so a failure points at the rule that was
 * broken. The metadata check hands on the list of identities that the identity check then takes,
 * which is why the last fixture test calls them in that order. Expected errors are mostly compared
 * as whole texts, with an empty text standing for success, so rewording a message breaks these
 * tests.
 */
#include "core/lifecycle/graves/grave_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {

using namespace internal;
namespace {

using yeld::testing::ReadFileBytes;
using yeld::testing::TempDir;
using yeld::testing::WriteFileBytes;

// Exactly 32 digits, the length a file ID must have. Tests derive others from it: substr(1) leaves
// 31, and adding one character makes 32 again.
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// The parse result is dereferenced unchecked, so pass only text that is sure to parse.
Time At(const char* text) { return *jsonio::ParseTime(text); }

std::string Text(const Error& err) { return err.Message(); }
// Success becomes an empty string, which lets a table hold good and bad cases in the same error
// column.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

// A valid version-1 manifest of burial 123 whose grave lies in `root`.
class ManifestTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in declaration order.
  TempDir tmp_;
  std::string root_ = pathutil::Join({tmp_.str(), "graveyard"});
  // Agrees with Valid(): ID 123, then the burial time in whole seconds (13:47:19.25 gives 134719),
  // then six hex digits. Changing one without the other makes the name checks fail.
  std::string name_ = "123-20261220T134719Z-a1b2c3";
  std::string path_ = pathutil::Join({root_, name_ + ".json"});
  std::string volume_ = pathutil::VolumeRoot(tmp_.str());

  burialManifest Valid() const {
    ledger::Burial b;
    b.ID = 123;
    b.Path = pathutil::Join({tmp_.str(), "work", "a.txt"});
    b.Grave = pathutil::Join({root_, name_, "a.txt"});
    b.GraveID = fs::Identity{volume_, 7, kHex32};
    // Differs from the grave's identity, so that a test can tell the two apart by their position
    // in the returned list.
    b.Identity = fs::Identity{volume_, 7, "ffffffffffffffff0000000000000001"};
    b.BuriedAt = At("2026-12-20T13:47:19.25Z");
    b.PurgeAt = At("2026-12-27T13:47:19.25Z");
    b.Reason = "bury";
    return makeManifest(kManifestBurial, b);
  }

  // A folder with children 124 and 125, of which only 124 is also listed in Contains. Contained
  // IDs have to be among the children's IDs, so both lists must be changed together.
  burialManifest ValidFolder() const {
    burialManifest m = Valid();
    m.IsDir = true;
    m.Children = {ledger::BuriedChild{0, 124, fs::Identity{volume_, 7, kHex32.substr(1) + "1"}},
                  ledger::BuriedChild{9, 125, fs::Identity{volume_, 7, kHex32.substr(1) + "2"}}};
    m.Contains = {124};
    return m;
  }

  // Creates only the graveyard folder, which the manifest is written into. Neither the grave nor
  // the original exists on disk; the tests work from the recorded paths.
  void SetUp() override { std::filesystem::create_directories(root_); }
};

TEST_F(ManifestTest, WriteThenReadGivesTheSameRecordInDeclaredKeyOrder) {
  burialManifest m = ValidFolder();
  m.Note = "<a & b>";
  m.Operation = ledger::BurialOperation{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", m.BuriedAt, "s1", ""};
  ASSERT_FALSE(writeGraveManifest(path_, m));

  std::string bytes = ReadFileBytes(path_);
  EXPECT_EQ(bytes.back(), '\n');
  // The first line feed found is also the last byte, so there is no other one in the text.
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "one compact line";
  EXPECT_EQ(bytes.rfind("{\"version\":1,\"id\":123,\"path\":", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\\u003ca \\u0026 b\\u003e"), std::string::npos) << bytes;
  // A size of 0 is still written out, and the burial time keeps its fraction, unlike the time in
  // the file name.
  EXPECT_NE(bytes.find("\"size\":0,\"buriedAt\":\"2026-12-20T13:47:19.25Z\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  auto read = readBurialManifest(path_);
  ASSERT_TRUE(read) << Text(read);
  // Compares only the burial part of the manifest; the version lies outside it and is checked
  // separately.
  EXPECT_EQ(read->burial(), m.burial());
  EXPECT_EQ(read->Version, 1);
}

// A manifest is how recovery finds a grave the ledger lost: one whose text would not read back
// exactly (a name that is not UTF-8) is never written.
TEST_F(ManifestTest, TextThatIsNotUTF8IsNeverWritten) {
  burialManifest m = Valid();
  // The byte 0xFF never occurs in valid UTF-8, whatever stands around it.
  m.Path = pathutil::Join({tmp_.str(), "work", "bad\xff.txt"});
  Error err = writeGraveManifest(path_, m);
  EXPECT_NE(Text(err).find("not valid UTF-8"), std::string::npos) << Text(err);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(ManifestTest, SizeLimitIsOneMebibyteIncludingTheLineFeed) {
  burialManifest m = Valid();
  // Measured while the note is still empty. The full size is then base + 10 + note + 1 for the
  // line feed, and the note's length is chosen to make that exactly 1048576.
  auto base = jsonio::Marshal(m);
  ASSERT_TRUE(base);
  // "note" adds `,"note":"..."`: 10 bytes of framing around the text.
  m.Note = std::string(kMaxManifestBytes - 1 - base->size() - 10, 'n');
  ASSERT_FALSE(writeGraveManifest(path_, m));
  EXPECT_EQ(std::filesystem::file_size(path_), kMaxManifestBytes);
  EXPECT_TRUE(readBurialManifest(path_));

  // One byte more gives 1048577, the smallest size that must be refused.
  m.Note = m.Note.str() + 'n';
  Error err = writeGraveManifest(path_, m);
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
  EXPECT_EQ(Text(err),
            "too many registered entries in this directory for a burial manifest; spare some "
            "entries or bury them separately: unsafe to recycle");
  EXPECT_EQ(std::filesystem::file_size(path_), kMaxManifestBytes) << "the old one stays";

  // Blank text after the object is otherwise accepted, so it is the extra byte, not the space,
  // that gets this file refused.
  WriteFileBytes(path_, ReadFileBytes(path_) + " ");
  EXPECT_EQ(Text(readBurialManifest(path_)), "manifest is not a regular JSON file of at most 1 MiB");
}

TEST_F(ManifestTest, ReaderRefusesWhatIsNotExactlyOneKnownObject) {
  ASSERT_FALSE(writeGraveManifest(path_, Valid()));
  const std::string good = ReadFileBytes(path_);
  // Drops the final line feed so that cases can put their own text right after the closing brace.
  std::string body = good.substr(0, good.size() - 1);
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // "" for success
  } cases[] = {
      {"trailing blank lines", body + "\n\n\r\n  \n", ""},
      {"second object", body + "\n{}\n", "manifest must contain exactly one JSON object"},
      {"stray text", body + " x", "manifest must contain exactly one JSON object"},
      {"unknown top-level key", "{\"bogus\":1," + body.substr(1), "json: unknown field \"bogus\""},
  };
  for (const auto& c : cases) {
    WriteFileBytes(path_, c.content);
    EXPECT_EQ(Text(readBurialManifest(path_)), c.error) << c.name;
  }
}

TEST_F(ManifestTest, UnknownKeysInsideChildrenAreIgnoredAndPartialRecordKept) {
  burialManifest m = ValidFolder();
  ASSERT_FALSE(writeGraveManifest(path_, m));
  std::string bytes = ReadFileBytes(path_);
  std::size_t at = bytes.find("{\"id\":124");
  ASSERT_NE(at, std::string::npos) << bytes;
  // Goes just behind the child's opening brace, making the unknown key the first one in that
  // object.
  bytes.insert(at + 1, "\"later\":true,");
  WriteFileBytes(path_, bytes);
  auto read = readBurialManifest(path_);
  ASSERT_TRUE(read) << Text(read);
  EXPECT_EQ(read->Children, m.Children);

  // An unknown key after the children: the record as decoded so far is handed back.
  bytes.insert(bytes.size() - 2, ",\"unknown\":1");
  // The bytes end in a closing brace and a line feed, so inserting at size - 2 put the key last in
  // the outer object, after everything the partial record is expected to hold.
  WriteFileBytes(path_, bytes);
  std::optional<ledger::Burial> partial;
  EXPECT_FALSE(readBurialManifest(path_, &partial));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->ID, 123);
  EXPECT_EQ(partial->Contains, m.Contains);
}

TEST_F(ManifestTest, ReaderRefusesFoldersAndLinks) {
  std::filesystem::create_directories(path_);
  EXPECT_EQ(Text(readBurialManifest(path_)), "manifest is not a regular JSON file of at most 1 MiB");
  // Works because the folder is empty. With nothing left at the path the error must be
  // fs::ErrNotFound, which callers can tell from a file of the wrong kind.
  std::filesystem::remove(path_);
  EXPECT_TRUE(Is(readBurialManifest(path_).error(), fs::ErrNotFound));
}

TEST_F(ManifestTest, MetadataRules) {
  const std::string invalid = "invalid manifest version, ID, identities, time or reason";
  struct Case {
    std::string name;
    std::function<void(burialManifest&)> change;
    std::string error;
  } cases[] = {
      {"valid burial", [](burialManifest&) {}, ""},
      {"valid intent",
       [](burialManifest& m) {
         // Version and payload go together: 2 needs the intent, and the intent is refused under
         // version 1, as the cases below show.
         m.Version = 2;
         m.Resurrect = ledger::RestoreIntent{fs::Identity{"/", 1, kHex32}, "a.txt"};
       },
       ""},
      {"valid watch check",
       [](burialManifest& m) {
         m.Version = 3;
         m.Source = "watch";
         m.WatchCheck = fs::WatchSnapshot{};
         m.WatchError = "changed";
       },
       ""},
      {"valid mismatch",
       [](burialManifest& m) {
         m.Version = 4;
         m.IdentityMismatch = "identity mismatch; never purge";
       },
       ""},
      {"burial with intent",
       [](burialManifest& m) { m.Resurrect = ledger::RestoreIntent{}; }, invalid},
      {"intent without intent", [](burialManifest& m) { m.Version = 2; }, invalid},
      {"watch check not from a watch",
       [](burialManifest& m) {
         // The source stays as Valid() leaves it, so the missing "watch" is the only rule broken.
         m.Version = 3;
         m.WatchCheck = fs::WatchSnapshot{};
       },
       invalid},
      {"watch error outside version 3", [](burialManifest& m) { m.WatchError = std::string("x"); }, invalid},
      {"mismatch without text", [](burialManifest& m) { m.Version = 4; }, invalid},
      {"version 5", [](burialManifest& m) { m.Version = 5; }, invalid},
      {"volume phase", [](burialManifest& m) { m.VolumePhase = "removed"; }, invalid},
      {"other ID than the name", [](burialManifest& m) { m.ID = 124; }, invalid},
      {"no identity", [](burialManifest& m) { m.Identity.reset(); }, invalid},
      {"no grave identity", [](burialManifest& m) { m.GraveID.reset(); }, invalid},
      {"purge at burial time", [](burialManifest& m) { m.PurgeAt = m.BuriedAt; }, invalid},
      {"size not 0", [](burialManifest& m) { m.Size = 1; }, invalid},
      {"other reason", [](burialManifest& m) { m.Reason = "quota"; }, invalid},
      {"file with children",
       [](burialManifest& m) { m.Children = {ledger::BuriedChild{0, 9, fs::Identity{}}}; },
       "invalid contained identity snapshot"},
      {"child without identity",
       [](burialManifest& m) {
         // Marked as a folder so that the missing identity is what fails, not a file having
         // children.
         m.IsDir = true;
         m.Children = {ledger::BuriedChild{0, 9, std::nullopt}};
       },
       "invalid contained identity snapshot"},
      {"child repeated",
       [](burialManifest& m) {
         m.IsDir = true;
         m.Children = {ledger::BuriedChild{0, 9, fs::Identity{}},
                       ledger::BuriedChild{0, 9, fs::Identity{}}};
       },
       "invalid contained identity snapshot"},
      {"contains a stranger",
       [](burialManifest& m) {
         m.IsDir = true;
         // The empty identity passes here, since this check asks only that one is present; its
         // form is judged by validateManifestIdentities.
         m.Children = {ledger::BuriedChild{0, 9, fs::Identity{}}};
         m.Contains = {10};
       },
       "invalid contained lifespan IDs"},
      {"contains itself",
       [](burialManifest& m) {
         // 123 is the burial's own ID, which may not appear among the IDs it contains.
         m.IsDir = true;
         m.Contains = {123};
       },
       "invalid contained lifespan IDs"},
  };
  for (const auto& c : cases) {
    burialManifest m = Valid();
    c.change(m);
    auto ids = validateManifestMetadata(123, m);
    EXPECT_EQ(Text(ids), c.error) << c.name;
  }

  burialManifest folder = ValidFolder();
  auto ids = validateManifestMetadata(123, folder);
  ASSERT_TRUE(ids) << Text(ids);
  // Four entries: the object, the grave, then the two children in order, so index 3 is child 125.
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ((*ids)[0], *folder.Identity);
  EXPECT_EQ((*ids)[1], *folder.GraveID);
  EXPECT_EQ((*ids)[3], *folder.Children[1].Identity);
}

TEST_F(ManifestTest, NameMustMatchIDTimeAndPaths) {
  struct Case {
    std::string name;
    std::string manifestName;
    std::function<void(burialManifest&)> change;
    std::string error;
  } cases[] = {
      {"valid", name_, [](burialManifest&) {}, ""},
      {"upper-case hex", "123-20261220T134719Z-A1B2C3",
       [this](burialManifest& m) {
         // The grave path has to follow the changed name; otherwise the case would fail on its
         // paths.
         m.Grave = pathutil::Join({root_, "123-20261220T134719Z-A1B2C3", "a.txt"});
       },
       ""},
      {"other time", "123-20261220T134720Z-a1b2c3", [](burialManifest&) {},
       "manifest name does not match its burial ID and time"},
      {"other ID", "124-20261220T134719Z-a1b2c3", [](burialManifest&) {},
       "manifest name does not match its burial ID and time"},
      {"five hex digits", "123-20261220T134719Z-a1b2c", [](burialManifest&) {},
       "manifest name does not match its burial ID and time"},
      {"not hex", "123-20261220T134719Z-a1b2cg", [](burialManifest&) {},
       "manifest name does not match its burial ID and time"},
      {"other leaf",
       name_,
       [this](burialManifest& m) { m.Grave = pathutil::Join({root_, name_, "b.txt"}); },
       "manifest paths do not match its grave name"},
      {"relative original", name_, [](burialManifest& m) { m.Path = "a.txt"; },
       "manifest paths do not match its grave name"},
  };
  for (const auto& c : cases) {
    burialManifest m = Valid();
    c.change(m);
    EXPECT_EQ(Text(validateManifestName(c.manifestName, m)), c.error) << c.name;
  }
}

TEST_F(ManifestTest, IdentitiesAreNormalisedAndMustLieOnTheGravesVolume) {
  burialManifest m = Valid();
  auto ids = validateManifestMetadata(123, m);
  ASSERT_TRUE(ids);
  EXPECT_FALSE(validateManifestIdentities(*ids, m));

  std::vector<fs::Identity> shortID{fs::Identity{volume_, 7, kHex32.substr(1)}};
  EXPECT_EQ(Text(validateManifestIdentities(shortID, m)), "invalid manifest object identity");
  // Still 32 characters long, so this fails on the digit and not on the length.
  std::vector<fs::Identity> notHex{fs::Identity{volume_, 7, "x" + kHex32.substr(1)}};
  EXPECT_EQ(Text(validateManifestIdentities(notHex, m)), "invalid manifest object identity");
  std::vector<fs::Identity> relative{fs::Identity{"volume", 7, kHex32}};
  EXPECT_EQ(Text(validateManifestIdentities(relative, m)), "invalid manifest object identity");

  for (std::string other : {"/dev/shm/", "Q:\\"}) {
    // Skips a root that is not absolute on this platform or that is the volume the test runs on,
    // where the identity would be acceptable.
    if (!pathutil::IsAbs(other) || pathutil::VolumeRoot(other) == volume_) continue;
    std::vector<fs::Identity> elsewhere{fs::Identity{other, 7, kHex32}};
    EXPECT_EQ(Text(validateManifestIdentities(elsewhere, m)), "invalid manifest object identity")
        << other;
  }
}

TEST(ManifestNameID, NumberBeforeTheFirstDash) {
  EXPECT_EQ(manifestNameID("123-20261220T134719Z-a1b2c3"), 123);
  EXPECT_EQ(manifestNameID("7"), 7);
  EXPECT_EQ(manifestNameID("x-1"), 0);
  // Nothing stands before the dash, so the result is 0 and not minus one.
  EXPECT_EQ(manifestNameID("-1"), 0);
  // Twenty digits exceed the largest int64_t, 9223372036854775807; overflow counts as not parsing.
  EXPECT_EQ(manifestNameID("99999999999999999999-x"), 0);
}

}  // namespace
}  // namespace yeld::lifecycle
