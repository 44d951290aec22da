/*
 * Tests the assembly of the service, the guard's decisions, the label sync with its stamp and log,
 * and the recheck of project rules. Home gives a test its own data, configuration and user
 * folders, with an environment that points to them, so the user's real configuration and data are
 * not used. The Explorer tests put a recording function into the process-wide ExplorerSync slot
 * and take it out afterwards.
 */
#include "app/open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "pathutil/pathutil.h"
#include "procrun/env.h"
#include "rules/trust.h"
#include "support/temp_dir.h"

namespace yeld::app {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The order of the members matters: tmp must come first because the paths below are built from it
// while the object is constructed. Being first, it is also destroyed last.
struct Home {
  yeld::testing::TempDir tmp;
  std::string data = (tmp.path() / "data").string();
  std::string config = (tmp.path() / "config").string();
  std::string user = (tmp.path() / "user").string();
  procrun::MapEnv env;

  Home() {
    stdfs::create_directories(data);
    stdfs::create_directories(config);
    stdfs::create_directories(user);
    // Starts from the real environment, so variables the platform needs are present, and then
    // overrides those that decide folders and language. The fixed language lets the stamp tests
    // expect "en".
    env = procrun::MapEnv::From(procrun::ProcessEnv());
    env.Set("YELD_HOME", data);
    env.Set("YELD_CONFIG_DIR", config);
    env.Set("YELD_USER_HOME", user);
    env.Set("YELD_LANG", "en");
  }
  void Config(const std::string& toml) const {
    yeld::testing::WriteFileBytes(stdfs::path(config) / "config.toml", toml);
  }
};

bool Contains(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Pins the values that hold when config.toml does not exist: a retention of 7 days (168 hours), no
// proposals, and a size limit of 0, the same value "unlimited" gives in the next test.
TEST(OpenTest, DefaultsWithoutAConfigurationFile) {
  Home h;
  auto s = Open(h.env);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Store.Home, h.data);
  EXPECT_EQ(s->options.Mode, "graveyard");
  EXPECT_EQ(s->options.Retention, std::chrono::hours(24 * 7));
  EXPECT_EQ(s->options.GraveyardMaxBytes, 0);
  EXPECT_EQ(s->options.WatchStableWindow, std::chrono::minutes(10));
  EXPECT_FALSE(s->options.WatchFileProposals);
  EXPECT_EQ(s->options.ProposalMode, "off");
  EXPECT_FALSE(s->options.SessionSummary);
  EXPECT_TRUE(s->options.SessionCleanup);
  EXPECT_NE(s->FS, nullptr);
  EXPECT_TRUE(static_cast<bool>(s->AfterChange));
  // Opening creates nothing.
  EXPECT_TRUE(stdfs::is_empty(h.data));
}

TEST(OpenTest, SettingsFromTheConfiguration) {
  struct Case {
    std::string toml;
    int64_t max_bytes;
    bool file_proposals;
  };
  // "2 MiB" must arrive as 2 << 20 = 2097152 bytes. The last row shows that a file_expiry other
  // than "propose" leaves file proposals off.
  const Case cases[] = {
      {"[graveyard]\nmax_size = \"unlimited\"\n", 0, false},
      {"[graveyard]\nmax_size = \"2 MiB\"\n[watch]\nfile_expiry = \"propose\"\n", 2 << 20, true},
      {"[watch]\nfile_expiry = \"quiet\"\n", 0, false},
  };
  for (const Case& c : cases) {
    // A fresh Home for each row keeps one row's configuration file from reaching the next.
    Home h;
    h.Config(c.toml);
    auto s = Open(h.env);
    ASSERT_TRUE(s) << c.toml << s.error().Message();
    EXPECT_EQ(s->options.GraveyardMaxBytes, c.max_bytes) << c.toml;
    EXPECT_EQ(s->options.WatchFileProposals, c.file_proposals) << c.toml;
  }

  Home h;
  h.Config("[graveyard]\nretention_days = 3\nmode = \"recycle\"\n");
  auto s = Open(h.env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->options.Mode, "recycle");
  EXPECT_EQ(s->options.Retention, std::chrono::hours(72));

  // Configured reads the file again into a copy and keeps the rest.
  h.Config("[graveyard]\nretention_days = 1\n");
  ConfiguredService again = Configured(*s, h.env);
  ASSERT_TRUE(again.service) << again.err.Message();
  EXPECT_EQ(again.service->options.Retention, std::chrono::hours(24));
  // The second file does not mention mode, so the copy returns to the default instead of keeping
  // "recycle": settings are derived anew, not merged with the old ones.
  EXPECT_EQ(again.service->options.Mode, "graveyard");
  EXPECT_EQ(again.service->Guard.Keep, s->Guard.Keep);
  // The service passed in still has its 3 days, which shows that Configured worked on a copy.
  EXPECT_EQ(s->options.Retention, std::chrono::hours(72));
}

TEST(OpenTest, AConfigurationThatDoesNotLoadFailsTheOpen) {
  Home h;
  // The key the other tests use is retention_days; this one is not accepted, and the load fails
  // instead of ignoring it. The message has to name the file, so the user knows where to look.
  h.Config("[graveyard]\nretention = 3\n");
  auto s = Open(h.env);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("config.toml"), std::string::npos) << s.error().Message();
  // An empty service is enough here, because Configured returns on the load error before it copies
  // anything.
  EXPECT_FALSE(Configured(lifecycle::Service{}, h.env).service);
}

