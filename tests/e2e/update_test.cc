// `yeld update` as a user runs it, against a release server on the loopback: the check reports
// the newer release, --apply hands over to a copy that replaces the programs of the folder
// holding yeld, and a release that fails its proof leaves the programs as they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/fileio/fileio.h"

#include "e2e_support.h"
#include "hashing/sha256.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"
#include "update/swap.h"
#include "update/test_server.h"
#include "update/testing_archive.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using update::testing::Reply;
using update::testing::Seen;

// The handler serves the archive under this name and checksums.txt lists it under the same one.
// The updater looks up both by name, so a change to the spelling must still match what it derives
// from the release's version and platform.
const std::string kArchive = "velmoria_2.5.0_linux_amd64.tar.gz";
// A shell script stands in for the new program. It ignores its arguments and prints one fixed
// line, so running the installed yeld with --version shows whether the replacement took place.
const std::string kNewYeld = "#!/bin/sh\necho 'yeld version 2.5.0'\n";

// Member order matters: install is built from home, and sums is computed from archive. The
// server's handler holds a pointer to this object, so it has to stay where it was constructed for
// as long as requests may arrive.
struct updateHome {
  Home home;
  update::testing::Server server;
  stdfs::path install = stdfs::path(home.root()) / "install";
  std::string archive = update::testing::TarGz({{"yeld", kNewYeld}, {"yeldd", "#!/bin/sh\necho new daemon\n"}});
  // One line in the form sha256sum writes: digest, two spaces, file name. It is computed once, so
  // a test that changes archive afterwards must rebuild this too, unless a digest mismatch is what
  // it wants.
  std::string sums = hashing::Sha256Hex(archive) + "  " + kArchive + "\n";
  std::string redirectChecksums;  // where checksums.txt redirects to, when set
  std::optional<Reply> script;    // the release's install.sh, when it has one

