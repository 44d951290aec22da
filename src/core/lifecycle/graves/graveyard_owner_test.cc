/*
 * Exercises checkGraveyardOwner, readGraveyardOwner and prepareGrave against real folders. Most
 * cases need a second volume, since a keyed root exists only where the path's volume differs from
 * the data directory's; these write marker bytes by hand, run a check and compare the error text
 * or the bytes left behind. The fixture shares one Service per test, so what a successful write
 * remembers carries over to later calls on it. The remaining cases stay under the temporary folder
 * and run on a machine with one volume too.
 */
#include "core/lifecycle/graves/graveyard_owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fileio/steps.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/testing/graves_test_support.h"
#include "errors/quote.h"
#include "errors/scope_exit.h"
#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
namespace {

using testing::MakeService;
using testing::Native;
using testing::Utf8;
using yeld::testing::ReadFileBytes;
using yeld::testing::TempDir;
using yeld::testing::WriteFileBytes;
namespace stdfs = std::filesystem;

std::string Text(const Error& err) { return err.Message(); }

// A data directory on the temporary folder's volume and a keyed root on another volume.
class OwnerTest : public ::testing::Test {
 protected:
  // The order of these members matters: each initializer uses earlier ones, so home_ needs base_,
  // and s_ needs both home_ and fs_. The base is made canonical so that links in the temporary
  // path do not change the text expected in markers.
  TempDir tmp_;
  std::string base_ = Utf8(stdfs::canonical(tmp_.path()));
  std::string home_ = pathutil::Join({base_, "data"});
  std::unique_ptr<fs::FS> fs_ = testing::NativeFS();
  Service s_ = MakeService(home_, *fs_);
  std::string other_;
  std::string root_;
  std::string marker_;

  // The data directory must exist before HomeID can identify it. Without a second volume root_ and
  // marker_ stay empty, which the tests check through other_ and TearDown through root_.
  void SetUp() override {
    stdfs::create_directories(Native(home_));
    other_ = testing::OtherVolume(base_);
    if (other_.empty()) return;
    root_ = graveyardRoot(s_, other_);
    marker_ = root_ + ".owner";
  }
  // The second volume is outside tmp_, so its files must be removed here. The marker and its lock
  // lie beside the root, not in it, and need their own removal. An empty root_ returns early, as
  // the paths built from it would be relative names such as ".lock".
  void TearDown() override {
    if (root_.empty()) return;
    std::error_code ec;
    stdfs::remove_all(Native(root_), ec);
    stdfs::remove(Native(marker_), ec);
    stdfs::remove(Native(marker_ + ".lock"), ec);
  }

