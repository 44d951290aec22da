// Purging graves and reading the audit log from the command line.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "procrun/procrun.h"
#include "support/bind_mount.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

const std::string kRefusal =
    "purge deletes permanently; re-run with --yes to confirm (agents: ask the user first)";

// Runs yeld with `input` on a pipe as its standard input.
Ran Piped(const Home& h, const std::vector<std::string>& args, const std::string& input) {
  procrun::Command cmd;
  cmd.path = YELD_BINARY;
  cmd.args = args;
  cmd.env = h.Environment();
  cmd.dir = h.work();
  cmd.input = input;
  cmd.timeout = std::chrono::seconds(60);
  procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
  return Ran{o.out, o.err, o.exit_code};
}

TEST(PurgeTest, SelectedGravesGoOnlyWithConsent) {
  Home h;
  const std::string file = h.File("notes.txt", "precious");
  ASSERT_EQ(h.Yeld({"bury", file}).code, 0);

  Ran preview = h.Yeld({"purge", "--dry-run", "--json", "#1", "1"});
  ASSERT_EQ(preview.code, 0) << preview.err;
  Json results = Json::parse(preview.out);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ref"], "#1");
  EXPECT_EQ(results[1]["ref"], "1");
  for (const auto& r : results) {
    EXPECT_EQ(r["action"], "purged");
    EXPECT_EQ(r["burial"]["id"], 1);
  }

  Ran piped = Piped(h, {"purge", "1"}, "y\n");
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.out, "#1 would be purged  " + file + "  (8 B)\n");
  EXPECT_EQ(piped.err, "yeld: not a terminal: " + kRefusal + "\n");
  EXPECT_THAT(h.Yeld({"graveyard"}).out, HasSubstr(file));

  Ran missing = h.Yeld({"purge", "999", "--yes"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "error: burial 999 was not found; for a filename use ./999 or an absolute path\n");

  Ran purged = h.Yeld({"cremate", "1", "--yes"});
  ASSERT_EQ(purged.code, 0) << purged.err;
  EXPECT_EQ(purged.out, "#1 purged  " + file + "  (8 B)\n");
  EXPECT_EQ(purged.err, "");
  EXPECT_EQ(h.Yeld({"graveyard"}).out, "the graveyard is empty\n");
  EXPECT_THAT(h.Yeld({"stats"}).out, HasSubstr("reclaimed    1  8 B\n"));
  EXPECT_EQ(h.Yeld({"purge", "--all", "--yes"}).out, "nothing to purge\n");

  Ran log = h.Yeld({"log", "-n", "1", "--json"});
  ASSERT_EQ(log.code, 0) << log.err;
  Json events = Json::parse(log.out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "purged");
  EXPECT_EQ(events[0]["id"], 1);
  EXPECT_EQ(events[0]["path"], file);
  EXPECT_THAT(events[0]["detail"].get<std::string>(), HasSubstr("/graveyard/1-"));
  Ran text = h.Yeld({"log"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("  #1 buried    " + file + " "));
  EXPECT_THAT(text.out, HasSubstr("  #1 purged    " + file + " " + h.data() + "/graveyard/1-"));
}

// A process reading the graveyard snapshot has it mapped under a read lease; the flush of that
// snapshot a purge makes before it deletes anything must neither fail nor take the lease away.
TEST(PurgeTest, AReaderOfTheSnapshotDoesNotStopAPurge) {
  Home h;
  const std::string file = h.File("notes.txt", "precious");
  ASSERT_EQ(h.Yeld({"bury", file}).code, 0);
  const ledger::State state = h.Ledger();
  ASSERT_TRUE(state.Graveyard);
  const std::string snapshot = h.data() + "/" + state.Graveyard->File;
  const int reader = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  // A break would be told by a signal whose default is to be ignored, as the ledger's readers ask.
  ASSERT_EQ(::fcntl(reader, F_SETSIG, SIGURG), 0);
  ASSERT_EQ(::fcntl(reader, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);

  Ran purged = h.Yeld({"purge", "1", "--yes"});
  const int lease = ::fcntl(reader, F_GETLEASE);
  ::close(reader);
  EXPECT_EQ(purged.code, 0) << purged.err;
  EXPECT_EQ(purged.out, "#1 purged  " + file + "  (8 B)\n");
  EXPECT_EQ(purged.err, "");
  EXPECT_EQ(lease, F_RDLCK);
  EXPECT_EQ(h.Yeld({"graveyard"}).out, "the graveyard is empty\n");
}

TEST(PurgeTest, AllWithAReferenceFailsBeforeTheDataDirectoryIsOpened) {
  Home h;
  // A data directory that cannot be opened: the argument check must come first.
  const std::string blocked = h.File("not-a-directory");
  h.Set("YELD_HOME", blocked);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"purge", "--all", "3"}, {"purge", "--all", "--json", "3"}}) {
    Ran r = h.Yeld(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "yeld: --all cannot be combined with explicit burial references\n");
  }
  EXPECT_NE(h.Yeld({"purge", "3", "--yes"}).err.find("yeld: "), std::string::npos);
}

