// `yeld` with containers of a real, private Docker engine: registration, the stop at expiry,
// resurrection and purge, a `yeld` killed at each engine step, and containers changed behind
// its back. One engine serves the whole program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/ledger/state.h"
#include "docker/provider.h"
#include "e2e/e2e_support.h"
#include "support/docker_engine.h"

namespace yeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A home whose `docker` is a wrapper of the real client: it notes every subcommand it runs in
// a log and, when told, kills `yeld` right after the engine carried out that step.
class DockerHome : public Home {
 public:
  explicit DockerHome(const testing::DockerEngine& engine) : engine_(engine) {
    bin_ = root() + "/bin";
    log_ = root() + "/docker.log";
    stdfs::create_directories(bin_);
    std::ofstream script(bin_ + "/docker");
    script << "#!/bin/sh\n"
              "sub=\n skip=\n"
              "for a in \"$@\"; do\n"
              "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
              "  case \"$a\" in --host|--context) skip=1; continue;; esac\n"
              "  sub=\"$a\"; break\n"
              "done\n"
              "echo \"$sub\" >> '" << log_ << "'\n"
              "" << engine.client << " \"$@\"; rc=$?\n"
              "if [ -n \"$KILL_AT\" ] && [ \"$sub\" = \"$KILL_AT\" ] && [ ! -e '" << root()
           << "/killed' ]; then\n"
              "  : > '" << root() << "/killed'; kill -9 $PPID\n"
              "fi\n"
              "exit $rc\n";
    script.close();
    stdfs::permissions(bin_ + "/docker", stdfs::perms::owner_all);
    Set("PATH", bin_ + ":/usr/bin:/bin");
    Set("DOCKER_HOST", engine.host);
  }

  // How many times the engine was sent this subcommand.
  int sent(const std::string& sub) const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == sub;
    return n;
  }
  void forgetSent() const { std::ofstream(log_, std::ios::trunc); }
  void killAt(const std::string& sub) { Set("KILL_AT", sub); }
  void noKill() {
    Set("KILL_AT", "");
    std::error_code ec;
    stdfs::remove(root() + "/killed", ec);
  }
  std::string state(const std::string& name) const {
    return engine_.Run({"container", "inspect", "--format", "{{.State.Status}}", name});
  }

  // The graves' purge times moved into the past, as if their retention were over.
  void retentionOver() const {
    ASSERT_FALSE(Edit([](ledger::State& st) {
      for (auto& b : st.Burials) b.PurgeAt = b.BuriedAt - 1s;
      return Error();
    }));
  }

 private:
  const testing::DockerEngine& engine_;
  std::string bin_, log_;
};

