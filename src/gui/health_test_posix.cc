// The health view and its repairs through the page's bindings, over a ledger and folders the
// test makes: the daemon, its tray and the sign-in start are a small world of the test's own
// (the probes are the window's replaceable hooks); the vault probe, the folder policies and the
// ledger are real.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "gui/health.h"
#include "gui/test_env_posix.h"
#include "gui/test_fixture.h"
#include "jsonio/value.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

// Equal to 2147483648, the free space below which the vault counts as low. The operand is widened
// before the shift because 2 << 30 does not fit a 32-bit int.
constexpr uint64_t kGiB2 = uint64_t{2} << 30;

// What the hooks report, and what the repairs did to it.
struct World {
  // The defaults of this struct describe a healthy system, so a test changes just the members it
  // wants broken.
  bool daemon = true, tray = true, resident = false, traySupported = true;
  bool startBringsTray = true, startFails = false;
  // Empty means that the supervisor has nothing to report.
  std::string supervisor;
  // The text of the entry now in place; empty stands for no sign-in start.
  std::string autostartBefore = "[Desktop Entry]";
  // When set, planning the sign-in start fails with it, whatever autostartBefore holds.
  Error autostartErr;
  // 20 GiB free of 200, well above the low-space limit. Path stays empty, so a test that expects a
  // path in the issue sets one.
  VaultHealth vault{.Writable = true, .FreeBytes = kGiB2 * 10, .TotalBytes = kGiB2 * 100};
  // Sends ProbeVault to the real probe on the test's folders instead of the record above.
  bool realVault = false;
  // The hooks that act append here in order; those that merely look leave no trace.
  std::vector<std::string> calls;
};

