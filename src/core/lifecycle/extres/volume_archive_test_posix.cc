// The archive folders of buried volumes: their names, the confined opening that refuses links
// on the way, and the evidence a purge needs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/lifecycle/extres/volume_archive.h"
#include "core/lifecycle/extres/volume_internal.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "hashing/sha256.h"

namespace yeld::lifecycle::volumes {
namespace {

namespace stdfs = std::filesystem;

// The archive of an empty volume: its root entry and the end marker.
std::string emptyArchive() {
  // A tar header is one 512-byte block with fields at fixed offsets: name at 0, mode at 100, size
  // at 124, time at 136, checksum at 148, type at 156 and magic at 257. Type '5' is a directory,
  // so no data blocks follow.
  std::string h(512, '\0');
  std::memcpy(h.data(), "./", 2);
  std::memcpy(h.data() + 100, "0000755", 7);
  std::memcpy(h.data() + 124, "00000000000", 11);
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = '5';
  // The literal is split because "\000" would be read as one octal escape; apart, they give the
  // NUL and then the two version digits, 8 bytes in all.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is defined over the header with its own field filled with spaces, so the spaces
  // go in before the sum. Here the bytes add up to 2466, written in octal as "004642", then a NUL
  // and the last of the spaces.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  const std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, chk.data(), 6);
  h[154] = '\0';
  // Two zero blocks end a tar, which makes the archive 1536 bytes long.
  return h + std::string(1024, '\0');
}

// Builds real archive folders on disk under the engine fixture's home, so the tests can swap,
// damage or remove single pieces and ask again whether a purge would be allowed.
class VolumeArchiveTest : public testing::EngineTest {
 protected:
  // The burial's number, a dash and 16 hex digits; the number must stay equal to the ID that
  // burial() sets.
  const std::string dirName = "42-0123456789abcdef";
  std::string root() { return archiveRoot(svc); }
  std::string folder() { return root() + "/" + dirName; }

