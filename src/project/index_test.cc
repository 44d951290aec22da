/*
 * Checks the observer of the Git index in two ways: on real repositories driven by git, and on a
 * runner that answers from a script. The usual path is to observe a project, ask a tracked query,
 * change a file the answer rests on, and look again. The outcomes told apart are a snapshot that
 * goes out of date while the observer keeps answering, a single refused query, and an observer
 * that turns Uncached and refuses from then on.
 */
#include "project/index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "project/git_fixture.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::project {
namespace {

namespace fsys = std::filesystem;
using procrun::MapEnv;
using userdirs::JoinPath;

struct IndexFixture : GitHome {
  // Commits a.txt, so a new project starts with an index that holds one tracked path; any other
  // name is untracked until a test adds it.
  Project Repo(const std::string& name) {
    std::string root = JoinPath(base, name);
    fsys::create_directories(fsys::u8path(root));
    RunGit(root, {"init", "-q", "-b", "main", "."});
    Write(JoinPath(root, "a.txt"));
    RunGit(root, {"add", "."});
    RunGit(root, {"commit", "-qm", "init"});
    return Project{root, tools};
  }
  IndexObserver Observe(const Project& p) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the test goes on with an empty observer. The message is built only when the
    // check fails, so error() is not asked of a good result.
    auto obs = ObserveIndex(Context(), p);
    EXPECT_TRUE(obs.has_value()) << obs.error().Message();
    return obs ? std::move(*obs) : IndexObserver();
  }
};

TEST_F(IndexFixture, AnswersHoldUntilTheIndexChanges) {
  Project p = Repo("r");
  IndexObserver obs = Observe(p);
  std::vector<std::string> paths = {JoinPath(p.Root, "a.txt"), JoinPath(p.Root, "b.txt")};
  auto first = obs.TrackedSnapshot(Context(), paths);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Flags stand in the order of the paths. b.txt is not on disk yet: an absent path counts as
  // untracked, not as an error.
  EXPECT_EQ(first->flags, (std::vector<bool>{true, false}));
  EXPECT_TRUE(*first->snapshot.Current(Context()));

  // Files changing inside .git leave the folder's identity, and so the routes, as they were.
  Write(JoinPath(p.Root, ".git", "scratch"));
  EXPECT_TRUE(*first->snapshot.Current(Context()));

  Write(JoinPath(p.Root, "b.txt"));
  RunGit(p.Root, {"add", "b.txt"});
  RunGit(p.Root, {"commit", "-qm", "b"});
  // Adding b.txt rewrote the index, so the old snapshot no longer holds. HEAD still names main
  // after the commit, which is why the same observer can answer again below.
  EXPECT_FALSE(*first->snapshot.Current(Context()));
  auto second = obs.TrackedSnapshot(Context(), paths);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->flags, (std::vector<bool>{true, true}));
  EXPECT_TRUE(*second->snapshot.Current(Context()));
  EXPECT_FALSE(obs.Uncached());
}

TEST_F(IndexFixture, SwitchingBranchesMakesTheObserverGiveUp) {
  Project p = Repo("b");
  IndexObserver obs = Observe(p);
  ASSERT_TRUE(obs.TrackedSnapshot(Context(), {JoinPath(p.Root, "a.txt")}).has_value());
  // A new branch at the same commit tracks the same files, but HEAD is rewritten, and HEAD is
  // watched along with the configuration files. Such a change is final, unlike a change of the
  // index.
  RunGit(p.Root, {"checkout", "-q", "-b", "other"});
  auto after = obs.TrackedSnapshot(Context(), {JoinPath(p.Root, "a.txt")});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrGitMetadataStale));
  EXPECT_TRUE(obs.Uncached());
  // There is no path to look up here, yet the query is refused: giving up does not depend on what
  // is asked.
  EXPECT_TRUE(Is(obs.TrackedSnapshot(Context(), {}).error(), ErrGitMetadataStale));
}

TEST_F(IndexFixture, IncludedConfigurationCannotBeObserved) {
  Project p = Repo("inc");
  // extra.cfg is never created; the include key alone is enough for the refusal.
  RunGit(p.Root, {"config", "include.path", JoinPath(base, "extra.cfg")});
  auto obs = ObserveIndex(Context(), p);
  ASSERT_FALSE(obs.has_value());
  EXPECT_TRUE(Is(obs.error(), ErrGitMetadataStale)) << obs.error().Message();
}