// Holds the world and the API built over it. The hooks capture the fixture and read the world when
// they are called, so a change to w shows in the next call without a rebuild. A change to the
// hooks themselves needs Rebuild.
class GuiHealth : public testing::GuiTest {
 protected:
  // The environment is set before the base SetUp, so whatever that builds already sees the test's
  // home and data folders. The hooks go in last, because Rebuild starts from the dependencies of
  // an existing API.
  void SetUp() override {
    home = (tmp / "home").string();
    stdfs::create_directories(home);
    env.Home(home, (tmp / "data").string(), (tmp / "config").string());
    // Without a session bus address defaultDesktopSession answers false, even when the tests are
    // run from a desktop.
    env.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing::GuiTest::SetUp();
    daemon = (tmp / "bin" / "yeldd").string();
    stdfs::create_directories(tmp / "bin");
    yeld::testing::WriteFileBytes(daemon, "#!/bin/sh\n");
    api->deps().Engine->Svc.Owner = [](const std::string&) { return lifecycle::OwnerAnswer{}; };
    Rebuild(hooks());
  }
  // Makes a new API from the old one's dependencies. They are copied out first, since the old API
  // is destroyed before the new one is made, and the bindings go before the API because they were
  // built on a reference to it. With nullopt no hook is set and the window falls back to the
  // platform's probes.
  void Rebuild(std::optional<HealthHooks> h) {
    Dependencies deps = api->deps();
    bindings = nullptr;
    api = nullptr;
    deps.Health = std::move(h);
    deps.Daemon = daemon;
    api = std::move(*API::New(std::move(deps)));
    bindings = std::make_unique<Bindings>(*api);
  }
  HealthHooks hooks() {
    HealthHooks h;
    h.DaemonSupported = [] { return true; };
    h.DaemonRunning = [this](const std::string&) { return w.daemon; };
    // The call is recorded before the failure is decided, so a test can see that a start was tried
    // even when it failed.
    h.StartDaemon = [this](const std::string&) -> Error {
      w.calls.push_back("start");
      if (w.startFails) return Error("launch yeldd: permission denied");
      w.daemon = true;
      if (w.startBringsTray) w.tray = true;
      return Error();
    };
    // The tray goes down too, because it belongs to the daemon's process. A restart therefore has
    // to bring it back, which startBringsTray controls.
    h.StopDaemon = [this](const std::string&) {
      w.calls.push_back("stop");
      w.daemon = false;
      w.tray = false;
      return Error();
    };
    h.SupervisorProblem = [this](const std::string&) -> Result<std::string> {
      return w.supervisor;
    };
    h.ResidentAutostart = [this](const std::string&) { return w.resident; };
    h.TraySupported = [this] { return w.traySupported; };
    // A tray without a daemon does not count, so w.tray may stay true in a test that stops just
    // the daemon.
    h.TrayRunning = [this](const std::string&) { return w.daemon && w.tray; };
    // The real probe is called without texts here, so its failures are worded in English whatever
    // the configuration says. A test of the wording has to leave this hook unset.
    h.ProbeVault = [this](const std::string& d, const std::string& g) {
      return w.realVault ? defaultProbeVault(d, g) : w.vault;
    };
    h.OpenDir = [this](const std::string& dir) {
      w.calls.push_back("open " + dir);
      return Error();
    };
    // The plan pairs the entry as it is with the entry as it would be. A failure is returned
    // before either is looked at, as for an entry that another installation wrote.
    h.PlanAutostart = [this](const std::string&, bool enable)
        -> Result<app::schedule::AutostartPlan> {
      if (w.autostartErr) return Fail(w.autostartErr);
      return app::schedule::AutostartPlan{"yeldd.desktop", w.autostartBefore,
                                          enable ? "[Desktop Entry]" : "", true};
    };
    // The entry is put in place, so the health read after the repair finds the sign-in start
    // enabled.
    h.ApplyAutostart = [this](const std::string&) {
      w.calls.push_back("autostart");
      w.autostartBefore = "[Desktop Entry]";
      return Error();
    };
    return h;
  }
  // The ids of the issues, and each issue's members other than the fixed ones, as JSON.
  std::string Issues(const std::string& reply) {
    // Problems come back as text instead of failing here, so the caller's comparison prints the
    // reply that could not be read.
    auto v = jsonio::Parse(reply);
    if (!v) return "unparsed: " + reply;
    for (const auto& m : v->members()) {
      if (m.key == "issues") return std::string(m.value.raw());
      // A repair's reply holds its summary one level down; the recursion lets the same helper take
      // both kinds of reply.
      if (m.key == "health") return Issues(std::string(m.value.raw()));
    }
    return "no issues in " + reply;
  }
  std::string Health() { return Call("HealthSummary", "[]"); }
  // The page sends its arguments as a JSON array, so the action is quoted by the marshaller:
  // daemon_stopped becomes ["daemon_stopped"].
  std::string Repair(const std::string& action) {
    return Call("RepairHealthAction", "[" + *jsonio::Marshal(action) + "]");
  }
  std::string Folder(const std::string& name) {
    const stdfs::path p = stdfs::path(work) / name;
    stdfs::create_directories(p);
    return p.string();
  }
  int64_t Watch(const std::string& path) {
    auto r = api->SetWatchApproved(path, "7d", "");
    // The streamed part is evaluated just when the expectation fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // On failure the test goes on with 0, which is no valid policy id.
    return r ? r->Policy.ID : 0;
  }
  // Reads the ledger directly, so a repair is checked by what it stored and not by what its reply
  // claims.
  std::vector<int64_t> Policies() {
    std::vector<int64_t> ids;
    auto state = api->deps().Service->Store.ReadHot();
    EXPECT_TRUE(state.has_value());
    if (state) {
      for (const auto& p : state->Watches) ids.push_back(p.ID);
    }
    return ids;
  }

  testing::EnvGuard env;
  std::string home, daemon;
  World w;
};

// The whole reply is compared, which pins the key order and the members that are sent even when
// empty. The world's vault has an empty Path, yet vaultPath is the graveyard: the summary does not
// take it from the probe.
TEST_F(GuiHealth, AHealthySystemHasAnEmptyIssueList) {
  EXPECT_EQ(Health(), fmt::format(R"({{"healthy":true,"daemonRunning":true,"autostartEnabled":true,)"
                                  R"("traySupported":true,"trayRunning":true,"vaultPath":{},)"
                                  R"("issues":[],"checkedAt":"2026-12-25T10:00:00Z"}})",
                                  *jsonio::Marshal(data + "/graveyard")));
}

