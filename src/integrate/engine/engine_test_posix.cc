// Links, special files and killed applications on Linux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "integrate/engine/engine.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::integrate {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;

void WriteFileBytes(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  testing::WriteFileBytes(path, bytes);
}

TEST(EnginePosix, RefusesLinksSpecialFilesAndOversizedFilesWritingNothing) {
  testing::TempDir dir;
  fsys::create_directories(dir / "real");
  WriteFileBytes(dir / "real/settings.json", "{}");
  fsys::create_directory_symlink(dir / "real", dir / "linked");
  fsys::create_symlink(dir / "real/settings.json", dir / "real/link.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // the reader has to refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir / "real/fifo.json").c_str(), 0600), 0);
  WriteFileBytes(dir / "real/big.json", "");
  // One byte over the limit: 64 << 20 is 67108864, so the file is 67108865 bytes long. Resizing
  // sets the length without writing that much data.
  fsys::resize_file(dir / "real/big.json", static_cast<std::uintmax_t>(kMaxHostFile) + 1);
  // A link among the folders is named with its path, while a link or FIFO in the file's own place
  // gives the bare text.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir / "linked/settings.json").string(),
       (dir / "linked").string() + ": refusing a link or junction"},
      {(dir / "real/link.json").string(), "refusing a link or junction"},
      {(dir / "real/fifo.json").string(), "refusing a link or junction"},
      {(dir / "real/big.json").string(),
       (dir / "real/big.json").string() + " is larger than 67108864 bytes; left untouched"},
  };
  for (const Case& c : cases) {
    Read r = PlanConfigEdits(Scope{}, c.path, "json", {{{"a"}, "1"}});
    EXPECT_EQ(r.err.Message(), c.error) << c.path;
    // A refused file yields no wanted bytes, so nothing could be written from the change even if
    // the error were overlooked.
    EXPECT_EQ(r.change.data, "") << c.path;
  }
  EXPECT_EQ(ReadFileBytes(dir / "real/settings.json"), "{}");

  // A link put in place of a planned file, or of a backup name, stops the plan.
  const std::string settings = (dir / "real/settings.json").string();
  Read plan = PlanConfigEdits(Scope{}, settings, "json", {{{"a"}, "1"}});
  ASSERT_FALSE(plan.err);
  // The link's target does not exist. The name still counts as a link to refuse, neither as free
  // nor as a taken one to pass over for ".bak.1".
  fsys::create_symlink(dir / "elsewhere", settings + ".bak");
  EXPECT_EQ(Apply({plan.change}).Message(), "settings.json.bak: refusing a link or junction");
  EXPECT_FALSE(fsys::exists(settings + ".bak.1"));
  fsys::remove(settings + ".bak");
  // The first attempt failed before touching the file, so the same change can be used again. The
  // file must go first because a symlink cannot be created over an existing name.
  fsys::remove(settings);
  fsys::create_symlink(dir / "real/big.json", settings);
  EXPECT_EQ(Apply({plan.change}).Message(), "refusing a link or junction");
}

TEST(EnginePosix, ARenameIntoANameThatAppearedMeanwhileFailsAndKeepsTheOtherFile) {
  testing::TempDir dir;
  const std::string path = (dir / "new.json").string();
  Read r = ReadIntegrationChange(Scope{}, path);
  SetIntegrationData(r.change, "ours");
  Hooks hooks;
  // The file was missing when planned and appears only now, after the last comparison. Only a
  // rename that refuses an existing target can notice it; a plain one would replace "theirs".
  hooks.beforeCommit = [&](const std::string&) {
    WriteFileBytes(path, "theirs");
    return Error();
  };
  Applied out = ApplyWithBackups({r.change}, hooks);
  EXPECT_NE(out.err.Message().find("File exists"), std::string::npos) << out.err.Message();
  EXPECT_EQ(ReadFileBytes(path), "theirs");
  // The failed commit must also have cleared away its temporary file, leaving the other file alone
  // in the folder.
  for (const auto& e : fsys::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "new.json");
  }
}

// Applies the plan the arguments describe, killing itself at the given step of the given write:
// args: step name, which write (1-based), then path/new-bytes pairs.
YELD_CHILD(apply_and_die) {
  const std::string step = args.at(0);
  const int which = std::stoi(args.at(1));
  Plan plan;
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    Read r = ReadIntegrationChange(Scope{}, args[i]);
    // Exit codes tell the failures apart: 3 for a file that could not be read, 2 for a failed
    // application, 0 for success.
    if (r.err) return 3;
    if (args[i + 1] == "-") {
      // A removal that an earlier run completed is skipped, so the same arguments can be given
      // again after a kill.
      if (!r.change.existed) continue;
      r.change.Action = "remove";
      r.change.del = true;
    } else {
      SetIntegrationData(r.change, args[i + 1]);
    }
    plan.push_back(r.change);
  }
  int writes = 0;
  Hooks hooks;
  hooks.step = [&](std::string_view s) {
    // Each write is counted when it reports "locked", before the comparison below, so a kill at
    // "locked" itself already sees its own write's number.
    if (s == "locked") ++writes;
    // "checked" is matched without regard to the count, so which makes no difference for it.
    // SIGKILL cannot be caught, so no destructor or handler gets to tidy up.
    if (s == step && (writes == which || step == "checked")) ::kill(::getpid(), SIGKILL);
  };
  return ApplyWithBackups(plan, hooks).err ? 2 : 0;
}

