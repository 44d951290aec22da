#include "core/guard/guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/fs/fs.h"
#include "support/temp_dir.h"

namespace yeld::guard {
namespace {

using yeld::testing::TempDir;
using yeld::testing::WriteFileBytes;
namespace stdfs = std::filesystem;

std::string P(const stdfs::path& p) { return p.string(); }

const RefusedError* Refusal(const Error& err) { return As<RefusedError>(err); }

TEST(RefusedErrorTest, MessageAddsTheForceHintOnlyWhenForceable) {
  struct Case {
    bool forceable;
    std::string want;
  } cases[] = {
      {false, "refusing /x: it is a drive or share root"},
      {true, "refusing /x: it contains a .git repository (/x/.git) (use --force to override)"},
  };
  for (const auto& c : cases) {
    std::string reason = c.forceable ? "it contains a .git repository (/x/.git)"
                                     : "it is a drive or share root";
    Error err = Refuse("/x", reason, c.forceable);
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_NE(Refusal(err), nullptr);
    EXPECT_EQ(Refusal(err)->Forceable, c.forceable);
    EXPECT_NE(Refusal(Wrap(err, "bury")), nullptr) << "found through wrapping";
  }
}

TEST(NamePredicatesTest, ShortcutsAndSystemMetadata) {
  struct Case {
    std::string name;
    bool shortcut;
    bool metadata;
  } cases[] = {
      {"App.LNK", true, false},
      {"dir/site.url", true, false},
      {"firefox.Desktop", true, false},
      {"tool.appref-ms", true, false},
      {"notes.lnk.txt", false, false},
      {"lnk", false, false},
      {"Thumbs.db", false, true},
      {"sub/THUMBS.DB", false, true},
      {".DS_Store", false, true},
      {".ds_store", false, true},
      {"desktop.ini", false, false},
      {"Thumbs.db.bak", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDesktopShortcut(c.name), c.shortcut) << c.name;
    EXPECT_EQ(IsSystemMetadata(c.name), c.metadata) << c.name;
  }
}

TEST(CheckGivenTest, ALastElementOfDotOrDotDotIsRefused) {
  for (const std::string path : {".", "..", "./", "../", "dir/.", "dir/..", "dir/./", "dir/..//",
                                 "/abs/dir/.", "/abs/dir/.."}) {
    Error err = CheckGiven(path);
    const RefusedError* refused = Refusal(err);
    ASSERT_NE(refused, nullptr) << path << ": " << err.Message();
    EXPECT_EQ(refused->Path, path);
    EXPECT_EQ(err.Message(),
              "refusing " + path + ": its last element is . or ..; give the folder's own path "
              "instead");
  }
  for (const std::string path : {"./x", "../x", "dir/../x", "..x", "x..", ".../", "dir/.hidden",
                                 "/", "/abs/file"}) {
    EXPECT_FALSE(CheckGiven(path)) << path;
  }
}

// A guard over real folders in a temporary directory: nothing in it is protected, so only the
// link and repository rules apply.
class GuardFilesTest : public ::testing::Test {
 protected:
  void MakeDir(const stdfs::path& rel) { stdfs::create_directories(tmp_ / rel); }
  void MakeFile(const stdfs::path& rel) {
    stdfs::create_directories((tmp_ / rel).parent_path());
    WriteFileBytes(tmp_ / rel, "x");
  }
  std::string At(const stdfs::path& rel) { return P(tmp_ / rel); }