// Each case wants the complete issue array, so an additional issue fails it as surely as a missing
// one. The pairs mark the boundaries: exactly 2 GiB free is fine and one byte less, 2147483647, is
// a warning, while a volume size of 0 means that nothing was measured and raises nothing.
TEST_F(GuiHealth, EachConditionRaisesItsIssue) {
  struct Case {
    std::string name;
    std::function<void(World&)> set;
    std::string config;
    std::string want;
  } cases[] = {
      {"daemon stopped: no tray issue without a daemon",
       [](World& w) { w.daemon = false; w.tray = false; }, "",
       R"([{"id":"daemon_stopped","severity":"error","actionId":"daemon_stopped","canAutoRepair":true}])"},
      {"the supervisor's problem is the daemon's detail",
       [](World& w) { w.daemon = false; w.supervisor = "gave up after 5 failed launches"; }, "",
       R"([{"id":"daemon_stopped","severity":"error","actionId":"daemon_stopped","canAutoRepair":true,)"
       R"("reasonCode":"supervision","detail":"gave up after 5 failed launches"}])"},
      {"daemon without its tray", [](World& w) { w.tray = false; }, "",
       R"([{"id":"tray_stopped","severity":"warning","actionId":"tray_stopped","canAutoRepair":true}])"},
      {"no tray wanted", [](World& w) { w.tray = false; }, "[ui]\ntray = false\n", "[]"},
      {"an unknown key counts as the defaults: a tray is wanted", [](World& w) { w.tray = false; },
       "[ui]\ntray = false\nshred = true\n",
       R"([{"id":"tray_stopped","severity":"warning","actionId":"tray_stopped","canAutoRepair":true}])"},
      {"no tray on this desktop", [](World& w) { w.tray = false; w.traySupported = false; }, "", "[]"},
      {"no sign-in start", [](World& w) { w.autostartBefore = ""; }, "",
       R"([{"id":"autostart_disabled","severity":"warning","actionId":"autostart_disabled",)"
       R"("canAutoRepair":true}])"},
      {"the login task counts as the sign-in start",
       [](World& w) { w.autostartBefore = ""; w.resident = true; }, "", "[]"},
      {"another installation's entry cannot be repaired",
       [](World& w) {
         // A failed plan becomes a warning that cannot be repaired, with this text as its detail.
         // Two of the later cases show when a failure is passed over: if the login task is
         // installed, or if the system has no sign-in start.
         w.autostartErr = Error("preserving unowned Run value /h/yeldd.desktop: command differs from this installation");
       },
       "",
       R"([{"id":"autostart_disabled","severity":"warning","actionId":"autostart_disabled",)"
       R"("canAutoRepair":false,"detail":"preserving unowned Run value /h/yeldd.desktop: command differs from this installation"}])"},
      {"... unless the login task is installed",
       [](World& w) { w.autostartErr = Error("preserving unowned Run value x"); w.resident = true; }, "",
       "[]"},
      {"no sign-in start on this system",
       [](World& w) { w.autostartErr = Wrap(fs::ErrUnsupported, "sign-in start"); }, "", "[]"},
      {"a vault that cannot be written",
       [](World& w) { w.vault = {.Path = "/v", .Writable = false, .Error = "check vault access /v: Permission denied"}; },
       "",
       R"([{"id":"vault_warning","severity":"error","actionId":"open_vault_dir","canAutoRepair":false,)"
       R"("reasonCode":"readonly","detail":"check vault access /v: Permission denied","path":"/v"}])"},
      {"exactly 2 GiB free", [](World& w) { w.vault.FreeBytes = kGiB2; }, "", "[]"},
      {"one byte less",
       [](World& w) { w.vault.Path = "/v"; w.vault.FreeBytes = kGiB2 - 1; }, "",
       R"([{"id":"vault_warning","severity":"warning","actionId":"open_vault_dir","canAutoRepair":false,)"
       R"("reasonCode":"low_disk_space","path":"/v","freeBytes":2147483647}])"},
      {"a volume whose size reads 0", [](World& w) { w.vault.FreeBytes = 0; w.vault.TotalBytes = 0; }, "",
       "[]"},
  };
  for (const Case& c : cases) {
    // A fresh world for each case, or the faults of earlier cases would add up.
    w = World{};
    c.set(w);
    // Written even when empty, so that a tray switched off by one case does not carry over to the
    // next.
    WriteConfig(c.config);
    EXPECT_EQ(Issues(Health()), c.want) << c.name;
  }
}

