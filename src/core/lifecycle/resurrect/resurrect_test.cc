// Resurrection end to end, over the real ledger and the platform's file system.
#include "core/lifecycle/resurrect/resurrect.h"

#include <algorithm>
#include <fmt/format.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/guard/guard.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/resurrect/restore_parents.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "errors/context.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using ResurrectTest = testing::EngineTest;

// Covers both a file and a folder with nested content in one command. The identities read before
// the burial are compared with those after the return, so a restore that copied the bytes into a
// new object would fail here even with the right content.
TEST_F(ResurrectTest, FileAndFolderComeBackWithContentAndIdentity) {
  std::string f = file("a/report.txt", "hello");
  std::string d = dir("a/tree");
  file("a/tree/inner/x.bin", "12345");
  // Must be read before the burials, while the objects still stand at their original paths.
  auto fileID = native().Identify(f);
  auto dirID = native().Identify(d);
  ledger::Burial bf = buried(f);
  ledger::Burial bd = buried(d);
  ASSERT_FALSE(exists(f));

  // The two accepted spellings of an ID are mixed here: the bare number and the number after "#".
  auto r = svc.Resurrect({std::to_string(bf.ID), fmt::format("#{}", bd.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 2u);
  for (const auto& res : r.results) {
    EXPECT_EQ(res.Action, "resurrected") << res.Error;
    EXPECT_TRUE(res.Error.empty()) << res.Error;
    EXPECT_TRUE(res.Warning.empty()) << res.Warning;
  }
  // Results keep the order of the references, so index 0 belongs to the file and index 1 to the
  // folder.
  EXPECT_EQ(r.results[0].Path, f);
  EXPECT_EQ(r.results[1].Path, d);
  EXPECT_EQ(read(f), "hello");
  EXPECT_EQ(read(pathutil::Join({d, "inner", "x.bin"})), "12345");
  EXPECT_EQ(*native().Identify(f), *fileID);
  EXPECT_EQ(*native().Identify(d), *dirID);

  ledger::State st = state();
  EXPECT_TRUE(st.Burials.empty());
  EXPECT_TRUE(st.RestoreCleanups.empty()) << "the receipt is retired after the clean-up";
  EXPECT_EQ(st.Stats.Resurrected, 2);
  EXPECT_EQ(st.Stats.ResurrectedBytes, bf.Size + bd.Size);
  EXPECT_TRUE(graveyardNames().empty()) << "grave folders and manifests are removed";
  EXPECT_EQ(eventCount("resurrected", bf.ID), 1);
  EXPECT_EQ(eventCount("resurrected", bd.ID), 1);
  ASSERT_EQ(st.AutoExemptions.size(), 2u);
}

// Buries three files from one path, then fills the path again. The first object back takes
// "(resurrected)" with no number, the next finds that taken too and gets "(resurrected 2)", and
// the third gets "(resurrected 3)".
TEST_F(ResurrectTest, TakenPlacesGetResurrectedNames) {
  std::string f = file("report.txt", "old");
  ledger::Burial b1 = buried(f);
  file("report.txt", "second");
  // Moving the clock gives each burial its own time, so there is a clear latest one for the path
  // reference below.
  clock += std::chrono::minutes(1);
  ledger::Burial b2 = buried(f);
  file("report.txt", "third");
  clock += std::chrono::minutes(1);
  ledger::Burial b3 = buried(f);
  file("report.txt", "occupant");

  // Two references by ID and one by path. The path must mean the third burial, although the first
  // two were made from the same path.
  auto r = svc.Resurrect({std::to_string(b1.ID), std::to_string(b2.ID), f});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].Path, pathutil::Join({work, "report (resurrected).txt"}));
  EXPECT_EQ(r.results[1].Path, pathutil::Join({work, "report (resurrected 2).txt"}));
  EXPECT_EQ(r.results[2].Path, pathutil::Join({work, "report (resurrected 3).txt"}));
  EXPECT_EQ(r.results[2].Burial->ID, b3.ID) << "a path names its latest burial";
  EXPECT_EQ(read(f), "occupant") << "nothing is ever replaced";
  EXPECT_EQ(read(r.results[0].Path), "old");
  EXPECT_EQ(read(r.results[2].Path), "third");
  // The audit event keeps the original path even though the object came back under another name.
  // The flag stays false if no event for the second burial is found.
  bool detail = false;
  for (const auto& e : audit()) {
    if (e.Action == "resurrected" && e.ID == b2.ID) detail = e.Detail == "restored from " + f;
  }
  EXPECT_TRUE(detail);
}

