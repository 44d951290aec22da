// Event handling over a real data directory and Git project: what a session start tells, grave
// notices, written paths handed to the daemon or observed here, and the cleanup question.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/fileio/fileio.h"
#include "core/ledger/store.h"
#include "daemonipc/testserver.h"
#include "hook/delete_guard.h"
#include "hook/hook.h"
#include "hook/pipeline.h"
#include "hook/sessions.h"
#include "registration/test_fixture.h"

namespace yeld::hook {
namespace {

using namespace std::chrono_literals;

// Sends hook events through prepareEvent, or through runEvent with a capture in place of the
// host's pipe, and checks both the text that comes back and the records left behind. Tests put
// burials, proposals and written paths in place first, then send events built by one helper, so
// each body reads as a short session. News counts as told only once its delivery is acknowledged
// or its answer written, which makes the order of events within a test part of what it checks. The
// cleanup tests build on the same fixture but begin after a session start.
struct capture : Output {
  std::string bytes;
  bool broken = false;
  yeld::Result<std::size_t> Write(std::string_view b) override {
    // Fails before storing anything, so bytes stays empty and the caller sees an error, as when
    // the host has closed its end.
    if (broken) return Fail(Error("broken pipe"));
    bytes += b;
    return b.size();
  }
};

class EventsTest : public registration::testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so without this check the
    // setup would carry on in a skipped test.
    if (IsSkipped()) return;
    RegisterDialects();
    // This program as installed off the search path: every command the agent is told names it.
    deleteGuardProgram() = [](const guardrm::Context& ctx, const procrun::Env& e) {
      return deleteGuardExecutableOf(std::string("/opt/yeld"), ctx, e, false);
    };
    svc.options.SessionSummary = true;
    svc.options.SessionCleanup = true;
  }

  void TearDown() override {
    // TearDown runs even when SetUp returned early on a skip. The saved value was taken at
    // construction, so putting it back is right in both cases.
    deleteGuardProgram() = saved_program;
    ProjectTest::TearDown();
  }

  // Initialized when the fixture is constructed, before SetUp replaces the global, so it holds the
  // program that was in force before this test.
  ProgramPath saved_program = deleteGuardProgram();

  // Built afresh for each event but pointing at the fixture's env and svc, so a test can change
  // svc.options between two events and the next one sees it.
  Engine gateway() const {
    return Engine{data, pathutil::Join({data, "trusted_rules.json"}), &env, &svc};
  }
  Event event(std::string name, std::string session = "s2") const {
    Event e;
    e.Name = std::move(name);
    e.Host = "claude";
    e.Session = std::move(session);
    e.Cwd = repo;
    return e;
  }
  // The delivery's text; with `told`, acknowledged as a written answer would be.
  std::string prepare(const Event& e, bool told = true, const HookRunner* runner = nullptr) {
    // Any error fails the test here, so a test that expects one, such as the locked ledger's, has
    // to call prepareEvent itself.
    Prepared p = prepareEvent(gateway(), runner, e);
    EXPECT_FALSE(p.err) << p.err.Message();
    // Copied out before the delivery is closed, so the returned text doesn't depend on it.
    const std::string text = p.d.text();
    // Acknowledging marks the news as told to this session. With `told` false the delivery is only
    // looked at, and a later event may tell the same thing again.
    if (told && !text.empty()) p.d.acknowledge(e.Session);
    p.d.close();
    return text;
  }
  // The whole gateway: the Claude Code dialect's answer, written to out.
  void run(const Event& e, capture& out, const HookRunner* runner = nullptr) {
    // Unlike prepare, this leaves the acknowledgement to runEvent, so whether the write to out
    // succeeds decides what counts as told.
    runEvent(gateway(), out, runner, *Lookup("claude"), e, prepareEvent);
  }

