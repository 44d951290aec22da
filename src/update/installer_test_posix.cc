// The silent installer's step as it runs for a Windows installation, here with the platform
// passed in and a runner that stands in for the setup program: the setup program is run only
// when it is the release's, checked again right before it runs, and its folder never stays.
#include <gtest/gtest.h>

#include <filesystem>

#include "hashing/sha256.h"
#include "support/temp_dir.h"
#include "update/apply.h"
#include "update/test_server.h"

namespace yeld::update {
namespace {

namespace stdfs = std::filesystem;
using testing::Reply;
using testing::Seen;
using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;

const std::string kSetup = "Cairnbox-Setup-2.5.0-windows-amd64.exe";

// One installation, one data directory and one release server per test. The order of the members
// matters: install and home are built from tmp, and sums is computed from setup. The server's
// handler captures this, so a fixture must not be copied or moved.
struct installerFixture {
  yeld::testing::TempDir tmp;
  stdfs::path install = tmp / "install", home = tmp / "data";
  testing::Server server;
  std::string setup = "MZ the setup program", sums = hashing::Sha256Hex(setup) + "  " + kSetup + "\n";
  // An empty body with status 200 stands for the setup program itself, so a test can change the
  // headers alone and still serve the right bytes.
  Reply setupReply{200, {{"Content-Type", "application/octet-stream"}}, ""};
  std::vector<std::vector<std::string>> ran;
  // installedVersion is what the installed program reports when asked; running the setup program
  // changes it.
  std::string installedVersion = "2.4.0", setupDigest;
  std::function<void()> onWait;

  installerFixture() {
    stdfs::create_directories(install);
    stdfs::create_directories(home);
    // sums and setupReply are read at each request, so a test may change them after the fixture is
    // built.
    server.handle([this](const Seen& s) {
      if (s.path == "/v2.5.0/checksums.txt") return Reply{200, {}, sums};
      if (s.path == "/v2.5.0/" + kSetup) {
        Reply r = setupReply;
        if (r.body.empty() && r.status == 200) r.body = setup;
        return r;
      }
      return Reply{404, {}, ""};
    });
  }
  // Drives installInstallerFor with a real log, tracker and download; the runner is the part that
  // is replaced.
  Result<std::string> run(const std::string& version = "2.5.0", std::string_view os = "windows") {
    Plan plan{version, "installer", install.string(), "github", ""};
    auto log = Log::Create(home.string());
    if (!log) return Fail(log.error());
    Tracker tracker(home.string());
    Session s;
    s.exe = (install / "yeld.exe").string();
    s.current = "2.4.0";
    s.log = log->get();
    s.tracker = &tracker;
    s.sources = Sources{server.base() + "/v2.5.0/", server.base() + "/v2.5.0/", {}, ""};
    // Called between the first digest check and the second, which is where a test can tamper with
    // the downloaded file.
    s.hooks.Wait = [this] {
      if (onWait) onWait();
      return Error();
    };
    s.run = [this](const Context&, std::string* out, const std::vector<std::string>& argv) -> Error {
      // A program called with "--version" alone is a version query; any other call is recorded as
      // a run of the setup program.
      if (argv.size() == 2 && argv[1] == "--version") {
        *out = "yeld version " + installedVersion + "\n";
        return Error();
      }
      ran.push_back(argv);
      // Hashed during the run, because the folder is gone by the time the function returns.
      setupDigest = hashing::Sha256Hex(ReadFileBytes(argv.at(0)));
      // Makes the version query after the run report the new release, as a real installation
      // would.
      installedVersion = "2.5.0";
      return Error();
    };
    return installInstallerFor(Context(), plan, s, os, "amd64");
  }
  // Lists the installer folders in the data directory. During the wait this finds the one in use;
  // after the run it should find none.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(home)) {
      if (e.path().filename().string().starts_with("update-installer-")) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST(InstallerTest, TheReleasesSetupProgramRunsSilentlyOverTheInstallation) {
  installerFixture f;
  auto got = f.run();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "2.5.0");
  ASSERT_EQ(f.ran.size(), 1u);
  const auto& argv = f.ran[0];
  // The setup program, four fixed switches and the "/DIR=" switch make six.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_TRUE(argv[0].starts_with((f.home / "update-installer-").string())) << argv[0];
  EXPECT_TRUE(argv[0].ends_with("/" + kSetup));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS",
                                      "/DIR=" + f.install.string()}));
  EXPECT_EQ(f.setupDigest, hashing::Sha256Hex(f.setup)) << "the setup program ran as downloaded";
  EXPECT_TRUE(f.leftovers().empty());
  // With an empty folder in the plan the "/DIR=" switch has to be missing altogether.
  EXPECT_EQ(installerArgs(Plan{"2.5.0", "installer", "", "github", ""}, "s.exe"),
            (std::vector<std::string>{"s.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS"}));
}