  // Burial 42 with its archive folder, archive and, when given, manifest.
  ledger::Burial burial(const std::string& manifest = "") {
    stdfs::create_directories(folder());
    const std::string bytes = emptyArchive();
    std::ofstream(folder() + "/volume.tar", std::ios::binary) << bytes;
    if (!manifest.empty()) std::ofstream(folder() + "/volume.tar.json") << manifest;
    ledger::Burial b;
    b.Kind = "docker-volume";
    b.ID = 42;
    b.Path = "data";
    b.Grave = folder() + "/volume.tar";
    // Taken from the same bytes that went to disk, so the burial verifies until a test changes the
    // file or the digest.
    b.VolumeArchiveDigest = hashing::Sha256Hex(bytes);
    return b;
  }
  // Goes through the engine's own encoder, so the digest and the other fields match the burial
  // given and only the phase is chosen by the test.
  std::string manifest(const ledger::Burial& b, const std::string& phase) {
    internal::burialManifest m = internal::makeManifest(internal::kManifestBurial, b);
    m.VolumePhase = phase;
    return std::string(*internal::encodeGraveManifest(m));
  }
  // Runs the open and verify steps of purgeDockerVolume without its ledger changes. An empty Error
  // means the purge may go on, hence EXPECT_FALSE for the good cases. The burial's PurgeIntent
  // decides whether missing pieces are tolerated.
  Error purgeCheck(const ledger::Burial& b) {
    auto h = openVolumeArchive(svc, static_cast<bool>(b.PurgeIntent), b);
    if (!h) return h.error();
    return verifyVolumePurgeArchive(**h, b);
  }
};

TEST_F(VolumeArchiveTest, FolderNamesBelongToTheirBurial) {
  // Hex digits count in either case, but there must be exactly 16 of them: 14, 17 or a 'g' is
  // refused. The number has to be the burial's own, spelled without a leading zero.
  const struct {
    std::string name;
    bool valid;
  } names[] = {
      {"42-0123456789abcdef", true},   {"42-0123456789ABCDEF", true},
      {"42-0123456789abcd", false},    {"042-0123456789abcdef", false},
      {"43-0123456789abcdef", false},  {"42-0123456789abcdeg", false},
      {"42-0123456789abcdef0", false}, {"42_0123456789abcdef", false},
  };
  for (const auto& n : names) EXPECT_EQ(validVolumeArchiveDir(42, n.name), n.valid) << n.name;
  // The text in front of the dash matches the ID in both calls, so it is the ID itself, zero or
  // negative, that is refused.
  EXPECT_FALSE(validVolumeArchiveDir(0, "0-0123456789abcdef"));
  EXPECT_FALSE(validVolumeArchiveDir(-1, "-1-0123456789abcdef"));

  const std::string here = root() + "/" + dirName + "/volume.tar";
  // Each row breaks one thing: the ID, an empty path, the file name, the spelling or the
  // graveyard. The path with ".." leads back to the right folder and is refused all the same, so
  // the recorded path must be in its plain form.
  const struct {
    int64_t id;
    std::string grave;
  } refused[] = {
      {0, here},
      {-1, here},
      {42, ""},
      {42, here + ".bak"},
      {42, root() + "/" + dirName + "/../" + dirName + "/volume.tar"},
      {42, base + "/other/graveyard/docker-volumes/" + dirName + "/volume.tar"},
  };
  for (const auto& r : refused) {
    ledger::Burial b;
    b.ID = r.id;
    b.Grave = r.grave;
    auto dir = resolveVolumeArchiveDir(svc, b);
    ASSERT_FALSE(dir) << r.grave;
    EXPECT_EQ(dir.error().Message(),
              fmt::format("#{}: {} is not a Docker volume archive in this graveyard: unsafe to recycle",
                          r.id, r.grave));
    EXPECT_TRUE(Is(dir.error(), fs::ErrUnsafeToRecycle));
  }
  ledger::Burial ok;
  ok.ID = 42;
  ok.Grave = here;
  // The result is the bare folder name, not a path; it is meant to be opened beneath the archive
  // root.
  EXPECT_EQ(resolveVolumeArchiveDir(svc, ok).value_or(""), dirName);
}

TEST_F(VolumeArchiveTest, ConfinedOpeningRefusesLinksOnTheWay) {
  ledger::Burial b = burial();
  // Shows that the untouched burial passes, so the refusals below come from the links alone.
  EXPECT_FALSE(purgeCheck(b));
  const std::string elsewhere = base + "/elsewhere";
  stdfs::create_directories(elsewhere);

  // The archive folder replaced by a link to a copy of itself.
  stdfs::rename(folder(), elsewhere + "/" + dirName);
  // The folder behind the link holds the same bytes and would pass the digest check; only the
  // refusal of the link can stop the purge.
  stdfs::create_directory_symlink(elsewhere + "/" + dirName, folder());
  Error err = purgeCheck(b);
  EXPECT_EQ(err.Message(), "#42: Docker volume archive directory is not a plain directory: unsafe to recycle");
  // Removes the link, not the folder behind it, and then puts the real folder back so the next
  // step again has a single thing wrong.
  stdfs::remove(folder());
  stdfs::rename(elsewhere + "/" + dirName, folder());

  // volume.tar a link to an archive outside.
  stdfs::rename(folder() + "/volume.tar", elsewhere + "/volume.tar");
  // Again the digest would match through the link, so the kind of the entry has to be checked
  // before its contents count.
  stdfs::create_symlink(elsewhere + "/volume.tar", folder() + "/volume.tar");
  err = purgeCheck(b);
  EXPECT_EQ(err.Message(),
            "refusing to purge unverified Docker volume archive: volume.tar is not a regular file: unsafe to "
            "recycle");
  stdfs::remove(folder() + "/volume.tar");
  stdfs::rename(elsewhere + "/volume.tar", folder() + "/volume.tar");

  // docker-volumes a link, then a file.
  stdfs::rename(root(), elsewhere + "/docker-volumes");
  // Here the link sits one level higher, on the folder that holds all the archive folders, and the
  // error names that path instead of the burial's folder.
  stdfs::create_directory_symlink(elsewhere + "/docker-volumes", root());
  EXPECT_EQ(purgeCheck(b).Message(),
            fmt::format("#42: Docker volume graveyard {} is not a plain directory: unsafe to recycle", root()));
  stdfs::remove(root());
  std::ofstream(root()) << "x";
  EXPECT_TRUE(Is(purgeCheck(b), fs::ErrUnsafeToRecycle));
}

TEST_F(VolumeArchiveTest, ANewArchiveFolderIsNeverMadeThroughALink) {
  const std::string elsewhere = base + "/elsewhere";
  stdfs::create_directories(elsewhere + "/docker-volumes");
  stdfs::create_directories(svc.Store.Home);
  // The first round links the graveyard itself, the second only docker-volumes inside a real
  // graveyard, so both levels above a new folder are covered.
  for (const std::string& linked : {svc.Store.Home + "/graveyard", root()}) {
    SCOPED_TRACE(linked);
    std::error_code ec;
    // Clears what the round before left. remove_all deletes a link without entering its target, so
    // elsewhere survives for the next round.
    stdfs::remove_all(svc.Store.Home + "/graveyard", ec);
    if (linked == root()) stdfs::create_directory(svc.Store.Home + "/graveyard");
    stdfs::create_directory_symlink(linked == root() ? elsewhere + "/docker-volumes" : elsewhere, linked);
    auto made = prepareVolumeArchiveDir(svc, 42);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(),
              fmt::format("Docker volume graveyard {} is not a plain directory: unsafe to recycle", linked));
    // A refusal alone is not enough: nothing may have been created on the far side of the link
    // before it was noticed.
    EXPECT_TRUE(stdfs::is_empty(elsewhere + "/docker-volumes"));
  }
  std::error_code ec;
  // With the link gone the same call succeeds, which ties the refusals above to the link and not
  // to the setup.
  stdfs::remove_all(svc.Store.Home + "/graveyard", ec);
  auto made = prepareVolumeArchiveDir(svc, 42);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(validVolumeArchiveDir(42, stdfs::path(made->first).filename().string()));
}

TEST_F(VolumeArchiveTest, PurgeNeedsCompleteMatchingEvidence) {
  ledger::Burial b = burial();
  ledger::Burial other = b;
  std::string digest = other.VolumeArchiveDigest;
  // Changes one digit to another valid hex digit, so the digest stays well formed and differs only
  // in value.
  digest[0] = digest[0] == 'a' ? 'b' : 'a';
  other.VolumeArchiveDigest = digest;
  // An empty error means the purge is allowed. A missing manifest is accepted, but one that is
  // present must be readable, in the "removed" phase and about the same archive.
  const struct {
    const char* what;
    std::string manifest;
    std::string error;
  } cases[] = {
      {"no manifest", "", ""},
      {"a removed manifest that matches", manifest(b, "removed"), ""},
      {"an archived manifest", manifest(b, ""),
       "refusing to purge Docker volume archive with incomplete evidence ()"},
      {"events incomplete", manifest(b, "events-incomplete"),
       "refusing to purge Docker volume archive with incomplete evidence (events-incomplete)"},
      {"another digest", manifest(other, "removed"),
       "refusing to purge Docker volume archive with mismatched evidence"},
      {"not JSON", "{", ""},
      {"exactly 1 MiB", [&] {
         // Drops one byte and pads with spaces up to exactly kMaxManifestBytes. The limit is
         // inclusive: this one passes, while the next case, one byte longer, is refused for its
         // size before its contents matter.
         std::string m = manifest(b, "removed");
         m.pop_back();
         return m + std::string(internal::kMaxManifestBytes - m.size(), ' ');
       }(), ""},
      {"1 MiB and a byte", std::string(internal::kMaxManifestBytes + 1, ' '),
       "refusing to purge Docker volume archive with invalid evidence: manifest exceeds 1 MiB"},
  };
  for (const auto& c : cases) {
    // The manifest of the previous case must go first, as "no manifest" and the cases after it
    // share one folder.
    stdfs::remove(folder() + "/volume.tar.json");
    if (!c.manifest.empty()) std::ofstream(folder() + "/volume.tar.json") << c.manifest;
    Error err = purgeCheck(b);
    if (std::string_view(c.what) == "not JSON") {
      // Only the prefix is compared, since the rest is the JSON parser's own wording.
      EXPECT_TRUE(err.Message().starts_with("refusing to purge Docker volume archive with invalid evidence: "))
          << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.what;
    }
  }
  stdfs::remove(folder() + "/volume.tar.json");

  // An archive changed after burial.
  std::ofstream(folder() + "/volume.tar", std::ios::app) << std::string(512, '\0');
  // The extra 512 zero bytes are harmless padding to a tar reader, yet the digest covers the whole
  // file and no longer matches.
  EXPECT_EQ(purgeCheck(b).Message(),
            "refusing to purge unverified Docker volume archive: archive digest mismatch");

  // volume.tar gone: only a purge already begun may go on.
  stdfs::remove(folder() + "/volume.tar");
  EXPECT_TRUE(purgeCheck(b).Message().starts_with(
      "refusing to purge unverified Docker volume archive: volume.tar: not found"));
  // An engaged PurgeIntent, even with empty fields, marks the purge as begun. A run cut off
  // halfway may have removed the file or the whole folder, so both states must pass for it to
  // finish.
  b.PurgeIntent = ledger::PurgeIntent{};
  EXPECT_FALSE(purgeCheck(b));
  stdfs::remove_all(folder());
  EXPECT_FALSE(purgeCheck(b));
  // The folder is still gone, but without the intent its absence is an error again.
  b.PurgeIntent.reset();
  EXPECT_TRUE(Is(purgeCheck(b), fs::ErrNotFound));
}

TEST_F(VolumeArchiveTest, RemovalAndManifestsKeepToTheirFolder) {
  // The inner burial() creates the folder and supplies the digest for the manifest; the outer one
  // writes the same archive bytes again and adds that manifest beside them.
  ledger::Burial b = burial(manifest(burial(), "removed"));
  stdfs::remove(folder() + "/volume.tar");
  // Passing true lets the folder open although volume.tar is already gone, as when an interrupted
  // purge is resumed.
  auto h = openVolumeArchive(svc, true, b);
  ASSERT_TRUE(h);
  EXPECT_FALSE(removeVolumeArchive(h->get()));
  // The folder goes together with the manifest left in it, and the root that other burials share
  // stays.
  EXPECT_FALSE(stdfs::exists(folder()));
  EXPECT_TRUE(stdfs::exists(root()));

  const std::string m = folder() + "/volume.tar.json";
  stdfs::create_directories(folder());
  ledger::Item item;
  item.ID = 42;
  item.Path = "data";
  // These phases write nothing and still report success, so a caller cannot take success as proof
  // that a manifest exists.
  for (const char* phase : {"purge", "stop"}) {
    EXPECT_FALSE(writeVolumePhaseManifest(svc, m, "bury", phase, item, ""));
    EXPECT_FALSE(stdfs::exists(m)) << phase;
  }
  EXPECT_FALSE(writeVolumePhaseManifest(svc, m, "bury", "events-incomplete", item,
                                        R"({"path":"/x/volume.tar","digest":"ab","size":3})"));
  std::ifstream in(m);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find(R"("volumeArchiveDigest":"ab")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("volumePhase":"events-incomplete")"), std::string::npos) << written;
  // With no manifest path the broken metadata goes unnoticed; with a path the same "{" is an
  // error.
  EXPECT_FALSE(writeVolumePhaseManifest(svc, "", "bury", "archived", item, "{"));
  EXPECT_TRUE(writeVolumePhaseManifest(svc, m, "bury", "archived", item, "{"));
}

