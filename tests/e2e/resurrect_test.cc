// Bringing graves back from the command line: by ID, by original path and the latest batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// IDs follow the order of the bury arguments, so the file is #1 and the folder #2. The test then
// refers to one by ID and the other by its original path in a single command.
TEST(ResurrectTest, FileAndFolderComeBackByteForByte) {
  Home h;
  // The explicit length is needed because the data starts with a NUL: built from the bare literal,
  // the string would be empty and the byte comparison below would prove nothing.
  const std::string binary("\x00\x01\xff\r\n tail", 9);
  const std::string file = h.File("notes.bin", binary);
  const std::string dir = h.Dir("build");
  h.File("build/a.o", "0123456789");
  h.File("build/sub/b.o", "abc");
  ASSERT_EQ(h.Yeld({"bury", file, dir}).code, 0);
  ASSERT_FALSE(h.Exists(file));

  Ran raise = h.Yeld({"resurrect", "1", dir});
  ASSERT_EQ(raise.code, 0) << raise.err;
  EXPECT_EQ(raise.err, "");
  EXPECT_EQ(raise.out, "#1 resurrected  " + file + "\n#2 resurrected  " + dir + "\n");
  EXPECT_EQ(h.Read(file), binary);
  EXPECT_EQ(h.Read(dir + "/a.o"), "0123456789");
  EXPECT_EQ(h.Read(dir + "/sub/b.o"), "abc");
  EXPECT_EQ(h.Yeld({"graveyard"}).out, "the graveyard is empty\n");

  // A grave that has been raised is gone from the ledger's view, so its ID no longer resolves and
  // a second raise is an error, not a silent success.
  Ran again = h.Yeld({"resurrect", "1"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: burial 1 was not found; for a filename use ./1 or an absolute path\n");
}

TEST(ResurrectTest, NeverOverwritesWhatTookThePlace) {
  Home h;
  const std::string file = h.File("keep.txt", "old");
  ASSERT_EQ(h.Yeld({"bury", file}).code, 0);
  h.File("keep.txt", "new");
  // The path now names the new file on disk, yet as a reference it still finds the grave buried
  // from there.
  Ran raise = h.Yeld({"raise", file});
  ASSERT_EQ(raise.code, 0) << raise.err;
  // The suffix goes before the extension, so keep.txt comes back as "keep (resurrected).txt"
  // beside the file that took its name.
  const std::string back = h.work() + "/keep (resurrected).txt";
  EXPECT_EQ(raise.out, "#1 resurrected  " + back + "\n");
  EXPECT_EQ(h.Read(back), "old");
  EXPECT_EQ(h.Read(file), "new");
}

TEST(ResurrectTest, RefusalsAndUnknownReferences) {
  Home h;
  // Both references are reported: the failure of 42 does not end the command before nothing.txt is
  // looked up. A bare number is taken as an ID, which is why that message points to ./42 for a
  // file of that name.
  Ran missing = h.Yeld({"resurrect", "42", "nothing.txt"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "error: burial 42 was not found; for a filename use ./42 or an absolute path\n"
            "error: nothing.txt is not in the graveyard; if an alias cannot be resolved, use an "
            "ID\n");

  // These are refusals of the command as a whole, printed with the "yeld: " prefix, unlike the
  // "error: " lines for single references above. With --last no reference is accepted, so "1" is
  // rejected as an unknown command.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"resurrect", "--last"},
       "yeld: no deletion batch in the current session or project; use yeld graveyard to select "
       "IDs\n"},
      {{"resurrect", "--last", "1"}, "yeld: unknown command \"1\" for \"yeld resurrect\"\n"},
      {{"resurrect"}, "yeld: requires at least 1 arg(s), only received 0\n"},
  };
  for (const auto& c : cases) {
    Ran r = h.Yeld(c.args);
    // The argument counts 2, 3 and 1 differ between the cases, so the number in a failure message
    // tells which case broke.
    EXPECT_EQ(r.code, 1) << c.args.size();
    EXPECT_EQ(r.out, "") << c.args.size();
    EXPECT_EQ(r.err, c.err) << c.args.size();
  }
}

// Three batches are made: #1 and then #2 with #3 in session-a, and #4 in session-b. Back in
// session-a, --last must pick #2 and #3: not #4, though it is newest overall, and not #1, which is
// an earlier batch of the same session.
TEST(ResurrectTest, LastRestoresTheLatestBatchOfTheSession) {
  Home h;
  h.Set("YELD_SESSION_ID", "session-a");
  const std::string a = h.File("a", "A");
  const std::string b = h.File("b", "B");
  const std::string c = h.File("c", "C");
  ASSERT_EQ(h.Yeld({"bury", a}).code, 0);
  ASSERT_EQ(h.Yeld({"bury", b, c}).code, 0);
  // Another session's batch is not this session's latest.
  h.Set("YELD_SESSION_ID", "session-b");
  ASSERT_EQ(h.Yeld({"bury", h.File("d", "D")}).code, 0);
  h.Set("YELD_SESSION_ID", "session-a");

  Ran last = h.Yeld({"resurrect", "--last"});
  ASSERT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(last.out, "#2 resurrected  " + b + "\n#3 resurrected  " + c + "\n");
  EXPECT_FALSE(h.Exists(a));
  EXPECT_EQ(h.Read(b), "B");
  EXPECT_EQ(h.Read(c), "C");
}

// A named pipe and a socket are neither links nor folders: each is buried as the entry it is, comes
// back as that entry with its permissions, and is purged like a file.
TEST(ResurrectTest, PipesAndSocketsAreBuriedAndComeBackAsThemselves) {
  Home h;
  const std::string pipe = h.work() + "/events.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0640), 0);
  const std::string socket = h.work() + "/s.sock";
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating NUL, which the copy of size() + 1
    // bytes below includes.
    ASSERT_LT(socket.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Binding is what creates the socket's entry in the folder; the entry stays there after the
    // descriptor is closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // The mode holds both the entry's type and its permissions, and the inode number tells the
  // original entry from a new one of the same kind. The state is read before the burial instead of
  // being assumed, since the umask may clear bits of the 0640 passed to mkfifo.
  auto look = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::pair<mode_t, ino_t>{st.st_mode, st.st_ino};
  };
  const auto pipeBefore = look(pipe);
  const auto socketBefore = look(socket);

  Ran bury = h.Yeld({"bury", pipe, socket});
  ASSERT_EQ(bury.code, 0) << bury.out << bury.err;
  EXPECT_THAT(bury.out, StartsWith("#1 buried   " + pipe + "  (0 B, "));
  EXPECT_FALSE(h.Exists(pipe));
  EXPECT_FALSE(h.Exists(socket));

  Ran raise = h.Yeld({"resurrect", pipe, socket});
  ASSERT_EQ(raise.code, 0) << raise.err;
  EXPECT_EQ(raise.out, "#1 resurrected  " + pipe + "\n#2 resurrected  " + socket + "\n");
  EXPECT_EQ(look(pipe), pipeBefore);
  EXPECT_EQ(look(socket), socketBefore);

  // The raise freed both graves and put the entries back at their old paths, so the same two can
  // be buried again, this time to be purged.
  ASSERT_EQ(h.Yeld({"bury", pipe, socket}).code, 0);
  Ran purge = h.Yeld({"purge", "--all", "--yes"});
  EXPECT_EQ(purge.code, 0) << purge.err;
  EXPECT_EQ(h.Yeld({"graveyard"}).out, "the graveyard is empty\n");
  EXPECT_FALSE(h.Exists(pipe));
  EXPECT_FALSE(h.Exists(socket));
}

TEST(ResurrectTest, JsonResults) {
  Home h;
  const std::string a = h.File("a", "A");
  ASSERT_EQ(h.Yeld({"bury", a}).code, 0);
  // One reference succeeds and one fails. The exit code is 1, but the failure is told inside the
  // array, so standard error stays empty and the output remains parseable.
  Ran raise = h.Yeld({"resurrect", "1", "7", "--json"});
  EXPECT_EQ(raise.code, 1);
  EXPECT_EQ(raise.err, "");
  Json raised = Json::parse(raise.out);
  ASSERT_EQ(raised.size(), 2u);
  // The Json alias is an ordered type, so the key lists compared here also fix the order in which
  // the fields are written.
  EXPECT_EQ(Keys(raised[0]), (std::vector<std::string>{"ref", "action", "burial", "path"}));
  EXPECT_EQ(raised[0].at("action"), "resurrected");
  EXPECT_EQ(raised[0].at("path"), a);
  EXPECT_EQ(raised[0].at("burial").at("id"), 1);
  EXPECT_EQ(Keys(raised[1]), (std::vector<std::string>{"ref", "error"}));
  // Checked on the raw text because parsing would hide the two-space indentation. It also shows
  // that ref is the string as typed, not a number.
  EXPECT_THAT(raise.out, StartsWith("[\n  {\n    \"ref\": \"1\",\n"));
  EXPECT_EQ(h.Read(a), "A");
}

TEST(ResurrectTest, LocalisedLines) {
  Home h;
  h.Set("YELD_LANG", "zh-CN");
  const std::string a = h.File("a", "A");
  ASSERT_EQ(h.Yeld({"bury", a}).code, 0);
  // A mixed result again, so that one run covers both the success line and the error line in the
  // chosen language.
  Ran raise = h.Yeld({"resurrect", "1", "9"});
  EXPECT_EQ(raise.code, 1);
  EXPECT_EQ(raise.out, "#1 已复活  " + a + "\n");
  // The reference error is the catalogue's sentence in Chinese.
  EXPECT_EQ(raise.err, "错误： 没有与 9 匹配的下葬。文件名是数字时请用 ./ 或绝对路径。\n");
  Ran help = h.Yeld({"resurrect", "--help"});
  EXPECT_THAT(help.out, StartsWith("还原文件且不覆盖任何东西；按编号启动已下葬的 Docker 容器\n"));
  EXPECT_THAT(help.out, ::testing::HasSubstr("      --last   复活当前会话或 Git 项目中最近一批删除\n"));
}

TEST(GraveyardHereTest, ShowsOnlyTheWorkingFolder) {
  Home h;
  const std::string inside = h.File("proj/src/a.txt", "A");
  const std::string outside = h.File("other/b.txt", "B");
  ASSERT_EQ(h.Yeld({"bury", inside, outside}).code, 0);
  // The second argument is the folder yeld runs in. a.txt was buried from proj/src, one level
  // further down, so --here takes in subfolders and leaves out only what came from elsewhere, here
  // other/b.txt.
  Json here = Json::parse(h.Yeld({"graveyard", "--here", "--json"}, h.work() + "/proj").out);
  ASSERT_EQ(here.at("burials").size(), 1u);
  EXPECT_EQ(here.at("burials")[0].at("path"), inside);
  EXPECT_EQ(Json::parse(h.Yeld({"graveyard", "--json"}).out).at("burials").size(), 2u);
}

}  // namespace
}  // namespace yeld::e2e
