// Purge of graves on real files.
//
// Weaker than on Windows, and so tested as such: Linux unlinks by name, not by an open handle
// that keeps others out. Each name is checked again relative to its pinned folder right before
// it is unlinked, which catches a swap made before that check; the instant between the check and
// the unlink remains open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "posixfs/test_fixture.h"
#include "support/child.h"

namespace yeld::posixfs::testing {
namespace {

class PurgeTest : public Tree {
 protected:
  // graveyard/g1/obj holds a small tree with a link that leads out of the graveyard.
  void SetUp() override {
    File("graveyard/g1/obj/a.txt", "a");
    File("graveyard/g1/obj/sub/b.txt", "b");
    File("graveyard/g1/obj/sub/deeper/c.txt", "c");
    File("outside/keep.txt", "keep");
    Symlink(P("outside"), "graveyard/g1/obj/sub/out");
  }

  fs::PurgePlan Plan(fs::ProtectedIDs ids = {}) {
    fs::PurgePlan plan;
    plan.Name = "obj";
    plan.Object = Id("graveyard/g1/obj");
    plan.Stage = ".yeld-purge-AAAAAAAAAAAAAAAAAAAAAAAAAA";
    plan.Guard = [this, ids = std::move(ids)](const fs::GuardStep& step) {
      ++guardCalls;
      return step(ids);
    };
    return plan;
  }

  Error Purge(fs::PurgePlan plan) { return fs_.PurgeGrave(P("graveyard/g1"), Id("graveyard/g1"), std::move(plan)); }