// The used bytes come from what was buried, not from the probe, whose record has no such figure.
// The burial is therefore a real one, of a file of exactly 850 bytes.
TEST_F(GuiHealth, TheGraveyardNearItsLimitIsTightFrom85Percent) {
  api->deps().Engine->Svc.Owner = [](const std::string&) { return lifecycle::OwnerAnswer{}; };
  auto buried = api->BuryPaths({File("a.bin", std::string(850, 'x'))}, "");
  ASSERT_TRUE(buried.has_value()) << buried.error().Message();
  ASSERT_EQ(buried->BuriedCount, 1) << *jsonio::Marshal(*buried);
  w.vault.FreeBytes = 1;  // the quota's issue comes first; low space is looked at only without it
  // The limit is reached at equality: 1000 * 85 / 100 = 850, and 850 bytes are used. The division
  // drops the remainder, so a limit of 1001 gives 850 as well and 1002 is the first that gives
  // 851.
  WriteConfig("[graveyard]\nmax_size = \"1000B\"\n");
  EXPECT_EQ(Issues(Health()),
            fmt::format(R"([{{"id":"vault_warning","severity":"warning","actionId":"open_vault_dir",)"
                        R"("canAutoRepair":false,"reasonCode":"quota_tight","path":{},)"
                        R"("usedBytes":850,"limitBytes":1000}}])",
                        *jsonio::Marshal(data + "/graveyard")));
  WriteConfig("[graveyard]\nmax_size = \"1001B\"\n");  // 1001 * 85 / 100 = 850
  EXPECT_NE(Issues(Health()).find("quota_tight"), std::string::npos);
  WriteConfig("[graveyard]\nmax_size = \"1002B\"\n");  // 851: the low-disk test runs instead
  EXPECT_NE(Issues(Health()).find("low_disk_space"), std::string::npos) << Health();
}

// The policy's folder is gone too, so a readable ledger would list it. The last expectation shows
// that an unreadable one reports itself and makes no claim about the policies.
TEST_F(GuiHealth, AnUnreadableLedgerIsAStoreErrorAndHidesThePolicies) {
  const std::string gone = Folder("gone");
  Watch(gone);
  stdfs::remove(gone);
  // Spoiled after Watch, which has to store its policy in a ledger that still works.
  yeld::testing::WriteFileBytes(stdfs::path(data) / "store.json", "{not json");
  const std::string issues = Issues(Health());
  EXPECT_NE(issues.find(R"("reasonCode":"store_error")"), std::string::npos) << issues;
  EXPECT_NE(issues.find(R"("severity":"error")"), std::string::npos) << issues;
  EXPECT_EQ(issues.find("missing_watch_dirs"), std::string::npos) << issues;
}