  TempDir tmp_;
  Guard guard_;
};

TEST_F(GuardFilesTest, RepositoryAnywhereBelowIsAForceableRefusal) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string found;  // relative to the checked folder; empty: accepted
  } cases[] = {
      {{"sub/.git"}, {}, "sub/.git"},
      {{}, {"sub/.git"}, "sub/.git"},  // a worktree's .git file counts too
      {{"b/.git", "a/deep/.git"}, {}, "a/deep/.git"},  // depth first, names in order
      // Folders are listed ahead of the search; the one it meets first is still the one named.
      {{"z/.git", "c/y/.git", "c/b/q/.git", "a/a/a/x", "a/b/c", "b/deep/deeper/.git",
        "b/deep/a/e"},
       {"a/a/a/f", "b/0"},
       "b/deep/deeper/.git"},
      {{"src/lib"}, {"src/a.c", "gitignore", ".gitignore"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    stdfs::path root = "case" + std::to_string(n++);
    for (const auto& d : c.dirs) MakeDir(root / d);
    for (const auto& f : c.files) MakeFile(root / f);
    MakeDir(root);
    Error err = guard_.Check(At(root), false);
    if (c.found.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const RefusedError* refused = Refusal(err);
    ASSERT_NE(refused, nullptr) << err.Message();
    EXPECT_TRUE(refused->Forceable);
    EXPECT_EQ(refused->Path, At(root));
    EXPECT_EQ(refused->Reason,
              "it contains a .git repository (" + P((tmp_ / root / c.found).lexically_normal()) +
                  ")");
    EXPECT_FALSE(guard_.Check(At(root), true)) << "force skips the search";
  }
}

TEST_F(GuardFilesTest, FolderNamedGitPassesWhenNothingBelowIsNamedGit) {
  MakeFile("repo/.git/HEAD");
  MakeDir("repo/.git/objects");
  EXPECT_FALSE(guard_.Check(At("repo/.git"), false));
  EXPECT_NE(Refusal(guard_.Check(At("repo"), false)), nullptr);
}

TEST_F(GuardFilesTest, WalkLimitCountsTheRootAndFailsWithoutRefusing) {
  guard_.WalkLimit = 3;
  MakeFile("tree/a");
  MakeFile("tree/b");
  EXPECT_FALSE(guard_.Check(At("tree"), false)) << "root and two entries fit the limit";

  MakeFile("tree/c");
  Error err = guard_.Check(At("tree"), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(Refusal(err), nullptr);
  EXPECT_EQ(err.Message(), "check " + At("tree") + " for .git repositories: more than 3 entries");
  EXPECT_FALSE(guard_.Check(At("tree"), true)) << "a forced check does not walk";

  // Entries count in the order the search meets them, whatever was listed ahead: the root, a,
  // a's three files, b and b/.git make seven.
  for (const char* f : {"deep/a/1", "deep/a/2", "deep/a/3", "deep/b/.git"}) MakeFile(f);
  guard_.WalkLimit = 7;
  EXPECT_NE(Refusal(guard_.Check(At("deep"), false)), nullptr);
  guard_.WalkLimit = 6;
  EXPECT_EQ(guard_.Check(At("deep"), false).Message(),
            "check " + At("deep") + " for .git repositories: more than 6 entries");
}

TEST_F(GuardFilesTest, ASearchUpToABoundStopsWithoutAVerdictPastIt) {
  // The root and three files; a repository is the root's only entry in "repo".
  for (const char* f : {"tree/a", "tree/b", "tree/c"}) MakeFile(f);
  MakeDir("repo/.git");
  const struct {
    const char* folder;
    int64_t upTo;
    int64_t walkLimit;
    bool unfinished;
    int64_t searched;
    std::string error;  // "refused" for the repository refusal
  } cases[] = {
      {"tree", 4, 0, false, 4, ""},
      {"tree", 3, 0, true, 4, ""},  // stops at the entry after the bound
      {"tree", 10, 3, false, 0,
       "check " + At("tree") + " for .git repositories: more than 3 entries"},
      {"repo", 2, 0, false, 0, "refused"},
      {"repo", 1, 0, true, 2, ""},  // the entry past the bound is not looked at
  };
  for (const auto& c : cases) {
    const std::string where = fmt::format("{} up to {}", c.folder, c.upTo);
    guard_.WalkLimit = c.walkLimit;
    bool unfinished = true;
    int64_t searched = 0;
    Error err = guard_.CheckInspectedUpTo(Context::Background(), At(c.folder), fs::ModeDir,
                                          c.upTo, &unfinished, &searched);
    EXPECT_EQ(unfinished, c.unfinished) << where;
    if (c.error == "refused") {
      EXPECT_NE(Refusal(err), nullptr) << where << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error) << where;
    }
    if (!err) {
      EXPECT_EQ(searched, c.searched) << where;
    }
  }
}

TEST_F(GuardFilesTest, FilesAreNeverSearchedAndMissingPathsAreNotRefusals) {
  MakeFile("plain.txt");
  EXPECT_FALSE(guard_.Check(At("plain.txt"), false));

  Error err = guard_.Check(At("missing/file"), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(Refusal(err), nullptr);
  EXPECT_TRUE(Is(err, fs::ErrNotFound)) << err.Message();
}

TEST_F(GuardFilesTest, ResolverFailureIsWrappedWithThePath) {
  const Error cause("no such object");
  Guard g = guard_.WithCanonical([&](const std::string&) -> Result<std::string> {
    return Fail(cause);
  });
  MakeFile("f");
  Error err = g.Check(At("f"), false);
  EXPECT_EQ(err.Message(), "resolve real location of " + At("f") + ": no such object");
  EXPECT_TRUE(Is(err, cause));
}

// A tree held in memory, for the failures a real tree cannot be made to show.
class FakeReader : public TreeReader {
 public:
  std::map<std::string, fs::Mode> status;
  std::map<std::string, std::vector<DirEntry>> dirs;
  std::map<std::string, Error> failures;
  std::function<void(const std::string&)> onReadDir;

  Result<fs::Mode> Lstat(const std::string& path) const override {
    auto it = status.find(path);
    if (it == status.end()) return Fail(Wrapf(fs::ErrNotFound, "lstat {}", path));
    return it->second;
  }
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    if (onReadDir) onReadDir(path);
    if (auto f = failures.find(path); f != failures.end()) return Fail(f->second);
    auto it = dirs.find(path);
    if (it == dirs.end()) return std::vector<DirEntry>{};
    return it->second;
  }
};

class GuardFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = std::make_shared<FakeReader>();
    guard_.Reader = reader_;
    root_ = P(tmp_ / "root");
    reader_->status[root_] = fs::ModeDir;
  }
  std::string Child(const std::string& name) { return P(tmp_ / "root" / name); }

  TempDir tmp_;  // only lends an absolute prefix; nothing is created in it
  std::shared_ptr<FakeReader> reader_;
  Guard guard_;
  std::string root_;
};

TEST_F(GuardFakeTest, DefaultWalkLimitIs200000) {
  std::vector<DirEntry> many(199999);
  for (size_t i = 0; i < many.size(); ++i) many[i].name = std::string("f") + std::to_string(i);
  reader_->dirs[root_] = many;
  EXPECT_FALSE(guard_.Check(root_, false)) << "the root and 199999 entries fit";

  reader_->dirs[root_].push_back(DirEntry{.name = "one-more", .mode = 0});
  Error err = guard_.Check(root_, false);
  EXPECT_EQ(err.Message(), "check " + root_ + " for .git repositories: more than 200000 entries");
}

TEST_F(GuardFakeTest, ListingFailureStopsTheWalkWithItsError) {
  reader_->dirs[root_] = {{.name = "a", .mode = fs::ModeDir},
                          {.name = "z", .mode = fs::ModeDir}};
  reader_->dirs[Child("z")] = {{.name = ".git", .mode = 0}};
  const Error cause("permission denied");
  reader_->failures[Child("a")] = cause;
  Error err = guard_.Check(root_, false);
  EXPECT_EQ(Refusal(err), nullptr) << "the repository after the failure is never reached";
  EXPECT_EQ(err.Message(), "check " + root_ + " for .git repositories: permission denied");
  EXPECT_TRUE(Is(err, cause));
}

TEST_F(GuardFakeTest, LinksAreNeverDescended) {
  reader_->dirs[root_] = {{.name = "out", .mode = fs::ModeSymlink | fs::ModeDir},
                          {.name = "other", .mode = fs::ModeIrregular | fs::ModeDir}};
  reader_->dirs[Child("out")] = {{.name = ".git", .mode = 0}};
  reader_->dirs[Child("other")] = {{.name = ".git", .mode = 0}};
  std::vector<std::string> listed;
  reader_->onReadDir = [&](const std::string& p) { listed.push_back(p); };
  EXPECT_FALSE(guard_.Check(root_, false));
  EXPECT_EQ(listed, std::vector<std::string>{root_});
}

TEST_F(GuardFakeTest, CancellationEndsTheCheckWithTheContextError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  reader_->dirs[root_] = {{.name = "a", .mode = fs::ModeDir},
                          {.name = "b", .mode = fs::ModeDir}};
  reader_->dirs[Child("b")] = {{.name = ".git", .mode = 0}};
  reader_->onReadDir = [&, c = cancel](const std::string& p) {
    if (p == Child("a")) c();
  };
  Error err = guard_.CheckContext(ctx, root_, false);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message(), "context canceled") << "returned unchanged, not wrapped";

