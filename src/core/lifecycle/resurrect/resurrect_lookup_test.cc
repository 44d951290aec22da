// Which burial a reference names: leftovers of unfinished resurrections and burials, and
// graves whose state cannot be verified.
#include "core/lifecycle/resurrect/resurrect_lookup.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "errors/context.h"
#include "support/child.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using ResurrectTest = testing::EngineTest;

TEST_F(ResurrectTest, AnUnverifiableLatestBurialStopsItsPathButNotOlderIDs) {
  std::string f = file("twice.txt", "first");
  ledger::Burial older = buried(f);
  file("twice.txt", "second");
  clock += std::chrono::minutes(1);
  ledger::Burial latest = buried(f);
  // The latest grave carries an intent while the ledger no longer lists it and the grave still
  // holds its object: nothing can prove where that resurrection stands.
  auto parent = native().OpenRestoreParent(work);
  ASSERT_TRUE(parent);
  ASSERT_FALSE(writeRestoreIntent(**parent, "twice.txt", latest));
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    st.Burials.erase(st.Burials.begin() + st.BurialIndex(latest.ID));
    return Error();
  }));

  auto r = svc.Resurrect({f, std::to_string(older.ID)});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.results[0].Error.starts_with(
      fmt::format("cannot verify latest burial #{} for {}; retry later or use an ID: ", latest.ID,
                  f)))
      << r.results[0].Error;
  EXPECT_EQ(r.results[1].Action, "resurrected") << r.results[1].Error;
  EXPECT_EQ(read(f), "first");
  EXPECT_EQ(read(latest.Grave), "second");
}

// A folder moved into its grave whose burial the ledger never recorded (a kill before the
// commit): its ID and its original path both name it, and it comes back as it was.
TEST_F(ResurrectTest, APendingFolderGraveIsFoundByIDAndByPath) {
  for (bool byPath : {true, false}) {
    SCOPED_TRACE(byPath ? "by path" : "by ID");
    std::string d = dir("unrecorded");
    file("unrecorded/in.txt", "inside");
    ledger::Item item;
    ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
      item.ID = st.NextID++;
      item.Path = d;
      item.IsDir = true;
      item.Identity = *native().Identify(d);
      item.ExpiresAt = clock + std::chrono::hours(24);
      st.Items.push_back(item);
      return Error();
    }));
    ledger::Burial b;
    b.ID = item.ID;
    b.Path = d;
    b.IsDir = true;
    b.Identity = item.Identity;
    b.BuriedAt = clock;
    b.PurgeAt = clock + std::chrono::hours(24 * 7);
    b.Reason = "expired";
    auto grave = prepareGrave(svc, d, b.ID, clock);
    ASSERT_TRUE(grave) << testing::Text(grave);
    b.Grave = grave->object;
    b.GraveID = grave->graveID;
    ASSERT_FALSE(writeGraveManifest(manifestPath(b), makeManifest(kManifestBurial, b)));
    ASSERT_FALSE(native().MovePinned(d, *b.Identity, b.Grave));

    auto r = svc.Resurrect({byPath ? d : "#" + std::to_string(b.ID)});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.results[0].Action, "resurrected") << r.results[0].Error;
    EXPECT_EQ(r.results[0].Path, d);
    EXPECT_EQ(read(pathutil::Join({d, "in.txt"})), "inside");
    EXPECT_TRUE(graveyardNames().empty());
    ledger::State st = state();
    EXPECT_EQ(st.Items.size(), 1u) << "its tracked item stays tracked";
    ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& hot) {
      hot.Items.clear();
      return Error();
    }));
    std::filesystem::remove_all(Native(d));
  }
}

// A burial killed after its folder reached the grave and before the ledger recorded it: the
// graveyard names the grave by its burial's ID and original path, and that path brings it back.
// A burial killed after its move and before its commit leaves a grave known only by its
// manifest: the graveyard names it, and resurrection by path brings it back, folder or file.
TEST_F(ResurrectTest, AnObjectKilledBeforeItsBurialWasRecordedIsShownAndComesBackByPath) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    const std::string name = folder ? "victim" : "victim.txt";
    std::string target = folder ? dir(name) : file(name, "only");
    if (folder) file("victim/one.txt", "first");
    const std::string signal = testing::Utf8(tmp.path() / (name + ".reached"));
    auto child = yeld::testing::ChildProcess::Start("bury_until_killed",
                                                    {home, target, "moved", signal});
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(yeld::testing::WaitForFile(Native(signal)));
    child->Kill();

    GraveyardRead read = ReadGraveyard(svc);
    ASSERT_TRUE(read.view) << read.err.Message();
    ASSERT_EQ(read.view->Pending.size(), 1u);
    const PendingGrave& pending = read.view->Pending[0];
    EXPECT_EQ(pending.Status, "pending");
    ASSERT_TRUE(pending.VerifiedBurial());
    EXPECT_EQ(pending.VerifiedBurial()->Path, target);

    auto r = svc.Resurrect({target});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.results[0].Action, "resurrected") << r.results[0].Error;
    EXPECT_EQ(this->read(folder ? pathutil::Join({target, "one.txt"}) : target),
              folder ? "first" : "only");
    EXPECT_TRUE(graveyardNames().empty());
  }
}

