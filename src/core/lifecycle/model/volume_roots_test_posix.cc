#include "core/lifecycle/model/volume_roots.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs/parallel.h"
#include "core/lifecycle/testing/graves_test_support.h"
#include "pathutil/pathutil.h"
#include "support/bind_mount.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle::internal {
namespace {

namespace stdfs = std::filesystem;
using yeld::testing::TempDir;

// The answers are the system's own, for every shape of path an operation meets.
TEST(VolumeRootsTest, AnswersAsTheSystemDoes) {
  TempDir tmp;
  const std::string root = tmp.path();
  stdfs::create_directories(root + "/a/b");
  { std::ofstream(root + "/a/b/file") << "x"; }
  stdfs::create_directory_symlink(root + "/a", root + "/link");
  stdfs::create_symlink(root + "/nowhere", root + "/dangling");
  std::vector<std::string> paths = {
      root + "/a/b/file",  root + "/a/b/missing", root + "/a/gone/deeper/still",
      root + "/a/b",       root + "/link/b/file", root + "/link",
      root + "/dangling/x", root + "/a/./b/../b/file", "/", "/proc/self",
  };
  const std::string other = testing::OtherVolume(root);
  if (!other.empty()) {
    stdfs::create_directory_symlink(other, root + "/elsewhere");
    paths.push_back(root + "/elsewhere");
    paths.push_back(root + "/elsewhere/not-there");
    paths.push_back(other + "/not-there");
  }
  volumeRoots roots;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& p : paths) {
      EXPECT_EQ(roots.of(p), pathutil::VolumeRoot(p)) << p << " pass " << pass;
    }
  }
}

// A made-up system: "/" and "/m" are volumes, "/m/d/usb" is mounted, "/m/d/hop" links to "/".
class FakeSystem {
 public:
  FakeSystem() {
    const volumeRoots::Place top{1, 10, true}, m{2, 20, true}, usb{3, 30, true};
    own_ = {{"/", top}, {"/m", m}, {"/m/d", m}, {"/m/d/usb", usb}, {"/m/d/hop", m}};
    followed_ = own_;
    followed_["/m/d/hop"] = top;
    own_["/m/d/hop/x"] = followed_["/m/d/hop/x"] = top;
  }
  // The system's walk, one look per step: the nearest existing ancestor, then up while the
  // volume stays the same.
  std::string walk(const std::string& path) {
    auto same = [](const volumeRoots::Place& a, const volumeRoots::Place& b) {
      return a.dev == b.dev && a.mount == b.mount;
    };
    std::string p = path;
    volumeRoots::Place here, up;
    while (!own_.count(p)) {
      if (p == "/") return "/";
      p = pathutil::Dir(p);
    }
    here = own_[p];
    while (p != "/") {
      std::string parent = pathutil::Dir(p);
      if (!followed_.count(parent) || !same(followed_[parent], here)) break;
      p = parent;
    }
    return p == "/" ? p : p + "/";
  }
  volumeRoots::Probe probe() {
    return {[this](const std::string& path, bool follow, volumeRoots::Place& out) {
              // Folders are looked at from several threads at once, outside the answers' lock.
              std::lock_guard lock(mu_);
              ++looks_[path];
              const auto& table = follow ? followed_ : own_;
              auto it = table.find(path);
              if (it == table.end()) return false;
              out = it->second;
              return true;
            },
            [] { return std::optional<std::set<std::string>>({"", "m", "usb"}); }};
  }
  int looks(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = looks_.find(path);
    return it == looks_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, volumeRoots::Place> own_, followed_;
  mutable std::mutex mu_;
  std::map<std::string, int> looks_;
};

TEST(VolumeRootsTest, EachFolderIsLookedAtOnceAndOnlyPossibleMountsByName) {
  FakeSystem sys;
  volumeRoots roots(sys.probe());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(roots.of("/m/d/f" + std::to_string(i)), "/m/");
  }
  EXPECT_EQ(sys.looks("/m/d/f7"), 0);
  EXPECT_LE(sys.looks("/m/d"), 2);  // its own place and the one a link would lead to
  EXPECT_LE(sys.looks("/m"), 2);
  EXPECT_LE(sys.looks("/"), 2);

