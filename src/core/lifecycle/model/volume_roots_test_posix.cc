#include "core/lifecycle/model/volume_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/fs/parallel.h"
#include "core/lifecycle/testing/graves_test_support.h"
#include "pathutil/pathutil.h"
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
    auto it = looks_.find(path);
    return it == looks_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, volumeRoots::Place> own_, followed_;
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

}  // namespace
}  // namespace yeld::lifecycle::internal
