#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "docker/docker.h"
#include "docker/recorded_test.h"
#include "jsonio/timefmt.h"

namespace yeld::docker {
namespace {

using namespace std::chrono_literals;

// A runner that answers each command line from a script and records what it was asked.
class scriptRunner : public procrun::Runner {
 public:
  // Receives the full argument list, including the two leading target arguments, so scripts find
  // the subcommand at index 2.
  std::function<procrun::Output(const std::vector<std::string>& args)> answer;
  // Mutable because Run is const in the interface but still has to record.
  mutable std::vector<procrun::Command> calls;

  procrun::Output Run(const Context&, const procrun::Command& cmd) const override {
    calls.push_back(cmd);
    return answer(cmd.args);
  }

  // Reduces the recorded calls to short labels for comparing sequences. A plain listing and a
  // namesake test both show up as "ps --all", since only the first word after "ps" is kept.
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      // Skips the target pair if there is one: "--host X ps --all" gives "ps --all".
      std::size_t at = c.args.size() > 2 && (c.args[0] == "--host" || c.args[0] == "--context") ? 2 : 0;
      std::string sub = c.args[at];
      if (sub == "container" || sub == "ps") sub += " " + c.args[at + 1];
      out.push_back(sub);
    }
    return out;
  }
};

procrun::Output ok(std::string out) {
  procrun::Output o;
  o.out = std::move(out);
  o.exit_code = 0;
  o.started = true;
  return o;
}

// Imitates a client that ran and exited with an error. The text is copied into err first and moved
// into the ExitError last, where runBefore looks for it.
procrun::Output failed(std::string err, int code = 1) {
  procrun::Output o;
  o.err = err;
  o.exit_code = code;
  o.started = true;
  o.error = Error::Typed(procrun::ExitError{code, std::move(err)});
  return o;
}

// A directory with an executable named docker, so that the search path finds one.
struct fixture : ::testing::Test {
  // The process ID keeps test processes that run side by side out of each other's directory.
  std::string dir = ::testing::TempDir() + "/dockerbin" + std::to_string(::getpid());
  procrun::MapEnv env;
  scriptRunner runner;
  CLI cli;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    const std::string exe = dir + "/docker";
    // An empty file will do: the path search has to find an executable, but the scripted runner
    // does not launch it.
    FILE* f = std::fopen(exe.c_str(), "w");
    std::fclose(f);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    env.Set("PATH", dir);
    env.Set("DOCKER_HOST", "unix:///run/t.sock");
    // A second spelling of the variable, there to show that removal from the client's environment
    // ignores case.
    env.Set("docker_host", "lower");
    env.Set("HOME", "/nonexistent");
    cli.runner = &runner;
    cli.env = &env;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // An engine holding the recorded running container (`running` toggles its state).
  void engine(bool& running, bool& present, int& stops) {
    runner.answer = [&](const std::vector<std::string>& a) -> procrun::Output {
      std::vector<std::string> args(a.begin() + 2, a.end());  // after --host
      if (args[0] == "info") return ok(recorded::kInfo);
      if (args[0] == "ps") {
        // A filtered listing is the namesake test, and an empty answer means that no container has
        // the ID as its name.
        if (std::find(args.begin(), args.end(), "--filter") != args.end()) return ok("");
        return ok(present ? fmt::format("\"{}\"\n", recorded::kRunningID) : "");
      }
      if (args[0] == "container") {
        // The text ends with the requested reference, as runBefore requires before it reports a
        // missing container.
        if (!present) return failed(fmt::format("Error: No such container: {}\n", args.back()));
        std::string j = recorded::kInspectRunning;
        if (!running) {
          // The recorded JSON must contain this text, space included; otherwise find returns npos
          // and replace throws.
          const std::string from = "\"Running\": true";
          j.replace(j.find(from), from.size(), "\"Running\": false");
        }
        return ok(j);
      }
      if (args[0] == "stop") {
        ++stops;
        running = false;
        return ok(std::string(recorded::kRunningID) + "\n");
      }
      if (args[0] == "rm") {
        present = false;
        return ok("");
      }
      return failed("unexpected");
    };
  }
};

