/*
 * These tests follow a session's snapshot from the file that records it to the decisions drawn
 * from it. Snapshot writes the project's untracked paths as JSON under the data directory,
 * ReadSnapshot loads them again, and Leftovers and Observe use them to tell old files from new
 * ones. Files created before the snapshot are its known paths and later ones are candidates, so
 * the order of the File and Snapshot calls is part of each case. The fixture's repo, ledger and
 * settable clock are shared by the engines, and a stub in place of propose shows what the user
 * would have been asked.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fileio/fileio.h"
#include "registration/internal.h"
#include "registration/schema.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

using std::chrono::hours;

class Snapshots : public testing::ProjectTest {
 protected:
  std::string SnapFile(const std::string& session) {
    return SnapshotPath(data, repo, session);
  }
  // A file that can't be read fails the test here but yields empty text, so the caller still
  // reaches its own comparison.
  std::string Read(const std::string& path) {
    auto text = fileio::ReadShared(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text ? *text : "";
  }
  // Paths are quoted by the JSON encoder, not by hand, so a backslash in a Windows path is escaped
  // in the expected text too.
  static std::string Q(const std::string& s) { return *jsonio::Marshal(s); }
};

TEST_F(Snapshots, RecordsTheUntrackedPathsOnceAsCompactJSON) {
  File("pre.txt");
  // The snapshot names predir and not a.txt: a folder that is untracked as a whole is recorded as
  // one path.
  File("predir/a.txt");
  ASSERT_FALSE(engine.Snapshot(repo, "agent:42/a b"));
  const std::string path = SnapFile("agent:42/a b");
  EXPECT_EQ(pathutil::Dir(path), pathutil::Join({data, "sessions"}));
  // The whole text is compared, which fixes the order of the keys and the absence of white space,
  // and takes the time from the fixture's clock.
  const std::string want = "{\"project\":" + Q(repo) + ",\"session\":\"agent:42/a b\"," +
                           "\"at\":\"2026-12-25T10:00:00Z\",\"paths\":[" + Q(In("pre.txt")) +
                           "," + Q(In("predir")) + "],\"git\":true}";
  EXPECT_EQ(Read(path), want);

  // A resumed session keeps its first snapshot.
  clock += hours(1);
  // Rewriting the snapshot would change its text twice over, by the later hour and by this new
  // path. The fresh engine shows that the file itself, not the first engine's memory, keeps it.
  File("later.txt");
  ASSERT_FALSE(Fresh().Snapshot(repo, "agent:42/a b"));
  EXPECT_EQ(Read(path), want);

  // Sessions that clean to the same text get files of their own.
  ASSERT_FALSE(engine.Snapshot(repo, "agent_42_a_b"));
  // Replacing ':', '/' and the space of the first name with '_' gives exactly this one, so the
  // cleaned text alone can't keep the two files apart.
  EXPECT_NE(SnapFile("agent_42_a_b"), path);
  EXPECT_TRUE(Exists(SnapFile("agent_42_a_b")));
}

TEST_F(Snapshots, AProjectWithNothingUntrackedRecordsNull) {
  ASSERT_FALSE(engine.Snapshot(repo, "s"));
  auto snap = ReadSnapshot(SnapFile("s"));
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  // An empty list is stored as null and read back as no value, so readers must test Paths before
  // they walk it.
  EXPECT_FALSE(snap->Paths.has_value());
  EXPECT_NE(Read(SnapFile("s")).find("\"paths\":null"), std::string::npos);
  // A session that never started gives a distinct "not found" error, which sets it apart from a
  // snapshot that can't be parsed.
  EXPECT_TRUE(Is(ReadSnapshot(SnapFile("other")).error(), fs::ErrNotFound));
}

TEST_F(Snapshots, SavingPrunesSessionFilesOlderThanThirtyDays) {
  const std::string dir = pathutil::Join({data, "sessions"});
  const std::string old_file = Write(pathutil::Join({dir, "old.writes"}));
  const std::string young_file = Write(pathutil::Join({dir, "young.cleanup"}));
  // Ages count back from the fixture's clock, because that is the time the engine prunes by;
  // from_sys converts it to the clock that last_write_time takes.
  const auto at = [&](int days) {
    return std::chrono::file_clock::from_sys(clock - hours(24 * days));
  };
  // One day either side of the limit: 31 days goes, 29 stays. Neither name is a snapshot's, so
  // pruning covers the folder's other session files too.
  std::filesystem::last_write_time(Path(old_file), at(31));
  std::filesystem::last_write_time(Path(young_file), at(29));
  ASSERT_FALSE(engine.Snapshot(repo, "s"));
  EXPECT_FALSE(Exists(old_file));
  EXPECT_TRUE(Exists(young_file));
  // No temporary file is left beside the snapshot.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Path(dir))) {
    names.push_back(e.path().filename().string());
  }
  // The two are young.cleanup and the new snapshot; a temporary file left behind would make three.
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(Snapshots, LeftoversAreWhatIsNewlyUntracked) {
  // The rule matches every .out file below, so a file that isn't proposed was dropped for another
  // reason than its name.
  TrustRules("*.out 1d\n");
  // Git does not report an empty folder, so predir needs a file to be in the snapshot.
  File("predir/old.out");
  ASSERT_FALSE(engine.Snapshot(repo, "s1"));
  File("predir/new.out");        // inside a folder untracked at the start
  File("fresh.out");             // new at the root: a leftover
  File("dropped/x.out");         // the user declined it before
  File(".yeld/tmp/scratch.out"); // the private folder never counts
  // The refusal belongs to an earlier session and names the folder, not the file, so it must hold
  // across sessions and for what lies below it.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::LeftoverRejection r;
    r.Project = ledger::ProjectKey(repo);
    r.Session = "s0";
    r.Paths = {In("dropped")};
    st.LeftoverRejections.push_back(r);
    return Error();
  }));
  std::vector<std::string> proposed;
  // The stub stands in for the real proposal, so nothing is written to the ledger and the notice
  // is built from this answer.
  engine.propose = [&](const lifecycle::Service&, std::string_view kind, const std::string&,
                       const std::string&, const ledger::Observation* o,
                       const std::vector<ledger::Candidate>& c) {
    EXPECT_EQ(kind, "onboard");
    EXPECT_EQ(o, nullptr);
    proposed.push_back(c.front().Path);
    ProposeAnswer a;
    a.Proposal.ID = 3;
    a.Created = true;
    a.Added = 1;
    return a;
  };
  Notices got = engine.Leftovers(repo, "s1");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(proposed, std::vector<std::string>{In("fresh.out")});
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_TRUE(got.notices[0].Created);

  // Without a snapshot there are no leftovers, and no error.
  proposed.clear();
  got = Fresh().Leftovers(repo, "never-started");
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.notices.empty());
  // A damaged snapshot is an error.
  Write(SnapFile("s2"), "{not json");
  EXPECT_TRUE(Fresh().Leftovers(repo, "s2").err);
}

TEST_F(Snapshots, TieredModeRegistersWhatTheSessionCreated) {
  TrustRules("bulk/ 1d\n");
  const std::string made = File("bulk/new.txt");
  auto born = internal::BirthTime(made);
  if (!born) GTEST_SKIP() << "this file system does not record creation times";
  svc.options.ProposalMode = "tiered";
  struct Case {
    // The test shifts the snapshot's time instead of waiting. With two seconds of slack, 1 s asks
    // for a birth no earlier than one second before the real one and passes; 3 s asks for one
    // second after it and fails. The last case has a good time but no git flag, which is enough to
    // refuse it.
    std::chrono::seconds before;  // the snapshot's time after the unit's birth
    bool git;
    std::string action;
    std::string kind;
  };
  const Case cases[] = {
      {std::chrono::seconds(1), true, "registered", ""},
      {std::chrono::seconds(3), true, "proposed", "onboard"},
      {std::chrono::seconds(1), false, "proposed", "onboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.count());
    // The cases share one file, so the item registered by the first must go before the next.
    ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
      st.Items.clear();
      return Error();
    }));
    Snapshot snap;
    snap.Project = repo;
    snap.Session = "s1";
    snap.At = *born + c.before;
    snap.Git = c.git;
    // Saved directly, because Engine::Snapshot keeps a session's first snapshot and would take its
    // time from the clock.
    ASSERT_FALSE(SaveSnapshot(SnapFile("s1"), snap, clock));
    Engine e = Fresh();
    std::vector<std::string> kinds;
    e.propose = [&](const lifecycle::Service&, std::string_view kind, const std::string&,
                    const std::string&, const ledger::Observation*,
                    const std::vector<ledger::Candidate>&) {
      kinds.push_back(std::string(kind));
      ProposeAnswer a;
      a.Proposal.ID = 1;
      a.Created = true;
      return a;
    };
    Observed got = e.Observe({made}, "s1");
    ASSERT_EQ(got.decisions.size(), 1u);
    EXPECT_EQ(got.decisions[0].Action, c.action) << got.decisions[0].Reason;
    // A file that is registered at once must not also be put to the user.
    EXPECT_EQ(kinds, c.kind.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.kind});
    if (c.action == "registered") {
      ASSERT_TRUE(got.decisions[0].Item.has_value());
      auto receipt = State().AutoReceipt(got.decisions[0].Item->ID);
      ASSERT_TRUE(receipt.has_value());
      EXPECT_EQ(receipt->Class, "created");
    }
  }
}

TEST_F(Snapshots, ANameThatIsNotUTF8DoesNotCostTheSessionItsSnapshot) {
  if (pathutil::Separator() != '/') GTEST_SKIP() << "Windows names cannot hold such bytes";
  File("ok.txt");
  // The byte 0xff occurs in no valid UTF-8 text, so this name can't be stored as a JSON string.
  File("bad\xff.txt");
  ASSERT_FALSE(engine.Snapshot(repo, "s")) << "the snapshot is written";
  auto snap = ReadSnapshot(SnapFile("s"));
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  ASSERT_TRUE(snap->Paths.has_value());
  EXPECT_EQ(*snap->Paths, std::vector<std::string>{In("ok.txt")});

  // Nor is such a name a leftover at the end: the ledger could not hold it.
  int proposed = 0;
  engine.propose = [&](auto&&...) {
    ++proposed;
    return ProposeAnswer{};
  };
  // The pattern fits both names: ok.txt is held back by the snapshot, and the other only by its
  // encoding.
  TrustRules("*.txt 1d\n");
  svc.options.ProposalMode = "ask";
  Notices got = engine.Leftovers(repo, "s");
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(proposed, 0);
}

}  // namespace
}  // namespace yeld::registration
