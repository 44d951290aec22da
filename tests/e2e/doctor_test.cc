// `yeld doctor` run as a user runs it, in a private home: a healthy installation, one broken in
// each of the ways the checks name, its JSON and its report.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <filesystem>
#include <regex>
#include <thread>

#include "buildinfo/buildinfo.h"
#include "e2e_support.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;

// Runs the yeld command in a private home and compares what doctor says about that installation in
// its text summary, its JSON records and its HTML report. A test builds a home, may set it up with
// init, changes files, modes or variables in it, and then runs doctor again. The state that links
// these steps is on disk and in the home's environment, so a change has to come before the run
// that should notice it. Records are fetched with checks and picked by name with find, while saved
// reports go through ExpectSelfContainedPage. Every test makes its own home, so nothing carries
// over between tests.
struct doctorHome : Home {
  doctorHome() {
    // Only the built programs are on PATH: the checks find this yeld, and no container engine
    // of the machine is asked anything.
    Set("PATH", stdfs::path(YELD_BINARY).parent_path().string());
    // The healthy case expects a resident daemon to serve the data directory. The stuck-record
    // test sets this variable again, for its own home.
    Unset("YELD_TEST_NO_DAEMON");
  }
  // A derived destructor's body runs before the base is destroyed, so the home's settings are
  // still there when this command needs them. The result is ignored, because in many tests no
  // daemon was started.
  ~doctorHome() { Yeld({"daemon", "stop"}); }

  // Claude Code and Codex set up user-wide with the delete guard, as a user does.
  void init() const {
    // A failed ASSERT leaves just this function: the test is marked as failed, but its caller goes
    // on with a home that may be half set up. ASSERT also needs a void return type, which is why
    // checks uses EXPECT instead.
    Ran r = Yeld({"init", "-g", "--agent", "claude", "--agent", "codex", "--guard-rm", "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  // Status 1 is accepted along with 0, because doctor still prints its records when a check fails.
  // Output that isn't JSON makes parse throw, which ends the test as a failure. The ordered type
  // keeps the keys as printed, and the healthy test relies on that when it asks for the first key.
  nlohmann::ordered_json checks(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"doctor", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = Yeld(args);
    EXPECT_TRUE(r.code == 0 || r.code == 1) << r.err;
    return nlohmann::ordered_json::parse(r.out);
  }

  // Returns a pointer into the list, so the list has to outlive it. Calling this on a temporary
  // from checks() works just within one full expression, where the detail is compared or copied
  // before the list goes away. The first match wins, and a null result is how tests see that a
  // check is absent.
  static const nlohmann::ordered_json* find(const nlohmann::ordered_json& list, const std::string& name) {
    for (const auto& c : list) {
      if (c["name"] == name) return &c;
    }
    return nullptr;
  }

  // With the error_code overload a missing reports folder gives an empty loop and so an empty
  // result, not an exception. The order of the paths is unspecified, which doesn't matter to
  // callers that expect a single report.
  std::vector<stdfs::path> reports() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(data() + "/reports", ec)) out.push_back(e.path());
    return out;
  }
};

// Every element that is opened is closed in order, nothing is loaded and no script is present.
void ExpectSelfContainedPage(const std::string& page) {
  // These elements have no closing tag, so they must not go on the stack. If the page starts to
  // use another void element, it has to be added here or it will be counted as left open.
  static const std::set<std::string> kVoid = {"meta", "br", "hr", "img", "link", "input"};
  std::vector<std::string> open;
  // Group 1 is the slash of a closing tag, group 2 the name, group 3 the rest: "</div>" gives "/",
  // "div" and "". The doctype is not matched, since "!" is not a letter, and neither is escaped
  // text such as "&lt;b&gt;".
  const std::regex tag(R"(<(/?)([a-zA-Z][a-zA-Z0-9]*)([^>]*)>)");
  std::string body = page;
  // The style sheet is text, not markup.
  const auto s = body.find("<style>"), e = body.find("</style>");
  ASSERT_NE(s, std::string::npos);
  // Removes what lies between the two style tags and leaves the tags to be paired like any others.
  // For "<style>a{}</style>" at position 0, s is 0 and e is 10, so 10 - 0 - 7 = 3 characters go
  // from position 7. It has to happen before the loop, whose iterators point into body.
  body.erase(s + 7, e - s - 7);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    const std::string attrs = (*it)[3];
    EXPECT_NE(name, "script");
    EXPECT_EQ(attrs.find("src="), std::string::npos) << attrs;
    EXPECT_EQ(attrs.find("href="), std::string::npos) << attrs;
    // The leading space finds attributes that begin with "on", such as onclick, including the
    // first one after the tag name. It also matches a value that contains a word beginning with
    // "on", so the page's attribute texts have to avoid that.
    EXPECT_EQ(attrs.find(" on"), std::string::npos) << attrs;
    if (kVoid.count(name)) continue;
    if ((*it)[1] == "/") {
      // Has to stop here, because back() and pop_back() on an empty vector are undefined. A wrong
      // name below is merely recorded: for "<p><b></p>" the top is "b", which fails and is popped,
      // and the "p" left over fails the final check too.
      ASSERT_FALSE(open.empty()) << "</" << name << "> closes nothing";
      EXPECT_EQ(open.back(), name);
      open.pop_back();
    } else {
      open.push_back(name);
    }
  }
  EXPECT_TRUE(open.empty());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
}