  // Spells the exact bytes of a written marker: fields in the order of the Schema, no spaces and a
  // closing newline. Tests compare whole files with it, so a change of the format must be made
  // here as well.
  std::string Record(const std::string& path, const fs::Identity& id, int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"path\":" + jsonQuote(path) +
           ",\"identity\":{\"volume\":" + jsonQuote(id.Volume) +
           ",\"serial\":" + std::to_string(id.Serial) + ",\"fileId\":\"" + id.FileID + "\"}}\n";
  }
  // Escapes only backslashes and quotes, which is enough for paths without control characters:
  // C:\data becomes "C:\\data".
  static std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // Makes the folder that holds the marker but not the keyed root itself, so a check can meet a
  // marker whose root does not exist yet.
  void WriteMarker(const std::string& content) {
    stdfs::create_directories(Native(pathutil::Dir(marker_)));
    WriteFileBytes(Native(marker_), content);
  }
  fs::Identity HomeID() { return *fs_->IdentifyFollowing(home_); }
};

TEST_F(OwnerTest, TheDataDirectorysOwnRootHasNoMarker) {
  std::string own = pathutil::Join({home_, "graveyard"});
  WriteFileBytes(Native(own + ".owner"), "not a marker");
  // Even unreadable content beside the data directory's own root is neither refused nor replaced,
  // with or without create.
  EXPECT_FALSE(checkGraveyardOwner(s_, own, true));
  EXPECT_FALSE(checkGraveyardOwner(s_, own, false));
  EXPECT_EQ(ReadFileBytes(Native(own + ".owner")), "not a marker");
}

TEST_F(OwnerTest, FirstGraveWritesTheMarkerAndChecksOnlyRead) {
  if (other_.empty()) GTEST_SKIP() << "no second volume";
  EXPECT_FALSE(checkGraveyardOwner(s_, root_, false));
  EXPECT_FALSE(stdfs::exists(Native(marker_))) << "a check never creates the marker";

  // The original file need not exist, as only its path is used. The object is
  // <root>/5-20261220T134719Z-<six hex digits>/file.txt, so two steps up from it give the root.
  auto grave = prepareGrave(s_, pathutil::Join({other_, "file.txt"}), 5,
                            *jsonio::ParseTime("2026-12-20T13:47:19Z"));
  ASSERT_TRUE(grave) << grave.error().Message();
  EXPECT_EQ(pathutil::Dir(pathutil::Dir(grave->object)), root_);
  EXPECT_EQ(ReadFileBytes(Native(marker_)), Record(home_, HomeID()));
  // The write put the root among the confirmed owners of s_; that entry is what lets the next
  // check pass over a ruined marker.
  EXPECT_TRUE(s_.op.confirmedOwners->count(root_));

  // Within one operation the marker is not read again.
  WriteMarker("garbage");
  EXPECT_FALSE(checkGraveyardOwner(s_, root_, true));
  // A new Service remembers no root, so it reads the marker and meets the garbage.
  Service fresh = MakeService(home_, *fs_);
  EXPECT_TRUE(Is(checkGraveyardOwner(fresh, root_, false), fs::ErrUnsafeToRecycle));
}

// The other volume is full: the first grave there fails, naming the marker it could not write
// rather than the store, and makes no grave.
TEST_F(OwnerTest, AMarkerThatCannotBeWrittenIsNamedAndMakesNoGrave) {
  if (other_.empty()) GTEST_SKIP() << "no second volume";
  // Only the marker's temporary file fails; other writes go through, so the failure can be traced
  // to the marker alone. The hook is global, hence the restore on scope exit, which also runs when
  // an ASSERT returns early.
  auto saved = std::exchange(fileio::writeStoreBytes,
                             [](const fileio::File& f, std::string_view data) -> Error {
                               if (f.Name().ends_with(".owner.tmp")) {
                                 return Error("No space left on device");
                               }
                               return f.WriteAll(data);
                             });
  ScopeExit restore([&] { fileio::writeStoreBytes = std::move(saved); });
  auto grave = prepareGrave(s_, pathutil::Join({other_, "file.txt"}), 5,
                            *jsonio::ParseTime("2026-12-20T13:47:19Z"));
  ASSERT_FALSE(grave);
  EXPECT_EQ(grave.error().Message(), "write graveyard owner marker " + marker_ +
                                         ": write store: No space left on device");
  EXPECT_FALSE(stdfs::exists(Native(marker_)));
  // prepareGrave checks the owner before it calls MakeGrave, so a failed marker leaves not even
  // the root.
  EXPECT_FALSE(stdfs::exists(Native(root_))) << "no grave is made without its marker";
}

TEST_F(OwnerTest, InvalidMarkersAreRefused) {
  if (other_.empty()) GTEST_SKIP() << "no second volume";
  fs::Identity id = HomeID();
  fs::Identity noFileID = id;
  noFileID.FileID.clear();
  // In turn: an identity without a file ID, a version other than 1, a path that is not absolute,
  // an object without fields, and JSON that is no object. Each must give the same message, so a
  // caller cannot mistake one for a collision.
  for (const std::string& content :
       {Record(home_, noFileID), Record(home_, id, 2), Record("data", id), std::string("{}"),
        std::string("[1]")}) {
    WriteMarker(content);
    Error err = checkGraveyardOwner(s_, root_, false);
    EXPECT_EQ(Text(err), "invalid graveyard owner marker " + marker_ + ": unsafe to recycle")
        << content;
  }
}

// A marker is a small record: one grown past its bound is refused without being read whole.
TEST_F(OwnerTest, AMarkerPastItsBoundIsRefusedUnread) {
  // The marker lies in the temporary folder and is read directly, so this case needs no second
  // volume.
  const std::string marker = pathutil::Join({base_, "root.owner"});
  const std::string record = Record(home_, HomeID());
  WriteFileBytes(Native(marker), record);
  auto read = readGraveyardOwner(s_, marker, home_);
  ASSERT_TRUE(read) << Text(read.error());
  EXPECT_TRUE(read->record);

  // Spaces after a JSON value are harmless, so the content stays a valid record and only its size
  // can be the reason to refuse: 65536 spaces plus the record exceed the bound of 65536 bytes.
  WriteFileBytes(Native(marker), record + std::string(kMaxOwnerMarkerBytes, ' '));
  read = readGraveyardOwner(s_, marker, home_);
  ASSERT_FALSE(read);
  EXPECT_NE(Text(read.error()).find(marker), std::string::npos) << Text(read.error());
  EXPECT_NE(Text(read.error()).find("larger than"), std::string::npos) << Text(read.error());
}

// A file mounted over a buried object's old path is that path's volume root; the keyed root
// below it cannot exist, so there is no marker to check rather than an error.
TEST_F(OwnerTest, ARootBelowAFileHasNoMarker) {
  const std::string file = pathutil::Join({base_, "mounted.txt"});
  WriteFileBytes(Native(file), "x");
  const std::string root = pathutil::Join({file, ".velmoria", "graveyard", "0123456789ab"});
  EXPECT_FALSE(checkGraveyardOwner(s_, root, false));
  // A successful result with an empty record means "no marker", which is distinct from a failed
  // read.
  auto read = readGraveyardOwner(s_, root + ".owner", home_);
  ASSERT_TRUE(read) << Text(read.error());
  EXPECT_FALSE(read->record);
}

TEST_F(OwnerTest, AnotherDataDirectorysMarkerIsACollisionUntilRemoved) {
  if (other_.empty()) GTEST_SKIP() << "no second volume";
  // The stranger is a real folder with its own identity, so the marker is valid in form and
  // differs from home_ in both path and identity.
  std::string stranger = pathutil::Join({base_, "other-home"});
  stdfs::create_directories(Native(stranger));
  WriteMarker(Record(stranger, *fs_->IdentifyFollowing(stranger)));

  // Passing create does not permit taking over the root: a valid marker of another directory is
  // refused, not overwritten.
  Error err = checkGraveyardOwner(s_, root_, true);
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
  EXPECT_EQ(Text(err), "graveyard ledger key collision or data directory identity changed at " +
                           marker_ + ": recorded home " + Quote(stranger) +
                           ", current YELD_HOME " + Quote(home_) +
                           "; after confirming ownership, remove " + Quote(marker_) +
                           " to reclaim this root: unsafe to recycle");
  EXPECT_FALSE(prepareGrave(s_, pathutil::Join({other_, "f"}), 6, Time{} + std::chrono::hours(1)));

  // Removing the marker is the way out that the message names; the next grave then finds none and
  // records home_.
  stdfs::remove(Native(marker_));
  EXPECT_TRUE(prepareGrave(s_, pathutil::Join({other_, "f"}), 6, Time{} + std::chrono::hours(1)));
  EXPECT_EQ(ReadFileBytes(Native(marker_)), Record(home_, HomeID()));
}

TEST_F(OwnerTest, LegacyMarkerIsUpgradedByAWritableCheckOnly) {
  if (other_.empty()) GTEST_SKIP() << "no second volume";
  // The legacy form is a bare JSON string, the data directory's path, with no identity.
  const std::string legacy = jsonQuote(home_) + "\n";
  WriteMarker(legacy);

  // The read-only copy accepts the legacy marker but must leave its bytes alone.
  Service view = graves::readOnlyCopy(s_);
  EXPECT_FALSE(checkGraveyardOwner(view, root_, false));
  EXPECT_EQ(ReadFileBytes(Native(marker_)), legacy);

  // A writable service upgrades the marker even though create is false; create is needed only
  // where no marker exists.
  EXPECT_FALSE(checkGraveyardOwner(s_, root_, false));
  EXPECT_EQ(ReadFileBytes(Native(marker_)), Record(home_, HomeID()));
}

TEST_F(OwnerTest, RecordedPathSpellingDoesNotMatterWhenTheIdentityMatches) {
  if (other_.empty()) GTEST_SKIP() << "no second volume";
  // Only the case of the last name differs from home_. The identity decides, so this passes even
  // where the file system tells "DATA" from "data", and the marker is not rewritten to the current
  // spelling.
  std::string spelled = pathutil::Join({base_, "DATA"});
  WriteMarker(Record(spelled, HomeID()));
  EXPECT_FALSE(checkGraveyardOwner(s_, root_, true));
  EXPECT_EQ(ReadFileBytes(Native(marker_)), Record(spelled, HomeID())) << "kept as it was";
}

}  // namespace
}  // namespace yeld::lifecycle