TEST(InstallerTest, ASetupProgramThatIsNotTheReleasesNeverRuns) {
  // Each case spoils one thing in a fresh fixture and names a part of the error it must lead to.
  // The first five fail during the download steps, the last two only at the check after the wait.
  const struct {
    std::string what;
    std::function<void(installerFixture&)> spoil;
    std::string error;
  } cases[] = {
      {"digest mismatch", [](installerFixture& f) { f.sums = std::string(64, '0') + "  " + kSetup + "\n"; },
       "SHA-256 mismatch for " + kSetup + "; refusing to install"},
      {"not listed", [](installerFixture& f) { f.sums = std::string(64, '0') + "  other.exe\n"; },
       "expected exactly one SHA-256 entry for " + kSetup + " in checksums.txt; found 0"},
      {"a web page",
       [](installerFixture& f) { f.setupReply.headers = {{"Content-Type", "text/html; charset=utf-8"}}; },
       "unexpected Content-Type \"text/html; charset=utf-8\" (HTTP 200)"},
      {"missing", [](installerFixture& f) { f.setupReply = Reply{404, {}, "gone"}; }, "HTTP 404"},
      {"a redirect elsewhere",
       [](installerFixture& f) { f.setupReply = Reply{302, {{"Location", "https://example.net/x.exe"}}, ""}; },
       "refusing redirect to https://example.net/x.exe"},
      {"changed after the download",
       [](installerFixture& f) {
         // The download has already passed its digest check when this runs, so only the second
         // check can notice the change.
         f.onWait = [&f] {
           for (const auto& dir : f.leftovers()) WriteFileBytes(stdfs::path(dir) / kSetup, "MZ something else");
         };
       },
       "SHA-256 mismatch for " + kSetup + "; refusing to install"},
      {"replaced by a link after the download",
       [](installerFixture& f) {
         f.onWait = [&f] {
           for (const auto& dir : f.leftovers()) {
             // The link's target holds the right bytes, so a digest alone would match; the entry
             // has to be refused for being a link.
             WriteFileBytes(f.tmp / "elsewhere.exe", f.setup);
             // create_symlink fails when the name exists, so the downloaded file has to go first.
             stdfs::remove(stdfs::path(dir) / kSetup);
             stdfs::create_symlink(f.tmp / "elsewhere.exe", stdfs::path(dir) / kSetup);
           }
         };
       },
       "refusing non-regular installer file "},
  };
  for (const auto& c : cases) {
    installerFixture f;
    c.spoil(f);
    auto got = f.run();
    ASSERT_FALSE(got) << c.what;
    // Looks for a part of the message, because errors from the download get a prefix with the
    // file's name and the last case goes on with a path that differs on each run.
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.what << ": " << got.error().Message();
    EXPECT_TRUE(f.ran.empty()) << c.what << ": the setup program must not run";
    // The folder must disappear after a failure as well, including the cases that fail after the
    // download was complete.
    EXPECT_TRUE(f.leftovers().empty()) << c.what;
  }
}

TEST(InstallerTest, OnlyAWindowsReleaseHasASetupProgram) {
  // Another system, a pre-release and a version of two numbers: for each of them there is no asset
  // name, and the function stops there.
  const struct {
    std::string version, os, error;
  } cases[] = {
      {"2.5.0", "linux", "no Windows installer for linux/amd64 (2.5.0)"},
      {"2.5.0-rc.1", "windows", "no Windows installer for windows/amd64 (2.5.0-rc.1)"},
      {"2.5", "windows", "no Windows installer for windows/amd64 (2.5)"},
  };
  for (const auto& c : cases) {
    installerFixture f;
    auto got = f.run(c.version, c.os);
    ASSERT_FALSE(got) << c.os << " " << c.version;
    EXPECT_EQ(got.error().Message(), c.error);
    // The refusal has to come before the first request, the one for checksums.txt included.
    EXPECT_TRUE(f.server.seen().empty()) << "nothing is downloaded";
  }
}

TEST(InstallerTest, TheInstallerFolderIsRefusedWhenItIsNotAFolder) {
  yeld::testing::TempDir tmp;
  stdfs::create_directories(tmp / "real");
  // The link leads to a real, usable directory, so a refusal can only be due to the link.
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  auto linked = createSafeInstallerDir((tmp / "link").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "refusing non-directory or symlink path " + (tmp / "link").string());
  // Shows that nothing was created through the link before it was refused.
  EXPECT_TRUE(stdfs::is_empty(tmp / "real"));
  WriteFileBytes(tmp / "file", "x");
  EXPECT_EQ(rejectReparseFile((tmp / "real").string()).Message(),
            "refusing non-regular installer file " + (tmp / "real").string());
  // An Error converts to true when it holds a failure, so false means that the plain file was
  // accepted.
  EXPECT_FALSE(rejectReparseFile((tmp / "file").string()));
  // The same directory is accepted under its own path.
  auto made = createSafeInstallerDir((tmp / "real").string());
  ASSERT_TRUE(made) << made.error().Message();
  // The mask leaves out special bits such as set-group-ID, which a new directory can inherit from
  // its parent.
  EXPECT_EQ(stdfs::status(*made).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // With a file inside, the folder can only be removed if its contents are deleted first.
  WriteFileBytes(stdfs::path(*made) / "a", "x");
  removeInstallerDir(*made);
  EXPECT_FALSE(stdfs::exists(*made));
}

}  // namespace
}  // namespace yeld::update