std::string unique(const std::string& stem) {
  static int n = 0;
  return stem + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

TEST(DockerE2E, ExpiryStopsResurrectionStartsPurgeRemoves) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  const std::string name = unique("c1-");
  const std::string id = engine.RunContainer(name);

  Ran added = home.Yeld({"docker", "add", name, "2s"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find("docker:" + name + " (" + id.substr(0, 12) + ")  expires "),
            std::string::npos)
      << added.out;
  Ran listed = home.Yeld({"docker", "list"});
  EXPECT_NE(listed.out.find("docker:" + name), std::string::npos);

  home.Advance(2500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.err;
  EXPECT_NE(swept.out.find("buried docker:" + name), std::string::npos) << swept.out;
  EXPECT_EQ(home.state(name), "exited");
  EXPECT_NE(home.Yeld({"graveyard"}).out.find("docker:" + name), std::string::npos);
  EXPECT_EQ(home.Yeld({"docker", "list"}).out, "no containers are tracked\n");

  Ran back = home.Yeld({"resurrect", "docker:" + name + " (" + id.substr(0, 12) + ")"});
  ASSERT_EQ(back.code, 0) << back.err << back.out;
  EXPECT_EQ(home.state(name), "running");

  ASSERT_EQ(home.Yeld({"docker", "add", name, "1s"}).code, 0);
  home.Advance(1500ms);
  ASSERT_EQ(home.Yeld({"sweep"}).code, 0);
  Ran early = home.Yeld({"purge"});
  EXPECT_EQ(engine.Run({"ps", "-aq", "--filter", "name=" + name}).empty(), false);
  home.retentionOver();
  Ran purged = home.Yeld({"purge"});
  ASSERT_EQ(purged.code, 0) << purged.err << purged.out;
  EXPECT_TRUE(engine.Run({"ps", "-aq", "--no-trunc", "--filter", "id=" + id}).empty());
  EXPECT_EQ(home.sent("rm"), 1);

  Ran log = home.Yeld({"log"});
  for (const char* line : {"added", "container expires", "docker stop confirmed; writable layer retained",
                           "resurrected", "container running; resurrection confirmed",
                           "docker rm confirmed; volumes retained"}) {
    EXPECT_NE(log.out.find(line), std::string::npos) << line << "\n" << log.out;
  }
  (void)early;
}

// `yeld` killed right after the engine carried out a stop, a start or a removal: the next
// command settles the journaled intent, and the engine is sent that action exactly once.
TEST(DockerE2E, KilledAtEachEngineStepIsSettledOnce) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  const std::string name = unique("k-");
  engine.RunContainer(name);
  ASSERT_EQ(home.Yeld({"docker", "add", name, "1s"}).code, 0);
  home.Advance(1500ms);

  home.killAt("stop");
  Ran killed = home.Yeld({"sweep"});
  EXPECT_NE(killed.code, 0);
  ASSERT_EQ(home.Ledger().ContainerIntents.size(), 1u);
  EXPECT_EQ(home.Ledger().ContainerIntents[0].Phase, "sent");
  home.noKill();
  Ran settled = home.Yeld({"sweep"});
  EXPECT_NE(settled.out.find("buried docker:" + name), std::string::npos) << settled.out;
  EXPECT_EQ(home.sent("stop"), 1);
  EXPECT_TRUE(home.Ledger().ContainerIntents.empty());
  const int64_t grave = home.Ledger().Burials.at(0).ID;

  home.killAt("start");
  EXPECT_NE(home.Yeld({"resurrect", std::to_string(grave)}).code, 0);
  EXPECT_EQ(home.Ledger().ContainerIntents.at(0).Operation, "start");
  home.noKill();
  Ran back = home.Yeld({"resurrect", std::to_string(grave)});
  EXPECT_EQ(back.code, 0) << back.err << back.out;
  EXPECT_EQ(home.state(name), "running");
  EXPECT_EQ(home.sent("start"), 1);
  EXPECT_TRUE(home.Ledger().Burials.empty());

  ASSERT_EQ(home.Yeld({"docker", "add", name, "1s"}).code, 0);
  home.Advance(1500ms);
  ASSERT_EQ(home.Yeld({"sweep"}).code, 0);
  home.retentionOver();
  home.killAt("rm");
  EXPECT_NE(home.Yeld({"purge"}).code, 0);
  ASSERT_EQ(home.Ledger().ContainerIntents.size(), 1u);
  EXPECT_FALSE(home.Ledger().ContainerIntents[0].RemovalIDs.empty());
  home.noKill();
  Ran purged = home.Yeld({"purge"});
  EXPECT_EQ(purged.code, 0) << purged.err << purged.out;
  EXPECT_EQ(home.sent("rm"), 1);
  EXPECT_TRUE(home.Ledger().Burials.empty());
  EXPECT_TRUE(home.Ledger().ContainerIntents.empty());
}

// A sweep of more due containers than it stops at once: every one is stopped exactly once and
// buried, the engine is bound once for the whole sweep, and a container whose full ID another
// container has as its name is still refused, its namesake untouched.
TEST(DockerE2E, ASweepStopsManyDueContainersOnceEachAndKeepsTheNamesakeCheck) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  std::vector<std::string> names, ids;
  for (int i = 0; i < 11; ++i) {
    names.push_back(unique("many-"));
    ids.push_back(engine.RunContainer(names.back()));
    ASSERT_EQ(home.Yeld({"docker", "add", names.back(), "1s"}).code, 0);
  }
  const std::string shadowed = names.back();
  const std::string namesake = engine.RunContainer(ids.back());  // named like the last one's ID
  home.Advance(1500ms);
  home.forgetSent();

  Ran swept = home.Yeld({"sweep"});
  EXPECT_EQ(swept.code, 1) << swept.err << swept.out;  // one stays to retry
  for (const std::string& name : names) {
    if (name == shadowed) continue;
    EXPECT_NE(swept.out.find("buried docker:" + name), std::string::npos) << swept.out;
    EXPECT_EQ(home.state(name), "exited");
  }
  EXPECT_EQ(home.sent("stop"), 10);
  EXPECT_EQ(home.sent("info"), 1);
  EXPECT_NE(swept.out.find("retry docker:" + shadowed), std::string::npos) << swept.out;
  EXPECT_EQ(home.state(shadowed), "running");
  EXPECT_EQ(home.state(namesake), "running");
  EXPECT_EQ(home.Ledger().Burials.size(), 10u);
  EXPECT_TRUE(home.Ledger().ContainerIntents.empty());
  engine.Run({"rm", "-f", namesake});
}