TEST_F(IndexFixture, UnwatchedConfigurationFileCannotBeObserved) {
  Project p = Repo("glob");
  // core.autocrlf includes nothing, so the refusal rests on the file that holds the setting, not
  // on its key.
  Write(JoinPath(base, "home", ".gitconfig"), "[core]\n\tautocrlf = false\n");
  auto obs = ObserveIndex(Context(), p);
  ASSERT_FALSE(obs.has_value());
  EXPECT_TRUE(Is(obs.error(), ErrGitMetadataStale)) << obs.error().Message();
}

TEST_F(IndexFixture, LinkedWorkTreeRoutes) {
  Project main = Repo("main");
  std::string linked = JoinPath(base, "linked");
  RunGit(main.Root, {"worktree", "add", "-q", "-b", "side", linked});
  IndexObserver obs = Observe(Project{linked, tools});
  std::vector<std::string> paths;
  for (const auto& r : obs.Routes()) paths.push_back(r.path);
  // The .git of a linked work tree is a file naming a folder inside the main repository, and
  // commondir in that folder leads on to the shared .git. The order checked here is the order in
  // which git follows them.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], JoinPath(linked, ".git"));
  EXPECT_EQ(paths[1], JoinPath(main.Root, ".git", "worktrees", "linked"));
  EXPECT_EQ(paths[2], JoinPath(main.Root, ".git", "worktrees", "linked", "commondir"));
  EXPECT_FALSE(obs.Routes()[2].absent);
  auto answer = obs.TrackedSnapshot(Context(), {JoinPath(linked, "a.txt")});
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_TRUE(answer->flags[0]);
}

TEST_F(IndexFixture, SharedIndexFilesAreDigestedUpToEight) {
  Project p = Repo("shared");
  std::string gitdir = JoinPath(p.Root, ".git");
  // The index is not split, so git itself has no use for these files; the observer picks them up
  // by name alone.
  for (int i = 0; i < 8; ++i) Write(JoinPath(gitdir, "sharedindex." + std::to_string(i)), "plain");
  IndexObserver obs = Observe(p);
  auto eight = obs.TrackedSnapshot(Context(), {JoinPath(p.Root, "a.txt")});
  ASSERT_TRUE(eight.has_value()) << eight.error().Message();
  // The last two terms are the eight shared files and the index itself.
  EXPECT_EQ(eight->snapshot.files.size(), obs.Routes().size() + obs.ConfigFiles().size() + 8 + 1);

  Write(JoinPath(gitdir, "sharedindex.0"), "now with sdir inside");
  auto marked = obs.TrackedSnapshot(Context(), {JoinPath(p.Root, "a.txt")});
  ASSERT_FALSE(marked.has_value());
  EXPECT_TRUE(Is(marked.error(), ErrGitMetadataStale));
  // A mark in a shared file refuses only this query. Once the file is plain again the observer can
  // answer, whereas too many shared files make it give up for good.
  EXPECT_FALSE(obs.Uncached());
  Write(JoinPath(gitdir, "sharedindex.0"), "plain");

  // The name is compared as the platform compares names.
  Write(JoinPath(gitdir, "SharedIndex.9"), "plain");
  auto nine = obs.TrackedSnapshot(Context(), {JoinPath(p.Root, "a.txt")});
  // Where names ignore case, SharedIndex.9 is already the ninth file and the query above was
  // refused. Elsewhere it does not count, eight remain, and the lower-case name has to be added to
  // pass the limit.
  if (!userdirs::NamesIgnoreCase()) {
    ASSERT_TRUE(nine.has_value()) << nine.error().Message();
    Write(JoinPath(gitdir, "sharedindex.9"), "plain");
    nine = obs.TrackedSnapshot(Context(), {JoinPath(p.Root, "a.txt")});
  }
  ASSERT_FALSE(nine.has_value());
  EXPECT_TRUE(Is(nine.error(), ErrGitMetadataStale));
  EXPECT_TRUE(obs.Uncached());
}