// A resurrection killed after its ledger commit leaves its archive folder, restore token and all,
// with nothing in the ledger of its number: the next look at the leftovers removes it. A folder
// whose number is still tracked or buried, or that holds no token, is someone's and stays.
TEST_F(VolumeArchiveTest, AFinishedResurrectionsFolderIsRemovedAndNothingElse) {
  const auto make = [&](const std::string& name, bool token) {
    stdfs::create_directories(root() + "/" + name);
    std::ofstream(root() + "/" + name + "/volume.tar", std::ios::binary) << emptyArchive();
    // 32 characters is the length restoreToken accepts as a kept token.
    if (token) std::ofstream(root() + "/" + name + "/volume.tar.restore") << std::string(32, 'a');
  };
  make("42-0123456789abcdef", true);  // resurrected: nothing of 42 is left
  make("43-0123456789abcdef", false); // an attempt at a burial, for the doctor
  make("44-0123456789abcdef", true);  // 44 is tracked again
  make("45-0123456789abcdef", true);  // 45 is buried once more, in another folder
  ledger::State state;
  ledger::Item item;
  item.ID = 44;
  item.Kind = "docker-volume";
  state.Items.push_back(item);
  ledger::Burial other;
  other.ID = 45;
  other.Kind = "docker-volume";
  other.Grave = root() + "/45-fedcba9876543210/volume.tar";
  state.Burials.push_back(other);

  auto leftovers = leftoverFolders(svc, state);
  // All four count as leftovers, 44 and 45 too: being listed says only that no burial points at
  // that folder. The token and the ledger then decide what is removed.
  ASSERT_EQ(leftovers.size(), 4u);
  dropResurrectedFolders(svc, state, leftovers);
  EXPECT_FALSE(stdfs::exists(root() + "/42-0123456789abcdef"));
  // The removed folder is also taken out of the map, so later steps do not work on a path that is
  // gone.
  EXPECT_FALSE(leftovers.contains(42));
  for (const char* kept : {"43-0123456789abcdef", "44-0123456789abcdef", "45-0123456789abcdef"}) {
    EXPECT_TRUE(stdfs::exists(root() + "/" + kept + "/volume.tar")) << kept;
  }
  EXPECT_EQ(leftovers.size(), 3u);

  // A token that is a link is no token.
  make("46-0123456789abcdef", false);
  // The target is a valid 32-character token, so following the link would make 46 look like a
  // finished resurrection and its folder would be lost.
  stdfs::create_symlink(root() + "/44-0123456789abcdef/volume.tar.restore",
                        root() + "/46-0123456789abcdef/volume.tar.restore");
  leftovers = leftoverFolders(svc, state);
  dropResurrectedFolders(svc, state, leftovers);
  EXPECT_TRUE(stdfs::exists(root() + "/46-0123456789abcdef/volume.tar"));

  // The sweep looks at the leftovers of the ledger it reads.
  make("47-0123456789abcdef", true);
  // This ledger comes from the fixture's store and not from the local state above, so the sweep
  // has to collect the leftovers by itself.
  auto snapshot = svc.Store.Read();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(sweepDockerVolumes(svc, *snapshot, false, {}).second);
  EXPECT_FALSE(stdfs::exists(root() + "/47-0123456789abcdef"));
  EXPECT_TRUE(stdfs::exists(root() + "/43-0123456789abcdef/volume.tar"));
}

}  // namespace
}  // namespace yeld::lifecycle::volumes
