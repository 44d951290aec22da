/*
 * Checks how PurgeGrave deletes a buried object together with its grave, and above all when it
 * refuses. A test builds a grave, obtains a PurgePlan naming the object and its identity, changes
 * something, and runs the purge. The plan's Guard feeds the fixture's `protected_` set to each
 * step and counts the calls, so tests can steer and observe the protection check from outside.
 * Because Plan() identifies the object, the object has to exist before it is called.
 */
#include <gtest/gtest.h>

#include <functional>

#include "errors/quote.h"
#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

// A graveyard with one grave, `graveyard\g1`, holding the buried object `obj`.
class PurgeTest : public WinfsTest {
 public:
  void SetUp() override {
    NewDir("graveyard");
    grave_ = NewDir("graveyard\\g1");
  }

  std::string Obj() const { return grave_ + "\\obj"; }

  // Describes `obj` as it is now; a swap made after this call leaves the plan with the old
  // identity, which is what the refusal cases rely on.
  fs::PurgePlan Plan() {
    fs::PurgePlan plan;
    plan.Name = "obj";
    plan.Object = Id(Obj());
    plan.Stage = ".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The lambda captures `this`, so it reads `protected_` when the guard runs. IDs added after
    // Plan() still take effect.
    plan.Guard = [this](const fs::GuardStep& step) {
      ++guardCalls_;
      return step(protected_);
    };
    return plan;
  }

  // The grave's identity is taken at the moment of the call, while the object's identity comes
  // from the plan and may be older.
  Error Purge(fs::PurgePlan plan) { return fs_.PurgeGrave(grave_, Id(grave_), std::move(plan)); }

  std::string grave_;
  fs::ProtectedIDs protected_;
  int guardCalls_ = 0;
};

TEST_F(PurgeTest, DeletesTheGraveEntryByEntry) {
  NewDir("graveyard\\g1\\obj");
  NewFile("graveyard\\g1\\obj\\a");
  NewDir("graveyard\\g1\\obj\\sub");
  std::string readOnly = NewFile("graveyard\\g1\\obj\\sub\\b");
  // 0x1 is the read-only attribute, which would normally make a plain delete fail; the purge has
  // to cope with it.
  ASSERT_FALSE(SetAttributes(readOnly, 0x1));
  Error err = Purge(Plan());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(grave_));
  EXPECT_TRUE(Exists(P("graveyard")));
  // Every entry is checked once before and once for its deletion.
  EXPECT_EQ(guardCalls_, 2 * 5);
}

TEST_F(PurgeTest, OnlyTheNamedObjectIsPurged) {
  NewFile("graveyard\\g1\\obj");
  std::string beside = NewFile("graveyard\\g1\\manifest.json");
  Error err = Purge(Plan());
  // An error does not mean that nothing happened: the object is gone, but the neighbouring file
  // keeps the grave from being removed.
  ASSERT_TRUE(err);
  EXPECT_FALSE(Exists(Obj()));
  EXPECT_TRUE(Exists(beside));
  EXPECT_TRUE(Exists(grave_));
}

TEST_F(PurgeTest, LinksAreDeletedNotEntered) {
  std::string outside = NewDir("outside");
  NewFile("outside\\precious", "keep");
  NewDir("graveyard\\g1\\obj");
  std::string skip = MakeJunction(Obj() + "\\junction", outside);
  if (!skip.empty()) GTEST_SKIP() << skip;
  Error err = Purge(Plan());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(grave_));
  // Deleting through the junction would have emptied `outside`; its file must survive although the
  // junction is gone.
  EXPECT_EQ(ReadFile(P("outside\\precious")).value_or(""), "keep");
}