  EXPECT_EQ(roots.of("/m/d/usb"), "/m/d/usb/");  // a mount point is a volume of its own
  for (const std::string path : {"/m/d/usb/x", "/m/d/hop", "/m/d/hop/x", "/m/d/hop/missing",
                                 "/m/gone/x", "/elsewhere/x", "/m", "/"}) {
    EXPECT_EQ(roots.of(path), sys.walk(path)) << path;
  }
}

// Once a folder is answered, its other names are answered from that answer, from several threads
// at once; a name that may be a mount point, or a folder that links elsewhere, is still looked at.
TEST(VolumeRootsTest, AnsweredFoldersAnswerTheirNamesFromSeveralThreads) {
  FakeSystem sys;
  volumeRoots roots(sys.probe());
  const std::vector<std::string> paths = {"/m/d/f1",   "/m/d/usb", "/m/d/usb/x", "/m/d/hop",
                                          "/m/d/hop/x", "/m/d/hop/y", "/m/d/f2",  "/m/x",
                                          "/m",        "/x",       "/m/gone/x", "/m/d/./f3"};
  std::vector<std::string> want;
  for (const auto& p : paths) want.push_back(sys.walk(p));
  std::vector<std::string> got(paths.size() * 50);
  fs::EachBounded(got.size(), 4, [&](std::size_t i) { got[i] = roots.of(paths[i % paths.size()]); });
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i % paths.size()]) << paths[i % paths.size()];
  }
  EXPECT_LE(sys.looks("/m/d"), 2);
}

// Many paths at once get what each would get alone, in their order: those of one folder from one
// look at it, a mount point or a link's contents from looks of their own.
TEST(VolumeRootsTest, ManyPathsAtOnceAnswerAsOneAtATime) {
  const std::vector<std::string> paths = {
      "/m/d/f1", "/m/d/usb", "/m/d/f2",   "/m/d/usb/x",   "/m/d/hop/x", "/m/d/hop/y",
      "/m/d/hop", "/m/gone/x", "/m/d/f3", "/m/d/./f4", "/m/d/../d/usb", "/m/d/f5/",
      "/", "/m", "/elsewhere/x", "/m/d/f6",
  };
  FakeSystem one_sys, many_sys;
  volumeRoots one(one_sys.probe()), many(many_sys.probe());
  std::vector<std::string> want;
  for (const std::string& p : paths) want.push_back(one.of(p));
  EXPECT_EQ(many.ofEach(paths), want);
  // Several threads, each with its own list, on one set of answers shared from the start.
  FakeSystem shared_sys;
  volumeRoots shared(shared_sys.probe());
  std::vector<std::vector<std::string>> each(8);
  fs::EachBounded(each.size(), 4, [&](std::size_t i) { each[i] = shared.ofEach(paths); });
  for (const auto& got : each) EXPECT_EQ(got, want);

  FakeSystem sys;
  volumeRoots roots(sys.probe());
  std::vector<std::string> folder;
  for (int i = 0; i < 1000; ++i) folder.push_back("/m/d/f" + std::to_string(i));
  const std::vector<std::string> got = roots.ofEach(folder);
  EXPECT_EQ(got, std::vector<std::string>(folder.size(), "/m/"));
  EXPECT_EQ(sys.looks("/m/d/f7"), 0);
  EXPECT_LE(sys.looks("/m/d"), 2);
}

