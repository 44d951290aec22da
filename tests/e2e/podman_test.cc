// `yeld podman` with containers of a real, private Podman: registration, the stop at expiry,
// resurrection and purge, a `yeld` killed at each engine step, the containers it refuses, and a
// storage that changed under a registered container.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ledger/state.h"
#include "e2e/e2e_support.h"
#include "support/podman_engine.h"

namespace yeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A home whose `podman` is a wrapper of the real client with the engine's settings: it notes
// every subcommand in a log and, when told, kills `yeld` right after the engine carried it out.
class PodmanHome : public Home {
 public:
  explicit PodmanHome(const testing::PodmanEngine& engine) : engine_(engine) {
    bin_ = root() + "/bin";
    log_ = root() + "/podman.log";
    stdfs::create_directories(bin_);
    std::ofstream script(bin_ + "/podman");
    script << "#!/bin/sh\n"
              "sub=\n skip=\n"
              "for a in \"$@\"; do\n"
              "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
              "  case \"$a\" in --connection|--url) skip=1; continue;; esac\n"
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
    stdfs::permissions(bin_ + "/podman", stdfs::perms::owner_all);
    Set("PATH", bin_ + ":/usr/bin:/bin:/usr/sbin:/sbin");
    for (const std::string& entry : engine.env) {
      Set(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
    }
  }

  int sent(const std::string& sub) const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == sub;
    return n;
  }
  // Runs yeld; a failure says what it printed.
  ::testing::AssertionResult Succeeds(const std::vector<std::string>& args) const {
    Ran r = Yeld(args);
    if (r.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "yeld exited " << r.code << "\n" << r.err << r.out;
  }
  void killAt(const std::string& sub) { Set("KILL_AT", sub); }
  void noKill() {
    Set("KILL_AT", "");
    std::error_code ec;
    stdfs::remove(root() + "/killed", ec);
  }
  // Podman says "stopped" for a stopped container whose clean-up has not run yet, which a loaded
  // machine shows for a while: it has exited all the same.
  std::string state(const std::string& name) const {
    const std::string s = engine_.Run({"container", "inspect", "--format", "{{.State.Status}}", name});
    return s == "stopped" ? "exited" : s;
  }
  void retentionOver() const {
    ASSERT_FALSE(Edit([](ledger::State& st) {
      for (auto& b : st.Burials) b.PurgeAt = b.BuriedAt - 1s;
      return Error();
    }));
  }

 private:
  const testing::PodmanEngine& engine_;
  std::string bin_, log_;
};

std::string unique(const std::string& stem) {
  static int n = 0;
  return stem + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// A stop time-out of one second keeps the stops short; the container leaves on TERM anyway.
const std::vector<std::string> kQuick = {"--stop-timeout", "1"};

TEST(PodmanE2E, ExpiryStopsResurrectionStartsPurgeRemoves) {
  YELD_REQUIRE_PODMAN(engine);
  PodmanHome home(engine);
  const std::string name = unique("p1-");
  const std::string id = engine.RunContainer(name, kQuick);
  const std::string shown = "podman:" + name + " (" + id.substr(0, 12) + ")";

  Ran added = home.Yeld({"podman", "add", name, "2s"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find(shown + "  expires "), std::string::npos) << added.out;
  Ran json = home.Yeld({"podman", "list", "--json"});
  EXPECT_NE(json.out.find("\"kind\": \"podman-container\""), std::string::npos) << json.out;
  EXPECT_EQ(home.Yeld({"docker", "list"}).out, "no containers are tracked\n");
  // Pinned to the storage that answered.
  const ledger::State pinned = home.Ledger();
  ASSERT_EQ(pinned.Items.size(), 1u);
  EXPECT_NE(pinned.Items[0].External->Payload.bytes.find("\"graphRoot\":\"" + engine.root + "/graph\""),
            std::string::npos)
      << pinned.Items[0].External->Payload.bytes;

  home.Advance(2500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.err;
  EXPECT_NE(swept.out.find("buried " + shown), std::string::npos) << swept.out;
  EXPECT_EQ(home.state(name), "exited");
  EXPECT_EQ(home.Yeld({"podman", "list"}).out, "no Podman containers are tracked\n");

  Ran back = home.Yeld({"resurrect", shown});
  ASSERT_EQ(back.code, 0) << back.err << back.out;
  EXPECT_EQ(home.state(name), "running");

  ASSERT_TRUE(home.Succeeds({"podman", "add", name, "1s"}));
  home.Advance(1500ms);
  ASSERT_TRUE(home.Succeeds({"sweep"}));
  ASSERT_TRUE(home.Succeeds({"purge"}));
  EXPECT_EQ(home.state(name), "exited") << "removed before its retention";
  home.retentionOver();
  Ran purged = home.Yeld({"purge"});
  ASSERT_EQ(purged.code, 0) << purged.err << purged.out;
  EXPECT_TRUE(engine.Run({"ps", "-aq", "--no-trunc", "--filter", "id=" + id}).empty());
  EXPECT_EQ(home.sent("rm"), 1);
  EXPECT_EQ(home.sent("stop"), 2);
  EXPECT_EQ(home.sent("start"), 1);

  Ran log = home.Yeld({"log"});
  for (const char* line : {"podman-container stop confirmed; writable layer retained",
                           "container running; resurrection confirmed",
                           "podman-container rm confirmed; volumes and images retained"}) {
    EXPECT_NE(log.out.find(line), std::string::npos) << line << "\n" << log.out;
  }
}

// `yeld` killed right after the engine carried out a stop, a start or a removal: the next
// command settles the journaled intent, and the engine is sent that action exactly once.
TEST(PodmanE2E, AContainerThatAsksToBeWaitedForWithoutEndIsStillStopped) {
  YELD_REQUIRE_PODMAN(engine);
  PodmanHome home(engine);
  const std::string name = unique("patient-");
  engine.RunContainer(name, {"--stop-timeout", "9223372036854775807"});
  ASSERT_EQ(home.Yeld({"podman", "add", name, "1s"}).code, 0);
  home.Advance(1500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.out << swept.err;
  EXPECT_NE(swept.out.find("buried podman:" + name), std::string::npos) << swept.out;
  EXPECT_EQ(home.state(name), "exited");
  EXPECT_EQ(home.sent("stop"), 1);
}

TEST(PodmanE2E, KilledAtEachEngineStepIsSettledOnce) {
  YELD_REQUIRE_PODMAN(engine);
  PodmanHome home(engine);
  const std::string name = unique("k-");
  engine.RunContainer(name, kQuick);
  ASSERT_TRUE(home.Succeeds({"podman", "add", name, "1s"}));
  home.Advance(1500ms);

  home.killAt("stop");
  EXPECT_NE(home.Yeld({"sweep"}).code, 0);
  ASSERT_EQ(home.Ledger().ExternalIntents.size(), 1u);
  EXPECT_EQ(home.Ledger().ExternalIntents[0].Phase, "sent");
  EXPECT_EQ(home.state(name), "exited");
  home.noKill();
  Ran settled = home.Yeld({"sweep"});
  EXPECT_NE(settled.out.find("buried podman:" + name), std::string::npos) << settled.out;
  EXPECT_EQ(home.sent("stop"), 1);
  EXPECT_TRUE(home.Ledger().ExternalIntents.empty());
  const int64_t grave = home.Ledger().Burials.at(0).ID;

  home.killAt("start");
  EXPECT_NE(home.Yeld({"resurrect", std::to_string(grave)}).code, 0);
  EXPECT_EQ(home.Ledger().ExternalIntents.at(0).Operation, "start");
  home.noKill();
  Ran back = home.Yeld({"resurrect", std::to_string(grave)});
  EXPECT_EQ(back.code, 0) << back.err << back.out;
  EXPECT_EQ(home.state(name), "running");
  EXPECT_EQ(home.sent("start"), 1);
  EXPECT_TRUE(home.Ledger().Burials.empty());

  ASSERT_TRUE(home.Succeeds({"podman", "add", name, "1s"}));
  home.Advance(1500ms);
  ASSERT_TRUE(home.Succeeds({"sweep"}));
  home.retentionOver();
  home.killAt("rm");
  EXPECT_NE(home.Yeld({"purge"}).code, 0);
  ASSERT_EQ(home.Ledger().ExternalIntents.size(), 1u);
  EXPECT_FALSE(home.Ledger().ExternalIntents[0].RemovalIDs.empty());
  home.noKill();
  Ran purged = home.Yeld({"purge"});
  EXPECT_EQ(purged.code, 0) << purged.err << purged.out;
  EXPECT_EQ(home.sent("rm"), 1);
  EXPECT_TRUE(home.Ledger().Burials.empty());
  EXPECT_TRUE(home.Ledger().ExternalIntents.empty());
}

// Containers whose stop would destroy them or that another system manages are never registered.
TEST(PodmanE2E, PodsAndAutoRemoveContainersAreRefused) {
  YELD_REQUIRE_PODMAN(engine);
  PodmanHome home(engine);
  const std::string pod = unique("pod-");
  engine.Run({"pod", "create", "--infra=false", "--name", pod});
  const std::string member = unique("m-"), gone = unique("rm-");
  engine.RunContainer(member, {"--pod", pod});
  engine.RunContainer(gone, {"--rm"});
  const struct {
    std::string ref, refusal;
  } cases[] = {
      {member, "podman container belongs to a pod; only standalone non-pod containers are supported"},
      {gone, "podman container has AutoRemove enabled; stopping it would delete its writable layer"},
      {unique("none-"), "podman container not found"},
      {"/../x", "invalid container name or ID"},
  };
  for (const auto& c : cases) {
    Ran r = home.Yeld({"podman", "add", "--", c.ref, "1h"});
    EXPECT_EQ(r.code, 1) << c.ref;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << c.ref << ": " << r.err;
  }
  EXPECT_EQ(home.Yeld({"podman", "list", "--json"}).out, "[]\n");
  EXPECT_EQ(home.state(member), "running");
  EXPECT_EQ(home.state(gone), "running");
}

// The client now reaches another storage: the stop is refused before anything is sent, and the
// container keeps running until its own storage is back.
TEST(PodmanE2E, AChangedStorageIsRefusedBeforeAnythingIsSent) {
  YELD_REQUIRE_PODMAN(engine);
  PodmanHome home(engine);
  const std::string name = unique("s-");
  engine.RunContainer(name, kQuick);
  ASSERT_TRUE(home.Succeeds({"podman", "add", name, "1s"}));
  home.Advance(1500ms);

  // Another storage is another engine: its own store, run folder and database.
  const std::string other = home.root() + "/other";
  std::ofstream(other + "-storage.conf") << "[storage]\ndriver = \"vfs\"\ngraphroot = \"" << other
                                         << "/graph\"\nrunroot = \"" << other << "/run\"\n";
  std::ofstream(other + "-containers.conf")
      << "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n"
         "events_logfile_path = \"" << other << "/events.log\"\ntmp_dir = \"" << other
      << "/tmp\"\nstatic_dir = \"" << other << "/libpod\"\n";
  home.Set("CONTAINERS_STORAGE_CONF", other + "-storage.conf");
  home.Set("CONTAINERS_CONF", other + "-containers.conf");
  Ran swept = home.Yeld({"sweep"});
  EXPECT_NE(swept.out.find("podman endpoint or storage changed"), std::string::npos)
      << swept.out << swept.err;
  EXPECT_EQ(home.sent("stop"), 0);
  EXPECT_EQ(home.state(name), "running");
  EXPECT_EQ(home.Ledger().Items.size(), 1u);
  // The stop that was never sent waits in the journal for the next sweep.
  ASSERT_EQ(home.Ledger().ExternalIntents.size(), 1u);
  EXPECT_EQ(home.Ledger().ExternalIntents[0].Phase, "prepared");

  for (const std::string& entry : engine.env) {
    home.Set(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
  }
  Ran again = home.Yeld({"sweep"});
  EXPECT_NE(again.out.find("container is still running; retry original lifespan"),
            std::string::npos)
      << again.out;
  EXPECT_TRUE(home.Ledger().ExternalIntents.empty());
  EXPECT_EQ(home.sent("stop"), 0);
  EXPECT_EQ(home.state(name), "running");
}

}  // namespace
}  // namespace yeld::e2e
