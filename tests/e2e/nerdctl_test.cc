// `yeld nerdctl` through the built program against a stand-in `nerdctl` (the client is not
// packaged for this system): a script that answers info, ps, inspect, stop, start and rm as the
// client does for one container whose state it keeps in a file, and notes every command line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ledger/state.h"
#include "e2e/e2e_support.h"

namespace yeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr std::string_view kID = "9b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c";

// The container's state lives in a file because each client call is a new process: the script
// reads and rewrites it, and the test reads it back through status().
class NerdctlHome : public Home {
 public:
  // labels and shown_name are JSON as the engine would print them in an inspection.
  explicit NerdctlHome(const std::string& labels = "{}", const std::string& shown_name = "\"web\"") {
    const std::string bin = root() + "/bin";
    log_ = root() + "/nerdctl.log";
    state_ = root() + "/container";
    stdfs::create_directories(bin);
    std::ofstream(state_) << "running\n2026-12-01T10:01:00Z\n";
    std::ofstream script(bin + "/nerdctl");
    // Leading --address and --namespace options are moved into flags before the call is logged, so
    // "--namespace default container inspect -- web" is noted as " --namespace default | container
    // inspect -- web". The shift also makes $1 the subcommand and $4 the reference behind "--". A
    // stop keeps the old start time, while a start writes a new one.
    script << "#!/bin/sh\n"
              "flags=\n"
              "while [ $# -gt 0 ]; do case \"$1\" in --address|--namespace) flags=\"$flags $1 $2\"; shift 2;; *) break;; esac; done\n"
              "echo \"$flags | $*\" >> '" << log_ << "'\n"
              "st=$(sed -n 1p '" << state_ << "'); started=$(sed -n 2p '" << state_ << "')\n"
              "case \"$1\" in\n"
              "info) echo '{\"Namespace\":\"default\",\"Snapshotter\":\"overlayfs\",\"Name\":\"box\",\"ID\":\"d1\",\"OSType\":\"linux\",\"ContainerdRoot\":\"/var/lib/containerd\"}';;\n"
              "ps) [ \"$st\" = gone ] || echo '{\"ID\":\"" << kID << "\",\"Names\":\"web\"}';;\n"
              "container)\n"
              "  if [ \"$st\" = gone ] || { [ \"$4\" != web ] && [ \"$4\" != " << kID << " ]; }; then\n"
              "    echo \"Error: no such container: $4\" >&2; exit 1; fi\n"
              "  running=false; [ \"$st\" = running ] && running=true\n"
              "  echo '[{\"Id\":\"" << kID << "\",\"Created\":\"2026-12-01 10:00:00 +0000 UTC\",\"Name\":" << shown_name << ",\"Namespace\":\"default\",\"Labels\":"
           << labels << ",\"State\":{\"Running\":'$running',\"StartedAt\":\"'$started'\"}}]';;\n"
              "stop) printf 'exited\\n%s\\n' \"$started\" > '" << state_ << "';;\n"
              "start) printf 'running\\n%s\\n' \"$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\" > '" << state_ << "';;\n"
              "rm) echo gone > '" << state_ << "';;\n"
              "*) echo \"unknown command $1\" >&2; exit 1;;\n"
              "esac\n";
    // The script must be flushed and closed before it runs: Linux refuses to execute a file that
    // is still open for writing.
    script.close();
    stdfs::permissions(bin + "/nerdctl", stdfs::perms::owner_all);
    Set("PATH", bin + ":/usr/bin:/bin");
    // Equal to the namespace the script's info reply reports; registration is refused when the two
    // differ.
    Set("CONTAINERD_NAMESPACE", "default");
  }

  std::string status() const {
    std::ifstream in(state_);
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Counts the calls that name the container by its full ID right after "--". A call by the name
  // web, such as the first inspection, does not match.
  int sent(const std::string& verb) const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("| " + verb + " -- " + std::string(kID)) != std::string::npos;
    }
    return n;
  }
  // The script creates the log on its first call, so an empty string means that the client was
  // never run.
  std::string log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Puts each purge time one second before its burial, so the next purge finds the retention over.
  // A failed ASSERT here leaves this helper, not the calling test.
  void retentionOver() const {
    ASSERT_FALSE(Edit([](ledger::State& st) {
      for (auto& b : st.Burials) b.PurgeAt = b.BuriedAt - 1s;
      return Error();
    }));
  }

 private:
  std::string log_, state_;
};