  int guardCalls = 0;
};

TEST_F(PurgeTest, DeletesTheGraveEntryByEntryAndNeverFollowsLinks) {
  ASSERT_FALSE(Purge(Plan())) << "purge";
  EXPECT_FALSE(Exists("graveyard/g1"));
  EXPECT_TRUE(Exists("graveyard"));
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
  // Eight entries (the grave, obj, a.txt, sub, b.txt, deeper, c.txt, out), each checked before it
  // is touched and again for its deletion.
  EXPECT_EQ(guardCalls, 2 * 8);
}

// A folder of more entries than one round of the deletion reads: each round lists it again from
// the start, and every entry goes once.
TEST_F(PurgeTest, AFolderOfMoreEntriesThanOneRoundReadsGoesWhole) {
  for (int i = 0; i < 200; ++i) File("graveyard/g1/obj/wide/f" + std::to_string(i) + std::string(100, 'w'));
  ASSERT_FALSE(Purge(Plan())) << "purge";
  EXPECT_FALSE(Exists("graveyard/g1"));
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
  EXPECT_EQ(guardCalls, 2 * (8 + 1 + 200));
}

TEST_F(PurgeTest, ProtectedEntryStopsThePurgeBeforeIt) {
  struct Case {
    std::string protectedRel;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"graveyard/g1/obj/sub/b.txt", {"graveyard/g1/obj/sub/b.txt"}},
      // A protected folder is refused before anything inside it is touched.
      {"graveyard/g1/obj/sub", {"graveyard/g1/obj/sub/b.txt", "graveyard/g1/obj/sub/deeper/c.txt"}},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(P("graveyard"));
    SetUp();
    std::string id = Id(c.protectedRel).FileID;
    Error err = Purge(Plan({id}));
    EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << Text(err);
    EXPECT_EQ(Text(err), "protected or unverifiable grave entry " + id + ": unsafe to recycle");
    for (const auto& rel : c.kept) EXPECT_TRUE(Exists(rel)) << rel;
    EXPECT_TRUE(Exists("graveyard/g1/obj"));
  }
}

TEST_F(PurgeTest, HardLinkedEntry) {
  ASSERT_EQ(::link(P("graveyard/g1/obj/a.txt").c_str(), P("outside/a-link").c_str()), 0);
  Error err = Purge(Plan());
  EXPECT_EQ(Text(err), "it has 2 hard links: unsafe to recycle");
  EXPECT_TRUE(Exists("graveyard/g1/obj/a.txt"));

  // Recovery allows links only when every name lies in the allowed folders.
  fs::PurgePlan recovery = Plan();
  recovery.AllowHardlinksIn = {P("graveyard")};
  err = Purge(recovery);
  EXPECT_EQ(Text(err), "incomplete hard-link list (1 < 2): unsafe to recycle");
  EXPECT_TRUE(Exists("graveyard/g1/obj/a.txt"));
  EXPECT_EQ(Read("outside/a-link"), "a");

  stdfs::remove(P("outside/a-link"));
  File("graveyard/g2/x");
  ASSERT_EQ(::link(P("graveyard/g1/obj/a.txt").c_str(), P("graveyard/g2/a-link").c_str()), 0);
  // Overlapping allowed folders must not count one name twice.
  recovery.AllowHardlinksIn = {P("graveyard"), P("graveyard/g2")};
  ASSERT_FALSE(Purge(recovery)) << "purge with all links inside";
  EXPECT_FALSE(Exists("graveyard/g1"));
  EXPECT_EQ(Read("graveyard/g2/a-link"), "a");
}

TEST_F(PurgeTest, AllowedFolderMustBeARealFolder) {
  Symlink(P("graveyard"), "gylink");
  fs::PurgePlan plan = Plan();
  plan.AllowHardlinksIn = {P("gylink")};
  Error err = Purge(plan);
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << Text(err);
  EXPECT_EQ(Text(err).rfind("identify allowed grave dir \"" + P("gylink") + "\"", 0), 0u) << Text(err);
  plan.AllowHardlinksIn = {P("missing")};
  EXPECT_EQ(Text(Purge(plan)), "verify allowed grave dir \"" + P("missing") + "\": unsafe to recycle");
  EXPECT_TRUE(Exists("graveyard/g1/obj/a.txt"));
}

TEST_F(PurgeTest, ChangedGraveOrObjectIsRefusedWithNothingDeleted) {
  fs::PurgePlan plan = Plan();
  stdfs::rename(P("graveyard/g1/obj"), P("graveyard/g1-old-obj"));
  File("graveyard/g1/obj/a.txt", "new");
  Error err = Purge(plan);
  EXPECT_EQ(Text(err), "changed or protected grave entry " + P("graveyard/g1/obj") + ": unsafe to recycle");
  EXPECT_EQ(Read("graveyard/g1/obj/a.txt"), "new");

  fs::Identity otherGrave = Id("graveyard/g1-old-obj");
  err = fs_.PurgeGrave(P("graveyard/g1"), otherGrave, Plan());
  EXPECT_EQ(Text(err), "changed or protected grave entry " + P("graveyard/g1") + ": unsafe to recycle");

  fs::PurgePlan escape = Plan();
  escape.Name = "../../outside";
  EXPECT_TRUE(Is(Purge(escape), fs::ErrUnsafeToRecycle));
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
}

TEST_F(PurgeTest, EntrySwappedAfterItWasIdentifiedIsNotDeleted) {
  Options opts;
  opts.RaceHook = [&](std::string_view point, const std::string& path) {
    if (point == "purge" && path == P("graveyard/g1/obj/sub/b.txt")) {
      stdfs::rename(path, P("b-aside"));
      File("graveyard/g1/obj/sub/b.txt", "swapped in");
    }
  };
  FS racy(opts);
  Error err = racy.PurgeGrave(P("graveyard/g1"), Id("graveyard/g1"), Plan());
  EXPECT_EQ(Text(err), "changed or protected grave entry " + P("graveyard/g1/obj/sub/b.txt") +
                           ": unsafe to recycle");
  EXPECT_EQ(Read("graveyard/g1/obj/sub/b.txt"), "swapped in");
  EXPECT_EQ(Read("b-aside"), "b");
}

TEST_F(PurgeTest, SecondEntryBesideTheObjectKeepsTheGrave) {
  File("graveyard/g1/stray", "stray");
  Error err = Purge(Plan());
  EXPECT_EQ(Errno(err), ENOTEMPTY) << Text(err);
  EXPECT_FALSE(Exists("graveyard/g1/obj"));
  EXPECT_EQ(Read("graveyard/g1/stray"), "stray");
}

TEST_F(PurgeTest, ObjectThatIsALinkIsDeletedAsALink) {
  stdfs::remove_all(P("graveyard/g1/obj"));
  Symlink(P("outside"), "graveyard/g1/obj");
  ASSERT_FALSE(Purge(Plan()));
  EXPECT_FALSE(Exists("graveyard/g1"));
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
}

// Purges the grave args[0] holding the object args[1] as the user nobody, for whom folder
// permissions count (they never stop root).
YELD_CHILD(purge_as_nobody) {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  FS fs;
  auto grave = fs.Identify(args.at(0));
  auto object = fs.Identify(args.at(0) + "/" + args.at(1));
  if (!grave || !object) return 2;
  fs::PurgePlan plan;
  plan.Name = args.at(1);
  plan.Object = *object;
  plan.Guard = [](const fs::GuardStep& step) { return step({}); };
  Error err = fs.PurgeGrave(args.at(0), *grave, plan);
  if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  return err ? 1 : 0;
}

TEST_F(PurgeTest, ReadOnlyFoldersInsideTheObjectDoNotStopThePurge) {
  File("graveyard/g2/obj/ro/f");
  File("graveyard/g2/obj/ro/inner/g");
  File("graveyard/g3/obj/f");
  if (::geteuid() == 0) {
    for (const auto& e : stdfs::recursive_directory_iterator(P("graveyard"))) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(P("graveyard").c_str(), 65534, 65534), 0);
  }
  for (const char* rel : {"graveyard/g2/obj/ro/inner", "graveyard/g2/obj/ro", "graveyard/g2/obj"}) {
    ASSERT_EQ(::chmod(P(rel).c_str(), 0500), 0);
  }
  ASSERT_EQ(::chmod(P("graveyard/g3").c_str(), 0500), 0);
  auto run = [&](const std::string& grave) {
    auto child = yeld::testing::ChildProcess::Start("purge_as_nobody", {P(grave), "obj"});
    EXPECT_TRUE(child) << Text(child.error());
    return child ? child->Wait() : -1;
  };
  EXPECT_EQ(run("graveyard/g2"), 0);
  EXPECT_FALSE(Exists("graveyard/g2"));
  // The grave folder itself is never made writable.
  EXPECT_EQ(run("graveyard/g3"), 1);
  EXPECT_TRUE(Exists("graveyard/g3/obj"));
}