  // An ended context wins over every other outcome, even a relative path.
  EXPECT_TRUE(Is(guard_.CheckContext(ctx, "relative", false), ErrCanceled));
}

TEST_F(GuardFakeTest, LinkIsRefusedAfterTheLocationRules) {
  std::string link = Child("link");
  // Symbolic links, junctions and mount points, and other reparse points such as placeholders.
  for (fs::Mode mode : {fs::ModeSymlink, fs::ModeSymlink | fs::ModeDir,
                        fs::ModeIrregular | fs::ModeDir}) {
    reader_->status[link] = mode;
    Error err = guard_.Check(link, true);
    ASSERT_NE(Refusal(err), nullptr) << err.Message();
    EXPECT_EQ(Refusal(err)->Reason, "it is a link or junction; give the real location instead");
    EXPECT_FALSE(Refusal(err)->Forceable);
  }

  // A link that lies in a system location gets that location's reason.
  guard_.System = {root_};
  Error err = guard_.Check(link, true);
  ASSERT_NE(Refusal(err), nullptr);
  EXPECT_EQ(Refusal(err)->Reason, "it is inside a system or Velmoria location (" + root_ + ")");
}

TEST_F(GuardFakeTest, RealLocationIsCheckedTooButThePathStaysTheCallers) {
  std::string system = P(tmp_ / "system");
  guard_.System = {system};
  std::string viaLink = P(tmp_ / "root" / "link" / "f");
  Guard g = guard_.WithCanonical([&](const std::string& p) -> Result<std::string> {
    if (p == viaLink) return P(tmp_ / "system" / "f");
    return p;
  });
  Error err = g.Check(viaLink, false);
  ASSERT_NE(Refusal(err), nullptr) << err.Message();
  EXPECT_EQ(Refusal(err)->Path, viaLink);
  EXPECT_EQ(Refusal(err)->Reason, "it is inside a system or Velmoria location (" + system + ")");
}