  updateHome() {
    stdfs::create_directories(install);
    // The updater's copy is made in the temporary folder: this home's, removed with it.
    stdfs::create_directories(stdfs::path(home.root()) / "tmp");
    home.Set("TMPDIR", (stdfs::path(home.root()) / "tmp").string());
    // The built programs are copied so that an update replaces these copies and leaves the build's
    // own binaries alone. Several tests later compare against those binaries.
    stdfs::copy_file(YELD_BINARY, install / "yeld");
    stdfs::copy_file(YELDD_BINARY, install / "yeldd");
    // Release metadata and downloads both come from the one loopback server, which is why the
    // handler below answers API paths and /v2.5.0/ paths alike.
    home.Set("YELD_UPDATE_RELEASES_URL", server.base());
    home.Set("YELD_UPDATE_BASE_URL", server.base());
    // The handler reads the members at each request and keeps no copy. A test can therefore run a
    // good check first, then alter archive, sums, redirectChecksums or script, and the following
    // --apply sees the altered release.
    server.handle([this](const Seen& s) {
      if (s.path == "/repos/quorvane/velmoria/releases/latest") {
        return Reply{200, {}, R"({"tag_name":"v2.5.0","name":"Cairnbox 2.5.0","body":"Faster.",)"
                              R"("html_url":"https://github.com/quorvane/velmoria/releases/tag/v2.5.0"})"};
      }
      if (s.path == "/v2.5.0/checksums.txt") {
        if (!redirectChecksums.empty()) return Reply{302, {{"Location", redirectChecksums}}, ""};
        return Reply{200, {}, sums};
      }
      if (s.path == "/v2.5.0/" + kArchive) return Reply{200, {}, archive};
      // Without a script the request falls through to the 404 below, which is also how the
      // "missing" case further down gets its answer.
      if (s.path == "/v2.5.0/install.sh" && script) return *script;
      return Reply{404, {}, ""};
    });
  }
  // Runs a program to its end in this home's environment and work folder. Anything passed to
  // home.Set has to be set before the call to reach the program.
  Ran run(const std::string& program, const std::vector<std::string>& args) {
    procrun::Command cmd;
    cmd.path = program;
    cmd.args = args;
    cmd.env = home.Environment();
    cmd.dir = home.work();
    cmd.timeout = 60s;
    const procrun::Output out = procrun::RealRunner().Run(Context(), cmd);
    return Ran{out.out, out.err, out.exit_code};
  }
  Ran yeld(const std::vector<std::string>& args) { return run((install / "yeld").string(), args); }
  // The copy reports in update-apply.json when it is done.
  std::string waitForOutcome() {
    // Polls up to 600 times 100 ms, about a minute, and returns an empty string if no record
    // appears, so the caller's search for "success" then fails. A record left by an earlier apply
    // would end the wait at once, which is why each case below starts from a fresh home.
    const stdfs::path record = stdfs::path(home.data()) / "update-apply.json";
    for (int i = 0; i < 600 && !stdfs::exists(record); ++i) std::this_thread::sleep_for(100ms);
    return stdfs::exists(record) ? home.Read(record.string()) : std::string();
  }
  // The progress record once it names `phase`, or as it stands after ten seconds: its last line
  // may follow the outcome record by a moment on a loaded machine.
  std::string waitForPhase(const std::string& phase) {
    const std::string progress = (stdfs::path(home.data()) / "update-progress.json").string();
    // The match is on compact JSON, with no space after the colon: for "done" the text sought is
    // "phase":"done". A record written with spacing would never match and would use up the whole
    // wait.
    std::string named = "\"phase\":\"";
    named.append(phase).append("\"");
    for (int i = 0; i < 100 && home.Read(progress).find(named) == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return home.Read(progress);
  }
};

TEST(UpdateE2ETest, CheckReportsTheNewerRelease) {
  updateHome h;
  const Ran ran = h.yeld({"update", "--check"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // The whole text is compared. 2.4.0 is the version of the built yeld, and 2.5.0 is the tag
  // v2.5.0 without its v. The channel is "other" because the folder holds no
  // .velmoria-install.json; scriptHome adds that file and gets "script".
  EXPECT_EQ(ran.out,
            "Current: 2.4.0\nLatest: 2.5.0\nNewer: true\nAutomatic checks: true\nChannel: other\n"
            "Update: run yeld update --apply (replaces only Cairnbox's own programs in this folder)\n"
            "Release: https://github.com/quorvane/velmoria/releases/tag/v2.5.0\n");
  const Ran again = h.yeld({"update"});
  EXPECT_EQ(again.out, ran.out) << "the status reads the cache";
}

TEST(UpdateE2ETest, ApplyInstallsTheReleaseInPlace) {
  updateHome h;
  // The check has to come first: it stores the release that --apply acts on. Without it --apply
  // exits with 1 and finds nothing newer, as NothingNewerIsRefusedInTheForeground shows.
  ASSERT_EQ(h.yeld({"update", "--check"}).code, 0);
  const Ran ran = h.yeld({"update", "--apply"});
  // Exit code 0 only means that the update was scheduled. Whether it worked is known from the
  // outcome record, so the programs must not be examined before waitForOutcome returns.
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("Update to 2.5.0 scheduled; progress log: " + h.home.data() + "/update-")) << ran.out;
  const std::string outcome = h.waitForOutcome();
  EXPECT_NE(outcome.find("\"success\":true"), std::string::npos) << outcome;
  EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.5.0\n");
  EXPECT_EQ(h.run((h.install / "yeldd").string(), {}).out, "new daemon\n");
  const std::string progress = h.waitForPhase("done");
  EXPECT_NE(progress.find("\"phase\":\"done\""), std::string::npos) << progress;
  EXPECT_NE(outcome.find("\"version\":\"2.5.0\""), std::string::npos) << outcome;
  // The previous programs wait in the staging folder beside the installation.
  bool kept = false;
  // The staging folder's name has a varying end, so it is found by its prefix. The old yeld must
  // still be there after a successful update.
  for (const auto& e : stdfs::directory_iterator(h.install)) {
    if (e.path().filename().string().starts_with(".velmoria-update-")) {
      kept = stdfs::exists(e.path() / "old" / "yeld");
    }
  }
  EXPECT_TRUE(kept);
}

TEST(UpdateE2ETest, ARefusedReleaseLeavesTheProgramsRunning) {
  // The archive with its digest listed, so that only what is wrong with its members is refused.
  const auto listedArchive = [](updateHome& h, const std::vector<update::testing::Entry>& entries) {
    // The archive is replaced before its digest is taken. In the other order checksums.txt would
    // list the old archive, and each case would end in a digest mismatch before its members were
    // looked at.
    h.archive = update::testing::TarGz(entries);
    h.sums = hashing::Sha256Hex(h.archive) + "  " + kArchive + "\n";
  };
  // Each row spoils one thing and names a part of the error expected in the outcome record. The
  // size rows sit just past their limits: (128 << 20) + 1 is 134217729 bytes against 134217728
  // allowed, and (1 << 20) + 1 is 1048577 against 1048576.
  const struct {
    std::string what, error;
    std::function<void(updateHome&)> spoil;
  } cases[] = {
      {"digest mismatch", "SHA-256 mismatch for " + kArchive + "; refusing to install",
       [](updateHome& h) { h.sums = std::string(64, '0') + "  " + kArchive + "\n"; }},
      {"asset not listed", "expected exactly one SHA-256 entry for " + kArchive + " in checksums.txt; found 0",
       [](updateHome& h) { h.sums = std::string(64, 'a') + "  velmoria_2.5.0_linux_arm64.tar.gz\n"; }},
      {"missing member", "release archive is missing yeldd; refusing to install",
       [&](updateHome& h) { listedArchive(h, {{"yeld", kNewYeld}, {"notes.txt", "extra members are not installed"}}); }},
      {"a .. name in place of a program", "release archive is missing yeldd; refusing to install",
       [&](updateHome& h) { listedArchive(h, {{"yeld", kNewYeld}, {"../yeldd", "x"}}); }},
      {"a program in a folder", "release archive is missing yeldd; refusing to install",
       [&](updateHome& h) { listedArchive(h, {{"yeld", kNewYeld}, {"bin/yeldd", "x"}}); }},
      {"a program twice", "release archive lists yeld twice; refusing to install",
       [&](updateHome& h) { listedArchive(h, {{"yeld", kNewYeld}, {"yeldd", "d"}, {"./yeld", kNewYeld}}); }},
      {"oversized member", "yeld is larger than 134217728 bytes",
       [&](updateHome& h) { listedArchive(h, {{"yeld", kNewYeld, '0', (128u << 20) + 1}, {"yeldd", "d"}}); }},
      {"a link in place of a program", "release archive is missing yeldd; refusing to install",
       [&](updateHome& h) { listedArchive(h, {{"yeld", kNewYeld}, {"yeldd", "/bin/sh", '2'}}); }},
      {"not an archive", "read release archive: ", [](updateHome& h) {
         h.archive = "not gzip";
         // The digest of the bad bytes is listed correctly, so the refusal comes from reading the
         // archive and not from the digest comparison.
         h.sums = hashing::Sha256Hex(h.archive) + "  " + kArchive + "\n";
       }},
      {"a redirect to plain HTTP", "refusing redirect to http://192.0.2.1/checksums.txt",
       [](updateHome& h) { h.redirectChecksums = "http://192.0.2.1/checksums.txt"; }},
      {"checksums.txt over 1 MiB", "the file is larger than 1048576 bytes",
       [](updateHome& h) { h.sums = std::string((1 << 20) + 1, '\n'); }},
  };
  for (const auto& c : cases) {
    updateHome h;
    ASSERT_EQ(h.yeld({"update", "--check"}).code, 0) << c.what;
    // Spoiling comes after the check, so the release is already known and --apply gets as far as
    // downloading it.
    c.spoil(h);
    const Ran ran = h.yeld({"update", "--apply"});
    // The refusal happens in the copy, after the command has returned. The foreground still exits
    // with 0, and the error is found in the outcome record alone.
    ASSERT_EQ(ran.code, 0) << c.what << ": " << ran.err;
    const std::string outcome = h.waitForOutcome();
    EXPECT_NE(outcome.find("\"success\":false"), std::string::npos) << c.what << ": " << outcome;
    EXPECT_NE(outcome.find(c.error), std::string::npos) << c.what << ": " << outcome;
    EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.4.0\n") << c.what;
    // Compared byte by byte with the built daemon, so a replaced or half-written yeldd is noticed
    // even though the check above only runs yeld.
    EXPECT_EQ(h.home.Read((h.install / "yeldd").string()), h.home.Read(YELDD_BINARY)) << c.what;
    // This is where the member "../yeldd" would land if its name were resolved against the install
    // folder: install/../yeldd is yeldd in the home's root.
    EXPECT_FALSE(stdfs::exists(stdfs::path(h.home.root()) / "yeldd")) << c.what << ": nothing lands beside the folder";
    EXPECT_NE(h.waitForPhase("failed").find("\"phase\":\"failed\""), std::string::npos) << c.what;
  }
}

// A redirect's address comes from the release server: the status shows the failure it caused
// with its control characters escaped, so the server cannot retitle or recolour the terminal.
TEST(UpdateE2ETest, TheStatusEscapesWhatTheServerSent) {
  updateHome h;
  ASSERT_EQ(h.yeld({"update", "--check"}).code, 0);
  // The address carries a terminal title sequence (ESC ]0; up to BEL) and a colour sequence (ESC
  // [31m). Both would take effect if the status printed them raw.
  h.redirectChecksums = "http://192.0.2.1/\x1b]0;owned\x07\x1b[31mred";
  ASSERT_EQ(h.yeld({"update", "--apply"}).code, 0);
  const std::string outcome = h.waitForOutcome();
  ASSERT_NE(outcome.find("\"success\":false"), std::string::npos) << outcome;
  const Ran status = h.yeld({"update"});
  EXPECT_EQ(status.code, 0) << status.err;
  // The raw bytes must be gone, and the last expectation requires their escaped spelling: ESC as
  // the four characters \x1b and BEL as \a. Dropping the address altogether would pass these two
  // lines but not that one.
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('\x07'), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("refusing redirect to http://192.0.2.1/\\x1b]0;owned\\a\\x1b[31mred\n"), std::string::npos)
      << status.out;
}

// The release's install script as the shell installer would be: it writes the new yeld into the
// folder it is given.
const std::string kInstallScript =
    "set -e\n"
    "while [ $# -gt 0 ]; do case \"$1\" in --version) v=$2; shift 2;; --install-dir) d=$2; shift 2;; *) shift;; esac; done\n"
    "printf '#!/bin/sh\\necho \"yeld version %s\"\\n' \"$v\" > \"$d/yeld.new\"\n"
    "chmod 755 \"$d/yeld.new\" && mv \"$d/yeld.new\" \"$d/yeld\"\n"
    "echo \"installed $v into $d\"\n";

// An updateHome whose folder is marked as made by the shell installer. The base constructor has
// already set the handler, which reads script and sums at request time, so filling them in here is
// early enough.
struct scriptHome : updateHome {
  scriptHome() {
    yeld::testing::WriteFileBytes(install / ".velmoria-install.json", R"({"Owner":"velmoria-install-sh-v1"})");
    script = Reply{200, {{"Content-Type", "text/x-sh"}}, kInstallScript};
    // Appended to the archive's line, so both files are listed. The digest is that of the
    // unchanged script; a test that edits script->body afterwards leaves it stale, and the
    // "changed" case relies on that.
    sums += hashing::Sha256Hex(kInstallScript) + "  install.sh\n";
  }
  // Lists the .sh files directly in the data folder, where a downloaded script is kept while it is
  // used. An empty result after an apply means that none was left behind.
  std::vector<std::string> storedScripts() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(home.data())) {
      if (e.path().extension() == ".sh") out.push_back(e.path().filename().string());
    }
    return out;
  }
};