TEST(DoctorE2ETest, AHealthyInstallationSaysEverythingLooksFine) {
  doctorHome h;
  h.init();
  // Without this step the runner check warns that no user timer serves the data directory, as the
  // test of broken parts shows, and the summary could not say that everything is fine.
  Ran enabled = h.Yeld({"daemon", "enable"});
  ASSERT_EQ(enabled.code, 0) << enabled.err;

  Ran r = h.Yeld({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The anchor requires this to be the very first line, followed by an empty one. The number of
  // checks is left open, so adding a check does not break the test.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^Everything looks fine \(\d+ checks\)\.\n\n)"))) << r.out;
  EXPECT_NE(r.out.find("PASS  Background runner\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PASS  Agents\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Full report (removed after 1 day): " + h.data() + "/reports/doctor-"), std::string::npos);
  ASSERT_EQ(h.reports().size(), 1u);
  const stdfs::path report = h.reports().front();
  // The file must have mode 0600 exactly. Masking with perms::all compares the nine read, write
  // and execute bits and leaves the special bits out.
  EXPECT_EQ(stdfs::status(report).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  ExpectSelfContainedPage(h.Read(report.string()));
  // The report is tracked and buried a day after it was written.
  auto listed = nlohmann::json::parse(h.Yeld({"list", "--json"}).out);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["path"], report.string());
  EXPECT_EQ(listed[0]["source"], "doctor");
  EXPECT_EQ(listed[0]["note"], "yeld doctor report");

  // JSON: the records of the sequence, English, no capabilities unless --verbose.
  const nlohmann::ordered_json list = h.checks();
  ASSERT_TRUE(list.is_array());
  for (const auto& c : list) {
    EXPECT_TRUE(c["status"] == "PASS" || c["status"] == "INFO") << c.dump();
    EXPECT_EQ(Keys(c)[0], "name");
    EXPECT_FALSE(c.contains("capabilities")) << c.dump();
  }
  const auto* claude = doctorHome::find(list, "claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ((*claude)["installation"], "installed");
  // The fixed machine text of JSON output.
  EXPECT_EQ((*claude)["detail"], "已安装 (integration is current)");
  EXPECT_TRUE(doctorHome::find(list, "claude-guard-rm"));
  EXPECT_TRUE(doctorHome::find(list, "codex-guard-rm"));
  EXPECT_EQ((*doctorHome::find(list, "runner"))["detail"], "resident daemon serves this data directory");
  EXPECT_TRUE(((*doctorHome::find(list, "tray-startup"))["detail"].get<std::string>()).starts_with("tray starts at login: "));
  // Checks with no Linux counterpart are not there at all.
  EXPECT_FALSE(doctorHome::find(list, "registry-transactions"));
  EXPECT_FALSE(doctorHome::find(list, "codex-windows-shell"));
  // The desktop items init wrote.
  const auto* menu = doctorHome::find(list, "context-menu");
  EXPECT_EQ((*menu)["status"], "PASS");
  EXPECT_TRUE((*menu)["detail"].get<std::string>().starts_with("file-manager actions are installed and current: "))
      << menu->dump();
  EXPECT_EQ((*doctorHome::find(list, "start-menu"))["detail"],
            h.user() + "/.local/share/applications/石冢匣子 Cairnbox.desktop -> " +
                stdfs::path(YELD_BINARY).parent_path().string() + "/yeld-gui");
  EXPECT_EQ((*doctorHome::find(list, "desktop"))["status"], "PASS");
  EXPECT_EQ((*doctorHome::find(list, "explorer"))["detail"],
            "labels enabled=true; scope=Downloads, Desktop and watched folders; include Git=false; 0 retained "
            "cleanup targets, 0 with repeated errors in explorer.log; configure [explorer] in config.toml");
  EXPECT_EQ(list.back()["name"], "agents");
  EXPECT_TRUE(list.back()["detail"].get<std::string>().starts_with("另有 ")) << list.back().dump();
  const nlohmann::ordered_json verbose = h.checks({"--verbose"});
  EXPECT_TRUE((*doctorHome::find(verbose, "claude")).contains("capabilities"));
  EXPECT_EQ(h.reports().size(), 1u) << "--json writes no report";
}

// The desktop items as a user may leave them after init: a menu entry edited, a shortcut
// edited, one that starts another installation, one removed.
TEST(DoctorE2ETest, DesktopItemsThatDifferAreReported) {
  const std::string share = "/.local/share";
  // A case names the record to look at and the status and detail it must have after spoil has
  // changed the installed files. "{user}" stands for the home's path, which is not known until the
  // home exists. The lambdas that capture share by reference are called while it is still in
  // scope.
  const struct {
    std::string name, check, status, detail;
    std::function<void(const doctorHome&)> spoil;
  } cases[] = {
      {"edited menu entry", "context-menu", "WARN",
       "file-manager actions differ from this installation (edited, or written by another one); yeld init "
       "--context-menu --yes refreshes those it owns: {user}" + share + "/nemo/actions/cairnbox-bury.nemo_action",
       [&](const doctorHome& h) {
         // One added line is enough to make the file differ from what init wrote, while the rest
         // of it stays as it was.
         const std::string f = h.user() + share + "/nemo/actions/cairnbox-bury.nemo_action";
         yeld::testing::WriteFileBytes(f, h.Read(f) + "Icon=edit\n");
       }},
      {"menu removed", "context-menu", "INFO", "file-manager actions are not installed; yeld init installs them",
       [&](const doctorHome& h) {
         ASSERT_EQ(h.Yeld({"uninstall", "--yes"}).code, 0);
       }},
      {"edited shortcut", "desktop", "WARN",
       "Shortcut ownership receipt requires attention: {user}/Desktop/石冢匣子 Cairnbox.desktop is unowned or "
       "changed since installation; left untouched",
       [](const doctorHome& h) {
         const std::string f = h.user() + "/Desktop/石冢匣子 Cairnbox.desktop";
         yeld::testing::WriteFileBytes(f, h.Read(f) + "Icon=edit\n");
       }},
      {"another installation's shortcut", "start-menu", "WARN",
       "Shortcut targets a different installation: /opt/other/yeld-gui",
       [&](const doctorHome& h) {
         // Replaces the entry at the same path, so the shortcut is still found and its Exec line
         // is what differs. The expected detail quotes that command's path back.
         yeld::testing::WriteFileBytes(h.user() + share + "/applications/石冢匣子 Cairnbox.desktop",
                                       "[Desktop Entry]\nType=Application\nName=Cairnbox\nExec=/opt/other/yeld-gui\n");
       }},
      {"shortcut removed", "start-menu", "WARN", "Shortcut is absent; yeld init creates it; Settings can turn it off",
       [&](const doctorHome& h) { stdfs::remove(h.user() + share + "/applications/石冢匣子 Cairnbox.desktop"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for every case keeps one case's damage out of the next. The order is fixed:
    // init writes the items, spoil changes them, and doctor looks at them afterwards.
    doctorHome h;
    h.init();
    c.spoil(h);
    const nlohmann::ordered_json list = h.checks();
    const auto* found = doctorHome::find(list, c.check);
    ASSERT_TRUE(found) << list.dump();
    std::string want = c.detail;
    // Replaces the six characters of "{user}" with the real path. One replacement is enough, since
    // no detail holds the mark twice; details without it are compared as they stand.
    if (const size_t at = want.find("{user}"); at != std::string::npos) want.replace(at, 6, h.user());
    EXPECT_EQ((*found)["status"], c.status) << found->dump();
    EXPECT_EQ((*found)["detail"], want);
  }
}

TEST(DoctorE2ETest, EachBrokenPartIsReportedWithItsFix) {
  doctorHome h;
  h.init();
  // yeld init, as the first command, leaves the data directory with the umask's mode, which
  // shows the ledger's paths to other users; as the ledger makes it, it is the owner's alone.
  ASSERT_EQ(::chmod(h.data().c_str(), 0755), 0);
  const nlohmann::ordered_json before = h.checks();
  const auto* readable = doctorHome::find(before, "data");
  ASSERT_TRUE(readable);
  EXPECT_EQ((*readable)["status"], "WARN");
  EXPECT_EQ((*readable)["detail"], "data directory " + h.data() +
                                       " can be read by other users (mode 0755); run chmod 700 on it to keep "
                                       "its paths private");
  // Must be undone before the summary is counted below, or the data directory would add a fourth
  // problem to the three expected.
  ASSERT_EQ(::chmod(h.data().c_str(), 0700), 0);
  // Claude's hook edited by hand: our entry's command changed.
  const std::string settings = h.user() + "/.claude/settings.json";
  auto doc = nlohmann::ordered_json::parse(h.Read(settings));
  // Our entry is taken to be the first hook of the first group. The original command is kept,
  // because the end of the test puts it back to show that the integration counts as current again.
  const std::string ours = doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = ours + " --changed";
  yeld::testing::WriteFileBytes(settings, doc.dump(2));
  // Someone else's sign-in entry where ours would be, and no daemon runs.
  Ran planned = h.Yeld({"daemon", "enable", "--dry-run"});
  ASSERT_EQ(planned.code, 0) << planned.err;
  // The match holds iterators into planned.out, not copies, so that string must stay alive and
  // unchanged for as long as entry is used.
  const std::smatch entry = [&] {
    std::smatch m;
    std::regex_search(planned.out, m, std::regex(R"((/\S+\.desktop))"));
    return m;
  }();
  ASSERT_FALSE(entry.empty()) << planned.out;
  // The dry run is not relied on to have made the folder, and writing the file needs it.
  stdfs::create_directories(stdfs::path(entry[1].str()).parent_path());
  yeld::testing::WriteFileBytes(entry[1].str(), "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --tray\n");

  Ran r = h.Yeld({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The three are the missing runner and the foreign sign-in entry, which make up the "2 problems"
  // of Background runner, and the edited Claude hook under Agents. All are warnings, so the exit
  // status stays 0.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^Found 3 problems \(\d+ checks\)\.\n)"))) << r.out;
  EXPECT_NE(r.out.find("WARN  Background runner · 2 problems\n"
                       "       runner: no user timer serves this data directory\n"
                       "         fix: yeld daemon enable\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARN  Agents\n"
                       "       claude: integration is outdated or incomplete\n"
                       "         fix: yeld init -g --agent claude\n"),
            std::string::npos)
      << r.out;
  const nlohmann::ordered_json list = h.checks();
  EXPECT_EQ((*doctorHome::find(list, "tray-startup"))["detail"],
            "Run command differs from this installation: /usr/bin/other --tray");
  EXPECT_EQ((*doctorHome::find(list, "claude"))["installation"], "outdated");

  // A data directory open to everyone: the programs refuse it, and doctor says so first.
  ASSERT_EQ(::chmod(h.data().c_str(), 0777), 0);
  Ran open = h.Yeld({"doctor"});
  // Here a check has the status FAIL, and that turns the exit status to 1, unlike the warnings
  // above.
  EXPECT_EQ(open.code, 1) << open.out << open.err;
  EXPECT_TRUE(std::regex_search(open.out, std::regex("FAIL  Data and settings · \\d+ problems\n"
                                                     "       data: data directory [^\n]+…\n")))
      << open.out;
  EXPECT_NE(open.out.find("Full report not saved: "), std::string::npos) << open.out;
  // The summary cuts this detail short with an ellipsis, so its ending, which holds the fix, is
  // read from the JSON record.
  const std::string data_detail = (*doctorHome::find(h.checks(), "data"))["detail"];
  EXPECT_TRUE(data_detail.ends_with("; run chmod 700 on it")) << data_detail;
  ASSERT_EQ(::chmod(h.data().c_str(), 0700), 0);

  // The user's own hook beside ours is theirs: ours is still current.
  doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = ours;
  // The extra pair of braces makes "hooks" an array with one object in it. The group added is
  // {"matcher":"Write","hooks":[{"type":"command","command":"my-own-check"}]}, placed after ours,
  // so ours keeps index 0.
  doc["hooks"]["PreToolUse"].push_back({{"matcher", "Write"}, {"hooks", {{{"type", "command"}, {"command", "my-own-check"}}}}});
  yeld::testing::WriteFileBytes(settings, doc.dump(2));
  EXPECT_EQ((*doctorHome::find(h.checks(), "claude"))["installation"], "installed");
  // Our hooks gone while the rest of what set-up wrote stays: outdated, not missing.
  yeld::testing::WriteFileBytes(settings, "{\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ((*doctorHome::find(h.checks(), "claude"))["installation"], "outdated");
}

// The window beside the daemon is compared by the build stamps in the two files: this build's
// programs carry the same one, and companions from other builds are told apart by their
// release or revision, a locally modified build only by its path.
TEST(DoctorE2ETest, TheWindowAndTheDaemonAreComparedByTheirBuildStamps) {
  const std::string bin = stdfs::path(YELD_BINARY).parent_path().string();
  auto daemon = buildinfo::Read(bin + "/yeldd");
  auto window = buildinfo::Read(bin + "/yeld-gui");
  ASSERT_TRUE(daemon.has_value() && window.has_value());
  // Read answers in two layers: the outer value says that the read succeeded, the inner one that a
  // stamp was found. Both have to be checked before the double dereference in the comparison
  // below.
  ASSERT_TRUE(daemon->has_value()) << "yeldd carries no build stamp";
  ASSERT_TRUE(window->has_value()) << "yeld-gui carries no build stamp";
  EXPECT_EQ(**daemon, **window);
  {
    doctorHome h;
    const nlohmann::ordered_json list = h.checks();
    const auto* gui = doctorHome::find(list, "gui");
    ASSERT_TRUE(gui);
    EXPECT_EQ((*gui)["status"], "PASS") << gui->dump();
  }

  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  // A stamp is given as release, revision and whether the build was modified. In "two releases"
  // the window has both 2.5.0 and a revision, and the release is what the message names. In "a
  // modified build" the revisions differ just as in "two revisions", yet the flag turns the
  // warning into a pass by path.
  const struct {
    std::string name;
    buildinfo::Stamp daemon, window;
    std::string status, detail;
  } cases[] = {
      {"one release", {"2.4.0", "", false}, {"2.4.0", "", false}, "PASS",
       "GUI companion exists alongside yeldd: {bin}/yeld-gui; matching version 2.4.0; keep both executables "
       "together when upgrading"},
      {"two releases", {"2.4.0", "", false}, {"2.5.0", rev, false}, "WARN",
       "GUI version 2.5.0 differs from yeldd 2.4.0; reinstall both executables from the same release"},
      {"one revision", {"", rev, false}, {"", rev, false}, "PASS",
       "GUI companion exists alongside yeldd: {bin}/yeld-gui; matching version " + rev +
           "; keep both executables together when upgrading"},
      {"two revisions", {"", rev, false}, {"", "fedcba9876543210", false}, "WARN",
       "GUI version fedcba9876543210 differs from yeldd " + rev + "; reinstall both executables from the same release"},
      {"a modified build", {"", rev, false}, {"", "fedcba9876543210", true}, "PASS",
       "GUI companion exists alongside yeldd: {bin}/yeld-gui; comparable version metadata unavailable (path check "
       "only); keep both executables together when upgrading"},
  };
  for (const auto& c : cases) {
    doctorHome h;
    // This yeld in a folder of its own, beside companions stamped as the case says.
    const std::string own = h.root() + "/bin";
    stdfs::create_directories(own);
    std::error_code ec;
    stdfs::create_hard_link(YELD_BINARY, own + "/yeld", ec);
    // A hard link cannot cross file systems, for example when the temporary folder is on another
    // one than the build. The error code keeps that from throwing, and a full copy takes the
    // link's place.
    if (ec) stdfs::copy_file(YELD_BINARY, own + "/yeld");
    for (const auto& [name, stamp] : {std::pair{"yeldd", c.daemon}, std::pair{"yeld-gui", c.window}}) {
      // The companions are small shell scripts with the encoded stamp in a comment line. That is
      // enough because the stamp is found in the file's content, so no real program has to be
      // built for a case.
      yeld::testing::WriteFileBytes(own + "/" + name, "#!/bin/sh\nexit 0\n# " + buildinfo::Encode(stamp) + "\n");
      stdfs::permissions(own + "/" + name, stdfs::perms::owner_all);
    }
    // The command is put together by hand so that the yeld in the case's folder runs, while
    // environment and working folder still come from the private home. The timeout ends a run that
    // hangs after 60 seconds.
    procrun::Command cmd;
    cmd.path = own + "/yeld";
    cmd.args = {"doctor", "--json"};
    cmd.env = h.Environment();
    cmd.dir = h.work();
    cmd.timeout = std::chrono::seconds(60);
    const procrun::Output ran = procrun::RealRunner().Run(Context(), cmd);
    ASSERT_TRUE(ran.exit_code == 0 || ran.exit_code == 1) << c.name << ": " << ran.err;
    const nlohmann::ordered_json list = nlohmann::ordered_json::parse(ran.out);
    const auto* gui = doctorHome::find(list, "gui");
    ASSERT_TRUE(gui) << c.name;
    std::string want = c.detail;
    if (const size_t at = want.find("{bin}"); at != std::string::npos) want.replace(at, 5, own);
    EXPECT_EQ((*gui)["status"], c.status) << c.name;
    EXPECT_EQ((*gui)["detail"], want) << c.name;
    // value() gives an empty string when the key is absent, so a missing version fails the
    // comparison unless the expected version is empty as well.
    EXPECT_EQ((*gui)["gui"].value("version", ""), buildinfo::Version(c.window)) << c.name;
    EXPECT_EQ((*gui)["gui"].value("daemonVersion", ""), buildinfo::Version(c.daemon)) << c.name;
  }
}

// Folders whose labels failed twice are named with what holds a label on Linux: the folder's
// GIO emblems, not a desktop.ini.
TEST(DoctorE2ETest, RepeatedLabelFailuresNameTheFoldersEmblems) {
  doctorHome h;
  const std::string shared = h.Dir("shared");
  // No command has run yet in this home, so the folder for the two files has to be made first.
  stdfs::create_directories(h.data());
  yeld::testing::WriteFileBytes(h.data() + "/explorer.json",
                                R"({"a":{"path":")" + shared + R"(","identity":{"volume":"1","fileId":"2"}}})");
  // The same folder appears twice, which is what makes its error a repeated one. Its path has to
  // be the one in explorer.json: that file supplies the "1 retained" of the detail, and these
  // lines the "1 with repeated errors".
  yeld::testing::WriteFileBytes(h.data() + "/explorer.log",
                                "2026-12-01T00:00:00Z Explorer labels: " + shared + ": permission denied\n"
                                "2026-12-01T00:05:00Z Explorer labels: " + shared + ": permission denied\n");
  const nlohmann::ordered_json list = h.checks();
  const auto* explorer = doctorHome::find(list, "explorer");
  ASSERT_TRUE(explorer);
  EXPECT_EQ((*explorer)["status"], "WARN");
  EXPECT_EQ((*explorer)["detail"],
            "labels enabled=true; scope=Downloads, Desktop and watched folders; include Git=false; 1 retained "
            "cleanup targets, 1 with repeated errors in explorer.log; configure [explorer] in config.toml; first: " +
                shared + "; inspect explorer.log and that folder's ownership and permissions (its labels are GIO "
                         "emblems)");
}

TEST(DoctorE2ETest, AGraveWhoseObjectWasRemovedIsAStuckRecord) {
  doctorHome h;
  // Has to be set before bury, since the commands that follow are run with the home's environment.
  h.Set("YELD_TEST_NO_DAEMON", "1");
  const std::string file = h.File("notes.txt", "draft");
  ASSERT_EQ(h.Yeld({"bury", file}).code, 0);
  const auto graves = nlohmann::json::parse(h.Yeld({"graveyard", "--json"}).out)["burials"];
  ASSERT_EQ(graves.size(), 1u);
  const std::string grave = graves[0]["grave"];
  // Deletes the buried object behind the program's back. The record stays in the ledger and the
  // folder around the object stays on disk, which is why the detail can call that folder empty and
  // offer to purge record 1.
  stdfs::remove(grave);
  Ran r = h.Yeld({"doctor"});
  // A section with a single problem shows no count in its heading, unlike "Background runner · 2
  // problems" in the test of broken parts.
  EXPECT_NE(r.out.find("WARN  Data and settings\n"
                       "       graveyard-recovery: 1 graveyard records need attention\n"
                       "         fix: yeld graveyard\n"),
            std::string::npos)
      << r.out;
  const std::string detail = (*doctorHome::find(h.checks(), "graveyard-recovery"))["detail"];
  EXPECT_EQ(detail, "1 graveyard records need attention; " + stdfs::path(grave).parent_path().string() +
                        " (empty): #1: grave is empty; its object was removed outside Velmoria; yeld purge 1 "
                        "clears the record");
}

TEST(DoctorE2ETest, FlagsDecideWhatIsWrittenAndTheReportEscapesNames) {
  doctorHome h;
  // The refusal comes before any check is run for output: stdout stays empty, so a caller that
  // parses it does not get half a document.
  Ran both = h.Yeld({"doctor", "--json", "--open"});
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err, "yeld: --open cannot be combined with --json\n");
  EXPECT_EQ(both.out, "");

  // No data directory yet: no report, and the summary says why.
  Ran first = h.Yeld({"doctor"});
  EXPECT_NE(first.out.find("Full report not saved: the data directory does not exist yet\n"
                           "Full text here: yeld doctor --verbose\n"),
            std::string::npos)
      << first.out;
  // Doctor looks without creating: a run on a home that was not set up leaves no data directory
  // behind.
  EXPECT_FALSE(h.Exists(h.data()));

  // A data directory whose name holds markup.
  const std::string odd = h.root() + "/<script>alert(1)</script>";
  // The slash in "</script>" separates path components, so this makes two folders,
  // "<script>alert(1)<" and inside it "script>". The mode set next and YELD_HOME both apply to the
  // inner one, and the full path still reads as markup when it is printed.
  stdfs::create_directories(odd);
  ASSERT_EQ(::chmod(odd.c_str(), 0700), 0);
  h.Set("YELD_HOME", odd);
  Ran verbose = h.Yeld({"doctor", "--verbose"});
  EXPECT_EQ(verbose.out.find("Full report"), std::string::npos);
  // The anchor also requires the path check to be the first line of the verbose listing.
  EXPECT_TRUE(std::regex_search(verbose.out, std::regex(R"(^PASS path +PATH resolves to the current executable: )"))) << verbose.out;
  EXPECT_FALSE(h.Exists(odd + "/reports"));
  Ran saved = h.Yeld({"doctor"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(saved.out, m, std::regex(R"(Full report \(removed after 1 day\): (.*\.html)\n)"))) << saved.out;
  const std::string page = h.Read(m[1].str());
  ExpectSelfContainedPage(page);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);

  // --open with no browser to start warns and keeps the exit status of the checks.
  Ran unopened = h.Yeld({"doctor", "--open"});
  EXPECT_NE(unopened.err.find("warning: "), std::string::npos) << unopened.err;
  EXPECT_EQ(unopened.code, 0) << unopened.out;

  // With one, the report it wrote is handed to it, and --verbose --open prints the listing.
  const std::string bin = h.root() + "/browser";
  stdfs::create_directories(bin);
  // Stands in for the browser by writing its first argument to a file named after the script
  // itself, xdg-open.opened. It prints no newline, so the path can be checked for ending in
  // ".html".
  yeld::testing::WriteFileBytes(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.opened\"\n");
  stdfs::permissions(bin + "/xdg-open", stdfs::perms::owner_all);
  h.Set("PATH", stdfs::path(YELD_BINARY).parent_path().string() + ":" + bin);
  Ran opened = h.Yeld({"doctor", "--verbose", "--open"});
  EXPECT_EQ(opened.err, "");
  EXPECT_EQ(opened.out.find("Full report"), std::string::npos);
  std::string shown;
  // Doctor may return before the browser has written its file, so this polls up to 500 times, 20
  // ms apart, for about 10 seconds. A file that exists but is still empty counts as not ready,
  // because the shell creates it before printf fills it.
  for (int i = 0; i < 500 && shown.empty(); ++i) {
    if (h.Exists(bin + "/xdg-open.opened")) shown = h.Read(bin + "/xdg-open.opened");
    if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(shown.starts_with(odd + "/reports/doctor-")) << shown;
  EXPECT_TRUE(shown.ends_with(".html")) << shown;
}

// The reports folder is the data directory's own: a link in its place is not followed, and no
// report is written where it points.
TEST(DoctorE2ETest, AReportsFolderThatIsALinkGetsNoReport) {
  doctorHome h;
  stdfs::create_directories(h.data());
  // With the owner-only mode the directory itself is acceptable, so the link is what keeps the
  // report from being saved.
  ASSERT_EQ(::chmod(h.data().c_str(), 0700), 0);
  const std::string elsewhere = h.root() + "/elsewhere";
  stdfs::create_directories(elsewhere);
  // The link's target exists and can be written to. A program that followed the link would
  // therefore succeed and leave a file there, which the last check would notice.
  stdfs::create_directory_symlink(elsewhere, h.data() + "/reports");
  Ran r = h.Yeld({"doctor"});
  EXPECT_TRUE(r.code == 0 || r.code == 1) << r.err;
  EXPECT_NE(r.out.find("Full report not saved: "), std::string::npos) << r.out;
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST(DoctorE2ETest, TheSummaryIsInTheUsersLanguage) {
  doctorHome h;
  h.Set("YELD_LANG", "ja");
  Ran r = h.Yeld({"doctor"});
  EXPECT_NE(r.out.find("データ"), std::string::npos) << r.out;
  const nlohmann::ordered_json list = h.checks();
  // The language setting changes the text summary but not the JSON details, which scripts can
  // compare as fixed text. The home has no config.toml of its own here, and the record still calls
  // the configuration valid.
  EXPECT_EQ((*doctorHome::find(list, "config"))["detail"], "config.toml is valid (defaults apply when absent)");
}

}  // namespace
}  // namespace yeld::e2e