// `yeld` killed when the first of several stops sent at once has been carried out: every
// intent is left in the phase the ledger holds, the next sweeps settle them all, and each
// container is sent its stop exactly once.
TEST(DockerE2E, KilledAmidStopsSentAtOnceIsSettledOnceEach) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back(unique("wave-"));
    engine.RunContainer(names.back());
    ASSERT_EQ(home.Yeld({"docker", "add", names.back(), "1s"}).code, 0);
  }
  home.Advance(1500ms);
  home.killAt("stop");
  EXPECT_NE(home.Yeld({"sweep"}).code, 0);
  EXPECT_FALSE(home.Ledger().ContainerIntents.empty());
  home.noKill();
  std::string out;
  // A stop sent before the kill may still be under way: the sweep waits for the engine then.
  for (int round = 0; round < 30 && home.Ledger().Burials.size() < names.size(); ++round) {
    out += home.Yeld({"sweep"}).out;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(home.Ledger().Burials.size(), names.size()) << out;
  EXPECT_TRUE(home.Ledger().ContainerIntents.empty());
  EXPECT_EQ(home.sent("stop"), static_cast<int>(names.size()));
  for (const std::string& name : names) EXPECT_EQ(home.state(name), "exited");
}

// Removed, replaced and renamed behind Cairnbox's back.
TEST(DockerE2E, ContainersChangedBehindItsBack) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  const std::string gone = unique("gone-"), replaced = unique("repl-"), renamed = unique("ren-");
  for (const auto& n : {gone, replaced, renamed}) {
    engine.RunContainer(n);
    ASSERT_EQ(home.Yeld({"docker", "add", n, "1s"}).code, 0);
  }
  engine.Run({"rm", "-f", gone});
  engine.Run({"rm", "-f", replaced});
  const std::string namesake = engine.RunContainer(replaced);
  engine.Run({"rename", renamed, renamed + "-new"});
  home.Advance(1500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.err;
  EXPECT_NE(swept.out.find("lost docker:" + gone), std::string::npos) << swept.out;
  EXPECT_NE(swept.out.find("lost docker:" + replaced), std::string::npos) << swept.out;
  EXPECT_NE(swept.out.find("buried docker:" + renamed), std::string::npos) << swept.out;
  EXPECT_EQ(home.state(replaced), "running");  // the namesake is untouched
  EXPECT_EQ(home.state(renamed + "-new"), "exited");
  EXPECT_EQ(home.sent("stop"), 1);
}

