/*
 * Drives the Podman client against a scripted runner, so no real podman process is started. A test
 * sets the runner's answer, calls one step of the CLI, then checks the result and, where it
 * matters, the commands and environment the runner recorded. The Container and Credential tests
 * need no fixture: they build values by hand and check the rules on stop times, restarts and
 * stored keys.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/extres/extres.h"
#include "podman/podman.h"
#include "podman/provider.h"

namespace yeld::podman {
namespace {

procrun::Output ok(std::string out) {
  procrun::Output o;
  o.out = std::move(out);
  o.exit_code = 0;
  o.started = true;
  return o;
}

// Builds a process that ran and exited with an error, as opposed to one that never started. The
// text is copied into `err` first because the typed error then moves it away.
procrun::Output failed(std::string err) {
  procrun::Output o;
  o.err = err;
  o.exit_code = 125;
  o.started = true;
  o.error = Error::Typed(procrun::ExitError{125, std::move(err)});
  return o;
}

// What "podman info --format json" prints, cut to what is read, in Podman's own letter case.
std::string info(bool remote, const std::string& graph, bool rootless = false,
                 const std::string& host = "box") {
  // Doubled braces print as single ones, and the booleans print as JSON's true and false. The
  // arguments follow the order of the text, not of the parameters, and strings go in unescaped, so
  // they must hold no quotes or backslashes.
  return fmt::format(
      R"({{"host": {{"hostname": "{}", "os": "linux", "serviceIsRemote": {},
          "remoteSocket": {{"path": "/run/podman/podman.sock"}},
          "security": {{"rootless": {}}}}},
          "store": {{"graphRoot": "{}", "graphDriverName": "vfs"}}}})",
      host, remote, rootless, graph);
}

constexpr std::string_view kID = "041a02106cc72a1c449829437e2e401225171fd38c552f9851a684ecaa4c1a17";

struct fixture : ::testing::Test {
  // The process ID keeps test processes that run at the same time out of each other's directory.
  std::string dir = ::testing::TempDir() + "/podmanbin" + std::to_string(::getpid());
  procrun::MapEnv env;
  struct runner : procrun::Runner {
    std::function<procrun::Output(const std::vector<std::string>&)> answer;
    mutable std::vector<procrun::Command> calls;
    procrun::Output Run(const Context&, const procrun::Command& cmd) const override {
      // Recorded before answering, so a failed command is in the list too. `answer` has to be set
      // before a command goes out, since calling an empty std::function throws.
      calls.push_back(cmd);
      return answer(cmd.args);
    }
  } run;
  CLI cli;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    FILE* f = std::fopen((dir + "/podman").c_str(), "w");
    std::fclose(f);
    // The empty file needs the execute bit to pass for a program on the search path; PATH then
    // holds this directory alone, so an installed podman is not picked up.
    std::filesystem::permissions(dir + "/podman", std::filesystem::perms::owner_all);
    env.Set("PATH", dir);
    // The client keeps plain pointers to these fixture members, so a test changes them in place
    // and the client sees the change.
    cli.runner = &run;
    cli.env = &env;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  bool hasVar(const procrun::Command& c, std::string_view name) const {
    for (const std::string& e : c.env) {
      // The added "=" stops a longer name with the same beginning from matching. The comparison
      // keeps letter case, which the lower-case variable test relies on.
      if (e.rfind(std::string(name) + "=", 0) == 0) return true;
    }
    return false;
  }
};

// How the first binding selects and pins the service, and which flags every command carries.
TEST_F(fixture, FirstBindingPinsTheServiceThatAnswered) {
  // `remote` is what the service reports about itself, not the mode expected: the host-only row
  // reports false yet expects an engine ID starting "remote|", because a URL makes the target
  // remote. The padded " dev " and " main " must come out trimmed.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    bool remote;
    std::string connections;  // the answer to "system connection list", "" to fail it
    std::vector<std::string> flags;
    std::string endpoint, engine;
  } cases[] = {
      {"connection wins over host", {{"CONTAINER_CONNECTION", " dev "}, {"CONTAINER_HOST", "ssh://x"}},
       true, "", {"--connection", "dev"}, "connection://dev", "remote|box|rootless=false|/g"},
      {"host alone is the URL", {{"CONTAINER_HOST", "unix:///run/p.sock"}}, false, "",
       {"--url", "unix:///run/p.sock"}, "unix:///run/p.sock", "remote|box|rootless=false|/g"},
      {"blank connection is unset", {{"CONTAINER_CONNECTION", "   "}}, false, "", {},
       "local:///g", "local|box|rootless=false|/g"},
      {"remote default connection", {}, true,
       R"([{"Name":"other","Default":false},{"Name":" main ","Default":true}])", {"--connection", "main"},
       "connection://main", "remote|box|rootless=false|/g"},
      {"remote without connections", {}, true, "null", {}, "remote:///g",
       "remote|box|rootless=false|/g"},
      {"remote whose list fails", {}, true, "", {}, "remote:///g", "remote|box|rootless=false|/g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row without the variables of the one before; the assignment keeps the object the
    // client points to.
    env = procrun::MapEnv();
    env.Set("PATH", dir);
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    run.calls.clear();
    run.answer = [&](const std::vector<std::string>& a) {
      // Compares whole arguments, so the "--connection" flag of a bound command is not taken for a
      // request to list connections.
      if (std::find(a.begin(), a.end(), "connection") != a.end()) {
        return c.connections.empty() ? failed("Error: no connections") : ok(c.connections);
      }
      return ok(info(c.remote, "/g"));
    };
    auto bound = cli.bind(Context::Background());
    ASSERT_TRUE(bound) << bound.error().Message();
    EXPECT_EQ(bound->target->Endpoint(), c.endpoint);
    EXPECT_EQ(bound->target->EngineID, c.engine);
    // Drops the calls made while binding, so the count below covers the one command under test.
    run.calls.clear();
    (void)bound->runBefore(Context::Background(), nullptr, {"ps"});
    ASSERT_EQ(run.calls.size(), 1u);
    std::vector<std::string> want = c.flags;
    want.push_back("ps");
    EXPECT_EQ(run.calls[0].args, want);
    // Once bound, the flags carry the choice of service; a variable left in the child's
    // environment could compete with them.
    EXPECT_FALSE(hasVar(run.calls[0], "CONTAINER_CONNECTION"));
    EXPECT_FALSE(hasVar(run.calls[0], "CONTAINER_HOST"));
  }
}

// With no target pinned, the child still needs the caller's own variables to find its service. A
// blank one selects nothing and is removed.
TEST_F(fixture, UnboundChildrenKeepTheVariablesUnlessBlank) {
  env.Set("container_host", "unix:///lower.sock");
  env.Set("CONTAINER_CONNECTION", " ");
  run.answer = [](const std::vector<std::string>&) { return ok("[]"); };
  (void)cli.runBefore(Context::Background(), nullptr, {"ps"});
  EXPECT_TRUE(hasVar(run.calls[0], "container_host"));
  EXPECT_FALSE(hasVar(run.calls[0], "CONTAINER_CONNECTION"));
}

// A recorded target reached again: another engine or storage is refused by its binding.
TEST_F(fixture, ARecordedTargetIsCheckedAgain) {
  Target recorded;
  recorded.Mode = "remote";
  recorded.Connection = "dev";
  recorded.GraphRoot = "/g";
  recorded.Hostname = "box";
  recorded.Rootless = true;
  recorded.OSType = "linux";
  // Has to agree with the fields above, because the row that succeeds compares the whole target,
  // engine ID included.
  recorded.EngineID = "remote|box|rootless=true|/g";
  // An empty `refusal` means the binding must succeed; otherwise it is a fragment to look for in
  // the message. The middle rows change one fact at a time, so each shows that rootless mode,
  // storage root and host all count.
  const struct {
    std::string name, answer, refusal;
  } cases[] = {
      {"same service", info(true, "/g", true), ""},
      {"rootful where rootless was recorded", info(true, "/g", false),
       R"(engine "remote|box|rootless=false|/g" (expected "remote|box|rootless=true|/g") at connection://dev)"},
      {"another storage root", info(true, "/other", true), R"(engine "remote|box|rootless=true|/other")"},
      {"another host", info(true, "/g", true, "elsewhere"), R"(engine "remote|elsewhere|rootless=true|/g")"},
      {"no storage and no socket", R"({"host": {"hostname": "box"}, "store": {}})", "podman endpoint or storage changed"},
      {"not JSON", "podman says hello", "parse podman info: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run.answer = [&](const std::vector<std::string>&) { return ok(c.answer); };
    // The recorded target reaches the binding through the context, which makes this a check
    // against a record rather than a first choice.
    auto bound = cli.bind(WithTarget(Context::Background(), recorded));
    if (c.refusal.empty()) {
      ASSERT_TRUE(bound) << bound.error().Message();
      EXPECT_EQ(*bound->target, recorded);
      continue;
    }
    ASSERT_FALSE(bound);
    EXPECT_NE(bound.error().Message().find(c.refusal), std::string::npos) << bound.error().Message();
  }
  // Without an engine ID the storage root still decides.
  recorded.EngineID.clear();
  run.answer = [&](const std::vector<std::string>&) { return ok(info(true, "/other", true)); };
  auto bound = cli.bind(WithTarget(Context::Background(), recorded));
  ASSERT_FALSE(bound);
  EXPECT_TRUE(Is(bound.error(), ErrTargetChanged));
  EXPECT_NE(bound.error().Message().find(R"(storage "/other" (expected "/g"))"), std::string::npos);
}

TEST_F(fixture, ALocalServiceWithoutStorageRootIsRefused) {
  run.answer = [](const std::vector<std::string>&) {
    // The reply does not say the service is remote, so it counts as local. Its socket path does
    // not make up for a storage root that is only a space.
    return ok(R"({"host": {"remoteSocket": {"path": "/run/p.sock"}}, "store": {"graphRoot": " "}})");
  };
  auto bound = cli.bind(Context::Background());
  ASSERT_FALSE(bound);
  EXPECT_TRUE(Is(bound.error(), ErrTargetChanged));
}

// Only a single-reference inspection whose error names the reference is "not found".
TEST_F(fixture, NotFoundOnlyForTheReferenceAsked) {
  // The rows cover letter case, a quoted name, an error about another container, and two
  // references in one command, where the right name is still not enough.
  const struct {
    std::vector<std::string> args;
    std::string err;
    bool notFound;
  } cases[] = {
      {{"container", "inspect", "--", "web"}, "Error: NO SUCH CONTAINER: web\n", true},
      {{"container", "inspect", "--", "web"}, "Error: no container with name or ID \"web\" found", true},
      {{"container", "inspect", "--", "web"}, "Error: no such container: other", false},
      {{"container", "inspect", "--", "web", "db"}, "Error: no such container: web", false},
  };
  for (const auto& c : cases) {
    run.answer = [&](const std::vector<std::string>&) { return failed(c.err); };
    auto out = cli.runBefore(Context::Background(), nullptr, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(Is(out.error(), ErrContainerNotFound), c.notFound) << c.err;
    // Every failure here is one or the other: what is not "not found" must be unavailable, and
    // must match the contract's sentinel as well.
    EXPECT_EQ(Is(out.error(), ErrPodmanUnavailable), !c.notFound) << c.err;
    EXPECT_EQ(Is(out.error(), extres::ErrResourceUnavailable), !c.notFound) << c.err;
  }
}

TEST_F(fixture, ARefusedCallbackSendsNothing) {
  // The runner would succeed if asked, so the failure below can come only from the callback.
  run.answer = [](const std::vector<std::string>&) { return ok(""); };
  auto out = cli.runBefore(Context::Background(), [] { return Error("journal full"); }, {"stop", "--", "x"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(run.calls.empty());
  EXPECT_TRUE(Is(out.error(), ErrActionNotSent));
  EXPECT_TRUE(Is(out.error(), extres::ErrResourceActionNotSent));
}

TEST(Container, StopWaitAndPodMembership) {
  Container c;
  // No `os` means no target at all, which differs from a target with an empty one. Windows gives
  // 30 + 5 = 35 s, an explicit 0 gives 0 + 5 = 5 s, and -1 skips the sum for 24 hours.
  const struct {
    std::optional<std::string> os;
    std::optional<int64_t> timeout;
    Duration want;
  } waits[] = {
      {std::nullopt, std::nullopt, std::chrono::seconds(15)},
      {"windows", std::nullopt, std::chrono::seconds(35)},
      {"LINUX", std::nullopt, std::chrono::seconds(15)},
      {"", std::nullopt, std::chrono::seconds(15)},
      {"linux", 0, std::chrono::seconds(5)},
      {"linux", -1, std::chrono::hours(24)},
  };
  for (const auto& w : waits) {
    c.Id.Target.reset();
    if (w.os) c.Id.Target = Target{.OSType = *w.os};
    c.StopTimeout = w.timeout;
    EXPECT_EQ(c.StopWait(), w.want) << w.os.value_or("none");
  }
  // Whitespace alone is no pod name, and the infra flag is then enough by itself while Pod stays
  // blank.
  c.Pod = " \t";
  EXPECT_FALSE(c.InPod());
  c.IsInfra = true;
  EXPECT_TRUE(c.InPod());
}

TEST(Container, ReclaimedComparesStartTimes) {
  Identity recorded;
  // Not running by default, so the start times decide in every step below.
  Container now;
  EXPECT_FALSE(now.Reclaimed(recorded).first);  // never started, none recorded
  now.Id.StartedAt = "2026-12-29T10:00:00Z";
  EXPECT_TRUE(now.Reclaimed(recorded).first);  // a first start by hand
  recorded.StartedAt = now.Id.StartedAt;
  EXPECT_FALSE(now.Reclaimed(recorded).first);
  // A recorded start that the engine no longer reports cannot be compared, so the answer is an
  // error rather than a guess.
  now.Id.StartedAt.clear();
  EXPECT_NE(now.Reclaimed(recorded).second.Message().find("cannot verify podman container start"),
            std::string::npos);
}

// The credential is the stored form: the key pins the engine, and a key that is not the
// payload's own is refused.
TEST(Credential, KeyAndPayloadMustAgree) {
  Identity id;
  id.ID = std::string(kID);
  // Must not be zero, since Identity::Valid refuses an identity without a creation time.
  id.Created = Time(std::chrono::seconds(1798557658));
  id.Name = "web";
  id.ShortID = id.ID.substr(0, 12);
  id.Target = Target{.Mode = "local", .GraphRoot = "/g", .EngineID = "local|box|rootless=false|/g"};
  const extres::Credential cred = EncodeContainerCredential(id);
  EXPECT_EQ(cred.Key, fmt::format("podman:local:///g/local|box|rootless=false|/g/{}", kID));
  EXPECT_EQ(cred.Display, "podman:web (041a02106cc7)");
  // Validation and comparison work on the credential alone, so a null client will do until Verify.
  ContainerProvider p(nullptr);
  EXPECT_FALSE(p.Validate(cred));
  extres::Credential blankKey = cred;
  blankKey.Key.clear();
  // A credential without key and kind is still accepted; a key that is present must match the
  // payload, as the next case shows.
  blankKey.Kind.clear();
  EXPECT_FALSE(p.Validate(blankKey));
  extres::Credential moved = cred;
  moved.Key = "podman:local:///elsewhere/x/" + id.ID;
  EXPECT_TRUE(Is(p.Validate(moved), extres::ErrResourceIdentityChanged));
  Identity noEngine = id;
  noEngine.Target->EngineID.clear();
  EXPECT_TRUE(Is(p.Validate(EncodeContainerCredential(noEngine)), ErrIdentityChanged));
  // The keys differ here, so sameness has to come from the payload.
  EXPECT_TRUE(p.SameIdentity(cred, blankKey));
  // With no client to ask, the verdict is Unavailable, not that the container is gone.
  auto [o, err] = p.Verify(Context::Background(), cred);
  EXPECT_EQ(o.Verdict, extres::Verdict::Unavailable);
  EXPECT_TRUE(Is(err, extres::ErrResourceUnavailable));
}

}  // namespace
}  // namespace yeld::podman