// A name of multi-byte characters near the system's limit still gets an alternative that the
// file system accepts while its place is taken.
TEST_F(ResurrectTest, ALongNameOfWideCharactersComesBackUnderAShortenedAlternative) {
#ifdef _WIN32
  // Windows counts the 101 UTF-16 units of the alternative, which need no shortening; under Wine
  // its 267 bytes would not fit a name of the Linux file system beneath.
  GTEST_SKIP() << "the name limit counted here is Linux's, in bytes";
#endif
  // The buried name has 249 + 4 = 253 bytes, within Linux's limit of 255. " (resurrected)" adds 14
  // bytes and makes 267, so the stem must shrink to at most 255 - 14 - 4 = 237 bytes, which is 79
  // whole characters of three bytes.
  std::string stem;
  for (int i = 0; i < 83; ++i) stem += "\xE6\x96\x87";  // 83 CJK characters, 249 bytes
  std::string f = file(stem + ".txt", "buried");
  ledger::Burial b = buried(f);
  file(stem + ".txt", "occupant");

  auto r = svc.Resurrect({std::to_string(b.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 1u);
  ASSERT_EQ(r.results[0].Action, "resurrected") << r.results[0].Error;
  const std::string name = pathutil::Base(r.results[0].Path);
  EXPECT_TRUE(name.ends_with(" (resurrected).txt")) << name;
  // The 18 bytes cut off are " (resurrected)" (14) and ".txt" (4). What is left must be the
  // beginning of the original stem.
  EXPECT_TRUE(stem.starts_with(name.substr(0, name.size() - 18))) << name;
  EXPECT_EQ(read(r.results[0].Path), "buried");
  EXPECT_EQ(read(f), "occupant");
}

// References of one command share a ledger reading and a commit; one that names a burial a
// reference before it brought back is looked up again on the committed ledger, as if alone.
TEST_F(ResurrectTest, AReferenceToAnEarlierOnesBurialSeesThatResurrectionCommitted) {
  // The entries of refs and buried correspond by index. The words "old" and "new" are also the
  // contents of the files, so the expected list can be compared directly with what is read back.
  struct Case {
    const char* name;
    // Of "old", "new" (the same path buried twice) and "path".
    std::vector<std::string> refs;
    std::vector<std::string> buried;  // which burial each reference brings back; "" for none
  };
  // In the third case the path resolves to the newer burial, so the ID after it names something
  // already back and must report "not found". In the first case the second lookup of the path
  // falls through to the older burial instead.
  const Case cases[] = {
      {"the path twice", {"path", "path"}, {"new", "old"}},
      {"the newest by ID, then the path", {"new", "path"}, {"new", "old"}},
      {"the path, then the newest by ID", {"path", "new"}, {"new", ""}},
      // Both planned under the one name: the second finds it taken and takes the next.
      {"both by ID", {"old", "new"}, {"old", "new"}},
  };
  // The number gives each case its own path. Files brought back by one case stay in the work
  // folder and would otherwise occupy the names the next case expects to be free.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = file(fmt::format("twice-{}.txt", ++round), "old");
    ledger::Burial old_burial = buried(f);
    file(fmt::format("twice-{}.txt", round), "new");
    // Makes the second burial the later one, which is what "path" must resolve to first.
    clock += std::chrono::minutes(1);
    ledger::Burial new_burial = buried(f);
    // Turns the words of the table into real references: the path itself, or the ID of the burial
    // meant.
    auto ref = [&](const std::string& r) {
      if (r == "path") return f;
      return std::to_string((r == "old" ? old_burial : new_burial).ID);
    };
    std::vector<std::string> refs;
    for (const auto& r : c.refs) refs.push_back(ref(r));

    auto r = svc.Resurrect(refs);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.results.size(), refs.size());
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const GraveResult& res = r.results[i];
      // A reference to a burial already brought back has no action and carries its own error. The
      // command as a whole still succeeds, as checked above.
      if (c.buried[i].empty()) {
        EXPECT_EQ(res.Action, "") << i;
        EXPECT_NE(res.Error.find("was not found"), std::string::npos) << res.Error;
        continue;
      }
      EXPECT_EQ(res.Action, "resurrected") << i << ": " << res.Error;
      ASSERT_TRUE(res.Burial) << i;
      EXPECT_EQ(res.Burial->ID, (c.buried[i] == "old" ? old_burial : new_burial).ID) << i;
      // Read through the reported path, since the second object of a pair comes back under an
      // alternative name.
      contents.push_back(read(res.Path));
    }
    std::vector<std::string> want;
    // Empty entries are skipped here as they were when reading, so both lists hold just the
    // objects that came back, in reference order.
    for (const auto& b : c.buried) {
      if (!b.empty()) want.push_back(b);
    }
    EXPECT_EQ(contents, want);
  }
  // The third case leaves its older burial in the ledger, because both of its references mean the
  // newer one. The other three cases bring back both of theirs.
  EXPECT_TRUE(state().Burials.empty() || state().Burials.size() == 1u);
  EXPECT_TRUE(state().RestoreCleanups.empty());
}

// A burial whose record changed while its object was moved back is refused alone: the others
// committed with it stand, and the command reports the refused one.
TEST_F(ResurrectTest, AMemberChangedBeforeTheCommitIsRefusedAloneAndTheOthersCommit) {
  // The three lists correspond by index: refs[i] names burials[i], which was buried from paths[i]
  // and holds "content i".
  auto [paths, burials, refs] = buryThree("member");
  int moved = 0;
  // Kept outside the hook so that a failed ledger update is reported by the test itself and is not
  // mistaken for a result of the resurrection.
  Error changed;
  svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
    // The counter advances only on "restore-moved", because the first condition short-circuits.
    // The second such step belongs to the member at index 1: its object is already back in place,
    // but the ledger has not been committed.
    if (step != "restore-moved" || ++moved != 2) return Error();
    changed = svc.Store.UpdateGraveyard([&](ledger::State& st) {
      // Changing the purge time alters the record but not the object, so the commit no longer
      // finds the burial it planned with. Returning an empty error lets the resurrection go on.
      st.Burials[static_cast<std::size_t>(st.BurialIndex(burials[1].ID))].PurgeAt += std::chrono::hours(1);
      return Error();
    });
    return Error();
  };
  auto r = svc.Resurrect(refs);
  svc.hooks.afterBurialStep = nullptr;
  ASSERT_FALSE(changed) << changed.Message();
  ASSERT_EQ(r.results.size(), 3u);
  for (int i : {0, 2}) {
    EXPECT_EQ(r.results[i].Action, "resurrected") << r.results[i].Error;
    EXPECT_EQ(read(paths[i]), fmt::format("content {}", i));
    EXPECT_EQ(eventCount("resurrected", burials[i].ID), 1);
  }
  // The message has to say where the object now is, since the move has happened and only the
  // ledger is behind.
  EXPECT_TRUE(r.results[1].Error.starts_with("resurrection moved to " + paths[1] +
                                             "; ledger commit needs retry: burial changed "
                                             "during resurrection"))
      << r.results[1].Error;
  // Unlike a reference that is not found, a refused commit also sets the error of the whole
  // command.
  EXPECT_TRUE(r.err);
  EXPECT_EQ(eventCount("resurrected", burials[1].ID), 0);
  // The record of the refused member stays, with no "resurrected" event, so ledger and disk
  // disagree until a later run settles it.
  const ledger::State st = state();
  ASSERT_EQ(st.Burials.size(), 1u);
  EXPECT_EQ(st.Burials[0].ID, burials[1].ID);
  EXPECT_EQ(read(paths[1]), "content 1") << "the object itself is back";
}

