// The apply driver end to end in this process, against a loopback release server: the review
// that decides whether the installation may be replaced, the plan, the progress record, and the
// in-place replacement with every refusal leaving the installed programs as they were.
#include "update/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "hashing/sha256.h"
#include "support/temp_dir.h"
#include "update/extract.h"
#include "update/release.h"
#include "update/test_server.h"
#include "update/testing_archive.h"

namespace yeld::update {
namespace {

namespace stdfs = std::filesystem;
using testing::Reply;
using testing::Seen;
using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;

// The script ignores its arguments, so it answers `--version` like any other call. The text
// differs only by the version, so comparing a file's bytes with `program("2.4.0")` tells which
// version lies on disk.
std::string program(const std::string& version) { return "#!/bin/sh\necho 'yeld version " + version + "'\n"; }

void writeProgram(const stdfs::path& path, const std::string& text) {
  WriteFileBytes(path, text);
  // The updater really runs these files to ask their version, so they need the execute bit, which
  // writing the bytes alone does not promise.
  stdfs::permissions(path, stdfs::perms(0755));
}

TEST(ReviewTest, ReasonsAnInstallationCannotBeReplaced) {
  procrun::MapEnv env;
  yeld::testing::TempDir full, partial, renamed;
  for (const char* n : {"yeld", "yeldd"}) writeProgram(full / n, program("2.4.0"));
  writeProgram(partial / "yeld", program("2.4.0"));
  // A directory under the program's name exists but is not a plain file, so a check for mere
  // existence would let this folder through.
  stdfs::create_directory(partial / "yeldd");
  // This folder lacks `yeld` and the running program has a name the release does not carry. The
  // expected detail therefore names both: the missing program first, then the one that would be
  // left behind.
  writeProgram(renamed / "my-yeld", program("2.4.0"));
  writeProgram(renamed / "yeldd", program("2.4.0"));
  // The `dev` row uses the complete folder, so the version alone must cause that refusal. The row
  // after it shows the same folder accepted with a stable version.
  const struct {
    std::string exe, current, reason, detail;
  } cases[] = {
      {(full / "yeld").string(), "2.5.0-dev.3", "dev", "2.5.0-dev.3"},
      {(full / "yeld").string(), "2.4.0", "", ""},
      {(partial / "yeld").string(), "2.4.0", "files", "yeldd"},
      {(renamed / "my-yeld").string(), "2.4.0", "files", "yeld, my-yeld"},
  };
  for (const auto& c : cases) {
    const ReviewResult r = Inspect(c.exe, c.current, env);
    EXPECT_EQ(r.channel, "other") << c.exe;
    EXPECT_EQ(r.reason, c.reason) << c.exe;
    EXPECT_EQ(r.detail, c.detail) << c.exe;
    // The flag and the reason must agree: an installation can be updated exactly when no reason is
    // given.
    EXPECT_EQ(r.can_apply, c.reason.empty()) << c.exe;
  }
  EXPECT_EQ((BlockedError{"files", "yeldd"}.Message()),
            "in-app update is not available for this installation: the release programs are not all in this folder "
            "as plain files: yeldd; see the release page");
  // Without a newer release nothing on disk is probed and `other` cannot apply.
  const ReviewResult none = Review((partial / "yeld").string(), "2.4.0", "2.4.0", env);
  // The `partial` folder would give the reason `files` if it were looked at, so an empty reason
  // shows that the probe did not run.
  EXPECT_EQ(none.reason, "");
  EXPECT_FALSE(none.can_apply);
  // The system and architecture are parameters, so a refusal for a foreign platform can be checked
  // on whatever machine runs the test.
  const auto platform = manualBlocker((full / "yeld").string(), "2.4.0", "plan9", "amd64");
  EXPECT_EQ(platform.first, "platform");
  EXPECT_EQ(platform.second, "plan9/amd64");
}

TEST(ReviewTest, AReadOnlyFolderCannotBeReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
  yeld::testing::TempDir dir;
  for (const char* n : {"yeld", "yeldd"}) writeProgram(dir / n, program("2.4.0"));
  // Mode 0555 still lets the programs be read and run. Only creating or renaming entries in the
  // folder fails, and that is what a replacement needs.
  stdfs::permissions(dir.path(), stdfs::perms(0555));
  const auto got = manualBlocker((dir / "yeld").string(), "2.4.0", "linux", "amd64");
  // Write access comes back before the assertion, so that the temporary folder can be emptied
  // again whatever the result was.
  stdfs::permissions(dir.path(), stdfs::perms(0755));
  // The detail is the folder and not the program, because it is the folder that must accept new
  // entries.
  EXPECT_EQ(got, (std::pair<std::string, std::string>{"write", dir.str()}));
}

TEST(ReviewTest, OtherSystemsChannelsHaveTheirNamesAndBlockers) {
  // The leading `v` is dropped from the asset name. The three calls below give an empty name
  // instead: for a pre-release, for a version without three parts, and for a system other than
  // Windows.
  EXPECT_EQ(installerAssetName("v2.5.0", "windows", "amd64"), "Cairnbox-Setup-2.5.0-windows-amd64.exe");
  EXPECT_EQ(installerAssetName("2.5.0-rc.1", "windows", "amd64"), "");
  EXPECT_EQ(installerAssetName("2.5", "windows", "amd64"), "");
  EXPECT_EQ(installerAssetName("2.5.0", "linux", "amd64"), "");
  Plan p{"2.5.0", "installer", "C:\\Program Files\\Cairnbox", "github", ""};
  EXPECT_EQ(installerArgs(p, "s.exe"), (std::vector<std::string>{"s.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                                   "/NOCLOSEAPPLICATIONS", "/DIR=C:\\Program Files\\Cairnbox"}));
  p.dir.clear();
  // With an empty folder the `/DIR=` argument is left out instead of being passed empty, which
  // leaves five of the six arguments above.
  EXPECT_EQ(installerArgs(p, "s.exe").size(), 5u);
  // An arm64 machine gets the universal image. The order of the names matters, because
  // `selectMacDMG` takes the first one that is listed exactly once.
  EXPECT_EQ(macDMGAssetNames("2.5.0", "darwin", "arm64"),
            (std::vector<std::string>{"Cairnbox-2.5.0-darwin-universal.dmg", "velmoria_2.5.0_darwin_universal.dmg"}));
  EXPECT_TRUE(macDMGAssetNames("2.5.0", "windows", "amd64").empty());
  // The whole name has to match, so a valid image name followed by another extension is refused.
  EXPECT_FALSE(isValidMacDMGName("Cairnbox-2.5.0-darwin-universal.dmg.exe"));
  const std::string bundle_exe = "/Applications/Cairnbox.app/Contents/MacOS/yeld";
  EXPECT_EQ(appBundleBlocker(bundle_exe, "2.4.0", "linux", "amd64"),
            (std::pair<std::string, std::string>{"platform", "linux/amd64"}));
  // Both refusals apply here, a development version and a foreign system. The result `dev` fixes
  // the order: the version is judged before the platform.
  EXPECT_EQ(appBundleBlocker(bundle_exe, "2.5.0-dev.1", "linux", "amd64"),
            (std::pair<std::string, std::string>{"dev", "2.5.0-dev.1"}));
  EXPECT_EQ(appBundleRoot("/x/Other.app/Contents/MacOS/yeld"), std::nullopt);
  // The target keeps the parent folder and changes only the bundle's name, so an installation
  // under the older name moves to the new one.
  EXPECT_EQ(appBundleTarget("/Applications/Velmoria.app"), "/Applications/Cairnbox.app");
  Session s;
  s.exe = bundle_exe;
  // The session holds only `exe`; its log and tracker are null and its runner is empty. The
  // platform must therefore be refused before any of these is used.
  auto bundle = installAppBundleFor(Context(), Plan{"2.5.0", "appbundle", "", "", ""}, s, "linux", "amd64");
  EXPECT_EQ(bundle.error().Message(), "no macOS app bundle for linux/amd64 (2.5.0)");
  auto setup = installInstallerFor(Context(), Plan{"2.5.0", "installer", "", "", ""}, s, "linux", "amd64");
  EXPECT_EQ(setup.error().Message(), "no Windows installer for linux/amd64 (2.5.0)");
}

TEST(PlanTest, PlansAndTheirCommandLines) {
  EXPECT_EQ(newPlan("other", "/a/yeld", "2.4.0", "2.5.0").error().Message(), "in-app update is not supported for channel other");
  // The three values stand for an equal version, no known version, and a pre-release. The last is
  // higher than 2.4.0 but still refused, since only stable releases count.
  for (const char* latest : {"2.4.0", "", "2.5.0-rc.1"}) {
    EXPECT_EQ(newPlan("scoop", "/a/yeld", "2.4.0", latest).error().Message(),
              "no newer stable release; run yeld update --check to refresh release information");
  }
  Plan p{"2.5.0", "script", "/opt/c", "mirror", ""};
  auto argv = p.argv("/d/update-1.ps1");
  // The `mirror` origin adds its option at the end of the command line, so the last two arguments
  // are enough to check it.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"-Mirror", "cn"}));
  // With the origin `custom` no mirror option follows, and the command line ends with the
  // installation folder.
  p.origin = "custom";
  EXPECT_EQ(p.argv("/d/update-1.ps1").back(), "/opt/c");
  EXPECT_EQ((Plan{"2.5.0", "winget", "C:\\W", "", "quorvane.Velmoria"}.argv("")),
            (std::vector<std::string>{"winget", "upgrade", "--id", "quorvane.Velmoria", "--exact", "--silent",
                                      "--accept-source-agreements", "--accept-package-agreements"}));
  Plan scoop{"2.5.0", "scoop", "C:\\Users\\a\\scoop\\apps\\velmoria\\2.4.0", "", ""};
  // The running program's path contains the old version, 2.4.0. After the update the new program
  // is reached through `current`, so the version check must ask there or it could question the old
  // copy.
  EXPECT_EQ(scoop.installedExe("C:\\Users\\a\\scoop\\apps\\velmoria\\2.4.0\\yeld.exe"),
            "C:\\Users\\a\\scoop\\apps\\velmoria\\current\\yeld.exe");
  Plan brew{"2.5.0", "homebrew", "/opt/homebrew/Caskroom/velmoria/2.4.0", "", ""};
  // The Caskroom path also carries the old version. The link in the prefix's `bin` folder does
  // not, so it still leads to the program after an upgrade.
  EXPECT_EQ(brew.installedExe("/opt/homebrew/Caskroom/velmoria/2.4.0/yeld"), "/opt/homebrew/bin/yeld");
}

TEST(ProgressTest, BytesAreWrittenAtMostFourTimesASecondAndAlwaysAtTheEnd) {
  yeld::testing::TempDir home;
  // A home without a progress record is a normal state: the reader gets an empty phase and no
  // error.
  auto [none, err] = ReadProgress(home.str());
  EXPECT_FALSE(err);
  EXPECT_EQ(none.Phase, "");
  Tracker t(home.str());
  int writes = 0;
  std::string last;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t done = 1; done <= 600; ++done) {
    t.bytes(done, 600);
    const std::string now = ReadFileBytes(home / "update-progress.json");
    // `done` differs in every call, so two writes cannot leave the same text, and a changed file
    // means that a write took place.
    if (now != last) ++writes;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // One write may come at the start, one per 250 ms after it, and one at the end. A loop of 1000
  // ms thus allows 1000 / 250 + 2 = 6 writes for 600 calls.
  EXPECT_LE(writes, ms / 250 + 2);
  // The last call comes about a millisecond after the one before it, yet it must be written
  // because `done` equals `total`. Otherwise the record could stop short of 600.
  EXPECT_EQ(last, "{\"phase\":\"downloading\",\"done\":600,\"total\":600}\n");
  // The pause is longer than the 250 ms interval, so the next call is not held back. That call is
  // not a final one, since 5 differs from -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.bytes(5, -1);
  auto [p, perr] = ReadProgress(home.str());
  EXPECT_FALSE(perr);
  EXPECT_EQ(p.Total, -1);
}

// The window polls the record another process writes: whatever lies there is read or refused,
// and the reader goes on.
TEST(ProgressTest, ADamagedRecordIsAnErrorNotTheReadersEnd) {
  yeld::testing::TempDir home;
  // `done` is the value expected after reading, also when reading fails. The largest 64-bit number
  // is accepted, larger ones are errors, and so are `1e3` and `1.5`, which are not written as
  // plain integers. A string in place of the number is no error and leaves 0.
  struct kase {
    std::string text;
    bool fails;
    std::int64_t done;
  } cases[] = {
      {R"({"phase":"downloading","done":9223372036854775807})", false, INT64_MAX},
      {R"({"phase":"downloading","done":99999999999999999999})", true, 0},
      {R"({"phase":"downloading","total":-99999999999999999999})", true, 0},
      {R"({"phase":"downloading","done":1e3})", true, 0},
      {R"({"phase":"downloading","done":1.5})", true, 0},
      {R"({"phase":"downloading","done":"12"})", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : cases) {
    WriteFileBytes(home / "update-progress.json", c.text);
    auto [p, err] = ReadProgress(home.str());
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.text;
    EXPECT_EQ(p.Done, c.done) << c.text;
  }
}

// An installation of two programs that report 2.4.0, a release 2.5.0 on a loopback server.
struct applyFixture {
  yeld::testing::TempDir tmp;
  // Both paths are built from `tmp`, which must stay declared before them because members are
  // initialized in the order of their declaration.
  stdfs::path install = tmp / "install", home = tmp / "data";
  testing::Server server;
  std::string archive, sums;
  const std::string name = "velmoria_2.5.0_linux_amd64.tar.gz";
  std::vector<std::string> calls;

  applyFixture() {
    stdfs::create_directories(install);
    stdfs::create_directories(home);
    writeProgram(install / "yeld", program("2.4.0"));
    writeProgram(install / "yeldd", "#!/bin/sh\necho old daemon\n");
    release({{"yeld", program("2.5.0")}, {"yeldd", "#!/bin/sh\necho new daemon\n"}});
    // The handler reads `sums` and `archive` when a request arrives, not when it is installed. A
    // test can therefore change the release after construction and the server hands out the
    // changed one.
    server.handle([this](const Seen& s) {
      if (s.path == "/v2.5.0/checksums.txt") return Reply{200, {}, sums};
      if (s.path == "/v2.5.0/" + name) return Reply{200, {}, archive};
      return Reply{404, {}, ""};
    });
  }
  // The digest is computed anew with the archive, so the two match. A release built here passes
  // the digest check, and a refusal then comes from what the archive contains.
  void release(const std::vector<testing::Entry>& entries) {
    archive = testing::TarGz(entries);
    sums = hashing::Sha256Hex(archive) + "  " + name + "\n";
  }
  std::pair<LastApply, Error> apply(const std::string& target = "2.5.0") {
    // Each hook set here notes its call and succeeds, so `calls` shows both which hooks ran and in
    // what order. `Relaunch` stays unset.
    ApplyHooks hooks;
    hooks.Acknowledge = [this](const std::string& v, const std::string&) { calls.push_back("ack " + v); return Error(); };
    hooks.Wait = [this] { calls.push_back("wait"); return Error(); };
    hooks.Stop = [this] { calls.push_back("stop"); return Error(); };
    hooks.Restart = [this](const std::string&) { calls.push_back("restart"); return Error(); };
    hooks.Retire = [this](const std::vector<std::string>& paths) {
      // The first 17 characters are exactly `.velmoria-update-`. What follows is cut off so that
      // the recorded call can be compared with a fixed string.
      calls.push_back("retire " + stdfs::path(paths.at(0)).filename().string().substr(0, 17));
      return Error();
    };
    ApplyOptions options;
    procrun::MapEnv env{{"YELD_UPDATE_BASE_URL", server.base()}};
    // The options hold only a pointer to `env`. This is sound because `Apply` finishes before the
    // function returns and `env` ends. The runner stays unset, so the installed scripts are really
    // executed.
    options.env = &env;
    return Apply(Context(), home.string(), (install / "yeld").string(), "2.4.0", target, hooks, options);
  }
  std::string installed(const char* n) { return ReadFileBytes(install / n); }
  std::string phase() { return ReadProgress(home.string()).first.Phase; }
};

TEST(ApplyTest, TheReleaseReplacesTheProgramsInPlace) {
  applyFixture f;
  auto [last, err] = f.apply();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f.installed("yeld"), program("2.5.0"));
  EXPECT_EQ(f.installed("yeldd"), "#!/bin/sh\necho new daemon\n");
  EXPECT_TRUE(last.Success);
  EXPECT_EQ(last.Version, "2.5.0");
  // The order is part of the contract: the request is acknowledged before the wait, the running
  // program is stopped before its files are retired, and the restart comes last, when the new
  // programs are in place.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"ack 2.5.0", "wait", "stop", "retire .velmoria-update-", "restart"}));
  EXPECT_EQ(f.phase(), "done");
  // The outcome is read back from disk as well, since a later process knows only the record and
  // not the returned value.
  auto read = ReadLastApply(f.home.string());
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->Success);
  EXPECT_EQ((*read)->result.TargetVersion, "2.5.0");
  const std::string log = ReadFileBytes(last.result.LogPath);
  EXPECT_NE(log.find("SHA-256 verified: velmoria_2.5.0_linux_amd64.tar.gz\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Updating the programs in " + f.install.string() + " from 2.4.0 to 2.5.0: [yeld yeldd]\n"),
            std::string::npos) << log;
}

TEST(ApplyTest, BadReleasesAreRefusedAndTheProgramsStay) {
  // The first five rows fail while the release is checked or unpacked, before a program is
  // replaced. The last three fail only when the new program reports its version, so they also show
  // that the swap is undone.
  const struct {
    std::string what;
    std::function<void(applyFixture&)> spoil;
    std::string error;
  } cases[] = {
      {"digest mismatch", [](applyFixture& f) { f.sums = std::string(64, '0') + "  " + f.name + "\n"; },
       "SHA-256 mismatch for velmoria_2.5.0_linux_amd64.tar.gz; refusing to install"},
      {"asset not listed", [](applyFixture& f) { f.sums = std::string(64, '0') + "  other.tar.gz\n"; },
       "expected exactly one SHA-256 entry for velmoria_2.5.0_linux_amd64.tar.gz in checksums.txt; found 0"},
      {"missing member", [](applyFixture& f) { f.release({{"yeld", program("2.5.0")}}); },
       "release archive is missing yeldd; refusing to install"},
      {"dot-dot member", [](applyFixture& f) { f.release({{"yeld", program("2.5.0")}, {"../yeldd", "x"}}); },
       "release archive is missing yeldd; refusing to install"},
      {"oversized member",
       [](applyFixture& f) { f.release({{"yeld", "", '0', static_cast<size_t>(kEntryLimit) + 1}, {"yeldd", "d"}}); },
       "yeld is larger than 134217728 bytes"},
      {"reports an older version", [](applyFixture& f) { f.release({{"yeld", program("2.3.0")}, {"yeldd", "d"}}); },
       "expected installed version 2.5.0 or newer, got \"2.3.0\"; the previous version was put back"},
      {"reports nothing readable", [](applyFixture& f) { f.release({{"yeld", "#!/bin/sh\necho hello\n"}, {"yeldd", "d"}}); },
       "cannot read installed version from \"hello\"; the previous version was put back"},
      // The records that tell how the update ended stay small enough for their readers.
      {"reports two megabytes",
       [](applyFixture& f) {
         // The script prints two million characters without a line break. The error keeps the
         // first 1024 and adds `...`, so neither the message nor the stored record grows with the
         // output.
         f.release({{"yeld", "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' x\n"}, {"yeldd", "d"}});
       },
       "cannot read installed version from \"" + std::string(1024, 'x') + "...\"; the previous version was put back"},
  };
  for (const auto& c : cases) {
    // A new fixture per row keeps one row's record, log or programs from deciding the result of
    // the next.
    applyFixture f;
    c.spoil(f);
    auto [last, err] = f.apply();
    ASSERT_TRUE(err) << c.what;
    // The returned error ends with the path of the update log, hence the comparison of the
    // beginning only. The stored record holds the same error without that ending and is compared
    // in full below.
    EXPECT_TRUE(err.Message().starts_with(c.error + " (update log: ")) << c.what << ": " << err.Message();
    EXPECT_EQ(f.installed("yeld"), program("2.4.0")) << c.what;
    EXPECT_EQ(f.installed("yeldd"), "#!/bin/sh\necho old daemon\n") << c.what;
    EXPECT_EQ(f.phase(), "failed") << c.what;
    auto read = ReadLastApply(f.home.string());
    ASSERT_TRUE(read && *read) << c.what;
    EXPECT_FALSE((*read)->Success) << c.what;
    EXPECT_EQ((*read)->Error, c.error) << c.what;
  }
}

TEST(ApplyTest, RefusalsBeforeTheLogRecordNothing) {
  applyFixture f;
  // The test holds the lock through its own handle, in the same process as `Apply`. The second
  // attempt must still fail, so the lock has to separate handles and not just processes.
  auto held = fileio::TryLockExclusive((f.home / "update-apply.lock").string());
  ASSERT_TRUE(held && held->acquired);
  auto [last, err] = f.apply();
  EXPECT_EQ(err.Message(), "an update is already in progress");
  // Without this release the next call would stop at the lock again and would not reach the
  // version check.
  held->release();
  auto [old, err2] = f.apply("2.4.0");
  EXPECT_EQ(err2.Message(), "no newer stable release; run yeld update --check to refresh release information");
  // The lock file may stay behind, but a log, a progress record or a result would suggest to a
  // reader that an update had begun.
  for (const auto& e : stdfs::directory_iterator(f.home)) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(!n.starts_with("update-") || n == "update-apply.lock") << n << ": no log, no record";
  }
  // Even `Acknowledge` must not run, because the caller would take it as the start of an update.
  EXPECT_TRUE(f.calls.empty());
}

TEST(ApplyTest, AProgramChangedSinceStartIsLeftAlone) {
  applyFixture f;
  // The fixture still passes 2.4.0 as the current version, while the program on disk now reports
  // 2.4.1, as if another update had come in between.
  writeProgram(f.install / "yeld", program("2.4.1"));
  auto [last, err] = f.apply();
  EXPECT_TRUE(err.Message().starts_with(
      "installed version changed from 2.4.0 to 2.4.1; open the installed version and try again (update log: "))
      << err.Message();
  EXPECT_EQ(f.installed("yeld"), program("2.4.1"));
  EXPECT_EQ(f.phase(), "failed");
  // By this time the running program may already have been stopped, so a refusal has to bring it
  // back just as a success does.
  EXPECT_EQ(f.calls.back(), "restart") << "the restart hook is still called";
}

TEST(ApplyTest, TargetNeedsANewerCachedRelease) {
  applyFixture f;
  procrun::MapEnv env;
  const std::string exe = (f.install / "yeld").string();
  // No cache has been saved yet. The target comes from the stored release information, so without
  // it there is nothing to update to.
  EXPECT_EQ(Target(f.home.string(), exe, "2.4.0", env).error().Message(),
            "no newer stable release; run yeld update --check to refresh release information");
  Cache cache;
  cache.Latest.Version = "2.5.0";
  // `save` returns an error object that is true on failure, so the assertion for false means that
  // the cache was stored.
  ASSERT_FALSE(save(f.home.string(), cache));
  EXPECT_EQ(Target(f.home.string(), exe, "2.4.0", env).value_or("error"), "2.5.0");
  auto blocked = Target(f.home.string(), exe, "2.5.0-dev.1", env);
  ASSERT_FALSE(blocked);
  // The refusal keeps its type inside the general error, so a caller can act on `Reason` without
  // parsing the message.
  ASSERT_NE(As<BlockedError>(blocked.error()), nullptr);
  EXPECT_EQ(As<BlockedError>(blocked.error())->Reason, "dev");
}

}  // namespace
}  // namespace yeld::update

namespace yeld::update {
namespace {

// The surrogates of the shell extension are stopped through the runner with the script that
// names both menu classes, within ten seconds; a failure is logged and the update goes on.
TEST(SurrogateTest, TheReleaseNamesBothMenuClassesAndOnlyLogsAFailure) {
  yeld::testing::TempDir home;
  auto log = Log::Create(home.str());
  ASSERT_TRUE(log) << log.error().Message();
  std::vector<std::string> seen;
  std::optional<Context::Clock::time_point> deadline;
  // This runner starts nothing. It keeps the command line and the deadline for the checks below
  // and then reports a failure, which makes the logging path run.
  CommandRunner run = [&](const Context& ctx, std::string*, const std::vector<std::string>& argv) {
    seen = argv;
    deadline = ctx.Deadline();
    return Error("powershell.exe: not found");
  };
  const auto before = Context::Clock::now();
  releaseShellSurrogate(Context::Background(), run, log->get());
  const auto after = Context::Clock::now();
  // Six fixed arguments are followed by the script as one single argument, so index 6 holds its
  // whole text.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                      "-Command"}));
  // Only the parts that the behaviour depends on are searched for, so the script's layout may
  // change without breaking the test.
  for (const char* marker : {"/Processid:{6E8C4D21-7B3A-4F91-9A52-C3A5D2900001}",
                             "/Processid:{6E8C4D21-7B3A-4F91-9A52-C3A5D2900002}", "DllHost.exe", "OrdinalIgnoreCase",
                             "Stop-Process", "-Force", "Start-Sleep -Milliseconds 350"}) {
    EXPECT_NE(seen[6].find(marker), std::string::npos) << marker;
  }
  ASSERT_TRUE(deadline.has_value());
  // The deadline was set at some moment between `before` and `after`. Measured from `before` it is
  // at least 10 seconds away, measured from `after` at most 10, so the two checks pin the limit
  // without any tolerance for a slow machine.
  EXPECT_GE(*deadline - before, std::chrono::seconds(10));
  EXPECT_LE(*deadline - after, std::chrono::seconds(10));
  // The log is closed before it is read, so that lines still held in the stream's buffer have
  // reached the file.
  ASSERT_FALSE((*log)->Close());
  EXPECT_NE(ReadFileBytes((*log)->path()).find("Skipping Cairnbox COM surrogate release: powershell.exe: not found\n"),
            std::string::npos);
}

}  // namespace
}  // namespace yeld::update