// Real locations taken for many paths at once stand in for the resolver's answer, refusals and
// failures alike; without a resolver there are none to take.
TEST_F(GuardFakeTest, RealLocationsTakenBeforehandStandInForTheResolver) {
  std::string system = P(tmp_ / "system");
  guard_.System = {system};
  std::string viaLink = P(tmp_ / "root" / "link" / "f"), plain = P(tmp_ / "root" / "f");
  EXPECT_TRUE(guard_.RealLocations({viaLink}).empty());
  int single = 0, batches = 0;
  Guard g = guard_.WithCanonical([&](const std::string& p) -> Result<std::string> {
    ++single;
    return p;
  });
  single = 0;  // WithCanonical resolved the lists' entries
  std::vector<Result<std::string>> looped = g.RealLocations({viaLink, plain});
  EXPECT_EQ(single, 2) << "without a batch form, the resolver answers each path";
  ASSERT_EQ(looped.size(), 2u);
  EXPECT_EQ(*looped[0], viaLink);
  g.CanonicalAll = [&](const std::vector<std::string>& paths) {
    ++batches;
    std::vector<Result<std::string>> out;
    for (const auto& p : paths) {
      if (p == viaLink) {
        out.push_back(P(tmp_ / "system" / "f"));
      } else {
        out.push_back(Fail(Error("gone")));
      }
    }
    return out;
  };
  single = 0;
  std::vector<Result<std::string>> real = g.RealLocations({viaLink, plain});
  EXPECT_EQ(batches, 1);
  ASSERT_EQ(real.size(), 2u);
  const Context ctx = Context::Background();
  Error err = g.CheckInspected(ctx, viaLink, 0, false, nullptr, &real[0]);
  ASSERT_NE(Refusal(err), nullptr) << err.Message();
  EXPECT_EQ(Refusal(err)->Path, viaLink);
  EXPECT_EQ(Refusal(err)->Reason, "it is inside a system or Velmoria location (" + system + ")");
  EXPECT_EQ(g.CheckInspected(ctx, plain, 0, false, nullptr, &real[1]).Message(),
            "resolve real location of " + plain + ": gone");
  EXPECT_EQ(single, 0) << "the resolver was not asked again";
}