TEST(GuardTest, ProtectsTheUsersFoldersAndExemptsReports) {
  Home h;
  guard::Guard g = Guard(h.data, h.env);
  const std::string downloads = pathutil::Join({h.user, "Downloads"});
  const std::string desktop = pathutil::Join({h.user, "Desktop"});
  // Checks three lists with different roles: Keep for the protected folders, WatchAllowed for
  // those that may still be watched, and DesktopDirs for the desktops. Downloads must be in the
  // first two at once.
  EXPECT_TRUE(Contains(g.Keep, downloads));
  EXPECT_TRUE(Contains(g.Keep, desktop));
  EXPECT_TRUE(Contains(g.WatchAllowed, downloads));
  EXPECT_TRUE(Contains(g.DesktopDirs, desktop));
  EXPECT_TRUE(Contains(g.Keep, h.data));
  EXPECT_TRUE(Contains(g.System, h.data));
  EXPECT_TRUE(Contains(g.Exempt, pathutil::Join({h.data, "reports"})));
  EXPECT_TRUE(static_cast<bool>(g.Canonical));
  // The known folders of the account itself stay protected beside the moved ones.
  for (const auto& [which, path] : KnownFolders(h.env)) {
    EXPECT_TRUE(Contains(g.Keep, path)) << path;
    if (which == KnownFolder::kDownloads) {
      EXPECT_TRUE(Contains(g.WatchAllowed, path)) << path;
    }
  }

  // What the guard decides with it: the reports folder's contents may be handled, the rest of
  // the data directory not.
  stdfs::create_directories(stdfs::path(h.data) / "reports");
  // Both files are created so that Check looks at real paths, one below the exempt folder and one
  // directly in the data directory.
  yeld::testing::WriteFileBytes(stdfs::path(h.data) / "reports" / "r.html", "x");
  yeld::testing::WriteFileBytes(stdfs::path(h.data) / "store.json", "{}");
  // Check returns an Error, so a false result means permission and a true one refusal. The reports
  // folder lies inside the data directory, so its exemption has to win over the refusal of the
  // rest.
  EXPECT_FALSE(g.Check((stdfs::path(h.data) / "reports" / "r.html").string(), false));
  EXPECT_TRUE(g.Check((stdfs::path(h.data) / "store.json").string(), false));
  // The user folder is refused as a whole because it holds protected folders such as Downloads.
  EXPECT_TRUE(g.Check(h.user, false));
}