TEST_F(fixture, BindPinsTheDaemonAndDropsEngineVariablesOfAnyCase) {
  runner.answer = [](const std::vector<std::string>&) { return ok(recorded::kInfo); };
  auto bound = cli.bind(Context::Background());
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->target->Endpoint, "unix:///run/t.sock");
  EXPECT_EQ(bound->target->DaemonID, "WPJ3:DFDG:FFAA:K23A:SH67:UXKI:OCIV:EPVP:CD4Q:O76M:KBII:I3XU");
  EXPECT_EQ(bound->target->OSType, "linux");
  // One call is enough because DOCKER_HOST gives the endpoint directly and no context has to be
  // looked up.
  ASSERT_EQ(runner.calls.size(), 1u);
  const auto& call = runner.calls[0];
  EXPECT_EQ(call.args, (std::vector<std::string>{"--host", "unix:///run/t.sock", "info", "--format",
                                                 "{{json .}}"}));
  for (const auto& e : call.env) {
    // Twelve characters cover the name and its equals sign, so a longer variable name that begins
    // the same way would not trip the check.
    EXPECT_NE(e.substr(0, 12), "DOCKER_HOST=");
    EXPECT_NE(e.substr(0, 12), "docker_host=");
  }
  // The default for subcommands other than stop, since neither the caller nor the CLI set a
  // time-out.
  EXPECT_EQ(call.timeout, 5s);

  // The same endpoint now served by another daemon is refused with both IDs.
  Target other = *bound->target;
  // The endpoint stays the same and the script still reports the recorded ID, so the daemon ID
  // alone causes the refusal.
  other.DaemonID = "OTHER";
  auto again = cli.bind(WithTarget(Context::Background(), other));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrTargetChanged));
  EXPECT_NE(again.error().Message().find("\"OTHER\""), std::string::npos);
}

TEST_F(fixture, InspectDecodesRecordedOutput) {
  bool running = true, present = true;
  int stops = 0;
  engine(running, present, stops);
  auto c = cli.Inspect(Context::Background(), "rec1");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Id.ID, recorded::kRunningID);
  EXPECT_EQ(c->Id.Name, "rec1");
  EXPECT_EQ(c->Id.ShortID, "8c5aa444e311");
  EXPECT_EQ(c->Id.StartedAt, "2026-12-29T05:21:30.444668714Z");
  EXPECT_EQ(jsonio::FormatTime(c->Id.Created), "2026-12-29T05:21:29.614200741Z");
  ASSERT_TRUE(c->Id.Target);
  EXPECT_EQ(c->Id.Target->OSType, "linux");
  EXPECT_TRUE(c->Running);
  EXPECT_EQ(c->StopTimeout, 3);
  EXPECT_FALSE(c->AutoRemove);
  EXPECT_EQ(c->Labels.at("com.example"), "x");
  EXPECT_EQ(c->Binds, std::vector<std::string>{"/tmp"});
  // The recorded stop time-out of 3 seconds plus a margin of 5.
  EXPECT_EQ(StopWait(*c), 8s);
  // The reference follows "--", so it is never read as an option.
  const auto& inspect = runner.calls[1].args;
  EXPECT_EQ(std::vector<std::string>(inspect.end() - 2, inspect.end()),
            (std::vector<std::string>{"--", "rec1"}));
}