TEST(WithCanonicalTest, AppendsOtherRealLocationsAndLeavesTheReceiverAlone) {
  TempDir tmp;
  std::string a = P(tmp / "a"), b = P(tmp / "b"), realA = P(tmp / "real-a"),
              broken = P(tmp / "broken"), w = P(tmp / "w");
  Guard g;
  g.Keep = {a, b};
  g.System = {broken};
  g.Exempt = {a};
  g.DesktopDirs = {b};
  g.WatchAllowed = {a};
  g.WalkLimit = 7;
  auto resolver = [&](const std::string& p) -> Result<std::string> {
    if (p == a) return realA;
    if (p == broken) return Fail(Error("gone"));
    return p;  // its own real location: nothing to add
  };
  Guard c = g.WithCanonical(resolver);
  EXPECT_EQ(c.Keep, (std::vector<std::string>{a, b, realA}));
  EXPECT_EQ(c.System, (std::vector<std::string>{broken}));
  EXPECT_EQ(c.Exempt, (std::vector<std::string>{a, realA}));
  EXPECT_EQ(c.DesktopDirs, (std::vector<std::string>{b}));
  EXPECT_EQ(c.WatchAllowed, (std::vector<std::string>{a})) << "watch-allowed copied unchanged";
  EXPECT_EQ(c.WalkLimit, 7);
  EXPECT_TRUE(c.Canonical);
  EXPECT_EQ(g.Keep, (std::vector<std::string>{a, b}));
  EXPECT_FALSE(g.Canonical);
}

TEST(IsDesktopDirTest, OnlyTheFolderItselfOrItsRealLocation) {
  TempDir tmp;
  std::string desk = P(tmp / "Desktop"), alias = P(tmp / "alias");
  Guard g;
  EXPECT_FALSE(g.IsDesktopDir(desk)) << "no desktop folders";
  g.DesktopDirs = {desk};
  EXPECT_TRUE(g.IsDesktopDir(desk));
  EXPECT_TRUE(g.IsDesktopDir(desk + std::string(1, stdfs::path::preferred_separator)));
  EXPECT_FALSE(g.IsDesktopDir(P(tmp / "Desktop" / "sub")));
  EXPECT_FALSE(g.IsDesktopDir(""));
  EXPECT_FALSE(g.IsDesktopDir(alias));
  g.Canonical = [&](const std::string& p) -> Result<std::string> {
    if (p == alias) return desk;
    return Fail(Error("unresolved"));
  };
  EXPECT_TRUE(g.IsDesktopDir(alias));
  EXPECT_TRUE(g.IsDesktopDir(desk)) << "a failing resolver leaves the path itself";
}

}  // namespace
}  // namespace yeld::guard