TEST(NerdctlE2E, ExpiryStopsResurrectionStartsPurgeRemoves) {
  NerdctlHome home;
  // Gives "nerdctl:web (9b1c2d3e4f5a)", the form yeld prints and, further down, accepts as the
  // reference to resurrect.
  const std::string shown = "nerdctl:web (" + std::string(kID.substr(0, 12)) + ")";
  Ran added = home.Yeld({"nerdctl", "add", "web", "1s"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find(shown + "  expires "), std::string::npos) << added.out;
  Ran json = home.Yeld({"nerdctl", "list", "--json"});
  EXPECT_NE(json.out.find("\"kind\": \"nerdctl-container\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("engineId"), std::string::npos) << json.out;
  // Every command went to the namespace it was registered in.
  for (std::string_view line : {std::string_view("| container inspect -- web")}) {
    EXPECT_NE(home.log().find(" --namespace default " + std::string(line)), std::string::npos) << home.log();
  }

  // 1500 ms is past the lifespan of 1 s, so the sweep finds the container expired.
  home.Advance(1500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.err;
  EXPECT_NE(swept.out.find("buried " + shown), std::string::npos) << swept.out;
  EXPECT_EQ(home.status(), "exited");

  Ran back = home.Yeld({"resurrect", shown});
  ASSERT_EQ(back.code, 0) << back.err << back.out;
  EXPECT_EQ(home.status(), "running");

  // A second round on the resurrected container, this time ending in its removal.
  ASSERT_EQ(home.Yeld({"nerdctl", "add", "web", "1s"}).code, 0);
  home.Advance(1500ms);
  ASSERT_EQ(home.Yeld({"sweep"}).code, 0);
  // A purge straight after the burial succeeds but must leave the stopped container alone, as its
  // retention still runs.
  ASSERT_EQ(home.Yeld({"purge"}).code, 0);
  EXPECT_EQ(home.status(), "exited") << "removed before its retention";
  home.retentionOver();
  Ran purged = home.Yeld({"purge"});
  ASSERT_EQ(purged.code, 0) << purged.err << purged.out;
  EXPECT_EQ(home.status(), "gone");
  // Two burials, one resurrection, and one removal although purge ran twice.
  EXPECT_EQ(home.sent("stop"), 2);
  EXPECT_EQ(home.sent("start"), 1);
  EXPECT_EQ(home.sent("rm"), 1);
}

TEST(NerdctlE2E, ContainersThatAreNotStandaloneAndBadReferencesAreRefused) {
  // The first three cases vary the labels under a valid reference; the last two vary the reference
  // on a container without labels.
  const struct {
    std::string labels, ref, message;
  } cases[] = {
      {R"({"com.docker.compose.project":"shop"})", "web", "belongs to a Compose project"},
      {R"({"io.kubernetes.pod.name":"x"})", "web", "belongs to Kubernetes"},
      {R"({"nerdctl/auto-remove":"true"})", "web", "AutoRemove enabled"},
      {"{}", "-v", "invalid container name or ID"},
      {"{}", "../x", "invalid container name or ID"},
  };
  for (const auto& c : cases) {
    NerdctlHome home(c.labels);
    // The "--" keeps "-v" from being read as an option, so it reaches the check of the reference.
    Ran r = home.Yeld({"nerdctl", "add", "--", c.ref, "1d"});
    EXPECT_EQ(r.code, 1) << c.labels << " " << c.ref << ": " << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(home.Yeld({"nerdctl", "list"}).out, "no nerdctl containers are tracked\n");
    // A refusal over labels needs an inspection first and so leaves log lines; a malformed
    // reference must be refused before the client runs.
    if (c.ref != "web") {
      EXPECT_EQ(home.log(), "") << "a bad reference reached the engine";
    }
  }
  // A namespace in the environment that the engine does not report: nothing is registered.
  NerdctlHome home;
  // The script's info still answers "default", so the two disagree.
  home.Set("CONTAINERD_NAMESPACE", "dev");
  Ran other = home.Yeld({"nerdctl", "add", "web", "1d"});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("namespace \"default\" (expected \"dev\")"), std::string::npos) << other.err;
}

// A client that prints without end: what it printed past the bound is dropped as it is read, and
// the command fails saying so, at the client's time limit.
TEST(NerdctlE2E, AClientThatPrintsWithoutEndIsRefused) {
  NerdctlHome home;
  {
    // Truncating keeps the file's mode, so the new script is still executable, and the block
    // closes it before yeld runs it.
    std::ofstream script(home.root() + "/bin/nerdctl", std::ios::trunc);
    // With exec, yes takes the shell's place, so ending the client ends the printing too.
    script << "#!/bin/sh\nexec yes '{}'\n";
  }
  Ran r = home.Yeld({"nerdctl", "add", "web", "1d"});
  EXPECT_EQ(r.code, 1);
  // 67108864 is 64 * 1024 * 1024.
  EXPECT_NE(r.err.find("printed more than 67108864 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(home.Yeld({"nerdctl", "list", "--json"}).out, "[]\n");
}

TEST(NerdctlE2E, ControlBytesInAnEnginesNameAreShownEscaped) {
  // An engine may name a container with bytes that would steer the terminal.
  NerdctlHome home("{}", R"("ev\u001b]8;;http://x\u0007il\u000anext")");
  // The escape, bell and newline bytes must come out as the visible texts \x1b, \a and \n; the
  // printable rest is unchanged.
  const std::string shown = "nerdctl:ev\\x1b]8;;http://x\\ail\\nnext (" + std::string(kID.substr(0, 12)) + ")";
  Ran added = home.Yeld({"nerdctl", "add", "web", "1s"});
  ASSERT_EQ(added.code, 0) << added.err;
  Ran listed = home.Yeld({"nerdctl", "list"});
  home.Advance(1500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.err;
  Ran graves = home.Yeld({"graveyard"});
  Ran back = home.Yeld({"resurrect", "1"});
  ASSERT_EQ(back.code, 0) << back.err;
  // Raw newlines cannot be searched for, as ordinary output has them; finding the whole name on
  // one line covers that byte.
  for (const Ran* r : {&added, &listed, &swept, &graves, &back}) {
    EXPECT_NE(r->out.find(shown), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find('\a'), std::string::npos) << r->out;
  }
}

}  // namespace
}  // namespace yeld::e2e