// A buried container removed and replaced by a namesake: the resurrection closes the grave as
// lost, says so rather than "resurrected", and leaves the namesake alone.
TEST(DockerE2E, AResurrectionThatFindsANamesakeReportsTheContainerLost) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  const std::string name = unique("swap-");
  engine.RunContainer(name);
  ASSERT_EQ(home.Yeld({"docker", "add", name, "1s"}).code, 0);
  home.Advance(1500ms);
  ASSERT_EQ(home.Yeld({"sweep"}).code, 0);
  const int64_t grave = home.Ledger().Burials.at(0).ID;
  engine.Run({"rm", "-f", name});
  const std::string namesake = engine.RunContainer(name);
  home.forgetSent();

  Ran back = home.Yeld({"resurrect", std::to_string(grave)});
  EXPECT_NE(back.out.find(fmt::format("#{} lost  docker:{}", grave, name)), std::string::npos)
      << back.out << back.err;
  EXPECT_EQ(back.out.find("resurrected"), std::string::npos) << back.out;
  EXPECT_TRUE(home.Ledger().Burials.empty());
  EXPECT_EQ(home.sent("start"), 0);
  EXPECT_EQ(home.state(name), "running");
  engine.Run({"rm", "-f", namesake});
}

TEST(DockerE2E, AContainerThatAsksToBeWaitedForWithoutEndIsStillStopped) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  const std::string name = unique("patient-");
  engine.Run({"run", "-d", "--network", "none", "--stop-timeout", "9223372036854775807", "--name", name,
              engine.image, "/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
  ASSERT_EQ(home.Yeld({"docker", "add", name, "1s"}).code, 0);
  home.Advance(1500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.out << swept.err;
  EXPECT_NE(swept.out.find("buried docker:" + name), std::string::npos) << swept.out;
  EXPECT_EQ(home.state(name), "exited");
  EXPECT_EQ(home.sent("stop"), 1);
}

TEST(DockerE2E, NotAContainerReferenceIsRefusedBeforeTheEngine) {
  YELD_REQUIRE_DOCKER(engine);
  DockerHome home(engine);
  for (const std::string& ref : {std::string("../x"), std::string("-v"), std::string(10240, 'a'),
                                 std::string("a\tb")}) {
    Ran r = home.Yeld({"docker", "add", "--", ref, "1h"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("invalid container name or ID"), std::string::npos) << r.err;
  }
  EXPECT_EQ(home.sent("info") + home.sent("container"), 0);
  Ran one = home.Yeld({"docker", "add", "web"});
  EXPECT_NE(one.err.find("accepts 2 arg(s), received 1"), std::string::npos) << one.err;
  EXPECT_EQ(home.Yeld({"docker", "list", "--json"}).out, "[]\n");
}

TEST(DockerE2E, DoctorChecksReportTheEngine) {
  YELD_REQUIRE_DOCKER(engine);
  procrun::MapEnv env;
  env.Set("PATH", "/usr/bin:/bin");
  env.Set("DOCKER_HOST", engine.host);
  auto cli = std::make_shared<docker::CLI>();
  cli->env = &env;
  docker::ContainerProvider up(cli);
  auto [code, err] = up.Available(Context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(up.Diagnose(Context::Background(), {}).at(1).Summary, "docker-available");

  procrun::MapEnv downEnv = env;
  downEnv.Set("DOCKER_HOST", "unix://" + engine.root + "/nothing.sock");
  auto downCli = std::make_shared<docker::CLI>();
  downCli->env = &downEnv;
  docker::ContainerProvider down(downCli);
  std::tie(code, err) = down.Available(Context::Background());
  EXPECT_EQ(code, "docker-unavailable");
  auto checks = down.Diagnose(Context::Background(), {});
  EXPECT_EQ(checks.at(0).Summary, "docker-targets-ok");
  EXPECT_EQ(checks.at(1).Status, "INFO");
  EXPECT_NE(checks.at(1).Detail.find("Docker unavailable; container discovery skipped: docker info"),
            std::string::npos)
      << checks.at(1).Detail;
}

}  // namespace
}  // namespace yeld::e2e
