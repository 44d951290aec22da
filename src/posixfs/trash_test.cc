// Recycle mode on real files: the freedesktop.org Trash in a temporary XDG_DATA_HOME.
#include <sys/stat.h>
#include <unistd.h>

#include "procrun/procrun.h"
#include "posixfs/test_fixture.h"

namespace yeld::posixfs::testing {
namespace {

// Gives the tests an FS whose environment, clock and time zone they control, so that the home
// Trash falls inside the temporary tree and DeletionDate can be compared exactly.
class TrashTest : public Tree {
 protected:
  void SetUp() override {
    Mkdir("home");
    env.Set("HOME", P("home"));
    env.Set("XDG_DATA_HOME", P("data"));
    // The one value taken from the real process: LookPath searches this environment for gio and
    // dbus-run-session, and both run with it.
    env.Set("PATH", procrun::ProcessEnv().Get("PATH"));
    opts.Env = &env;
    opts.Clock = &clock;
    // Two hours ahead of UTC, the clock's 22:13:20 on 14 November becomes 00:13:20 on the 15th, so
    // a DeletionDate written in UTC would differ in the day as well.
    opts.Zone = Location::Fixed(2 * 3600);
  }

  FS Trashing() const { return FS(opts); }
  std::string Info(const std::string& name) const { return Read("data/Trash/info/" + name + ".trashinfo"); }