// Graves purged one after another through the graveyard folder held open: each is reached from
// the held folder only while the folder's path still leads to it.
TEST_F(PurgeTest, AHeldGraveyardPurgesItsGravesOnlyWhileItsPathLeadsToIt) {
  struct Case {
    const char* name;
    // Done between the first grave and the second; true where the second must be refused.
    std::function<bool(PurgeTest&)> between;
  };
  const std::vector<Case> cases = {
      {"left as it was", [](PurgeTest&) { return false; }},
      {"a link to the same folder", [](PurgeTest& t) {
         stdfs::rename(t.P("graveyard"), t.P("real-graveyard"));
         t.Symlink(t.P("real-graveyard"), "graveyard");
         return false;
       }},
      {"a link to another folder", [](PurgeTest& t) {
         stdfs::rename(t.P("graveyard"), t.P("old-graveyard"));
         t.File("decoy/g2/obj/a.txt", "decoy");
         t.Symlink(t.P("decoy"), "graveyard");
         return true;
       }},
      {"another folder of the same names", [](PurgeTest& t) {
         stdfs::rename(t.P("graveyard"), t.P("old-graveyard"));
         t.File("graveyard/g2/obj/a.txt", "decoy");
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : stdfs::directory_iterator(P(""))) stdfs::remove_all(e.path());
    SetUp();
    File("graveyard/g2/obj/a.txt", "second");
    fs::PurgePlan first = Plan();
    fs::PurgePlan second = Plan();
    second.Object = Id("graveyard/g2/obj");
    const fs::Identity secondGrave = Id("graveyard/g2");
    auto held = fs_.HoldGraveyardRoot(P("graveyard"));
    ASSERT_TRUE(held) << Text(held.error());
    EXPECT_EQ((*held)->Path(), P("graveyard"));
    ASSERT_FALSE((*held)->PurgeGrave(P("graveyard/g1"), Id("graveyard/g1"), first));
    EXPECT_FALSE(Exists("graveyard/g1"));
    const bool refused = c.between(*this);
    Error err = (*held)->PurgeGrave(P("graveyard/g2"), secondGrave, second);
    if (refused) {
      EXPECT_EQ(Text(err), "changed or protected grave entry " + P("graveyard/g2") +
                               ": unsafe to recycle");
      EXPECT_EQ(Read("old-graveyard/g2/obj/a.txt"), "second");
      EXPECT_EQ(Read("graveyard/g2/obj/a.txt"), "decoy");
    } else {
      EXPECT_FALSE(err) << Text(err);
      EXPECT_FALSE(Exists("graveyard/g2"));
      EXPECT_TRUE(Exists("graveyard"));
    }
  }
}

// A grave outside the held folder is purged as it would be alone; a bad plan is refused before
// anything is looked at.
TEST_F(PurgeTest, AHeldGraveyardSendsAGraveElsewhereAndABadPlanAsAloneItWould) {
  File("other/g9/obj/a.txt", "a");
  auto held = fs_.HoldGraveyardRoot(P("graveyard"));
  ASSERT_TRUE(held) << Text(held.error());
  fs::PurgePlan elsewhere = Plan();
  elsewhere.Object = Id("other/g9/obj");
  EXPECT_FALSE((*held)->PurgeGrave(P("other/g9"), Id("other/g9"), elsewhere));
  EXPECT_FALSE(Exists("other/g9"));
  fs::PurgePlan escape = Plan();
  escape.Name = "../../outside";
  EXPECT_TRUE(Is((*held)->PurgeGrave(P("graveyard/g1"), Id("graveyard/g1"), escape),
                 fs::ErrUnsafeToRecycle));
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
  EXPECT_TRUE(Exists("graveyard/g1/obj/a.txt"));
  EXPECT_FALSE(fs_.HoldGraveyardRoot(P("missing")));
}

}  // namespace
}  // namespace yeld::posixfs::testing