// Refusals that come before anything is deleted leave the whole grave as it was.
TEST_F(PurgeTest, RefusalsDeleteNothing) {
  struct Case {
    std::string name;
    std::function<void(PurgeTest&, fs::PurgePlan&)> setup;
    std::function<std::string(PurgeTest&)> message;
  };
  std::vector<Case> cases = {
      {"object swapped for another of the same name",
       [](PurgeTest& t, fs::PurgePlan& plan) {
         plan = t.Plan();
         // The original stays alive beside the grave, so the new folder cannot receive its file
         // ID.
         EXPECT_FALSE(Rename(t.Obj(), t.grave_ + "-elsewhere"));
         EXPECT_FALSE(MakeDir(t.Obj()));
         // The replacement gets a `sub` as well, because the common check after each case expects
         // that folder to be there.
         EXPECT_FALSE(MakeDir(t.Obj() + "\\sub"));
       },
       [](PurgeTest& t) {
         return "changed or protected grave entry " + t.Obj() + ": unsafe to recycle";
       }},
      {"protected object",
       [](PurgeTest& t, fs::PurgePlan& plan) {
         plan = t.Plan();
         t.protected_.insert(plan.Object.FileID);
       },
       [](PurgeTest& t) {
         return "protected or unverifiable grave entry " + t.Id(t.Obj()).FileID +
                ": unsafe to recycle";
       }},
      {"protected folder inside the object",
       [](PurgeTest& t, fs::PurgePlan& plan) {
         plan = t.Plan();
         // The object itself is not protected, just a folder below it. The tree therefore has to
         // be checked in depth before the first deletion.
         t.protected_.insert(t.Id(t.Obj() + "\\sub").FileID);
       },
       [](PurgeTest& t) {
         return "protected or unverifiable grave entry " + t.Id(t.Obj() + "\\sub").FileID +
                ": unsafe to recycle";
       }},
      {"hard-linked file inside the object",
       [](PurgeTest& t, fs::PurgePlan& plan) {
         plan = t.Plan();
         EXPECT_FALSE(HardLink(t.grave_ + "-outside-link", t.Obj() + "\\sub\\file"));
       },
       [](PurgeTest&) { return std::string("it has 2 hard links: unsafe to recycle"); }},
      {"allowed folder that does not exist",
       [](PurgeTest& t, fs::PurgePlan& plan) {
         plan = t.Plan();
         plan.AllowHardlinksIn = {t.P("no-such-graveyard")};
       },
       [](PurgeTest& t) {
         return "verify allowed grave dir " + Quote(t.P("no-such-graveyard")) +
                ": unsafe to recycle";
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets a grave of its own.
    grave_ = NewDir("graveyard\\case" + std::to_string(i));
    ASSERT_FALSE(MakeDir(Obj()));
    ASSERT_FALSE(MakeDir(Obj() + "\\sub"));
    ASSERT_FALSE(WriteFile(Obj() + "\\sub\\file", "data"));
    // The set belongs to the fixture and would otherwise carry IDs over from the previous case.
    protected_.clear();
    fs::PurgePlan plan;
    c.setup(*this, plan);
    // Built before the purge, since some messages contain file IDs that are read from the existing
    // entries.
    std::string want = c.message(*this);
    Error err = Purge(plan);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << err.Message();
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(Exists(Obj() + "\\sub"));
  }
}

TEST_F(PurgeTest, GraveThatIsNotAFolderIsRefused) {
  std::string file = NewFile("graveyard\\g2");
  fs::PurgePlan plan;
  plan.Name = "obj";
  // An empty protected set rules out protection as the reason, and the identity is correct. What
  // remains is that the grave is a file.
  plan.Guard = [](const fs::GuardStep& step) { return step({}); };
  Error err = fs_.PurgeGrave(file, Id(file), plan);
  EXPECT_EQ(err.Message(), "changed or protected grave entry " + file + ": unsafe to recycle");
  EXPECT_TRUE(Exists(file));
}

TEST_F(PurgeTest, HardLinkRecoveryStaysInsideTheGraveyard) {
  std::string skip = NameEnumerationMissing();
  if (!skip.empty()) GTEST_SKIP() << skip;
  NewDir("graveyard\\g1\\obj");
  std::string inner = NewFile("graveyard\\g1\\obj\\file");
  NewDir("graveyard\\g2");
  ASSERT_FALSE(HardLink(P("graveyard\\g2\\twin"), inner));
  // The file now has three names: `inner` and `twin` inside the graveyard, `outside` beyond it.
  // That last one must block the purge even though links within the graveyard are allowed.
  ASSERT_FALSE(HardLink(P("outside"), inner));

  fs::PurgePlan plan = Plan();
  plan.AllowHardlinksIn = {P("graveyard")};
  Error err = Purge(plan);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "hard link exists outside graveyard (" + P("outside") + "): unsafe to recycle");
  EXPECT_TRUE(Exists(inner));

  ASSERT_FALSE(Remove(P("outside")));
  // The same plan works again because the refused attempt changed nothing and the object keeps its
  // identity. Two names are left, both inside the allowed folder.
  err = Purge(plan);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(grave_));
  // Deleting a hard-linked file removes one name; the twin in the other grave keeps the data.
  EXPECT_TRUE(Exists(P("graveyard\\g2\\twin")));
}

}  // namespace
}  // namespace yeld::winfs::testing