// Hundreds of folders in one list, their paths interleaved (a mounted folder, a link to another
// volume, folders that are gone beside existing ones and inside gone ones): the folders are
// answered a few dozen at a time, and every path still gets the system's answer, alone or from
// several threads sharing one set of answers; a folder inside a gone one costs no look, in the
// part that found its folder gone and in the parts after.
TEST(VolumeRootsTest, HundredsOfFoldersAnswerAsTheSystemDoesPartAfterPart) {
  const std::vector<std::string> families = {"/m/gone/d{}/f", "/m/d/usb/n{}/f", "/m/x{}/f",
                                             "/m/d/hop/x/n{}", "/m/d/f{}", "/m/d/hop/y{}/f"};
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) {
    paths.push_back(fmt::format(fmt::runtime(families[i % families.size()]), i / 3 % 100));
  }
  FakeSystem sys;
  std::vector<std::string> want;
  for (const std::string& p : paths) want.push_back(sys.walk(p));

  volumeRoots roots(sys.probe());
  EXPECT_EQ(roots.ofEach(paths), want);
  int inGone = 0;
  for (int d = 0; d < 100; ++d) inGone += sys.looks(fmt::format("/m/gone/d{}", d));
  EXPECT_LE(inGone, 2) << "only the first folder of the gone one is looked at";
  for (const std::string folder : {"/m/x7", "/m/d/usb/n7", "/m/d/hop/y7", "/m/d"}) {
    EXPECT_LE(sys.looks(folder), 2) << folder;
  }

  FakeSystem shared_sys;
  volumeRoots shared(shared_sys.probe());
  std::vector<std::vector<std::string>> each(6);
  fs::EachBounded(each.size(), 3, [&](std::size_t i) {
    // Each thread meets the folders in another order.
    std::vector<std::string> turned(paths.begin() + static_cast<std::ptrdiff_t>(i * 97), paths.end());
    turned.insert(turned.end(), paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i * 97));
    each[i] = shared.ofEach(turned);
    std::rotate(each[i].begin(), each[i].end() - static_cast<std::ptrdiff_t>(i * 97), each[i].end());
  });
  for (std::size_t i = 0; i < each.size(); ++i) EXPECT_EQ(each[i], want) << "thread list " << i;
}

// The names of a folder that is gone, however many, are answered without a look at each: what
// cannot be found of the folder cannot be found of them. Their answers stay the system's.
TEST(VolumeRootsTest, NamesOfAFolderThatIsGoneCostNoLookEach) {
  FakeSystem sys;
  volumeRoots roots(sys.probe());
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back(fmt::format("/m/gone/d{}/f{}", i % 100, i));
  const std::vector<std::string> got = roots.ofEach(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(got[i], sys.walk(paths[i])) << paths[i];
  int looked = 0;
  for (int d = 0; d < 100; ++d) looked += sys.looks(fmt::format("/m/gone/d{}", d));
  EXPECT_LE(looked, 2) << "only the first folder of the gone one is looked at";
  EXPECT_LE(sys.looks("/m/gone"), 2);
  // A folder that exists is still looked at for its own names.
  EXPECT_EQ(roots.of("/m/d/usb/x"), sys.walk("/m/d/usb/x"));
  EXPECT_GE(sys.looks("/m/d/usb"), 1);
}

// A folder of awkward layouts under `root`, and the paths an operation would ask about there:
// files, names missing at several depths, links to folders on this volume and on another one,
// a dangling link, a folder that was swapped for a link, folders named as mount points are,
// names that are not UTF-8 or hold control characters, spellings that are not clean and
// relative ones. Each comes several times, amid the others (as a ledger's items of many folders
// come), so that what is found of one folder serves its other paths.
std::vector<std::string> awkwardLayout(const std::string& root, const std::string& other) {
  for (const char* dir : {"a/b", "a/proc", "a/shm", "a/tmp", "swapped-was", "c d\t"}) {
    stdfs::create_directories(root + "/" + dir);
  }
  for (const char* file : {"a/b/file", "a/proc/file", "a/shm/file", "c d\t/e\nf"}) {
    std::ofstream(root + "/" + file) << "x";
  }
  std::ofstream(root + "/a/b/\xff\xfe") << "x";
  stdfs::create_directory_symlink(root + "/a", root + "/link");
  stdfs::create_symlink(root + "/nowhere", root + "/dangling");
  // A parent swapped for a link: to another volume where there is one, else to this one.
  stdfs::create_directory_symlink(other.empty() ? root + "/a" : other, root + "/swapped");
  std::vector<std::string> once = {
      root + "/a/b/file",      root + "/a/b/missing",     root + "/a/gone/deeper/still",
      root + "/a/b",           root + "/link/b/file",     root + "/link",
      root + "/link/b/gone",   root + "/dangling",        root + "/dangling/x",
      root + "/swapped",       root + "/swapped/x",       root + "/swapped/x/y",
      root + "/a/proc",        root + "/a/proc/file",     root + "/a/shm/file",
      root + "/a/tmp",         root + "/a/b/\xff\xfe",    root + "/c d\t/e\nf",
      root + "/a/./b/file",    root + "/a//b/file",       root + "/a/b/",
      root + "/a/b/../b/file", root + "/a/b/.",           root + "//a/b/file",
      "/",                     "/proc/self/status",       "/proc",
      "/dev/shm/absent",       "relative/name",           "",
      "./a/b/file",            "//proc",                  "//proc/self/status",
      "/" + root + "/a/b/file",
  };
  if (!other.empty()) {
    for (const char* tail : {"", "/x", "/x/y"}) once.push_back(other + tail);
  }
  std::vector<std::string> paths;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < once.size(); ++i) {
      paths.push_back(once[(i * 7 + static_cast<std::size_t>(round)) % once.size()]);
    }
  }
  return paths;
}