  procrun::MapEnv env;
  FakeClock clock{FromUnix(1700000000)};  // 2023-11-14 22:13:20 UTC
  Options opts;
};

TEST(TrashInfoTest, Format) {
  struct Case {
    std::string path;
    std::string escaped;
  };
  // Slashes and the marks - _ . ~ stay as they are. The others are escaped byte by byte, so the
  // two UTF-8 bytes of é give two escapes, and a newline cannot end the Path line early.
  const Case cases[] = {
      {"/home/u/plain-name_1.2~", "/home/u/plain-name_1.2~"},
      {"/home/u/a b%c", "/home/u/a%20b%25c"},
      {"/tmp/é", "/tmp/%C3%A9"},
      {"rel/dir/#?&=+;\n", "rel/dir/%23%3F%26%3D%2B%3B%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeTrashPath(c.path), c.escaped) << c.path;
  // Single-digit fields show the zero padding: month 3 must come out as 03.
  Civil at;
  at.year = 2024;
  at.month = 3;
  at.day = 9;
  at.hour = 7;
  at.minute = 5;
  at.second = 4;
  EXPECT_EQ(TrashInfo("/a b", at), "[Trash Info]\nPath=/a%20b\nDeletionDate=2024-03-09T07:05:04\n");
}

TEST_F(TrashTest, RecycledFileLandsInTheTrashWithItsInfo) {
  // Holds a space, a percent sign and a two-byte UTF-8 letter: the name under files/ must keep
  // them raw while Path carries them escaped.
  const std::string name = "a b%\xC3\xA9.txt";
  File("docs/" + name, "content");
  FS fs = Trashing();
  ASSERT_FALSE(fs.Recycle(P("docs/" + name), Id("docs/" + name))) << "recycle";

  EXPECT_FALSE(Exists("docs/" + name));
  EXPECT_EQ(Read("data/Trash/files/" + name), "content");
  // root is compared unescaped, so this holds only while the temporary path has no character that
  // needs escaping.
  EXPECT_EQ(Info(name), "[Trash Info]\nPath=" + root + "/docs/a%20b%25%C3%A9.txt\n"
                        "DeletionDate=2023-11-15T00:13:20\n");
  struct stat st {};
  ASSERT_EQ(::stat(P("data/Trash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second file of the same name gets a name of its own; nothing is replaced.
  File("docs/" + name, "second");
  // The suffix follows the whole name, extension included (.txt.2). Path in the second info file
  // still gives the original name, since both files came from the same place.
  ASSERT_FALSE(fs.Recycle(P("docs/" + name), Id("docs/" + name)));
  EXPECT_EQ(Read("data/Trash/files/" + name), "content");
  EXPECT_EQ(Read("data/Trash/files/" + name + ".2"), "second");
  EXPECT_NE(Info(name + ".2").find("Path=" + root + "/docs/a%20b%25%C3%A9.txt\n"), std::string::npos);
}

// gio reads the Trash through the desktop's trash backend (gvfs), which needs a session bus: the
// test runs it in a private one where dbus-run-session exists, and skips where the backend is
// missing.
TEST_F(TrashTest, FileManagersListAndRestoreIt) {
  File("docs/listed.txt", "listed");
  // Runs before gio is looked up, so recycling itself is checked even where the rest is skipped.
  ASSERT_FALSE(Trashing().Recycle(P("docs/listed.txt"), Id("docs/listed.txt")));
  auto gio = procrun::LookPath("gio", env);
  if (!gio) GTEST_SKIP() << "gio is not installed";
  auto bus = procrun::LookPath("dbus-run-session", env);
  // With a bus the command becomes dbus-run-session -- gio trash --list, otherwise gio trash
  // --list. The arguments are taken by value because the prefix is inserted into them.
  auto run = [&](std::vector<std::string> args) {
    procrun::Command cmd;
    if (bus) {
      cmd.path = *bus;
      args.insert(args.begin(), {"--", *gio});
    } else {
      cmd.path = *gio;
    }
    cmd.args = std::move(args);
    // The child sees just the fixture's variables, so gio works on the Trash in the tree and not
    // on the user's own.
    cmd.env = env.Entries();
    cmd.timeout = std::chrono::seconds(30);
    return procrun::RealRunner().Run(Context::Background(), cmd);
  };
  procrun::Output list = run({"trash", "--list"});
  // This also covers -1, the code of a child that did not start or was stopped at the time limit.
  if (list.exit_code != 0) {
    GTEST_SKIP() << "gio trash --list is not available here (it needs the gvfs trash backend): "
                 << list.err;
  }
  // The second column is the original path, which gio can only know from the info file.
  EXPECT_NE(list.out.find("trash:///listed.txt\t" + P("docs/listed.txt")), std::string::npos)
      << list.out;
  procrun::Output restore = run({"trash", "--restore", "trash:///listed.txt"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(Read("docs/listed.txt"), "listed");
  EXPECT_FALSE(Exists("data/Trash/info/listed.txt.trashinfo"));
}

TEST_F(TrashTest, RefusesWhatMustNotGoToTheTrash) {
  Mkdir("docs/dir");
  File("docs/swapped", "tracked");
  File("docs/hard");
  ASSERT_EQ(::link(P("docs/hard").c_str(), P("docs/hard2").c_str()), 0);
  // Taken before the file is replaced: afterwards the path still exists, but this identity
  // describes the removed object.
  fs::Identity swappedID = Id("docs/swapped");
  stdfs::remove(P("docs/swapped"));
  File("docs/swapped", "recreated");
  FS fs = Trashing();

  EXPECT_EQ(Text(fs.Recycle(P("docs/dir"), Id("docs/dir"))),
            "directories require the Velmoria graveyard: unsafe to recycle");
  EXPECT_EQ(Text(fs.Recycle(P("docs/swapped"), swappedID)),
            P("docs/swapped") + " is no longer the tracked object: unsafe to recycle");
  // The empty Identity shows that the link count alone, 2 after the link() above, is enough for
  // the refusal.
  EXPECT_EQ(Text(fs.Recycle(P("docs/hard"), fs::Identity{})), "it has 2 hard links: unsafe to recycle");
  EXPECT_TRUE(Exists("docs/dir"));
  EXPECT_EQ(Read("docs/swapped"), "recreated");
  EXPECT_FALSE(Exists("data/Trash/files/swapped"));
}

TEST_F(TrashTest, RecycleCountsOnlyWhenTheMoveSucceededAndTheNameIsGone) {
  struct Case {
    const char* point;
    std::string want;
  };
  const Case cases[] = {
      // The file vanished before the move: gone, but not by this recycle.
      {"trash", "could not confirm the result: move to the Trash " + P("docs/f") +
                    ": No such file or directory"},
      {"trash-confirm", "could not confirm the result: " + P("docs/f") +
                            " exists again after it was moved to the Trash"},
  };
  for (const auto& c : cases) {
    // Each case starts without a Trash, so the info file is named after f itself and not after a
    // numbered variant.
    stdfs::remove_all(P("data"));
    File("docs/f", "tracked");
    Options o = opts;
    // Interferes at one named point per case: at "trash" it deletes the source ahead of the move,
    // at "trash-confirm" it puts a new file at the old path once the move is done.
    o.RaceHook = [&](std::string_view point, const std::string& path) {
      if (point != c.point) return;
      if (point == std::string_view("trash")) {
        stdfs::remove(path);
      } else {
        File("docs/f", "new");
      }
    };
    Error err = FS(o).Recycle(P("docs/f"), Id("docs/f"));
    EXPECT_EQ(Text(err), c.want) << c.point;
    // In the other case the move did succeed, so its info file is not checked for absence.
    if (std::string_view(c.point) == "trash") {
      EXPECT_FALSE(Exists("data/Trash/info/f.trashinfo")) << "no info is left for a failed move";
    }
    stdfs::remove(P("docs/f"));
  }
}

TEST_F(TrashTest, OtherFileSystemUsesItsTopFolderTrash) {
  struct stat shm {};
  struct stat here {};
  // The device numbers must differ, otherwise the file would share a file system with the home
  // Trash and the top folder would not come into play.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  // A stray shared /dev/shm/.Trash would change which folder is used.
  if (stdfs::exists("/dev/shm/.Trash")) GTEST_SKIP() << "/dev/shm/.Trash exists";
  yeld::testing::TempDir probe;  // only for a unique name
  const std::string name = "yeld-trash-" + probe.path().filename().string();
  const std::string file = "/dev/shm/" + name;
  yeld::testing::WriteFileBytes(file, "on tmpfs");
  const std::string trash = "/dev/shm/.Trash-" + std::to_string(::geteuid());
  // Noted before recycling, so that the cleanup removes the folder only if it was not there
  // before.
  const bool trashExisted = stdfs::exists(trash);
  auto id = fs_.Identify(file);
  ASSERT_TRUE(id) << Text(id);

  Error err = Trashing().Recycle(file, *id);
  // Both files are read first, then removed, and checked last: a failed ASSERT leaves the test at
  // once and would otherwise skip the cleanup on /dev/shm.
  std::string content = yeld::testing::ReadFileBytes(trash + "/files/" + name);
  std::string info = yeld::testing::ReadFileBytes(trash + "/info/" + name + ".trashinfo");
  std::error_code ec;
  stdfs::remove(trash + "/files/" + name, ec);
  stdfs::remove(trash + "/info/" + name + ".trashinfo", ec);
  stdfs::remove(file, ec);
  if (!trashExisted) {
    // The empty suffix names the Trash folder itself and comes last, since remove() deletes a
    // directory only when it is empty.
    for (const char* sub : {"/files", "/info", ""}) stdfs::remove(trash + sub, ec);
  }
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(content, "on tmpfs");
  // Relative to the top folder, so the Trash stays valid wherever the volume is mounted.
  EXPECT_EQ(info, "[Trash Info]\nPath=" + name + "\nDeletionDate=2023-11-15T00:13:20\n");
}

}  // namespace
}  // namespace yeld::posixfs::testing