TEST(GuardTest, TheConfigurationFolderIsRefusedAsTheDataDirectoryIs) {
  Home h;
  guard::Guard g = Guard(h.data, h.env);
  const std::string system = "it is inside a system or Velmoria location (";
  const std::string config_file = pathutil::Join({h.config, "config.toml"});
  yeld::testing::WriteFileBytes(config_file, "");
  // Runs the same checks on the data directory and the configuration folder, each paired with a
  // file inside it, so a difference in treatment shows up here.
  for (const auto& [folder, file] : {std::pair{h.data, pathutil::Join({h.data, "store.json"})},
                                     std::pair{h.config, config_file}}) {
    EXPECT_EQ(g.ProtectedReason(folder), system + folder + ")");
    // The reason names the folder that causes the refusal, even when the path asked about is a
    // file inside it.
    EXPECT_EQ(g.ProtectedReason(file), system + folder + ")");
    EXPECT_TRUE(Contains(g.Keep, folder)) << "every folder that holds it is refused";
  }
  const Error err = g.Check(config_file, true);
  // Callers can get the refusal as a typed error with its Reason, not just as text, so the type
  // has to survive the trip through Error.
  const guard::RefusedError* refused = As<guard::RefusedError>(err);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Reason, system + h.config + ")");
}

// What the fake sync was last called with, and what it shall answer. An empty fail makes the sync
// succeed.
struct SyncCall {
  int calls = 0;
  bool enabled = false;
  bool everywhere = false;
  std::vector<std::string> folders;
  Error fail;
};

// Replaces the sync function for the length of one test. The function refers to this fixture, so
// TearDown must clear the slot: it outlives the fixture, and a later sync would reach a destroyed
// object.
class ExplorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExplorerSync() = [this](const lifecycle::Service&, bool enabled, bool, bool everywhere,
                            const std::vector<std::string>& folders, const std::string&) {
      ++call.calls;
      call.enabled = enabled;
      call.everywhere = everywhere;
      call.folders = folders;
      return call.fail;
    };
  }
  void TearDown() override { ExplorerSync() = nullptr; }

  // A service with just the data directory is enough, because syncExplorer reads nothing else from
  // it and the fake ignores it.
  lifecycle::Service ServiceOf(const Home& h) {
    lifecycle::Service s;
    s.Store.Home = h.data;
    return s;
  }
  // A missing stamp file reads as an empty string, which lets the tests compare without a separate
  // check for existence.
  std::string Stamp(const Home& h) {
    const auto p = stdfs::path(h.data) / "explorer.stamp";
    return stdfs::exists(p) ? yeld::testing::ReadFileBytes(p) : "";
  }

  SyncCall call;
};

TEST_F(ExplorerTest, StampAfterASuccessfulSync) {
  Home h;
  syncExplorer(ServiceOf(h), h.env);
  // The sync runs even though store.json is missing; only the recording of the stamp depends on
  // that file.
  EXPECT_EQ(call.calls, 1);
  // Without store.json there is no stamp.
  EXPECT_EQ(explorerStamp(h.data, "en"), "");
  EXPECT_EQ(Stamp(h), "");

  yeld::testing::WriteFileBytes(stdfs::path(h.data) / "store.json", "{\"version\":18}");
  syncExplorer(ServiceOf(h), h.env);
  const std::string stamp = Stamp(h);
  EXPECT_EQ(stamp, explorerStamp(h.data, "en"));
  // {"version":18} is 14 bytes long, so the stamp starts with "14 ".
  EXPECT_EQ(stamp.rfind("14 ", 0), 0u) << stamp;
  EXPECT_EQ(stamp.substr(stamp.size() - 3), " en");

  // A failing sync leaves the stamp and logs the error.
  std::this_thread::sleep_for(20ms);
  // The new content is 20 bytes long, so a stamp written now would start with "20 " and differ in
  // its time as well. Finding the old stamp unchanged therefore shows that the failing sync wrote
  // none.
  yeld::testing::WriteFileBytes(stdfs::path(h.data) / "store.json", "{\"version\":18,\"x\":1}");
  call.fail = Error("explorer sync busy; next tick will reconcile");
  syncExplorer(ServiceOf(h), h.env);
  EXPECT_EQ(Stamp(h), stamp);
  const std::string log = yeld::testing::ReadFileBytes(stdfs::path(h.data) / "explorer.log");
  // The leading space stands after the date and time, which the test leaves open, and the line
  // break shows that the entry is a complete line.
  EXPECT_NE(log.find(" Explorer labels: explorer sync busy; next tick will reconcile\n"),
            std::string::npos)
      << log;
}