TEST_F(GuiHealth, BrokenFolderPoliciesAreListedAndRemovedOnlyWhenBroken) {
  const std::string kept = Folder("kept"), gone = Folder("gone");
  const int64_t keptID = Watch(kept), goneID = Watch(gone);
  // Removed after the policy was made, so this is a policy that was good and went bad.
  stdfs::remove(gone);
  const std::string issues = Issues(Health());
  EXPECT_NE(issues.find(fmt::format(R"("paths":[{}])", *jsonio::Marshal(gone))), std::string::npos)
      << issues;
  // The match stops at the opening of the reason, whose wording is not part of this test.
  EXPECT_NE(issues.find(fmt::format(R"("missingWatches":[{{"id":{},"path":{},"reason":)", goneID,
                                    *jsonio::Marshal(gone))),
            std::string::npos)
      << issues;

  // The id alone is not enough: a policy whose folder can still be reached is refused, so a stale
  // page cannot remove a working one.
  EXPECT_EQ(Repair(fmt::format("missing_watch_dirs:{}", keptID)),
            fmt::format("error: folder policy #{} is accessible and cannot be removed by health repair",
                        keptID));
  EXPECT_EQ(Repair("missing_watch_dirs:999"), "error: no folder policy #999");
  // Both refusals must have left the ledger as it was.
  EXPECT_EQ(Policies(), (std::vector<int64_t>{keptID, goneID}));

  const std::string done = Repair(fmt::format("missing_watch_dirs:{}", goneID));
  // A search with rfind from position 0 can match only at the start, so this tests the beginning
  // of the reply and leaves its end, with the check time, open.
  EXPECT_EQ(done.rfind(fmt::format(R"({{"actionId":"missing_watch_dirs:{}","repaired":true,)"
                                   R"("changed":true,"removedPaths":[{}],"health":{{"healthy":true,)",
                                   goneID, *jsonio::Marshal(gone)),
                       0),
            0u)
      << done;
  EXPECT_EQ(Policies(), (std::vector<int64_t>{keptID}));
  // Nothing broken any more: repaired, nothing changed.
  EXPECT_EQ(Repair("missing_watch_dirs").rfind(
                R"({"actionId":"missing_watch_dirs","repaired":true,"changed":false,"health":{)", 0),
            0u);
}

// An id must print back exactly as it was written: "007" reads as 7, which prints as "7", so it is
// refused. The last action in the list is beyond what int64_t holds.
TEST_F(GuiHealth, MalformedAndUnknownActionsAreRefusedWithAnEmptyResult) {
  for (const std::string action : {"missing_watch_dirs:007", "missing_watch_dirs:0",
                                   "missing_watch_dirs:+7", "missing_watch_dirs:-7",
                                   "missing_watch_dirs: 7", "missing_watch_dirs:99999999999999999999"}) {
    EXPECT_EQ(Repair(action), "error: invalid missing watch repair action " + *jsonio::Marshal(action));
  }
  // With nothing after the colon the action counts as unknown, not as a malformed id.
  EXPECT_EQ(Repair("missing_watch_dirs:"), R"(error: unknown health repair action "missing_watch_dirs:")");
  EXPECT_EQ(Repair("Daemon_Stopped"), R"(error: unknown health repair action "Daemon_Stopped")");
  EXPECT_EQ(Call("RepairHealthAction", "[]"), "error: RepairHealthAction takes 1 argument(s), got 0");
  EXPECT_EQ(Call("RepairHealthAction", "[7]").rfind("error: RepairHealthAction: argument 1: ", 0), 0u);
  EXPECT_EQ(Call("HealthSummary", "[1]"), "error: HealthSummary takes 0 argument(s), got 1");
  // Called past the bindings, which answer a failure with its text alone. Here the record beside
  // the error can be seen, and it must be untouched: not even the action id is filled in.
  auto [result, err] = api->repairHealth("nope");
  EXPECT_TRUE(err);
  EXPECT_EQ(*jsonio::Marshal(result),
            R"({"actionId":"","repaired":false,"changed":false,"health":{"healthy":false,)"
            R"("daemonRunning":false,"autostartEnabled":false,"traySupported":false,)"
            R"("trayRunning":false,"vaultPath":"","issues":[],"checkedAt":"0001-01-01T00:00:00Z"}})");
}