TEST_F(IndexFixture, SparseMarkInsideAPathName) {
  Project p = Repo("sparse");
  // The index stores path names as plain bytes, so this name puts the four letters of the mark
  // into it without any sparse directory. The search does not tell the two apart and refuses; a
  // false match costs an answer, never a wrong one.
  Write(JoinPath(p.Root, "xsdirx.txt"));
  RunGit(p.Root, {"add", "xsdirx.txt"});
  IndexObserver obs = Observe(p);
  auto answer = obs.TrackedSnapshot(Context(), {JoinPath(p.Root, "a.txt")});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(Is(answer.error(), ErrGitMetadataStale));
  EXPECT_TRUE(obs.Uncached());
}

TEST(IndexDigest, FindsTheMarkAcrossChunks) {
  testing::TempDir tmp;
  std::string path = (tmp / "index").string();
  // 65534 letters come first, so the mark fills bytes 65534 to 65537, two on each side of the
  // 65536 boundary. A search that looked at each chunk alone would miss it.
  std::string data(65536 - 2, 'a');
  data += "sdir";
  testing::WriteFileBytes(path, data);
  EXPECT_TRUE(Is(IndexDigest(Context(), path).error(), ErrGitMetadataStale));
  testing::WriteFileBytes(path, std::string(70000, 'a'));
  auto digest = IndexDigest(Context(), path);
  ASSERT_TRUE(digest.has_value());
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_TRUE(IndexDigest(Context(), (tmp / "missing").string()).error().Message().starts_with("read Git index: "));
}

}  // namespace
}  // namespace yeld::project

namespace yeld::project {
namespace {

// Answers git's questions from a script instead of running it.
struct ScriptedGit : procrun::Runner {
  std::function<procrun::Output(const std::vector<std::string>& args)> answer;
  procrun::Output Run(const Context&, const procrun::Command& cmd) const override {
    // Skips what Project::Git puts before the command: the safety options, then -C and the root.
    // With four safety options six entries go, and args[0] is the command name, such as rev-parse.
    std::vector<std::string> args(cmd.args.begin() + static_cast<long>(SafetyOptions().size()) + 2,
                                  cmd.args.end());
    return answer(args);
  }
};

// Each part followed by a NUL, as git config --null writes them.
std::string Nul(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    // Added as a character, since a string literal holding just a NUL would append nothing.
    // Nul({"a", "b"}) is four bytes long.
    out.push_back('\0');
  }
  return out;
}

procrun::Output Reply(std::string out) {
  procrun::Output o;
  o.out = std::move(out);
  o.exit_code = 0;
  return o;
}

procrun::Output ExitWith(int code, std::string err) {
  procrun::Output o;
  o.exit_code = code;
  o.err = err;
  // Project::Git decides by this error, not by exit_code, so both have to be set for a failed run.
  o.error = Error::Typed(procrun::ExitError{code, err});
  return o;
}

struct ScriptedFixture : ::testing::Test {
  testing::TempDir tmp;
  // Members are initialized in the order they are declared: root needs tmp, and gitdir needs root.
  std::string root = tmp.str();
  std::string gitdir = JoinPath(root, ".git");
  MapEnv env;
  ScriptedGit git;
  std::string var_global, var_system;  // what `git var` answers: a path, "129", "1" or "1!"
  std::string origins;

  void SetUp() override {
    fsys::create_directories(fsys::u8path(gitdir));
    std::string bin = JoinPath(root, "bin");
    fsys::create_directories(fsys::u8path(bin));
    // The program is looked up on PATH before the runner is called, so a file with the right name
    // must exist and be executable. It stays empty because ScriptedGit never starts it.
    std::string fake = JoinPath(bin, userdirs::NamesIgnoreCase() ? "git.exe" : "git");
    testing::WriteFileBytes(fsys::u8path(fake), "");
    fsys::permissions(fsys::u8path(fake), fsys::perms::owner_all);
    env.Set("PATH", bin);
    origins = Nul({"file:" + JoinPath(gitdir, "config"), "core.bare"});
    // Captures the fixture and reads its strings at each call, so a test may change var_system or
    // origins between two observations.
    git.answer = [this](const std::vector<std::string>& args) -> procrun::Output {
      if (args[0] == "rev-parse")
        return Reply(gitdir + "\n" + JoinPath(gitdir, "index") + "\n" + gitdir + "\n");
      if (args[0] == "var") {
        const std::string& v = args[1] == "GIT_CONFIG_GLOBAL" ? var_global : var_system;
        if (v == "129") return ExitWith(129, "usage: git var (-l | <variable>)\n");
        if (v == "1") return ExitWith(1, "");
        if (v == "1!") return ExitWith(1, "fatal: broken\n");
        return Reply(v + "\n");
      }
      if (args[0] == "config") return Reply(origins);
      return ExitWith(2, "unexpected call");
    };
  }
  Result<IndexObserver> Observe() {
    // The project holds the addresses of env and git, so an observer must not outlive the fixture.
    return ObserveIndex(Context(), Project{root, Tools{&env, &git}});
  }
};

TEST_F(ScriptedFixture, GitVarThatDoesNotKnowTheNameIsSkipped) {
  // Status 129 with a usage text and status 1 with nothing on stderr both mean that this git does
  // not know the name. Neither adds a file nor fails the observation.
  var_global = "129";  // Git 2.39
  var_system = "1";    // older Git
  auto obs = Observe();
  ASSERT_TRUE(obs.has_value()) << obs.error().Message();
  ASSERT_EQ(obs->ConfigFiles().size(), 3u);  // config, config.worktree, HEAD
  EXPECT_TRUE(obs->ConfigFiles()[0].absent);

  // The same status with a message on stderr is a real failure and is passed on, with the message
  // trimmed.
  var_system = "1!";
  auto failed = Observe();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "git var GIT_CONFIG_SYSTEM: exit status 1 fatal: broken");
}