TEST_F(fixture, BadReferencesAndEngineAnswersAreRefused) {
  bool running = true, present = false;
  int stops = 0;
  engine(running, present, stops);
  // The script still answers "info", so the fresh binding succeeds and the plain "not found" error
  // comes through.
  auto gone = cli.Inspect(Context::Background(), "nosuch");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrContainerNotFound));
  EXPECT_EQ(gone.error().Message(), "container not found");

  runner.calls.clear();
  // A path, an option, an overlong name, a control character and an empty string. The literal is
  // split after \x01 because the b would otherwise be read as a third hex digit.
  for (const std::string& ref : std::vector<std::string>{"../x", "-v", std::string(10000, 'a'), "a\x01" "b", ""}) {
    auto r = cli.Inspect(Context::Background(), ref);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidReference)) << r.error().Message();
  }
  // The references are refused before binding, so not even "info" is sent.
  EXPECT_TRUE(runner.calls.empty());

  // Garbage where JSON belongs, and a listing line that is not a JSON string.
  runner.answer = [](const std::vector<std::string>& a) -> procrun::Output {
    if (a[2] == "info") return ok(recorded::kInfo);
    // The first line is a proper ID; the listing fails all the same, because one bad line spoils
    // the whole.
    if (a[2] == "ps") return ok("\"" + std::string(64, 'a') + "\"\nnot json\n");
    return ok("<html>");
  };
  EXPECT_FALSE(cli.Inspect(Context::Background(), "rec1"));
  EXPECT_FALSE(cli.ListIDs(Context::Background()));
  runner.answer = [](const std::vector<std::string>& a) -> procrun::Output {
    if (a[2] == "info") return ok(recorded::kInfo);
    // Valid JSON this time, so it passes the decoding and is stopped by the ID check instead.
    return ok("\"ABC\"\n");  // not a full lower-case ID
  };
  auto ids = cli.ListIDs(Context::Background());
  ASSERT_FALSE(ids);
  EXPECT_TRUE(Is(ids.error(), ErrIdentityChanged));
}

TEST_F(fixture, FailuresNameTheSubcommandAndSummariseStandardError) {
  runner.answer = [](const std::vector<std::string>&) {
    // Colour codes, a tab and a line break in the middle, all of which the expected message shows
    // reduced to plain words on one line.
    return failed("\x1b[31mCannot connect\x1b[0m to\tthe\nDocker daemon\n");
  };
  auto r = cli.ListIDs(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDockerUnavailable));
  EXPECT_EQ(r.error().Message(),
            "docker info: docker unavailable: exit status 1: Cannot connect to the Docker daemon");

  // What the client prints when its daemon does not answer (exit status 0).
  runner.answer = [](const std::vector<std::string>&) {
    // There is no "ID" field, and that is what makes bindNow turn to the server errors although
    // the client succeeded.
    return ok(R"({"ServerErrors":["Cannot connect to the Docker daemon at unix:///run/t.sock. Is the docker daemon running?"],"ClientInfo":{"Debug":false,"Context":"default"}})");
  };
  r = cli.ListIDs(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDockerUnavailable));
  EXPECT_EQ(r.error().Message(),
            "docker info: docker unavailable: Cannot connect to the Docker daemon at "
            "unix:///run/t.sock. Is the docker daemon running?");

  runner.answer = [](const std::vector<std::string>&) {
    procrun::Output o;
    o.started = true;
    // Reported as started and without an exit status, so it takes the time-out branch and its
    // message has no standard error summary.
    o.error = ErrDeadlineExceeded;
    return o;
  };
  r = cli.ListIDs(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "docker info: docker unavailable: context deadline exceeded");
  EXPECT_NE(Diagnostic(r.error()).find("Docker timed out"), std::string::npos);
}