// The health texts follow the configured language: refusals, failed repairs and what the
// window's own vault probe finds.
TEST_F(GuiHealth, TheTextsAreInTheConfiguredLanguage) {
  WriteConfig("[ui]\nlanguage = \"zh-CN\"\n");
  // Cleared so that a language set in the environment of the test run plays no part.
  env.Set("YELD_LANG", std::nullopt);
  HealthHooks h = hooks();
  // An empty function counts as unset, so the window puts in its own probe, which gets the
  // configured texts. The fixture's hook would answer in English.
  h.ProbeVault = nullptr;  // the window's own probe
  w.daemon = false;
  w.startBringsTray = false;
  Rebuild(h);
  const struct {
    std::string action, error;
  } cases[] = {
      {"nope", R"(error: 未知的健康修复操作 "nope")"},
      {"missing_watch_dirs:007", R"(error: 无效的文件夹策略修复操作 "missing_watch_dirs:007")"},
      {"missing_watch_dirs:42", "error: 没有文件夹策略 #42"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repair(c.action), c.error) << c.action;
  // A start that does not bring the daemon up.
  h.StartDaemon = [](const std::string&) { return Error(); };
  // The API has its own copy of the hooks, so the change to h counts only after a rebuild.
  Rebuild(h);
  EXPECT_EQ(Repair("daemon_stopped"), "error: 后台进程启动后未确认正在运行");
  // A plain file where the graveyard should be makes the probe refuse with a text of its own,
  // which shows that the language reaches that far.
  yeld::testing::WriteFileBytes(stdfs::path(data) / "graveyard", "not a folder");
  const std::string issues = Issues(Health());
  EXPECT_NE(issues.find(R"("reasonCode":"readonly","detail":"墓地路径不是文件夹")"), std::string::npos) << issues;
}

// A repair acts only where something is missing: with the daemon up there are no calls and
// "changed" is false. A daemon without its tray is stopped before it is started, since the tray
// comes with the process. A system without a sign-in start raises no issue in the summary, but
// asking for that repair by name is an error.
TEST_F(GuiHealth, SingleRepairsStartWhatIsMissing) {
  struct Case {
    std::string name, action;
    std::function<void(World&)> set;
    std::string head;  // the start of the reply
    // Compared in order and in full; an empty list means that the repair must touch nothing.
    std::vector<std::string> calls;
  } cases[] = {
      {"daemon already running", "daemon_stopped", [](World&) {},
       R"({"actionId":"daemon_stopped","repaired":true,"changed":false,"health":{"healthy":true)", {}},
      {"daemon started", "daemon_stopped", [](World& w) { w.daemon = false; },
       R"({"actionId":"daemon_stopped","repaired":true,"changed":true,"health":{"healthy":true)", {"start"}},
      {"daemon that will not start", "daemon_stopped",
       [](World& w) { w.daemon = false; w.startFails = true; }, "error: launch yeldd: permission denied",
       {"start"}},
      {"a headless daemon is stopped and started with its tray", "tray_stopped",
       [](World& w) { w.tray = false; },
       R"({"actionId":"tray_stopped","repaired":true,"changed":true,"health":{"healthy":true)",
       {"stop", "start"}},
      {"no tray on this desktop", "tray_stopped", [](World& w) { w.traySupported = false; },
       "error: system tray is unsupported here: ", {}},
      {"sign-in start written", "autostart_disabled", [](World& w) { w.autostartBefore = ""; },
       R"({"actionId":"autostart_disabled","repaired":true,"changed":true,"health":{"healthy":true)",
       {"autostart"}},
      {"sign-in start of another installation", "autostart_disabled",
       [](World& w) { w.autostartErr = Error("preserving unowned Run value x"); },
       "error: preserving unowned Run value x", {}},
      {"no sign-in start here", "autostart_disabled",
       [](World& w) { w.autostartErr = Wrap(fs::ErrUnsupported, "sign-in start"); },
       "error: autostart is unsupported here: operation is not supported", {}},
  };
  for (const Case& c : cases) {
    w = World{};
    c.set(w);
    const std::string got = Repair(c.action);
    EXPECT_EQ(got.substr(0, c.head.size()), c.head) << c.name << ": " << got;
    EXPECT_EQ(w.calls, c.calls) << c.name;
  }
}

// The restart works but the tray stays away, so the repair has to wait before it gives up. The
// test therefore takes at least three seconds of real time.
TEST_F(GuiHealth, ATrayThatNeverComesUpFailsAfterItsWait) {
  w.tray = false;
  w.startBringsTray = false;
  // The steady clock is used because a change of the system time would upset the measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Repair("tray_stopped"), "error: tray icon did not become ready after launch");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // One stop and one start: the wait does not restart the daemon again.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"stop", "start"}));
}

// Three things are broken and one of them cannot be repaired. The failed start must not keep the
// policy and the sign-in start from being put right, so the reply says "changed" true and
// "repaired" false and carries the failure as its "error" member.
TEST_F(GuiHealth, RepairAllRunsEveryAutomaticRepairAndReportsFailuresInItsReply) {
  const std::string gone = Folder("gone");
  Watch(gone);
  stdfs::remove(gone);
  w.daemon = false;
  w.startFails = true;
  w.autostartBefore = "";
  const std::string got = Repair("repair_all");
  EXPECT_EQ(got.rfind(fmt::format(R"({{"actionId":"repair_all","repaired":false,"changed":true,)"
                                  R"("removedPaths":[{}],"error":"launch yeldd: permission denied",)"
                                  R"("health":{{"healthy":false,)",
                                  *jsonio::Marshal(gone)),
                      0),
            0u)
      << got;
  // No stop and no second start for the tray: without a running daemon it is not an issue of its
  // own.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"start", "autostart"}));
  EXPECT_TRUE(Policies().empty());
  EXPECT_EQ(Issues(got),
            R"([{"id":"daemon_stopped","severity":"error","actionId":"daemon_stopped","canAutoRepair":true}])");

  // With the daemon able to run and the policy already removed, nothing is left to do, so the
  // second run must succeed without a call.
  w = World{};
  EXPECT_EQ(Repair("repair_all").rfind(
                R"({"actionId":"repair_all","repaired":true,"changed":false,"health":{"healthy":true)", 0),
            0u);
  EXPECT_TRUE(w.calls.empty());
}

TEST_F(GuiHealth, TheVaultFolderIsOpenedWhereItExists) {
  // Without a graveyard the data folder is opened instead, and the message names the folder that
  // was really used.
  stdfs::remove_all(stdfs::path(data) / "graveyard");
  EXPECT_EQ(Repair("open_vault_dir").rfind(
                fmt::format(R"({{"actionId":"open_vault_dir","repaired":true,"changed":false,"message":{},)",
                            *jsonio::Marshal(data)),
                0),
            0u);
  stdfs::create_directories(stdfs::path(data) / "graveyard");
  const std::string got = Repair("open_vault_dir");
  EXPECT_NE(got.find(R"("message":)" + *jsonio::Marshal(data + "/graveyard")), std::string::npos) << got;
  EXPECT_EQ(w.calls.back(), "open " + data + "/graveyard");
}

// The vault probe on the disk.
TEST_F(GuiHealth, TheVaultProbeLooksAtTheNearestFolderThatExists) {
  // Needed for the Health call at the end; the direct calls of the probe do not go through the
  // hook.
  w.realVault = true;
  const std::string graveyard = data + "/graveyard";
  stdfs::remove_all(graveyard);
  VaultHealth v = defaultProbeVault(data, graveyard);
  EXPECT_EQ(v.Path, data);
  EXPECT_TRUE(v.Writable) << v.Error;
  EXPECT_GT(v.TotalBytes, 0u);

  // Neither this folder nor its two parents exist. It still counts as writable, because the folder
  // it would be created under is. The missing store.lock gives ENOENT, which the probe accepts,
  // and the doctor's check is left out as the target is neither the graveyard nor the data folder.
  const std::string deep = (tmp / "no" / "such" / "data").string();
  v = defaultProbeVault(deep, deep + "/graveyard");
  EXPECT_EQ(v.Path, deep);
  EXPECT_TRUE(v.Writable) << v.Error;
  // The walk goes up from tmp/no/such/data over tmp/no/such and tmp/no to tmp, the first that
  // exists.
  EXPECT_EQ(nearestExistingDir(deep), tmp.path().string());
  EXPECT_EQ(nearestExistingDir("/"), "/");

  // Something that exists but is no folder is not passed over in favour of its parent: it is
  // refused, and the path reported is its own.
  yeld::testing::WriteFileBytes(graveyard, "not a folder");
  EXPECT_EQ(Issues(Health()),
            fmt::format(R"([{{"id":"vault_warning","severity":"error","actionId":"open_vault_dir",)"
                        R"("canAutoRepair":false,"reasonCode":"readonly",)"
                        R"("detail":"graveyard path is not a directory","path":{}}}])",
                        *jsonio::Marshal(graveyard)));
}

TEST_F(GuiHealth, ADataFolderOthersMayWriteIsNoVault) {
  w.realVault = true;
  // Mode 0777. This user can still write, so the access test passes and it is the doctor's check
  // that has to refuse.
  stdfs::permissions(data, stdfs::perms::all);
  // The ledger refuses such a folder first; the probe (the doctor's data check) says the same.
  const std::string issues = Issues(Health());
  EXPECT_NE(issues.find(R"("reasonCode":"store_error","detail":"read store: data directory )"),
            std::string::npos)
      << issues;
  // Asked directly, since the summary shows the ledger's refusal; the mode in the error shows that
  // the permissions were the reason.
  const VaultHealth v = defaultProbeVault(data, data + "/graveyard");
  EXPECT_FALSE(v.Writable);
  EXPECT_NE(v.Error.find("0777"), std::string::npos) << v.Error;
  stdfs::permissions(data, stdfs::perms::owner_all);
  // The real probe measures the real disk here, so an empty list also needs 2 GiB free on the
  // volume that holds the test's folders.
  EXPECT_EQ(Issues(Health()), "[]");
}

TEST_F(GuiHealth, ADataFolderThisUserCannotWriteIsReadOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder, so a mode cannot refuse it";
  w.realVault = true;
  stdfs::create_directories(stdfs::path(data) / "graveyard");
  // Mode 0500: the folder can be read and entered, but no entry can be created in it.
  stdfs::permissions(stdfs::path(data) / "graveyard", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const std::string issues = Issues(Health());
  // Given back before the expectation, so that the folder can be cleaned up whether or not the
  // test passes.
  stdfs::permissions(stdfs::path(data) / "graveyard", stdfs::perms::owner_all);
  EXPECT_NE(issues.find(R"("detail":"check vault access )"), std::string::npos) << issues;
}

// The window's own probes, as the shipped window uses them: no daemon runs for the test's data
// directory, there is no desktop session, and the sign-in start is read from the test's home.
TEST_F(GuiHealth, TheShippedProbesSeeAMissingDaemonAndAForeignSignInStart) {
  // With no hooks given, the platform's own probes are used, and the world in w has no effect in
  // this test.
  Rebuild(std::nullopt);
  std::string got = Health();
  EXPECT_NE(got.find(R"("daemonRunning":false)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("traySupported":false)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"id":"daemon_stopped","severity":"error")"), std::string::npos) << got;

  // A removal plan is asked for because it reads the current entry; its name tells where this
  // platform keeps the entry, so the test need not know the path.
  auto plan = app::schedule::PlanAutostart(data, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  stdfs::create_directories(stdfs::path(plan->name).parent_path());
  // The command is not this installation's, so the entry must be reported and left alone, with no
  // automatic repair on offer.
  yeld::testing::WriteFileBytes(plan->name, "[Desktop Entry]\nExec=/elsewhere/yeldd\n");
  got = Health();
  EXPECT_NE(got.find(fmt::format(R"({{"id":"autostart_disabled","severity":"warning",)"
                                 R"("actionId":"autostart_disabled","canAutoRepair":false,)"
                                 R"("detail":"preserving unowned autostart entry {}: command differs)",
                                 plan->name)),
            std::string::npos)
      << got;
}

}  // namespace
}  // namespace yeld::gui