// A grave that cannot be cleaned after its commit keeps its receipt, so that a later reader
// still finds it; the receipts of the graves cleaned with it are retired.
TEST_F(ResurrectTest, AGraveThatCannotBeCleanedKeepsItsReceiptAndTheOthersAreRetired) {
  auto [paths, burials, refs] = buryThree("kept");
  int committed = 0;
  svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
    // Between the commit and the clean-up, another folder takes the second grave's name.
    if (step != "restore-committed" || ++committed != 2) return Error();
    // The new folder has the same name but another identity. The clean-up compares identities, so
    // it must leave this folder alone and warn.
    yeld::testing::ReplaceWithFolder(Native(pathutil::Dir(burials[1].Grave)));
    return Error();
  };
  auto r = svc.Resurrect(refs);
  svc.hooks.afterBurialStep = nullptr;
  ASSERT_EQ(r.results.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.results[i].Action, "resurrected") << i << ": " << r.results[i].Error;
    EXPECT_EQ(read(paths[i]), fmt::format("content {}", i));
  }
  // The object is back and committed by now, so the failed clean-up is a warning beside
  // "resurrected" and does not turn the result into an error.
  EXPECT_NE(r.results[1].Warning.find("grave directory identity changed"), std::string::npos)
      << r.results[1].Warning;
  const ledger::State st = state();
  EXPECT_TRUE(st.Burials.empty());
  ASSERT_EQ(st.RestoreCleanups.size(), 1u);
  EXPECT_EQ(st.RestoreCleanups[0].Burial.ID, burials[1].ID);
}

// A burial whose grave still holds the manifest of its burial (a burial killed after its
// commit) is settled after what the batch has waiting: every member is still committed.
TEST_F(ResurrectTest, AMemberWithALeftoverManifestAfterWaitingMembersIsCommittedToo) {
  auto [paths, burials, refs] = buryThree("left");
  // As the burial wrote it, before the object was measured.
  ledger::Burial last = burials.back();
  // Changes a copy only. The ledger keeps the measured size, so the manifest written next differs
  // from the record in that field and must still be accepted as belonging to the same burial.
  last.Size = 0;
  // Puts a burial manifest where a finished burial would have none, so that this last member needs
  // settling while the two before it are still waiting for their commit.
  ASSERT_FALSE(writeGraveManifest(manifestPath(last), makeManifest(kManifestBurial, last)));

  auto r = svc.Resurrect(refs);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.results[i].Action, "resurrected") << i << ": " << r.results[i].Error;
    EXPECT_EQ(read(paths[i]), fmt::format("content {}", i));
    EXPECT_EQ(eventCount("resurrected", burials[i].ID), 1) << i;
  }
  const ledger::State st = state();
  EXPECT_TRUE(st.Burials.empty()) << st.Burials.size() << " burials left in the ledger";
  EXPECT_TRUE(st.RestoreCleanups.empty());
  EXPECT_TRUE(graveyardNames().empty());
}

// Enough references for batches of growing size, and for a batch whose intents are written in
// more than one group: each object comes back once, by ID or by path.
TEST_F(ResurrectTest, ManyReferencesAcrossBatchesAllComeBack) {
  constexpr int kFiles = 170;  // batches of 32, 64, then 74: more than 64 waiting to move
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(file(fmt::format("many/f{:03}.txt", i), fmt::format("content {}", i)));
  }
  // One command buries the files, and its results are in the order of the paths. The loop below
  // relies on that to pair each ID with its path.
  auto buriedAll = svc.Bury(paths, false, "");
  ASSERT_FALSE(buriedAll.err) << buriedAll.err.Message();
  std::vector<std::string> refs;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(buriedAll.results[i].Burial) << i << ": " << buriedAll.results[i].Error;
    // Odd indices go by path and even ones by ID, so both kinds of lookup occur in each batch.
    refs.push_back(i % 2 ? paths[i] : std::to_string(buriedAll.results[i].Burial->ID));
  }

  auto r = svc.Resurrect(refs);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), refs.size());
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(r.results[i].Action, "resurrected") << i << ": " << r.results[i].Error;
    // The original names are free again after the burial, so no object may come back under an
    // alternative name, whichever batch it was in.
    EXPECT_EQ(r.results[i].Path, paths[i]);
    EXPECT_EQ(read(paths[i]), fmt::format("content {}", i));
  }
  EXPECT_EQ(events("resurrected").size(), static_cast<std::size_t>(kFiles));
  const ledger::State st = state();
  EXPECT_TRUE(st.Burials.empty());
  EXPECT_TRUE(st.RestoreCleanups.empty());
  EXPECT_EQ(st.Stats.Resurrected, kFiles);
  EXPECT_TRUE(graveyardNames().empty());
}