// A purge interrupted after its intent shows as under way, and the next purge finishes it.
TEST(PurgeTest, AGraveUnderAnIntentShowsAsPurging) {
  Home h;
  const std::string file = h.File("half.txt", "half");
  ASSERT_EQ(h.Yeld({"bury", file}).code, 0);
  const auto retry = std::chrono::time_point_cast<Duration>(Clock::now() + std::chrono::hours(1));
  ASSERT_FALSE(h.Edit([&](ledger::State& st) {
    st.Burials[0].PurgeIntent = ledger::PurgeIntent{".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                     retry - std::chrono::hours(2), "retention elapsed"};
    st.Burials[0].NextPurgeAttempt = retry;
    st.Burials[0].PurgeAttempts = 1;
    st.Burials[0].LastPurgeError = "#1: the disk is busy";
    return Error();
  }));
  Ran list = h.Yeld({"graveyard"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("  purging (retry at " + Minute(retry) + ")  "));
  EXPECT_THAT(list.out, HasSubstr("  WARN: #1: the disk is busy"));

  // Due because of its intent, whatever its retention.
  Ran purged = h.Yeld({"purge"});
  ASSERT_EQ(purged.code, 0) << purged.err;
  EXPECT_EQ(purged.out, "#1 purged  " + file + "  (4 B)\n");
}

TEST(PurgeTest, HelpAndAnEmptyLog) {
  Home h;
  for (const char* name : {"purge", "log"}) {
    Ran r = h.Yeld({name, "--help"});
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  yeld " + std::string(name)));
  }
  EXPECT_THAT(h.Yeld({"purge", "--help"}).out, HasSubstr("--yes"));
  Ran log = h.Yeld({"log"});
  EXPECT_EQ(log.code, 0) << log.err;
  EXPECT_EQ(log.out, "");
  EXPECT_EQ(h.Yeld({"log", "--json"}).out, "[]\n");
}

// Bind mounts of the same file system, made in a mount namespace of the test's own: their device
// is the folder's, yet what they show lies outside. Never buried with a folder, never entered by a
// purge: the folder they show keeps its content.
class MountTest : public ::testing::Test {
 protected:
  Home h;
  std::string keep;
  void SetUp() override {
    if (Error err = yeld::testing::EnterPrivateMountNamespace()) GTEST_SKIP() << err.Message();
    keep = h.root() + "/keep";
    std::filesystem::create_directories(keep);
    yeld::testing::WriteFileBytes(keep + "/f", "precious");
  }
  void Bind(yeld::testing::ScopedBindMount& mount, const std::string& source,
            const std::string& target) {
    if (Error err = mount.Mount(source, target)) GTEST_SKIP() << err.Message();
  }
  bool Kept() const { return h.Exists(keep + "/f") && h.Read(keep + "/f") == "precious"; }
};

TEST_F(MountTest, AFolderHoldingABindMountIsNotBuried) {
  const struct {
    const char* name;
    bool folder;  // a folder mounted on a folder, else a file on a file
  } cases[] = {{"folder", true}, {"file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = h.Dir(std::string("proj-") + c.name);
    h.File(std::string("proj-") + c.name + "/own.txt");
    const std::string target =
        c.folder ? h.Dir(std::string("proj-") + c.name + "/deep/mnt")
                 : h.File(std::string("proj-") + c.name + "/deep/mnt.txt", "");
    yeld::testing::ScopedBindMount mount;
    Bind(mount, c.folder ? keep : keep + "/f", target);
    if (IsSkipped()) return;

    const Ran bury = h.Yeld({"bury", project});
    EXPECT_EQ(bury.code, 1) << bury.out;
    EXPECT_THAT(bury.out + bury.err,
                HasSubstr("burial descendant is on another device: " + target));
    EXPECT_TRUE(h.Exists(project + "/own.txt"));
    EXPECT_EQ(h.Yeld({"graveyard"}).out, "the graveyard is empty\n");
    EXPECT_TRUE(Kept());
  }
}

TEST_F(MountTest, AMountMadeInAGraveLaterStopsItsPurge) {
  const std::string project = h.Dir("proj");
  h.File("proj/own.txt", "12345");
  h.Dir("proj/mnt");
  const Ran bury = h.Yeld({"bury", "--json", project});
  ASSERT_EQ(bury.code, 0) << bury.err;
  const std::string grave = Json::parse(bury.out).at(0).at("burial").at("grave");
  yeld::testing::ScopedBindMount mount;
  Bind(mount, keep, grave + "/mnt");
  if (IsSkipped()) return;

  const Ran purge = h.Yeld({"purge", "--yes", "1"});
  EXPECT_EQ(purge.code, 1) << purge.out;
  EXPECT_THAT(purge.err, HasSubstr("changed or protected grave entry " + grave + "/mnt"));
  EXPECT_TRUE(Kept());
  EXPECT_THAT(h.Yeld({"graveyard"}).out, HasSubstr(project));

  // Once the mount is gone the same grave is purged.
  ASSERT_FALSE(mount.Unmount());
  const Ran again = h.Yeld({"purge", "--yes", "1"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(h.Yeld({"graveyard"}).out, "the graveyard is empty\n");
  EXPECT_TRUE(Kept());
}

}  // namespace
}  // namespace yeld::e2e