  // Writes only the ledger record: neither the original path nor the grave is created, which is
  // enough for notices because they are worded from the record.
  int64_t Bury(const std::string& path, bool dir, const std::string& session, Time at) {
    int64_t id = 0;
    Error err = svc.Store.UpdateGraveyard([&](ledger::State& s) {
      auto taken = s.TakeID();
      // Returning the error from the callback hands it to UpdateGraveyard, and it surfaces in the
      // check below.
      if (!taken) return taken.error();
      id = *taken;
      ledger::Burial b;
      b.ID = id;
      b.Path = path;
      b.IsDir = dir;
      b.Grave = pathutil::Join({data, "graveyard", std::to_string(id), "x"});
      b.Project = repo;
      b.Session = session;
      b.BuriedAt = at;
      // Seven days after burial: one made at 2026-12-25T09:00:00Z is purged at
      // 2027-01-01T09:00:00Z, the two dates the expected notices carry.
      b.PurgeAt = at + 7 * 24h;
      b.Size = 10;
      s.Burials.push_back(b);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
  // Adds a proposal left by session s1 with nobody notified yet, so any other session in the
  // project can still be told of it.
  int64_t Propose(const std::string& project, const std::string& candidate) {
    int64_t id = 0;
    Error err = svc.Store.UpdateHot([&](ledger::State& s) {
      id = *s.TakeID();
      ledger::Proposal p;
      p.ID = id;
      p.Kind = "leftovers";
      p.Project = project;
      p.Session = "s1";
      p.CreatedAt = clock;
      ledger::Candidate c;
      c.Path = candidate;
      // 2048 bytes appear as "2.0 KiB" in the told text, and the lifespan below as "3d".
      c.Size = 2048;
      c.Lifespan = "3d";
      p.Candidates.push_back(c);
      s.Proposals.push_back(p);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
  std::vector<std::string> notified(int64_t id) {
    ledger::State s = State();
    // at() throws on an index outside the list, so a proposal that is gone ends the test instead
    // of being read out of bounds.
    return s.Proposals.at(static_cast<std::size_t>(s.ProposalIndex(id))).Notified;
  }
  std::string log() const {
    std::error_code ec;
    if (!std::filesystem::exists(Path(pathutil::Join({data, "hook.log"})), ec)) return "";
    return yeld::testing::ReadFileBytes(Path(pathutil::Join({data, "hook.log"})));
  }
};

// One start joins three kinds of news, one to a line and in this order: items about to expire,
// graves from earlier sessions, then proposals.
TEST_F(EventsTest, SessionStartTellsDueItemsGravesAndProposalsOnce) {
  const std::string due = File("build.log");
  lifecycle::AddOptions add;
  // Two hours ahead falls inside the 24-hour window and gives the "in 2h" of the text.
  add.ExpiresAt = clock + 2h;
  add.Project = repo;
  ASSERT_TRUE(lifecycle::Add(svc, {due}, add).results.at(0).Error.empty());
  const int64_t grave = Bury(In("old.txt"), false, "s1", clock - 1h);
  // Recorded with the host's prefix while the event says plain "s2". The text counts only 1
  // restorable item, so both spellings must be taken for the same session.
  Bury(In("mine.txt"), false, "claude:s2", clock - 2h);  // this session's own burial
  // The project as recorded may be spelled unclean; it is the same project.
  const int64_t proposal = Propose(repo + "/.", Dir("node_modules"));

  // The due item can be written as #1 because it takes the first ID of a fresh ledger. The burial
  // and the proposal take theirs later, so their numbers are spliced in.
  const std::string expected =
      "Cairnbox (石冢匣子): 1 item in this project will expire within 24 hours and will be buried "
      "(restorable with `'/opt/yeld' resurrect`): #1 build.log (in 2h). `'/opt/yeld' extend <id> <lifespan>` "
      "keeps one longer.\n"
      "Cairnbox: 1 restorable items from earlier sessions are in this project's graveyard: #" +
      std::to_string(grave) +
      " \"old.txt\" (buried 2026-12-25T09:00:00Z; until 2027-01-01T09:00:00Z). `'/opt/yeld' graveyard "
      "--here` lists them; `'/opt/yeld' resurrect <id>` restores one.\n"
      "Cairnbox proposal #" + std::to_string(proposal) +
      ", recommended for approval: an earlier session left 1 regenerable item that Git ignores "
      "and tools regenerate (dependencies, build output, caches), 2.0 KiB in total: node_modules "
      "(2.0 KiB, 3d). Approval (`'/opt/yeld' approve " + std::to_string(proposal) +
      "`) gives each a 3d lifespan; at expiry each is buried and stays restorable until it is "
      "purged. Files Git does not ignore are uncommitted work and are never proposed. `'/opt/yeld' "
      "reject " + std::to_string(proposal) + "` leaves these unmanaged.";
  EXPECT_EQ(prepare(event("SessionStart")), expected);
  // The acknowledgement in prepare is what put s2 on the proposal's list.
  EXPECT_EQ(notified(proposal), std::vector<std::string>{"s2"});
  EXPECT_TRUE(std::filesystem::exists(Path(snapshotPath(data, repo, "s2"))));

  // After a tool call the same proposal, already told to the session, is not told again; to
  // another session in the project it is.
  EXPECT_EQ(prepare(event("Context")), "");
  // Notification is kept per session, so s3 hears of the proposal although s2 already has.
  EXPECT_NE(prepare(event("Context", "s3")).find("proposal #" + std::to_string(proposal)),
            std::string::npos);
}

TEST_F(EventsTest, WithoutTheSummaryOnlyProposalsAreTold) {
  // Must come before the event. With the summary on, the grave below would take a line ahead of
  // the proposal.
  svc.options.SessionSummary = false;
  const std::string due = File("build.log");
  lifecycle::AddOptions add;
  add.ExpiresAt = clock + 2h;
  ASSERT_TRUE(lifecycle::Add(svc, {due}, add).results.at(0).Error.empty());
  Bury(In("old.txt"), false, "s1", clock - 1h);
  const int64_t proposal = Propose(repo, Dir("node_modules"));
  const std::string text = prepare(event("SessionStart"));
  // rfind with position 0 can match only at the start, so this is a prefix test: nothing may come
  // before the proposal.
  EXPECT_EQ(text.rfind("Cairnbox proposal #" + std::to_string(proposal), 0), 0u) << text;
  // Pieces of news are separated by newlines, so a text without one holds the proposal alone.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST_F(EventsTest, ABuriedFileReadIsToldOncePerSession) {
  const std::string gone = In("notes.md");
  const int64_t id = Bury(gone, false, "s1", clock - 1h);
  Event read = event("PreToolUse");
  read.Tool = "Read";
  read.References = {gone};
  const std::string notice = "Cairnbox: \"notes.md\" was buried as #" + std::to_string(id) +
                             " (buried 2026-12-25T09:00:00Z, restorable until "
                             "2027-01-01T09:00:00Z). `'/opt/yeld' resurrect " +
                             std::to_string(id) + "` restores it.";
  // An answer that never reached the host tells nothing.
  capture lost;
  // The notice is prepared but its write fails, so the next run still has it to tell. Were it
  // marked as told too early, `first` would come out empty of it.
  lost.broken = true;
  run(read, lost);
  capture first, again;
  run(read, first);
  run(read, again);
  // Looks for a fragment without quotation marks, since the answer is JSON and the quotes around
  // the file name in `notice` are escaped there.
  EXPECT_NE(first.bytes.find("was buried as #" + std::to_string(id)), std::string::npos)
      << first.bytes;
  EXPECT_EQ(again.bytes.find("was buried"), std::string::npos) << again.bytes;
  // Passing false keeps this check from marking anything itself, so the silence can come only from
  // the run that was written out.
  EXPECT_EQ(prepare(read, false), "") << "told in this session";

  Event other = read;
  // What was told is remembered per session and not per grave, so s9 gets the full notice.
  other.Session = "s9";
  EXPECT_EQ(prepare(other), notice);
}

// Only the folder was buried, so a path beneath it has to be matched through its parent, and the
// notice names both the path asked for and the folder's grave.
TEST_F(EventsTest, GraveNoticesForFoldersWritesAndHostsThatWait) {
  const std::string folder = In("assets");
  const int64_t id = Bury(folder, true, "s1", clock - 1h);
  Event edit = event("PreToolUse", "s4");
  edit.Tool = "Edit";
  edit.References = {In("assets/logo.svg")};
  // Writing selects the other wording: the path "has an old version" in the graveyard, and the
  // write is still allowed. A plain reference gets "was buried as" instead.
  edit.Writing = true;
  EXPECT_EQ(prepare(edit),
            "Cairnbox: \"assets/logo.svg\" has an old version in the graveyard as #" +
                std::to_string(id) +
                "; this write remains allowed; resurrection restores the entire directory #" +
                std::to_string(id) +
                " \"assets\" (buried 2026-12-25T09:00:00Z, restorable until "
                "2027-01-01T09:00:00Z). `'/opt/yeld' resurrect " + std::to_string(id) +
                "` restores it.");

  // A host other than Claude Code and Codex keeps the notice for its next event with context.
  Event pre = event("PreToolUse", "s5");
  pre.Host = "gemini";
  pre.References = {In("assets/a.txt")};
  EXPECT_EQ(prepare(pre), "");
  Event later = event("PostToolUseFailure", "s5");
  later.Host = "gemini";
  EXPECT_NE(prepare(later).find("\"assets/a.txt\" was buried as #" + std::to_string(id)),
            std::string::npos);
  // The acknowledged delivery used up the kept notice, so the same event again has nothing to
  // tell.
  EXPECT_EQ(prepare(later), "");
}

TEST_F(EventsTest, ANoticeKeptForLaterIsNotWrittenThroughALinkInPlaceOfTheSessionsFolder) {
  const int64_t id = Bury(In("assets"), true, "s1", clock - 1h);
  const std::string elsewhere = pathutil::Join({base, "elsewhere"});
  std::filesystem::create_directories(Path(elsewhere));
  std::error_code ec;
  // The real folder has to go before a link can take its name. An error here is not looked at,
  // because the next call sets ec again.
  std::filesystem::remove_all(Path(sessionsDir(data)), ec);
  std::filesystem::create_directory_symlink(Path(elsewhere), Path(sessionsDir(data)), ec);
  // Making links can need special rights, on Windows for one, so a failure skips the test instead
  // of failing it.
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
  Event pre = event("PreToolUse", "s5");
  pre.Host = "gemini";
  pre.References = {In("assets/a.txt")};
  // The same kind of event as in the test before, where a notice was kept for later. The event
  // must still succeed here, as prepare fails the test on any error.
  EXPECT_EQ(prepare(pre), "");
  // An empty target shows that the link was not followed: the notice may be lost, but nothing is
  // written outside the data directory's own folder.
  EXPECT_TRUE(std::filesystem::is_empty(Path(elsewhere))) << "buried as #" << id;
}

// Starts session s2 before each body, so the files a test writes come after that session's start
// and can count as its own.
class CleanupTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    if (IsSkipped()) return;
    // A fresh project has nothing to tell. A failure here is fatal in SetUp, so the test body does
    // not run.
    ASSERT_EQ(prepare(event("SessionStart")), "");
  }
  // A write the session reports, as a PostToolUse records it.
  void Wrote(const std::string& rel, const std::string& session = "s2") {
    // The content is 7 bytes long, which is the "(7 B)" in the questions and the size in the
    // candidate list.
    const std::string path = File(rel, "scratch");
    ledger::Observation o;
    o.Path = path;
    o.Project = repo;
    o.Session = session;
    ASSERT_FALSE(RecordWrites(data, {o}));
  }
  Event stop(bool can_continue, std::string session = "s2") const {
    Event e = event("Stop", std::move(session));
    // Decides which way the question goes: true lets it be asked at this stop, false leaves it for
    // a later session's start.
    e.CanContinue = can_continue;
    return e;
  }
};

TEST_F(CleanupTest, StopAsksOnceAndOnlyOnceTheQuestionIsWritten) {
  Wrote("debug.py");
  const std::string question =
      "Cairnbox (石冢匣子) session check, made once per session: this session created 1 file that "
      "has no lifespan and that Git does not track: debug.py (7 B).";
  capture lost;
  lost.broken = true;
  run(stop(true), lost);
  EXPECT_EQ(CleanupState(data, repo, "s2"), "") << "a lost answer leaves the question to ask";

  capture asked;
  run(stop(true), asked);
  // A block decision on Stop makes Claude Code go on working, which is how the question reaches
  // the agent before the session ends.
  EXPECT_NE(asked.bytes.find(R"("decision":"block")"), std::string::npos) << asked.bytes;
  EXPECT_NE(asked.bytes.find(question), std::string::npos) << asked.bytes;
  // The state moves from empty to "asked" only after this successful write, and that keeps the
  // next stop quiet.
  EXPECT_EQ(CleanupState(data, repo, "s2"), "asked");

  capture quiet;
  run(stop(true), quiet);
  EXPECT_EQ(quiet.bytes.find("session check"), std::string::npos) << quiet.bytes;

  Event active = stop(true, "s6");
  // Marks a stop that comes while the session is already running on because of a stop hook.
  // Holding it again could loop, so nothing is asked and no state is recorded.
  active.StopActive = true;
  EXPECT_EQ(prepare(active), "");
  EXPECT_EQ(CleanupState(data, repo, "s6"), "");
}

TEST_F(CleanupTest, AHostThatCannotContinueIsToldAtTheNextStart) {
  Wrote("shot.png");
  EXPECT_EQ(prepare(stop(false)), "");
  // The stop itself stays silent, yet the state becomes "pending", which is what lets the next
  // session's start find the question.
  EXPECT_EQ(CleanupState(data, repo, "s2"), "pending");
  const std::string next = prepare(event("SessionStart", "s7"));
  EXPECT_EQ(next,
            "Cairnbox (石冢匣子): an earlier agent session in this project created 1 file that "
            "still has no lifespan and that Git does not track: shot.png (7 B). Scratch among "
            "them (debug scripts, logs, screenshots, temporary output) can get a lifespan with "
            "`'/opt/yeld' mark <path> 2d`; deliverables stay where they are. Only the files listed here "
            "are in question.");
  // Telling s7 settles the state of s2, the session that made the file, so s8 hears nothing.
  EXPECT_EQ(CleanupState(data, repo, "s2"), "told");
  EXPECT_EQ(prepare(event("SessionStart", "s8")), "");
}

TEST_F(CleanupTest, FilesThatAreAccountedForOrOlderAreNoCandidates) {
  // The only path that should remain. It is recorded again at the end, and the single entry in the
  // result shows that repeated writes count once.
  Wrote("keep.txt");
  Wrote(".yeld/tmp/x");
  Wrote("tracked.txt");
  // Being added to the index is enough for Git to track a file, so no commit is needed.
  RunGit(repo, {"add", "tracked.txt"});
  Wrote("gone.txt");
  // The record of the write stays, but there is no longer a file to ask about.
  std::filesystem::remove(Path(In("gone.txt")));
  Wrote("listed.txt");
  Track(In("listed.txt"));
  const std::string long_line(70 << 10, 'x');  // a record line past 64 KiB reads like any other
  // Cut to 200 characters so that common file systems accept it as a name.
  Wrote(long_line.substr(0, 200));
  std::filesystem::remove(Path(In(long_line.substr(0, 200))));
  // A name of 70 << 10, or 71680, characters cannot be created as a file, so its record is made by
  // hand instead of through Wrote. The keep.txt record that follows it must still be readable.
  ledger::Observation huge;
  huge.Path = In(long_line);
  huge.Project = repo;
  huge.Session = "s2";
  ASSERT_FALSE(RecordWrites(data, {huge}));
  Wrote("keep.txt");

  // The ledger and Git lookups are passed in as functions. Both capture the fixture by reference,
  // so they must not outlive this test.
  cleanupSources sources;
  sources.readHot = [&] { return svc.Store.ReadHot(); };
  // Takes all paths in one call, so Git can be asked about them as a batch.
  sources.tracked = [&](const std::string& root, const std::vector<std::string>& paths) {
    project::Project p;
    p.Root = root;
    p.Tools = tools;
    return p.TrackedBatch(paths);
  };
  auto files = CleanupCandidates(data, repo, "s2", sources);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, (std::vector<CleanupFile>{{In("keep.txt"), 7}}));
}

TEST_F(EventsTest, WrittenPathsGoToTheDaemonWhenItRuns) {
  const std::string written = File("out.txt");
  // Gives the hook something to tell, so that silence in the quiet round means the daemon's answer
  // was heeded and not that there was no news.
  Propose(repo, Dir("node_modules"));
  for (bool quiet : {true, false}) {
    // Lives for one round only: it is destroyed at the end of the loop body, before the next
    // server starts on the same data directory.
    auto server = daemonipc::TestServer::Start(data, daemonipc::TestServer::AcceptAll(quiet));
    ASSERT_TRUE(server) << server.error().Message();
    Event post = event("PostToolUse", quiet ? "q1" : "q2");
    // Relative on purpose. It is resolved against the event's working directory, so the daemon
    // receives the full path held in `written`.
    post.Paths = {"out.txt"};
    const std::string text = prepare(post, false);
    ASSERT_EQ((*server)->Frames().size(), 1u);
    auto request = daemonipc::DecodeRequest((*server)->Frames()[0]);
    ASSERT_TRUE(request && request->Observations);
    ASSERT_EQ(request->Observations->size(), 1u);
    const ledger::Observation& o = request->Observations->front();
    EXPECT_EQ(o.Path, written);
    EXPECT_EQ(o.Project, repo);
    EXPECT_EQ(o.Host, "claude");
    EXPECT_EQ(o.Event, "PostToolUse");
    // The file exists when the event is handled, so its identity is sent along with its path.
    EXPECT_TRUE(o.Identity.has_value());
    // A quiet answer ends the matter without any text, while the other one leaves the hook to tell
    // the proposal.
    EXPECT_EQ(text.empty(), quiet) << text;
  }
  // Both batches were accepted, so neither may also be queued, or the writes would be handled
  // twice.
  EXPECT_FALSE(svc.Store.HasDeferredObservations());

  // A daemon that is reached but refuses the batch: the writes wait in the queue instead.
  auto refusing = daemonipc::TestServer::Start(data, [](const std::string&, const daemonipc::Request*) {
    daemonipc::Response r;
    r.Error = "ledger busy";
    return *daemonipc::EncodeResponse(r);
  });
  ASSERT_TRUE(refusing) << refusing.error().Message();
  Event post = event("PostToolUse", "q3");
  post.Paths = {written};
  // The refusal costs only the handover: the proposal is still told by the hook itself.
  EXPECT_NE(prepare(post, false).find("Cairnbox proposal #"), std::string::npos);
  auto [queued, err] = svc.Store.DeferredObservations();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(queued.size(), 1u);
  // Exactly one entry, from q3, so nothing from the two accepted rounds slipped into the queue.
  EXPECT_EQ(queued[0].Session, "q3");
}

TEST_F(EventsTest, WrittenPathsAreRegisteredHereWithoutADaemon) {
  // In tiered mode a file the session created gets its rule's lifespan without a proposal.
  TrustRules("*.log 2d\n");
  svc.options.ProposalMode = "tiered";
  // The start has to come before the file is written, so that the file counts as created by this
  // session.
  ASSERT_EQ(prepare(event("SessionStart")), "");
  clock += 5s;
  const std::string written = File("run.log");
  Event post = event("PostToolUse");
  post.Paths = {written};
  const std::string text = prepare(post);
  ledger::State s = State();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Path, written);
  EXPECT_EQ(text.rfind("Cairnbox (石冢匣子) registered 1 item automatically, without a proposal: #", 0), 0u)
      << text;
  ASSERT_EQ(State().AutoReceipts.size(), 1u);
  // prepare acknowledged the text, which marked the receipt as told, and so the Context event
  // below stays silent.
  EXPECT_TRUE(State().AutoReceipts.at(0).Told);
  EXPECT_EQ(prepare(event("Context")), "");

  // A receipt left untold by an earlier event is told with the next registration's, though only
  // the new one's item came from this event.
  ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
    // Puts the receipt back to the state it would have if its answer had never reached the host.
    st.AutoReceipts.at(0).Told = false;
    return Error();
  }));
  clock += 5s;
  Event again = event("PostToolUse");
  again.Paths = {File("again.log")};
  const std::string both = prepare(again);
  // Two items: run.log from the receipt made untold above, and again.log from this event.
  EXPECT_EQ(both.rfind("Cairnbox (石冢匣子) registered 2 items automatically, without a proposal: #", 0),
            0u)
      << both;
  EXPECT_NE(both.find("run.log"), std::string::npos) << both;
  EXPECT_NE(both.find("again.log"), std::string::npos) << both;
  for (const ledger::AutoReceipt& r : State().AutoReceipts) EXPECT_TRUE(r.Told) << r.ID;
}

TEST_F(EventsTest, ALockedLedgerQueuesTheWritesAndStartsARound) {
  const std::string written = File("run.log");
  // Held by the test itself through the event, so the hook finds the ledger's lock taken.
  auto held = svc.Store.TryLock(ledger::kStoreLock);
  ASSERT_TRUE(held && held->acquired);
  int ticks = 0;
  HookRunner runner;
  runner.RunTick = [&] { ++ticks; };
  Event post = event("PostToolUse");
  post.Paths = {written};
  // Called directly because prepare treats an error as a failure, and here an error is the
  // expected outcome.
  Prepared p = prepareEvent(gateway(), &runner, post);
  p.d.close();
  // Released before the queue is read, so that the checks themselves do not run against a held
  // lock.
  held->release();
  EXPECT_TRUE(p.err) << "the event fails open";
  // One round is asked for, so the queued write need not wait for some later event to set off its
  // handling.
  EXPECT_EQ(ticks, 1);
  auto [queued, err] = svc.Store.DeferredObservations();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Path, written);
}

}  // namespace
}  // namespace yeld::hook