// The first move back reports an object that is not the buried one, and the ledger cannot take
// note of it: that ends the command.
class MismatchThenUnreadableFS : public fs::FSWrapper {
 public:
  // Takes the path of the ledger file, which the move below puts out of reach. Written for a
  // single move: a second call would find a folder at that path and the real ledger already set
  // aside.
  MismatchThenUnreadableFS(fs::FS& target, std::string store)
      : FSWrapper(target), store_(std::move(store)) {}
  Result<std::string> MovePinnedInto(const std::string& path, const fs::Identity&,
                                     fs::RestoreParent&, const std::string&) override {
    // The ledger is renamed and not deleted, so that the test can put it back and examine it. A
    // folder under its name then makes reading or replacing the file fail.
    std::filesystem::rename(Native(store_), Native(store_ + ".away"));
    std::filesystem::create_directory(Native(store_));
    return Fail(Error::Typed(fs::MoveMismatchError{path, path, Error("another file ID"),
                                                   Error("the original name is taken")}));
  }

 private:
  std::string store_;
};

// The first member fails in a way that cannot be recorded, so the command must stop there. The two
// after it already have intents written, and these must be withdrawn without their objects having
// moved.
TEST_F(ResurrectTest, AnErrorEndingTheBatchLeavesTheMembersAfterItUntouched) {
  auto [paths, burials, refs] = buryThree("stop");
  const std::string store = pathutil::Join({home, "store.json"});
  wrap<MismatchThenUnreadableFS>(store);
  auto r = svc.Resurrect(refs);
  svc.FS = &native();
  std::filesystem::remove(Native(store));
  std::filesystem::rename(Native(store + ".away"), Native(store));

  EXPECT_TRUE(r.err);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_NE(r.results[0].Action, "resurrected");
  for (int i : {1, 2}) {
    EXPECT_EQ(r.results[i].Action, "not executed") << i;
    EXPECT_EQ(r.results[i].Error, "not executed: an earlier operation failed") << i;
    // The content is read from the grave, which shows that the object was not moved at all, rather
    // than moved and returned.
    EXPECT_EQ(read(burials[i].Grave), fmt::format("content {}", i)) << i;
    EXPECT_FALSE(exists(manifestPath(burials[i]))) << i << ": its intent is gone";
  }
  // The first burial is still recorded too: nothing was committed for any of the three.
  EXPECT_EQ(state().Burials.size(), 3u);
  EXPECT_TRUE(events("resurrected").empty());
}

// Two references that cannot be found come before a good one. Each keeps its own error, the good
// one is still carried out, and the error of the command stays empty.
TEST_F(ResurrectTest, LookupFailuresStayWithTheirReference) {
  std::string f = file("keep.txt");
  ledger::Burial b = buried(f);
  auto r = svc.Resurrect({"999", pathutil::Join({work, "never.txt"}), std::to_string(b.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].Action, "");
  EXPECT_NE(r.results[0].Error.find("burial 999 was not found"), std::string::npos)
      << r.results[0].Error;
  EXPECT_NE(r.results[1].Error.find("is not in the graveyard"), std::string::npos);
  EXPECT_EQ(r.results[2].Action, "resurrected") << r.results[2].Error;

  // An empty list of references is a success with no results, not an error.
  auto none = svc.Resurrect({});
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.results.empty());
}