TEST_F(ResurrectTest, TheGraveyardFilterKeepsOneFolderAndWhatLiesBelow) {
  ledger::Burial inWork = buried(file("w/a.txt"));
  ledger::Burial deep = buried(file("w/sub/b.txt"));
  ledger::Burial beside = buried(file("wshop/c.txt"));
  GraveyardRead read = ReadGraveyard(svc);
  ASSERT_TRUE(read.view);
  ASSERT_EQ(read.view->Burials.size(), 3u);
  for (const std::string& filter : {pathutil::Join({work, "w"}), pathutil::Join({work, "w"}) + "/"}) {
    GraveyardView view = *read.view;
    ASSERT_FALSE(FilterGraveyard(svc, view, filter)) << filter;
    ASSERT_EQ(view.Burials.size(), 2u) << filter;
    EXPECT_EQ(view.Burials[0].ID, inWork.ID);
    EXPECT_EQ(view.Burials[1].ID, deep.ID);
  }
  GraveyardView view = *read.view;
  ASSERT_FALSE(FilterGraveyard(svc, view, pathutil::Join({work, "wshop", "c.txt"})));
  ASSERT_EQ(view.Burials.size(), 1u);
  EXPECT_EQ(view.Burials[0].ID, beside.ID);
}

// Path references alone and sharing one lookup find what a match against every burial finds,
// however they are spelled, and whatever other paths hold their last name.
TEST_F(ResurrectTest, PathReferencesSharingALookupFindWhatEachFindsAlone) {
  buried(file("a/x.txt", "older a"));
  buried(file("b/x.txt", "b"));
  clock += std::chrono::minutes(1);
  buried(file("a/x.txt", "newer a"));
  buried(file("c/Y.txt", "c"));
  buried(dir("e/x.txt"));
  buried(file("x.txt.d/z", "z"));
  buried(file("X.TXT/q", "q"));
  // The last name stands whole, in either case, in folders before it.
  buried(file("Xq/xX.TXT.x/x.txt", "deep"));
  const ledger::State st = state();
  auto at = [&](const std::string& rel) { return pathutil::Join({work, rel}); };
  const std::vector<std::string> refs = {
      at("b/x.txt"),    at("a/x.txt"),      work + "/c/./Y.txt", work + "/a/../b/x.txt",
      at("d/x.txt"),    at("c/y.txt"),      at("C/Y.TXT"),       at("e/x.txt") + "/",
      at("a/x.txt/"),   at("e/x.txt"),      at("Xq/xX.TXT.x/x.txt"),
  };
  resurrectionLookup shared;
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    FoundResurrection alone = findResurrection(svc, ref, st);
    FoundResurrection found = findResurrection(svc, ref, st, &shared);
    auto every = st.FindBurial(ref);
    if (!every) {
      EXPECT_EQ(alone.err.Message(), every.error().Message());
    } else if (*every < 0) {
      EXPECT_FALSE(alone.burial);
    } else {
      ASSERT_TRUE(alone.burial) << alone.err.Message();
      EXPECT_EQ(alone.burial->ID, st.Burials[static_cast<std::size_t>(*every)].ID);
    }
    EXPECT_EQ(found.err.Message(), alone.err.Message());
    ASSERT_EQ(found.burial.has_value(), alone.burial.has_value());
    if (alone.burial) {
      EXPECT_EQ(found.burial->ID, alone.burial->ID);
    }
  }
  // Not only misses: the common spellings name their burials.
  FoundResurrection newer = findResurrection(svc, at("a/x.txt"), st, &shared);
  ASSERT_TRUE(newer.burial) << newer.err.Message();
  EXPECT_EQ(read(newer.burial->Grave), "newer a");
  FoundResurrection deep = findResurrection(svc, at("Xq/xX.TXT.x/x.txt"), st, &shared);
  ASSERT_TRUE(deep.burial) << deep.err.Message();
  EXPECT_EQ(read(deep.burial->Grave), "deep");
}

}  // namespace
}  // namespace yeld::lifecycle