TEST(EnginePosix, AReplacedFileIsNoMoreOpenThanBeforeAndKeepsItsOwner) {
  testing::TempDir dir;
  // Fixed so that the expected bits do not depend on the caller's environment; the old mask is put
  // back at the end.
  const ::mode_t old = ::umask(022);
  // The old bits are kept less those in the umask: 0666 without 022 is 0644, while 0600, 0640 and
  // 0444 hold none of the masked bits. A 0444 file can be replaced because a rename needs write
  // permission on the folder, not on the file.
  struct Case {
    ::mode_t before;
    ::mode_t after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0444, 0444}, {0666, 0644}};
  for (const Case& c : cases) {
    const std::string path = (dir / fmt::format("m{:o}.json", c.before)).string();
    WriteFileBytes(path, "{\"key\":\"secret\"}");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    Read plan = PlanConfigEdits(Scope{}, path, "json", {{{"a"}, "1"}});
    ASSERT_FALSE(plan.err) << plan.err.Message();
    ASSERT_FALSE(Apply({plan.change})) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << path;
  }
  // Run as root, another user's file stays that user's.
  if (::geteuid() == 0) {
    const std::string theirs = (dir / "theirs.json").string();
    WriteFileBytes(theirs, "{}");
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    // Only root can give a file away like this. The replacement is a new file made by root, so it
    // keeps this owner and group only if the commit sets them.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    Read plan = PlanConfigEdits(Scope{}, theirs, "json", {{{"a"}, "1"}});
    ASSERT_FALSE(Apply({plan.change}));
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A file the system creates still gets the usual bits.
  const std::string fresh = (dir / "fresh.json").string();
  Read plan = PlanConfigEdits(Scope{}, fresh, "json", {{{"a"}, "1"}});
  ASSERT_FALSE(Apply({plan.change}));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // With no earlier file to go by, the bits are 0666 less the umask 022, which is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old);
}

TEST(EngineCrash, AnApplyKilledAtEveryStepLeavesWholeFilesAndCompletesWhenRunAgain) {
  const char* steps[] = {"checked", "locked", "temporary", "written", "backed-up", "publish",
                         "renamed", "removed"};
  for (const char* step : steps) {
    // The plan has three writes, an update of a, a creation of b and a removal of c, so every step
    // is tried in each kind of write.
    for (int which = 1; which <= 3; ++which) {
      testing::TempDir dir;
      const std::string a = (dir / "a/settings.json").string();
      const std::string b = (dir / "b/config.toml").string();
      const std::string c = (dir / "c.md").string();
      WriteFileBytes(a, "a-old");
      WriteFileBytes(c, "c-old");
      std::vector<std::string> args = {step, std::to_string(which), a, "a-new", b, "b-new", c, "-"};
      // The application runs in a process of its own, since the kill would otherwise end the test
      // program.
      auto child = testing::ChildProcess::Start("apply_and_die", args);
      ASSERT_TRUE(child) << child.error().Message();
      // The status is only shown in messages, not checked: a write that never reaches the wanted
      // step lets the child finish normally.
      int status = child->Wait();
      const std::string where = std::string(step) + " of write " + std::to_string(which);
      // Each file is either as it was or as planned, never anything between.
      const std::string av = ReadFileBytes(a);
      EXPECT_TRUE(av == "a-old" || av == "a-new") << where << ": " << av;
      // b may be missing and c may still be there, depending on how far the run came; if present,
      // each must be whole.
      if (fsys::exists(b)) {
        EXPECT_EQ(ReadFileBytes(b), "b-new") << where;
      }
      if (fsys::exists(c)) {
        EXPECT_EQ(ReadFileBytes(c), "c-old") << where;
      }
      // A commit killed before its rename leaves no temporary file behind, in the host's folder
      // or anywhere: nothing would ever remove it, and a folder of the system's own that holds
      // one can no longer be told from one holding a stranger's file.
      for (const auto& e : fsys::recursive_directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".yeld-")) << where << ": " << e.path();
      }
      // Planning again from what is there and applying ends in the planned files.
      auto again = testing::ChildProcess::Start("apply_and_die", {"never", "0", a, "a-new", b, "b-new", c, "-"});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Wait(), 0) << where << " (first run ended " << status << ")";
      EXPECT_EQ(ReadFileBytes(a), "a-new") << where;
      EXPECT_EQ(ReadFileBytes(b), "b-new") << where;
      EXPECT_FALSE(fsys::exists(c)) << where;
    }
  }
}

}  // namespace
}  // namespace yeld::integrate