// Checks the naming rule by itself, without touching the disk. Number 0 gives the original name, 1
// adds " (resurrected)" and higher ones add their number. Just the last extension is kept behind
// the suffix, so ".env" counts as an extension with an empty stem.
TEST_F(ResurrectTest, NamesAreShortenedAndKeepTheirExtension) {
  const std::string d = "/w";
  const std::string long250(250, 'a');
  // The limit is 255 units. 250 letters plus the 14 of " (resurrected)" make 264, so 241 letters
  // stay. In the last case 240 letters and two characters of two units make 244, and with the
  // suffix 258. There is room for 241, and the one unit left cannot hold half a character, so both
  // go.
  const struct {
    std::string path;
    int n;
    std::string want;
  } cases[] = {
      {"/w/report.txt", 0, "/w/report.txt"},
      {"/w/report.txt", 1, "/w/report (resurrected).txt"},
      {"/w/report.txt", 2, "/w/report (resurrected 2).txt"},
      {"/w/my.project", 1, "/w/my (resurrected).project"},
      {"/w/archive.tar.gz", 1000, "/w/archive.tar (resurrected 1000).gz"},
      {"/w/.env", 1, "/w/ (resurrected).env"},
      {"/w/Makefile", 3, "/w/Makefile (resurrected 3)"},
      {"/w/" + long250, 1, "/w/" + std::string(241, 'a') + " (resurrected)"},
      // A character outside the Basic Multilingual Plane counts two units and is never split.
      {"/w/" + std::string(240, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1,
       "/w/" + std::string(240, 'a') + " (resurrected)"},
  };
  for (const auto& c : cases) {
    // Both sides are built with Join from the folder and the base name, so the comparison uses the
    // platform's own separator although the table is written with slashes.
    std::string got = resurrectName(pathutil::Join({d, pathutil::Base(c.path)}), c.n);
    EXPECT_EQ(got, pathutil::Join({d, pathutil::Base(c.want)})) << c.path << " #" << c.n;
  }
}

TEST_F(ResurrectTest, AllNamesTakenLeavesTheObjectInItsGrave) {
  std::string f = file("n.txt", "buried");
  ledger::Burial b = buried(f);
  EXPECT_EQ(svc.LastResurrectName, 1000) << "names up to \"(resurrected 1000)\" are tried";
  // Lowered so that 21 files are enough to exhaust the names, instead of 1001.
  svc.LastResurrectName = 20;
  // Number 0 is the original path itself, and the bound is inclusive because the last number is
  // tried as well. One name left free would let the object come back.
  for (int n = 0; n <= 20; ++n) file(pathutil::Base(resurrectName(f, n)), "taken");
  auto r = svc.Resurrect({std::to_string(b.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Action, "");
  // Errors about a found burial start with its ID, here followed by the reason. The command itself
  // still counts as successful.
  EXPECT_TRUE(r.results[0].Error.starts_with(fmt::format("#{}: ", b.ID)))
      << r.results[0].Error;
  EXPECT_TRUE(Is(r.results[0].Err, fs::ErrAlreadyExists));
  EXPECT_EQ(read(b.Grave), "buried");
  EXPECT_EQ(state().Burials.size(), 1u);
}

// Two independent reasons to refuse: a target in a protected folder, and a purge already begun. In
// both cases the grave must stay as it is.
TEST_F(ResurrectTest, ProtectedTargetAndPurgeIntentAreNeverMoved) {
  std::string f = file("guarded/p.txt");
  ledger::Burial guarded = buried(f);
  std::string g = file("purging.txt");
  ledger::Burial purging = buried(g);
  // Writes the purge intent straight into the ledger, which leaves the record as an unfinished
  // purge would, without running one.
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    st.Burials[st.BurialIndex(purging.ID)].PurgeIntent =
        ledger::PurgeIntent{".yeld-purge-AAAAAAAAAAAAAAAAAAAAAAAAAA", clock, "test"};
    return Error();
  }));
  // The folder becomes protected only after the file was buried from it, so the refusal comes from
  // the check on the way back.
  svc.Guard.System = {home, pathutil::Join({work, "guarded"})};
  auto r = svc.Resurrect({std::to_string(guarded.ID), std::to_string(purging.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(As<guard::RefusedError>(r.results[0].Err)) << r.results[0].Error;
  EXPECT_FALSE(exists(manifestPath(guarded))) << "no intent is written for a refused target";
  EXPECT_EQ(r.results[1].Error, fmt::format("#{}: purge is in progress; retry yeld purge {}",
                                            purging.ID, purging.ID));
  EXPECT_TRUE(exists(guarded.Grave));
  EXPECT_TRUE(exists(purging.Grave));
  EXPECT_FALSE(exists(f));
}

// A guard made while the ledger is first read is the one every batch checks against, whatever
// guard the service came with, and it is made once.
TEST_F(ResurrectTest, AGuardMadeDuringTheFirstReadingGuardsEveryBatch) {
  struct Case {
    std::string name;
    bool serviceGuards;  // the service's own guard protects the folder
    bool madeGuards;     // the guard made later does
  };
  // The two cases are mirror images, so using the wrong guard fails in both: the first would bring
  // back a protected file, the second would refuse one that may return.
  const std::vector<Case> cases = {
      {"made guard protects", false, true},
      {"only the service's own guard protects", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guarded = pathutil::Join({work, c.name, "guarded"});
    // Two references in the folder, the first and the last: the last one falls in the second
    // batch of 32.
    std::vector<std::string> paths = {file(c.name + "/guarded/first.txt", "first")};
    // With the file before and the one after, there are 1 + 32 + 1 = 34 references. Indices 0 to
    // 31 fill the first batch, and index 33, the last guarded file, falls in the second.
    for (int i = 0; i < 32; ++i) paths.push_back(file(fmt::format("{}/plain/{}.txt", c.name, i)));
    paths.push_back(file(c.name + "/guarded/last.txt", "last"));
    auto b = svc.Bury(paths, false, "");
    ASSERT_FALSE(b.err) << b.err.Message();
    std::vector<std::string> refs;
    for (const auto& r : b.results) {
      ASSERT_TRUE(r.Burial) << r.Error;
      refs.push_back(std::to_string(r.Burial->ID));
    }
    // Works on a copy, so that the guard set for one case does not carry over into the next.
    Service s = svc;
    s.Guard.System = {home};
    if (c.serviceGuards) s.Guard.System.push_back(guarded);
    int made = 0;
    auto r = ResurrectGuardedLater(s, refs, [&] {
      ++made;
      guard::Guard g;
      g.System = {home};
      if (c.madeGuards) g.System.push_back(guarded);
      return g;
    });
    ASSERT_FALSE(r.err) << r.err.Message();
    // There are two batches but one call: a guard made anew for each batch would give 2.
    EXPECT_EQ(made, 1);
    ASSERT_EQ(r.results.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      const bool inGuarded = i == 0 || i + 1 == paths.size();
      // Only the guard made later decides. When just the service's own guard covers the folder,
      // the files in it come back like the others.
      if (inGuarded && c.madeGuards) {
        EXPECT_TRUE(As<guard::RefusedError>(r.results[i].Err)) << r.results[i].Error;
        EXPECT_FALSE(exists(paths[i]));
      } else {
        EXPECT_EQ(r.results[i].Action, "resurrected") << r.results[i].Error;
        EXPECT_TRUE(exists(paths[i]));
      }
    }
  }
}

TEST_F(ResurrectTest, ALedgerReadFailureEndsTheBatch) {
  std::string f = file("e.txt");
  ledger::Burial b = buried(f);
  // Text that is not valid JSON makes the first reading of the ledger fail, before any reference
  // can be looked up.
  yeld::testing::WriteFileBytes(Native(pathutil::Join({home, "store.json"})), "{broken");
  auto r = svc.Resurrect({std::to_string(b.ID), "#1", "#2"});
  EXPECT_TRUE(r.err);
  // There is still one result per reference. The first carries the failure, and the rest are
  // marked as not executed so that they are not taken for missing burials.
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_FALSE(r.results[0].Error.empty());
  for (int i : {1, 2}) {
    EXPECT_EQ(r.results[i].Action, "not executed");
    EXPECT_EQ(r.results[i].Error, "not executed: an earlier operation failed");
  }
  EXPECT_TRUE(exists(b.Grave));
}

// ---- Restore parents.

TEST_F(ResurrectTest, MissingParentsAreRecreated) {
  std::string f = file("a/b/f.txt", "deep");
  ledger::Burial b = buried(f);
  std::size_t ancestors = 0;
  // Counts the folders above the file until a path is its own parent, which is the root. For
  // /x/f.txt that gives 2: /x and the root itself.
  for (std::string p = f; pathutil::Parent(p) != p; p = pathutil::Parent(p)) ++ancestors;
  ASSERT_EQ(b.Parents.size(), ancestors) << "every ancestor up to the volume root is recorded";
  EXPECT_EQ(b.Parents[0].Path, pathutil::Join({work, "a", "b"})) << "nearest first";
  // Removes two levels, "a" and "a/b", so the restore has to recreate a chain and not just the
  // nearest folder.
  std::filesystem::remove_all(Native(pathutil::Join({work, "a"})));
  auto r = svc.Resurrect({std::to_string(b.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.results[0].Action, "resurrected") << r.results[0].Error;
  EXPECT_EQ(read(f), "deep");
}

// Fails every move back, to see what the restore leaves behind.
class FailingRestoreMove : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  // The missing parents have been created by the time this is called, so its failure exercises
  // their removal.
  Result<std::string> MovePinnedInto(const std::string&, const fs::Identity&, fs::RestoreParent&,
                                     const std::string&) override {
    return Fail(Error("injected move failure"));
  }
};

TEST_F(ResurrectTest, AFailedMoveRemovesTheCreatedFolders) {
  std::string f = file("a/b/f.txt", "deep");
  ledger::Burial b = buried(f);
  std::filesystem::remove_all(Native(pathutil::Join({work, "a"})));
  FailingRestoreMove failing(native());
  svc.FS = &failing;
  auto r = svc.Resurrect({std::to_string(b.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  // A failed move belongs to its reference: the error has the ID in front, and the error of the
  // command stays empty.
  EXPECT_EQ(r.results[0].Error, fmt::format("#{}: injected move failure", b.ID));
  EXPECT_FALSE(exists(pathutil::Join({work, "a"}))) << "both created folders are rolled back";
  EXPECT_TRUE(exists(b.Grave));
  // The main checks have already run at this point. Only the demand for an empty warning is
  // dropped where folders vanish late.
  if (r.results[0].Warning.find("POSIX directory deletion is unavailable") != std::string::npos) {
    // The folders went only when their handles closed, so the rollback reported them.
    GTEST_SKIP() << "FileDispositionInfoEx is missing under Wine";
  }
  EXPECT_TRUE(r.results[0].Warning.empty()) << r.results[0].Warning;
}

// Tries the same burial three times, with a file, a link and then nothing in place of the parent
// "a". The first two must refuse without using up the burial, or the third could not succeed.
TEST_F(ResurrectTest, AParentThatBecameAFileOrALinkRefuses) {
  std::string f = file("a/b/f.txt");
  ledger::Burial b = buried(f);
  std::string a = pathutil::Join({work, "a"});
  std::filesystem::remove_all(Native(a));
  file("a", "now a file");
  auto r = svc.Resurrect({std::to_string(b.ID)});
  const auto* refused = As<fs::RestoreParentError>(r.results[0].Err);
  ASSERT_TRUE(refused) << r.results[0].Error;
  EXPECT_EQ(refused->Kind, "file_windows");
  EXPECT_EQ(refused->Path, a);

  std::filesystem::remove(Native(a));
  std::string elsewhere = dir("elsewhere");
  std::error_code ec;
  // The form with an error code does not throw, so a system that does not permit links skips the
  // rest instead of failing.
  std::filesystem::create_directory_symlink(Native(elsewhere), Native(a), ec);
  if (ec) GTEST_SKIP() << "symbolic links are unavailable: " << ec.message();
  r = svc.Resurrect({std::to_string(b.ID)});
  refused = As<fs::RestoreParentError>(r.results[0].Err);
  ASSERT_TRUE(refused) << r.results[0].Error;
  EXPECT_EQ(refused->Kind, "link");
  EXPECT_FALSE(exists(pathutil::Join({elsewhere, "b"}))) << "nothing is created through a link";

  // This removes the link itself and not the folder it leads to. With the name free, "a" and "a/b"
  // can be recreated.
  std::filesystem::remove(Native(a));
  r = svc.Resurrect({std::to_string(b.ID)});
  EXPECT_EQ(r.results[0].Action, "resurrected") << r.results[0].Error;
}

// After the original folder was pinned, it is moved away and a link to it put in its place:
// the object must not follow the pinned folder to where the link leads.
TEST_F(ResurrectTest, AParentSwappedForALinkBeforeTheMoveKeepsTheObjectBuried) {
  std::string f = file("a/b/f.txt", "precious");
  ledger::Burial b = buried(f);
  const std::string a = pathutil::Join({work, "a"});
  const std::string outside = testing::Utf8(tmp.path() / "outside");
  std::error_code swapped;
  // "restore-intent" comes after the parent was checked and pinned but before the object moves,
  // which is the gap this test is about.
  svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
    if (step != "restore-intent") return Error();
    // Both calls report into the same error code, and the link is tried only if the rename worked.
    // Any failure therefore skips the test instead of passing it without a swap.
    std::filesystem::rename(Native(a), Native(outside), swapped);
    if (!swapped) {
      std::filesystem::create_directory_symlink(Native(outside), Native(a), swapped);
    }
    return Error();
  };
  auto r = svc.Resurrect({std::to_string(b.ID)});
  svc.hooks.afterBurialStep = nullptr;
  if (swapped) GTEST_SKIP() << "the folder cannot be swapped for a link: " << swapped.message();
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_NE(r.results[0].Action, "resurrected");
  const auto* refused = As<fs::RestoreParentError>(r.results[0].Err);
  ASSERT_TRUE(refused) << r.results[0].Error;
  EXPECT_EQ(refused->Kind, "link");
  EXPECT_EQ(refused->Path, a);
  // The moved folder still contains "b", so a move into the pinned folder would succeed and put
  // the file here.
  EXPECT_FALSE(exists(pathutil::Join({outside, "b", "f.txt"}))) << "restored through the link";
  EXPECT_EQ(read(b.Grave), "precious");
  // Index 0 means that the burial is still recorded, as the first entry.
  EXPECT_EQ(state().BurialIndex(b.ID), 0);

  // Once the folder is back, the intent left behind is settled and the object comes back.
  std::filesystem::remove(Native(a));
  // The same folder returns under its old name, so its identity matches the recorded parent again.
  std::filesystem::rename(Native(outside), Native(a));
  r = svc.Resurrect({std::to_string(b.ID)});
  EXPECT_EQ(r.results[0].Action, "resurrected") << r.results[0].Error;
  EXPECT_EQ(read(f), "precious");
}

// The folder really has a name that looks like a Windows short name. Whether it may be recreated
// depends on the record: the check is called directly with altered copies, and the ledger stays as
// it is.
TEST_F(ResurrectTest, AnIncompleteOrLegacyParentChainRefuses) {
  std::string f = file("PROGRA~1/f.txt");
  ledger::Burial b = buried(f);
  ledger::Burial shortened = b;
  // Parents are stored nearest first, so this drops the far end of the chain and the record no
  // longer reaches the volume root.
  shortened.Parents.pop_back();
  Error err = inspectRestoreParents(svc, true, shortened);
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
  EXPECT_TRUE(err.Message().starts_with("original parent chain is incomplete: ")) << err.Message();

  std::filesystem::remove_all(Native(pathutil::Join({work, "PROGRA~1"})));
  ledger::Burial legacy = b;
  // Without the mark that names were recorded in their long form, "PROGRA~1" could be an alias of
  // some other folder, so recreating it is refused. The unchanged record with the same name passes
  // below.
  legacy.LongNames = false;
  err = inspectRestoreParents(svc, true, legacy);
  EXPECT_NE(err.Message().find("legacy short-name parent"), std::string::npos) << err.Message();
  EXPECT_FALSE(inspectRestoreParents(svc, true, b)) << "a verified long name may be recreated";
}

// ---- Interruptions.

YELD_CHILD(resurrect_until_killed) {
  // args: data directory, reference, step to stop at, file to touch there.
  std::unique_ptr<fs::FS> native = testing::NativeFS();
  // The service runs on the parent's data directory, so what it has written by the time it is
  // killed is exactly what the next run finds.
  Service s = testing::ServiceStoppingAt(*native, args[0], args[2], args[3]);
  auto r = s.Resurrect({args[1]});
  return r.err ? 1 : 0;
}

YELD_CHILD(resurrect_all_until_killed) {
  // args: data directory, step to stop at, file to touch there, then the references.
  std::unique_ptr<fs::FS> native = testing::NativeFS();
  Service s = testing::ServiceStoppingAt(*native, args[0], args[1], args[2]);
  // The first three arguments are taken by the set-up, so the references start at index 3.
  auto r = s.Resurrect(std::vector<std::string>(args.begin() + 3, args.end()));
  return r.err ? 1 : 0;
}

// The members of a batch write their intents together before the first of them moves: killed
// with every intent written, or with only the first object moved, the next run brings back all.
TEST_F(ResurrectTest, ABatchKilledBetweenItsIntentsAndItsMovesIsFinishedByTheNextRun) {
  for (const char* step : {"restore-intent", "restore-moved"}) {
    SCOPED_TRACE(step);
    // The step's name also goes into the names of the buried files and of the signal file, so the
    // second round does not meet leftovers of the first.
    auto [paths, burials, refs] = buryThree(step);
    const std::string signal = testing::Utf8(tmp.path() / (std::string(step) + "-reached"));
    std::vector<std::string> args = {home, step, signal};
    args.insert(args.end(), refs.begin(), refs.end());
    auto child = yeld::testing::ChildProcess::Start("resurrect_all_until_killed", args);
    ASSERT_TRUE(child) << child.error().Message();
    // The kill must come after the step was reached. Without the wait, the child could die before
    // writing anything and the test would prove nothing.
    ASSERT_TRUE(yeld::testing::WaitForFile(Native(signal))) << "the child never reached " << step;
    child->Kill();

    auto r = svc.Resurrect(refs);
    ASSERT_EQ(r.results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.results[i].Action, "resurrected") << i << ": " << r.results[i].Error;
      // After "restore-moved" the first object already stands at its original path. The next run
      // must recognise it as its own and not take the place for occupied, which would give a
      // "(resurrected)" name.
      EXPECT_EQ(r.results[i].Path, paths[i]);
      EXPECT_EQ(read(paths[i]), fmt::format("content {}", i));
      // Exactly one event per burial, whether the move was made by the killed child or by this
      // run.
      EXPECT_EQ(eventCount("resurrected", burials[i].ID), 1) << i;
    }
    EXPECT_TRUE(state().Burials.empty());
    EXPECT_TRUE(state().RestoreCleanups.empty());
    EXPECT_TRUE(graveyardNames().empty()) << "graves and manifests are cleaned";
  }
}

// One point at which the child is killed, the kind of object, and the way the next run meets what
// was left behind.
struct KillCase {
  const char* step;
  bool folder;
  bool byView;  // settled by reading the graveyard instead of resurrecting again
};

class ResurrectKillTest : public ResurrectTest, public ::testing::WithParamInterface<KillCase> {};

// Kills a child at the given step, lets a reader or a second resurrection settle the remains, and
// then checks that either way the object is back once and nothing is left over.
TEST_P(ResurrectKillTest, TheNextRunFinishesOrUndoesIt) {
  const KillCase& c = GetParam();
  std::string target;
  if (c.folder) {
    target = dir("gone/victim");
    file("gone/victim/one.txt", "first");
  } else {
    target = file("gone/victim.txt", "precious");
  }
  ledger::Burial b = buried(target);
  // Removes the parent folder so that the restore has to create it. This also makes
  // "restore-parent" a step that can be reached.
  std::filesystem::remove_all(Native(pathutil::Join({work, "gone"})));
  const std::string signal = testing::Utf8(tmp.path() / "reached");
  auto child = yeld::testing::ChildProcess::Start(
      "resurrect_until_killed", {home, std::to_string(b.ID), c.step, signal});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(yeld::testing::WaitForFile(Native(signal))) << "the child never reached " << c.step;
  child->Kill();

  if (c.byView) {
    // Reading the graveyard settles interrupted work by itself, so nothing may be pending in the
    // view it returns.
    GraveyardRead view = ReadGraveyard(svc);
    ASSERT_TRUE(view.view) << view.err.Message();
    EXPECT_FALSE(view.err) << view.err.Message();
    EXPECT_TRUE(view.view->Pending.empty());
  }
  auto r = svc.Resurrect({std::to_string(b.ID)});
  ASSERT_EQ(r.results.size(), 1u);
  const GraveResult& res = r.results[0];
  // Before the move, the reader undoes the attempt and the burial remains for the next command.
  // From "restore-moved" on, the object is already out, so the reader finishes the restore and the
  // burial is gone when it is asked for again.
  bool restoredByView = c.byView && std::string(c.step) != "restore-parent" &&
                        std::string(c.step) != "restore-intent";
  if (restoredByView) {
    EXPECT_NE(res.Error.find("was not found"), std::string::npos) << res.Error;
  } else {
    EXPECT_EQ(res.Action, "resurrected") << res.Error;
    EXPECT_EQ(res.Path, target);
  }
  EXPECT_TRUE(state().Burials.empty());
  EXPECT_TRUE(state().RestoreCleanups.empty());
  EXPECT_TRUE(graveyardNames().empty()) << "grave and manifest are cleaned";
  EXPECT_EQ(read(c.folder ? pathutil::Join({target, "one.txt"}) : target),
            c.folder ? "first" : "precious");
  // A commit whose clean-up was cut short is confirmed once more by the next reader.
  const bool committed = std::string(c.step) == "restore-committed";
  // Killed after the commit, the child has already logged its event and the confirmation adds a
  // second. At the other steps nothing was logged before the kill, so there is one.
  EXPECT_EQ(eventCount("resurrected", b.ID), committed ? 2 : 1);
  if (committed) {
    EXPECT_EQ(audit().back().Detail, "confirmed after an unconfirmed commit");
  }
}

// The file cases cover each of the four steps, and the folder cases the three from the intent on.
// The last three go through the reader: one is undone, and two are finished by it.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, ResurrectKillTest,
    ::testing::Values(KillCase{"restore-parent", false, false},
                      KillCase{"restore-intent", false, false},
                      KillCase{"restore-moved", false, false},
                      KillCase{"restore-committed", false, false},
                      KillCase{"restore-intent", true, false},
                      KillCase{"restore-moved", true, false},
                      KillCase{"restore-committed", true, false},
                      KillCase{"restore-intent", false, true},
                      KillCase{"restore-moved", false, true},
                      KillCase{"restore-committed", true, true}),
    [](const ::testing::TestParamInfo<KillCase>& p) {
      // Builds a distinct name from the three fields, such as "File_restore_moved_view".
      // GoogleTest accepts only letters, digits and underscores in these names, so the hyphens of
      // the step are replaced.
      std::string name = std::string(p.param.folder ? "Folder_" : "File_") + p.param.step +
                         (p.param.byView ? "_view" : "");
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace yeld::lifecycle