// An installation the shell install script made is updated by that script of the target
// release, run only once checksums.txt proves it, and removed afterwards.
TEST(UpdateE2ETest, AScriptInstallationRunsTheReleasesScript) {
  scriptHome h;
  const Ran status = h.yeld({"update", "--check"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("Channel: script\nUpdate: curl -fsSL https://raw.githubusercontent.com/quorvane/velmoria/main/"
                            "install.sh -o install.sh && bash install.sh --version 2.5.0 --install-dir '" +
                            h.install.string() + "'\n"),
            std::string::npos)
      << status.out;
  const Ran ran = h.yeld({"update", "--apply"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const std::string outcome = h.waitForOutcome();
  EXPECT_NE(outcome.find("\"success\":true"), std::string::npos) << outcome;
  // The script writes a yeld that prints the version it was given. This line therefore shows that
  // it ran with --version 2.5.0, without the v, and with the right --install-dir.
  EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.5.0\n");
  EXPECT_TRUE(h.storedScripts().empty()) << "the stored script is removed";
}

TEST(UpdateE2ETest, AScriptThatIsNotTheReleasesIsNeverRun) {
  // Each row breaks one condition for running the script. The "a web page" row changes only the
  // content type, so the body still matches its digest and the type alone causes the refusal. The
  // parentheses in the HTTP errors hold the content type, and are empty where the reply has no
  // such header.
  const struct {
    std::string what, error;
    std::function<void(scriptHome&)> spoil;
  } cases[] = {
      {"not listed", "expected exactly one SHA-256 entry for install.sh in checksums.txt; found 0",
       [](scriptHome& h) { h.sums = hashing::Sha256Hex(h.archive) + "  " + kArchive + "\n"; }},
      {"changed", "SHA-256 mismatch for install.sh; refusing to install",
       [](scriptHome& h) { h.script->body += "rm -rf \"$d\"\n"; }},
      {"a web page", "/v2.5.0/install.sh: HTTP 200 (text/html; charset=utf-8)",
       [](scriptHome& h) { h.script->headers = {{"Content-Type", "text/html; charset=utf-8"}}; }},
      {"empty", "unexpected installer size from ", [](scriptHome& h) {
         h.script->body.clear();
         // The emptied body's own digest is listed, so the size check is what refuses it and not a
         // mismatch.
         h.sums = hashing::Sha256Hex(h.archive) + "  " + kArchive + "\n" + hashing::Sha256Hex("") + "  install.sh\n";
       }},
      {"missing", "/v2.5.0/install.sh: HTTP 404 ()", [](scriptHome& h) { h.script.reset(); }},
      {"a redirect", "/v2.5.0/install.sh: HTTP 302 ()",
       [](scriptHome& h) { h.script = Reply{302, {{"Location", "https://example.net/install.sh"}}, ""}; }},
  };
  for (const auto& c : cases) {
    scriptHome h;
    ASSERT_EQ(h.yeld({"update", "--check"}).code, 0) << c.what;
    c.spoil(h);
    const Ran ran = h.yeld({"update", "--apply"});
    ASSERT_EQ(ran.code, 0) << c.what << ": " << ran.err;
    const std::string outcome = h.waitForOutcome();
    EXPECT_NE(outcome.find("\"success\":false"), std::string::npos) << c.what << ": " << outcome;
    EXPECT_NE(outcome.find(c.error), std::string::npos) << c.what << ": " << outcome;
    // The script would have put a yeld printing 2.5.0 in place, so the old version here shows that
    // it did not run to its end.
    EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.4.0\n") << c.what;
    EXPECT_TRUE(h.storedScripts().empty()) << c.what;
  }
}

// What the release service answers is bounded: a record over 1 MiB, a redirect and a server that
// never answers are each the check's recorded error, and nothing newer is offered.
TEST(UpdateE2ETest, BadReleaseAnswersAreTheChecksError) {
  // In the first row the body text alone is 1048576 bytes, and the JSON around it takes the record
  // over 1 MiB. The last row differs from the accepted release page only in http in place of
  // https.
  const struct {
    std::string what;
    Reply reply;
    std::string error;
  } cases[] = {
      {"1 MiB and a byte", Reply{200, {}, "{\"tag_name\":\"v2.5.0\",\"body\":\"" + std::string(1 << 20, 'x') + "\"}"},
       "GitHub release metadata exceeds 1 MiB"},
      {"a redirect to another host",
       Reply{302, {{"Location", "https://releases.example.net/quorvane/velmoria/releases/latest"}}, ""},
       "GitHub releases: HTTP 302"},
      {"a pre-release", Reply{200, {}, R"({"tag_name":"v2.5.0-rc.1"})"}, "GitHub did not return a stable release"},
      {"a release page elsewhere",
       Reply{200, {}, R"({"tag_name":"v2.5.0","html_url":"http://github.com/quorvane/velmoria/releases/tag/v2.5.0"})"},
       "GitHub release URL is outside this repository"},
  };
  for (const auto& c : cases) {
    updateHome h;
    // This replaces the handler set by updateHome, so every path gets the bad reply, the mirror's
    // included, and no other route can offer 2.5.0.
    h.server.handle([&](const Seen&) { return c.reply; });
    const Ran ran = h.yeld({"update", "--check"});
    EXPECT_EQ(ran.code, 0) << c.what << ": " << ran.err;
    EXPECT_TRUE(ran.out.starts_with("Current: 2.4.0\nLatest: \nNewer: false\n")) << c.what << ": " << ran.out;
    EXPECT_NE(ran.out.find("Last check: " + c.error + "\n"), std::string::npos) << c.what << ": " << ran.out;
    // The same failure is reported in two ways. A plain --check exits with 0 and shows it on the
    // "Last check" line, while --check with --apply cannot go on, exits with 1 and writes it to
    // the error output.
    const Ran apply = h.yeld({"update", "--check", "--apply"});
    EXPECT_EQ(apply.code, 1) << c.what;
    EXPECT_EQ(apply.err, "yeld: check update: " + c.error + "\n") << c.what;
  }
}

TEST(UpdateE2ETest, AStallingServerIsGivenUpOnWithinTheChecksLimit) {
  updateHome h;
  h.server.handle([](const Seen&) { return Reply{200, {}, "", false, true}; });
  // A steady clock, so that a change of the system time during the wait cannot distort the
  // measured duration.
  const auto start = std::chrono::steady_clock::now();
  const Ran ran = h.yeld({"update", "--check"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("Latest: \n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Last check: "), std::string::npos) << ran.out;
  EXPECT_LT(took, 30s) << "the check gives up after 10 seconds";
  // The code host first, then the mirror under what remains.
  const auto seen = h.server.seen();
  // An assertion that ends the test, because the next line reads seen[1], which does not exist if
  // the mirror was not asked.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/download/latest.json");
}

TEST(UpdateE2ETest, AnUpdateWhileAnotherRunsIsRefusedByTheLock) {
  updateHome h;
  ASSERT_EQ(h.yeld({"update", "--check"}).code, 0);
  // The test process takes the lock that a running update would hold. It has to keep it until yeld
  // has returned, hence the explicit release at the end.
  auto held = fileio::TryLockExclusive(h.home.data() + "/update-apply.lock");
  ASSERT_TRUE(held && held->acquired);
  const Ran ran = h.yeld({"update", "--apply"});
  EXPECT_EQ(ran.code, 1);
  // The refusal comes before anything is scheduled: exit code 1, the message on the error output
  // and no outcome record for waitForOutcome to find.
  EXPECT_EQ(ran.err, "yeld: start update helper: an update is already in progress\n");
  EXPECT_FALSE(stdfs::exists(stdfs::path(h.home.data()) / "update-apply.json"));
  EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.4.0\n");
  held->release();
}

// A swap of the programs killed between any two of its renames: the next start of yeld leaves
// the folder with one whole version, here the previous one, and a second start changes nothing.
TEST(UpdateE2ETest, AKillDuringTheSwapIsUndoneByTheNextStart) {
  // Each value of step is one point reported by before_step, at which the child kills itself.
  // Every round has its own home, so what one kill leaves behind cannot affect the next.
  for (int step = 0; step < 5; ++step) {
    updateHome h;
    const std::string dir = h.install.string();
    const std::string old_yeld = h.home.Read(dir + "/yeld"), old_yeldd = h.home.Read(dir + "/yeldd");
    // The swap runs in a child so that it can be killed without ending the test. The child leaves
    // only by a signal or _exit, so the destructors of its copy of h never run and cannot remove
    // the home the parent still uses.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto s = update::newSwap(dir, {"yeld", "yeldd"});
      if (!s) _exit(2);
      // The new programs are working programs too, told apart by what follows them.
      for (const std::string name : {"yeld", "yeldd"}) {
        const stdfs::path to = stdfs::path(s->staged) / name;
        stdfs::copy_file(stdfs::path(dir) / name, to);
        std::FILE* f = std::fopen(to.c_str(), "ab");
        std::fputs("\nnew release\n", f);
        // Closing the file here writes the buffered line out. Neither SIGKILL nor _exit flushes
        // stdio, so a file left open would lose its mark.
        std::fclose(f);
      }
      s->names = {"yeld", "yeldd"};
      s->before_step = [step](int at) {
        // SIGKILL cannot be caught, so no cleanup code in the child gets to run, just as in a
        // sudden kill.
        if (at == step) raise(SIGKILL);
      };
      _exit(s->commit() ? 3 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Being killed at the step and finishing with 0 are both accepted. Exit codes 2 (newSwap
    // failed) and 3 (commit failed) end the test here, as the checks below would mean nothing
    // then.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << step;
    // This start does the repair, so it has to come before the files are read.
    const Ran ran = h.yeld({"--version"});
    EXPECT_EQ(ran.out, "yeld version 2.4.0\n") << "step " << step << ": " << ran.err;
    // Old and new yeld both report 2.4.0, since the new one is the same program with a line
    // appended. Only comparing the bytes tells which of them is in place.
    EXPECT_EQ(h.home.Read(dir + "/yeld"), old_yeld) << "step " << step;
    EXPECT_EQ(h.home.Read(dir + "/yeldd"), old_yeldd) << "step " << step;
    EXPECT_EQ(h.yeld({"--version"}).out, "yeld version 2.4.0\n") << "step " << step;
    EXPECT_EQ(h.home.Read(dir + "/yeld"), old_yeld) << "step " << step;
  }
}

TEST(UpdateE2ETest, TheDaemonsCheckFillsTheCache) {
  updateHome h;
  h.home.Set("YELD_TEST_NO_UPDATE", "0");
  // The daemon runs from the build folder, and --once makes it do a single round and exit, so its
  // effects can be examined as soon as run returns.
  const Ran once = h.run(YELDD_BINARY, {"--once", "--home", h.home.data(), "--config-dir", h.home.root() + "/config"});
  EXPECT_EQ(once.code, 0) << once.err;
  const std::string cache = h.home.Read(h.home.data() + "/update.json");
  EXPECT_NE(cache.find("\"version\": \"2.5.0\""), std::string::npos) << cache;
  // Exactly one request: the round asks for the release information and downloads nothing.
  EXPECT_EQ(h.server.seen().size(), 1u);
  // A day has not passed: the next round asks nothing.
  EXPECT_EQ(h.run(YELDD_BINARY, {"--once", "--home", h.home.data(), "--config-dir", h.home.root() + "/config"}).code, 0);
  EXPECT_EQ(h.server.seen().size(), 1u);
  // With automatic checks off nothing is asked at all.
  updateHome off;
  // A second home with its own server, so its count of requests starts from zero.
  off.home.Set("YELD_TEST_NO_UPDATE", "0");
  off.home.Config("[update]\ncheck = false\n");
  EXPECT_EQ(off.run(YELDD_BINARY, {"--once", "--home", off.home.data(), "--config-dir", off.home.root() + "/config"}).code, 0);
  EXPECT_EQ(off.server.seen().size(), 0u);
}

// A check recorded ahead of the clock, which was set back since, holds the next one back no
// longer than a day from now: the next round asks again, and the round after it does not.
TEST(UpdateE2ETest, AClockSetBackDoesNotHoldTheDaemonsCheckBack) {
  updateHome h;
  h.home.Set("YELD_TEST_NO_UPDATE", "0");
  auto round = [&] {
    return h.run(YELDD_BINARY, {"--once", "--home", h.home.data(), "--config-dir", h.home.root() + "/config"}).code;
  };
  EXPECT_EQ(round(), 0);
  EXPECT_EQ(h.server.seen().size(), 1u);
  // The clock goes back 48 hours, so the recorded check now lies two days in the future. Waiting
  // until a day after that record would take 72 hours; the next round must ask at once instead.
  h.home.Advance(-48h);
  EXPECT_EQ(round(), 0);
  EXPECT_EQ(h.server.seen().size(), 2u);
  // The round before recorded its check at the set-back time, so this one finds a recent check and
  // the count stays at 2.
  EXPECT_EQ(round(), 0);
  EXPECT_EQ(h.server.seen().size(), 2u);
}

TEST(UpdateE2ETest, NothingNewerIsRefusedInTheForeground) {
  updateHome h;
  // No check has run in this home. The server does offer 2.5.0, yet --apply is refused, so it
  // relies on stored release information and does not ask for it itself.
  const Ran ran = h.yeld({"update", "--apply"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "yeld: no newer stable release; run yeld update --check to refresh release information\n");
  EXPECT_FALSE(stdfs::exists(stdfs::path(h.home.data()) / "update-apply.json"));
}

}  // namespace
}  // namespace yeld::e2e