// The paths whose answers differ from the system's own resolution of each path alone, asked all
// at once of one set of answers (twice, the second time from what the first found) and with
// Abs first; each such path with both answers.
std::vector<std::string> differingAnswers(const std::vector<std::string>& paths) {
  std::vector<std::string> wrong;
  std::vector<std::string> want;
  std::vector<std::string> wantAbsolute;
  for (const std::string& p : paths) {
    want.push_back(pathutil::VolumeRoot(p));
    if (auto abs = pathutil::Abs(p)) wantAbsolute.push_back(pathutil::VolumeRoot(*abs));
  }
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  volumeRoots roots;
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<std::string> got = roots.ofEach(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (got[i] != want[i]) wrong.push_back(paths[i] + ": " + got[i] + " not " + want[i]);
    }
  }
  volumeRoots fresh;
  if (fresh.ofEachAbsolute(views) != wantAbsolute) wrong.push_back("ofEachAbsolute differs");
  return wrong;
}

TEST(VolumeRootsTest, ManyPathsOfAwkwardLayoutsAnswerAsTheSystemDoes) {
  TempDir tmp;
  const std::string root = stdfs::canonical(tmp.path()).string();
  const std::string other = testing::OtherVolume(root);
  std::vector<std::string> paths = awkwardLayout(root, other);
  // A path with NUL inside: Abs refuses it, and ofEach answers it as of does.
  paths.push_back(root + std::string("/a/b/nul\0inside", 15));
  // And as a ledger's records give them: each path twice in a row, then a volume's text.
  std::vector<std::string> repeated;
  for (const std::string& p : paths) {
    repeated.insert(repeated.end(), {p, p, "/"});
  }
  const std::string cwd = stdfs::current_path().string();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  const std::vector<std::string> wrong = differingAnswers(paths);
  const std::vector<std::string> wrongRepeated = differingAnswers(repeated);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_TRUE(wrongRepeated.empty()) << ::testing::PrintToString(wrongRepeated);
}

// Bind-mounts args[0] onto args[1], a folder inside args[2], and checks the awkward layout of
// args[2] with the mount's paths among the others: the mount shares its file system's device.
YELD_CHILD(volume_roots_with_bind_mount) {
  if (Error err = yeld::testing::BindMountPrivately(args[0], args[1])) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return yeld::testing::kNoMountNamespace;
  }
  std::vector<std::string> paths = awkwardLayout(args[2], "");
  const std::vector<std::string> mounted = {args[1], args[1] + "/file", args[1] + "/missing/deep",
                                            args[1] + "/sub/file", args[1] + "/sub"};
  std::vector<std::string> mixed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    mixed.push_back(paths[i]);
    mixed.push_back(mounted[i % mounted.size()]);
  }
  const std::vector<std::string> wrong = differingAnswers(mixed);
  for (const std::string& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  if (pathutil::VolumeRoot(args[1] + "/file") != args[1] + "/") {
    std::fprintf(stderr, "the bind mount is not a volume of its own\n");
    return 1;
  }
  return wrong.empty() ? 0 : 1;
}

TEST(VolumeRootsTest, ABindMountInsideAFolderIsAnsweredAsTheSystemDoes) {
  TempDir tmp;
  const std::string real = stdfs::canonical(tmp.path()).string();
  stdfs::create_directories(real + "/source/sub");
  stdfs::create_directories(real + "/tree/a/view");
  { std::ofstream(real + "/source/file") << "x"; }
  { std::ofstream(real + "/source/sub/file") << "x"; }
  auto child = yeld::testing::ChildProcess::Start(
      "volume_roots_with_bind_mount", {real + "/source", real + "/tree/a/view", real + "/tree"});
  ASSERT_TRUE(child) << child.error().Message();
  const int status = child->Wait();
  if (status == yeld::testing::kNoMountNamespace) GTEST_SKIP() << "mount namespaces are missing";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace yeld::lifecycle::internal