TEST_F(ScriptedFixture, NamedGlobalFileIsWatchedEvenWhenAbsent) {
  std::string global = JoinPath(root, "home", "gitconfig");
  var_global = global;
  // Adds no file to the watched ones: the count below is the usual three plus the global file.
  var_system = "/dev/null";
  auto obs = Observe();
  ASSERT_TRUE(obs.has_value()) << obs.error().Message();
  ASSERT_EQ(obs->ConfigFiles().size(), 4u);
  EXPECT_EQ(obs->ConfigFiles()[3].path, global);
  EXPECT_TRUE(obs->ConfigFiles()[3].absent);
  // Creating it afterwards makes the next query give up for good.
  fsys::create_directories(fsys::u8path(global).parent_path());
  testing::WriteFileBytes(fsys::u8path(global), "[core]\n");
  auto answer = obs->TrackedSnapshot(Context(), {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(Is(answer.error(), ErrGitMetadataStale));
  EXPECT_TRUE(obs->Uncached());
}

TEST_F(ScriptedFixture, MalformedRepliesAndUnwatchedOrigins) {
  var_global = var_system = "129";
  struct Case {
    // Pairs of an origin and a key. From the command line only the two settings of SafetyOptions
    // are accepted. The last two replies are malformed: one lacks its final NUL, the other has an
    // origin without a key.
    std::string origins;
    std::string error;  // "stale" for ErrGitMetadataStale
  } cases[] = {
      {Nul({"command line:", "core.fsmonitor", "command line:", "core.hooksPath"}), ""},
      {Nul({"command line:", "user.name"}), "stale"},
      {Nul({"blob:abc", "core.bare"}), "stale"},
      {Nul({"file:" + JoinPath(root, "elsewhere"), "core.bare"}), "stale"},
      {Nul({"file:" + JoinPath(gitdir, "config"), "include.path"}), "stale"},
      {Nul({"file:" + JoinPath(gitdir, "config"), "includeIf.gitdir:x.path"}), "stale"},
      {Nul({"file:x"}) + "core.bare", "unexpected Git configuration origin reply"},
      {Nul({"file:x"}), "unexpected Git configuration origin reply"},
  };
  for (const auto& c : cases) {
    origins = c.origins;
    auto obs = Observe();
    if (c.error.empty()) {
      EXPECT_TRUE(obs.has_value()) << obs.error().Message();
    } else if (c.error == "stale") {
      ASSERT_FALSE(obs.has_value());
      EXPECT_TRUE(Is(obs.error(), ErrGitMetadataStale)) << obs.error().Message();
    } else {
      ASSERT_FALSE(obs.has_value());
      EXPECT_EQ(obs.error().Message(), c.error);
    }
  }
  // Three lines are expected from rev-parse, as SetUp answers them; two are refused before
  // anything else is asked.
  git.answer = [](const std::vector<std::string>&) { return Reply("only\ntwo\n"); };
  auto obs = Observe();
  ASSERT_FALSE(obs.has_value());
  EXPECT_EQ(obs.error().Message(), "unexpected Git index path reply");
}

}  // namespace
}  // namespace yeld::project