TEST_F(fixture, StopHandsEvidenceOverBeforeSendingAndNothingWhenRefused) {
  bool running = true, present = true;
  int stops = 0;
  engine(running, present, stops);
  auto c = cli.Inspect(Context::Background(), "rec1");
  ASSERT_TRUE(c);
  const Identity rec = c->Id;

  // A failing before-send stops the command from going out.
  Error err = cli.Stop(Context::Background(), rec,
                       [](const Container&) { return Error("journal is full"); });
  EXPECT_TRUE(Is(err, ErrActionNotSent));
  EXPECT_EQ(stops, 0);

  // Drops the calls of the refused attempt, so the sequence below belongs to the second stop
  // alone.
  runner.calls.clear();
  std::optional<Container> seen;
  err = cli.Stop(Context::Background(), rec, [&](const Container& live) {
    seen = live;
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(stops, 1);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Running);
  EXPECT_EQ(seen->Id.StartedAt, rec.StartedAt);
  // Binding, identity check, namesake test and the stop, then a second binding and inspection to
  // see the outcome. "info" appears twice because no session remembers the first answer.
  EXPECT_EQ(runner.subcommands(),
            (std::vector<std::string>{"info", "container inspect", "ps --all", "stop", "info",
                                      "container inspect"}));
  // The stop waits for the container's own time-out plus the margin.
  EXPECT_EQ(runner.calls[3].timeout, 8s);

  // An identity recorded with another creation time is never acted on.
  Identity other = rec;
  // The ID still matches, so one second of difference in the creation time is all that tells the
  // two identities apart.
  other.Created += 1s;
  running = true;
  err = cli.Stop(Context::Background(), other, nullptr);
  EXPECT_TRUE(Is(err, ErrActionNotSent));
  // Both errors are joined: one says that nothing was sent, the other says why.
  EXPECT_TRUE(Is(err, ErrIdentityChanged));
  EXPECT_EQ(stops, 1);
}

// Within one session (a sweep), what the actions share is asked once: one binding, one joint
// inspection and one joint namesake test; the inspection after a stop serves the next look.
// The checks just before the stop still go to the engine, and whatever the joint steps cannot
// clear is asked alone, as outside a session.
TEST_F(fixture, ASessionAsksTheEngineOnceForWhatItsActionsShare) {
  bool running = true, present = true;
  int stops = 0;
  engine(running, present, stops);
  auto c = cli.Inspect(Context::Background(), "rec1");
  ASSERT_TRUE(c);
  const Identity rec = c->Id;

  struct Case {
    const char* name;
    bool namesake;  // a container is named like the full ID
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"clear", false,
       {"info", "container inspect", "container inspect", "ps --all", "stop", "container inspect"}},
      // The joint test's output clears nothing: the ID's own test then refuses the stop.
      {"namesake", true, {"info", "container inspect", "container inspect", "ps --all", "ps --all"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    running = true;
    stops = 0;
    // A copy, because the replacement below calls the original script, and runner.answer by then
    // holds the replacement itself.
    auto answer = runner.answer;
    if (tc.namesake) {
      runner.answer = [&, answer](const std::vector<std::string>& a) {
        if (a[2] == "ps" && std::find(a.begin(), a.end(), "--filter") != a.end()) {
          // What the line says does not matter: any output at all keeps the joint test from
          // clearing the ID.
          return ok("\"0123\"\n");
        }
        return answer(a);
      };
    }
    auto session = std::make_shared<Session>();
    // Announces the recorded container, so the joint inspection and the joint namesake test have
    // an ID to work on.
    session->Expect({rec});
    // The target lets the session find its entries: bind looks up a remembered binding only when a
    // target is already known.
    const Context ctx = WithTarget(WithSession(Context::Background(), session), *rec.Target);
    runner.calls.clear();
    auto seen = cli.Inspect(ctx, rec.ID);
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_TRUE(seen->Running);
    Error err = cli.Stop(ctx, rec, nullptr);
    EXPECT_EQ(runner.subcommands(), tc.sent);
    EXPECT_EQ(stops, tc.namesake ? 0 : 1);
    if (tc.namesake) {
      EXPECT_TRUE(Is(err, ErrNameIsFullID)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
      // The look after the stop is lent once, then the engine is asked again.
      runner.calls.clear();
      auto after = cli.Inspect(ctx, rec.ID);
      ASSERT_TRUE(after);
      EXPECT_FALSE(after->Running);
      EXPECT_TRUE(runner.calls.empty());
      // The lent answer is used up, so this look costs one inspection, but still no "info", since
      // the binding is remembered.
      ASSERT_TRUE(cli.Inspect(ctx, rec.ID));
      EXPECT_EQ(runner.subcommands(), (std::vector<std::string>{"container inspect"}));
    }
    runner.answer = answer;
  }

  // A container gone is reported missing only after the engine answered a fresh binding.
  auto session = std::make_shared<Session>();
  session->Expect({rec});
  const Context ctx = WithTarget(WithSession(Context::Background(), session), *rec.Target);
  // Uses up the joint inspection while the container exists, so the next look has to go to the
  // engine.
  ASSERT_TRUE(cli.Inspect(ctx, rec.ID));
  present = false;
  runner.calls.clear();
  auto gone = cli.Inspect(ctx, rec.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrContainerNotFound));
  // The remembered binding serves the first command; "info" follows only because the container was
  // missing.
  EXPECT_EQ(runner.subcommands(), (std::vector<std::string>{"container inspect", "info"}));
}

TEST_F(fixture, RemoveKeepsATakenBackContainerAndListsIDsFirst) {
  bool running = false, present = true;
  int stops = 0;
  engine(running, present, stops);
  auto c = cli.Inspect(Context::Background(), "rec1");
  ASSERT_TRUE(c);
  Identity rec = c->Id;

  Identity older = rec;
  // Same container, different start time: it was started again after this record was made, so
  // Remove keeps it and reports no error.
  older.StartedAt = "2020-01-01T00:00:00Z";
  auto [kept, err] = cli.Remove(Context::Background(), older, nullptr);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(err);
  EXPECT_TRUE(present);

  Identity unknown = rec;
  // Without a recorded start time a restart cannot be ruled out, so the removal is refused with an
  // error and not reported as kept.
  unknown.StartedAt.clear();
  std::tie(kept, err) = cli.Remove(Context::Background(), unknown, nullptr);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(Is(err, ErrStartUnverified));
  EXPECT_TRUE(present);

  std::vector<std::string> before;
  std::tie(kept, err) = cli.Remove(Context::Background(), rec, [&](const auto& ids) {
    before = ids;
    return Error();
  });
  EXPECT_FALSE(kept);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(present);
  // The callback still sees the container in the list, because the listing is taken before "rm" is
  // sent.
  EXPECT_EQ(before, std::vector<std::string>{recorded::kRunningID});
}

TEST_F(fixture, ListingInspectsInBatchesOfAHundred) {
  std::vector<std::string> ids;
  // Distinct IDs of 64 hexadecimal digits, counting from 1, so that each passes the full-ID check
  // and the order can be verified.
  for (int i = 0; i < 250; ++i) ids.push_back(fmt::format("{:064x}", i + 1));
  runner.answer = [&](const std::vector<std::string>& a) -> procrun::Output {
    if (a[2] == "info") return ok(recorded::kInfo);
    if (a[2] == "ps") {
      std::string out;
      for (const auto& id : ids) out += "\"" + id + "\"\n";
      return ok(out);
    }
    std::string out = "[";
    // The references start at index 5, after the target pair, "container", "inspect" and "--".
    // They are answered in the order asked, which List insists on.
    for (std::size_t i = 5; i < a.size(); ++i) {
      if (i > 5) out += ",";
      out += fmt::format(R"({{"Id":"{}","Created":"2024-01-01T00:00:00Z","Name":"/n{}","State":{{"Running":false,"StartedAt":"0001-01-01T00:00:00Z"}}}})",
                         a[i], i);
    }
    return ok(out + "]");
  };
  auto all = cli.List(Context::Background());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ(all->back().Id.ID, ids.back());
  // A container never started has the engine's zero start time, a known start time.
  EXPECT_EQ(all->front().Id.StartedAt, "0001-01-01T00:00:00Z");
  std::vector<std::size_t> batches;
  for (const auto& call : runner.calls) {
    // Subtracting the same five leading arguments leaves the number of containers in the batch.
    if (call.args[2] == "container") batches.push_back(call.args.size() - 5);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{100, 100, 50}));
}

}  // namespace
}  // namespace yeld::docker