TEST_F(ExplorerTest, FoldersFollowTheLabelSettings) {
  Home h;
  // With everywhere set, no folder list is built, so the sync must receive an empty one.
  h.Config("[explorer]\neverywhere = true\n");
  syncExplorer(ServiceOf(h), h.env);
  EXPECT_TRUE(call.everywhere);
  EXPECT_TRUE(call.folders.empty());

  h.Config("[explorer]\nenabled = false\n");
  syncExplorer(ServiceOf(h), h.env);
  // Disabled labels still lead to a call, with enabled false, so the sync function learns that
  // they were switched off.
  EXPECT_EQ(call.calls, 2);
  EXPECT_FALSE(call.enabled);
  EXPECT_TRUE(call.folders.empty());
}

TEST(ExplorerLogTest, TurnsOverAboveHalfAMebibyte) {
  Home h;
  const auto log = stdfs::path(h.data) / "explorer.log";
  // Exactly at the limit, which does not yet turn the log over. The first entry is appended and
  // takes the file above 524288 bytes; the second call finds it too large and moves it away before
  // writing.
  yeld::testing::WriteFileBytes(log, std::string(524288, 'x'));
  logExplorerError(h.data, Error("first"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(h.data) / "explorer.log.1"));
  logExplorerError(h.data, Error("second"));
  EXPECT_TRUE(stdfs::exists(stdfs::path(h.data) / "explorer.log.1"));
  const std::string fresh = yeld::testing::ReadFileBytes(log);
  EXPECT_NE(fresh.find("Explorer labels: second\n"), std::string::npos);
  // The first entry went with the old file to explorer.log.1, so the new log holds the second one
  // alone.
  EXPECT_EQ(fresh.find("first"), std::string::npos);
}

TEST(ExplorerLogTest, AnUnopenableLogGoesToStandardErrorWithTheOpeningError) {
  Home h;
  const auto log = stdfs::path(h.data) / "explorer.log";
  stdfs::create_directories(log);  // a folder where the log should be cannot be appended to
  ::testing::internal::CaptureStderr();
  logExplorerError(h.data, Error("sync failed"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The line must carry both the sync error and the error of opening the log, including the path,
  // since standard error is the one place left to report them.
  EXPECT_NE(err.find(" Explorer labels: sync failed; log: open " + log.string() + ": "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("cannot open"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace yeld::app

namespace yeld::app {
namespace {

// Exercises the Recheck callback that Open installs, from the trusted rules file to its verdict on
// single paths.
TEST(OpenTest, BurialsOfRuleItemsAskTheProjectsTrustedRulesFirst) {
  Home h;
  const std::string project = (h.tmp.path() / "project").string();
  const std::string rules = pathutil::Join({project, ".yeldrules"});
  stdfs::create_directories(project);
  // The first rule protects the keep folder, the second gives .out files a life of one day. A file
  // keep/a.out matches both, so the test shows that the protection wins.
  yeld::testing::WriteFileBytes(stdfs::path(rules), "!keep/\n*.out 1d\n");
  // Trust is recorded after the rules are written, and in the same trusted_rules.json below the
  // data directory that the callback reads.
  const Error trusted =
      yeld::rules::TrustStore{pathutil::Join({h.data, "trusted_rules.json"})}.Trust(rules, "").err;
  ASSERT_FALSE(trusted) << trusted.Message();
  auto s = Open(h.env);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(static_cast<bool>(s->Recheck));
  // Neither file exists on disk; the verdict comes from the paths and the rules. The error is
  // compared with ErrRuleNowProtects so that some other failure, such as missing trust, cannot
  // pass for protection.
  const Error kept = s->Recheck(project, pathutil::Join({project, "keep", "a.out"}), false);
  EXPECT_TRUE(kept.SameAs(lifecycle::ErrRuleNowProtects)) << kept.Message();
  // b.out lies outside keep, so the callback returns an empty Error and the burial may proceed.
  EXPECT_FALSE(s->Recheck(project, pathutil::Join({project, "b.out"}), false));
}

}  // namespace
}  // namespace yeld::app
