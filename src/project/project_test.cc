/*
 * Runs the project code against repositories that the git client makes under the fixture's base
 * folder, and compares its answers with what was committed there. The fixture builds a repository,
 * and most tests then call a Project made from its root and the shared tools. A Project copies the
 * tools, which are two pointers, so a test that swaps the runner does so before it builds the
 * Project. Special runners and a PATH without git stand in for failures that a healthy repository
 * does not give.
 */
#include "project/project.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "errors/quote.h"
#include "project/git_fixture.h"
#include "project/hostfs.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::project {
namespace {

namespace fsys = std::filesystem;
using procrun::MapEnv;
using userdirs::JoinPath;

struct GitFixture : GitHome {
  // A repository with one committed file per name.
  std::string Repo(const std::string& name, const std::vector<std::string>& files = {"a.txt"}) {
    std::string root = JoinPath(base, name);
    fsys::create_directories(fsys::u8path(root));
    RunGit(root, {"init", "-q", "."});
    for (const auto& f : files) Write(JoinPath(root, f));
    // With an empty list nothing is staged and git commit would fail, so the repository stays
    // without a commit.
    if (!files.empty()) {
      RunGit(root, {"add", "."});
      RunGit(root, {"commit", "-qm", "init"});
    }
    return root;
  }

  // A failed search is recorded but does not end the test: the caller gets an empty Found, whose
  // found is false and whose Root is empty. The error text is read only when the expectation
  // fails, since a result with a value has no error to read.
  Found MustFind(const std::string& path) {
    auto found = Find(path, tools);
    EXPECT_TRUE(found.has_value()) << found.error().Message();
    return found.value_or(Found{});
  }
};

TEST_F(GitFixture, FindsTheWorkTreeOfFilesFoldersAndPathsNotYetThere) {
  std::string root = Repo("repo");
  for (std::string p : {root, JoinPath(root, "a.txt"), JoinPath(root, "not", "yet", "there.txt")}) {
    Found f = MustFind(p);
    EXPECT_TRUE(f.found) << p;
    EXPECT_EQ(f.Project.Root, root) << p;
  }
  EXPECT_FALSE(MustFind(JoinPath(base, "elsewhere", "x")).found);
}

// In a linked work tree .git is a file that points into the main repository, so a search that
// accepts only a .git folder would miss it.
TEST_F(GitFixture, LinkedWorkTreeIsItsOwnRoot) {
  std::string root = Repo("main");
  std::string linked = JoinPath(base, "linked");
  RunGit(root, {"worktree", "add", "-q", linked});
  Found f = MustFind(JoinPath(linked, "new.txt"));
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.Project.Root, linked);
  auto tracked = f.Project.Tracked(JoinPath(linked, "a.txt"));
  EXPECT_FALSE(tracked.second) << tracked.second.Message();
  EXPECT_TRUE(tracked.first);
}

TEST_F(GitFixture, LinkedPathGivesTheFinalRoot) {
  std::string root = Repo("target");
  std::error_code ec;
  fsys::create_directory_symlink(fsys::u8path(root), fsys::u8path(JoinPath(base, "link")), ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  fsys::create_directories(fsys::u8path(JoinPath(root, "sub", "deeper")));
  // Through the link from a file, from a folder a few levels down, and from paths not yet there,
  // whose folders above are then resolved one by one.
  for (const std::string& p :
       {JoinPath(base, "link", "a.txt"), JoinPath(base, "link", "sub", "deeper"),
        JoinPath(base, "link", "not", "yet", "there.txt"),
        JoinPath(base, "link", "sub", "not-yet")}) {
    Found f = MustFind(p);
    ASSERT_TRUE(f.found) << p;
    EXPECT_EQ(f.Project.Root, root) << p;
  }
}

TEST_F(GitFixture, CeilingDirectories) {
  std::string root = Repo(JoinPath("outer", "proj"));
  std::string start = JoinPath(root, "sub", "deeper");
  fsys::create_directories(fsys::u8path(start));
  char sep = userdirs::Separator() == '\\' ? ';' : ':';
  // The repository is at outer/proj and the search starts two levels below it, in
  // outer/proj/sub/deeper, because f.txt does not exist. With root as ceiling the climb ends at
  // sub and finds nothing; with the start folder itself as ceiling it still goes on up to proj.
  struct Case {
    std::string ceilings;
    bool found;
  } cases[] = {
      {base, true},                                  // the parent of the project's parent
      {root, false},                                 // the root, with the start below it
      {start, true},                                 // the start folder is always examined
      {std::string(1, sep) + root, false},           // after an empty entry: used unresolved
      {std::string("sub") + sep + base, true},       // a relative entry is ignored
      {JoinPath(base, "missing") + sep + root, false},
  };
  for (const auto& c : cases) {
    env.Set("GIT_CEILING_DIRECTORIES", c.ceilings);
    EXPECT_EQ(MustFind(JoinPath(start, "f.txt")).found, c.found) << c.ceilings;
  }
  env.Set("GIT_CEILING_DIRECTORIES", JoinPath(root, "sub"));
  // A start folder that is itself a ceiling is examined: a repository there is found.
  EXPECT_TRUE(MustFind(JoinPath(root, "a.txt")).found);
}

// Folders, files and listings past the 260 characters of a classic Windows path: rules and
// trust records of a deep project are read and written like any others.
TEST(HostFS, PathsPastTheClassicLengthAreMadeReadAndListed) {
  testing::TempDir tmp;
  std::string dir = tmp.str();
  // Each folder name has 60 characters, well within the limit for one name; only the sum, 300 plus
  // the separators and the temporary folder, passes 260.
  for (int i = 0; i < 5; ++i) dir = JoinPath(dir, std::string(60, static_cast<char>('a' + i)));
  ASSERT_GT(dir.size(), 300u);
  ASSERT_FALSE(hostfs::MakeDirs(dir)) << dir;
  const std::string file = JoinPath(dir, "trust.json");
  ASSERT_FALSE(hostfs::AppendFile(file, "one "));
  ASSERT_FALSE(hostfs::AppendFile(file, "two"));
  auto kind = hostfs::Lstat(file);
  ASSERT_TRUE(kind.has_value()) << kind.error().Message();
  EXPECT_EQ(*kind, hostfs::Kind::File);
  auto bytes = hostfs::ReadFile(file);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(bytes->value_or(""), "one two");
  auto names = hostfs::ListNames(dir);
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, std::vector<std::string>{"trust.json"});
  EXPECT_FALSE(hostfs::MakeDirs(dir)) << "a folder that is there already is no error";
}

TEST(RepositoryEnvironment, DropsVariablesThatRedirectGit) {
  // The entry git_dir shows that names are compared without regard to case. GIT_CONFIG_GLOBAL and
  // GIT_CONFIG_SYSTEM stay although GIT_CONFIG_COUNT goes, so dropping whatever begins with
  // GIT_CONFIG would be too much.
  std::vector<std::string> in = {"PATH=/bin",          "GIT_DIR=/x",         "git_dir=/y",
                                 "GIT_CONFIG_KEY_0=a", "GIT_CONFIG_VALUE_0=b", "GIT_CONFIG_COUNT=1",
                                 "GIT_WORK_TREE=/w",   "GIT_INDEX_FILE=i",   "GIT_CONFIG_PARAMETERS='x'",
                                 "GIT_CEILING_DIRECTORIES=/c", "GIT_CONFIG_GLOBAL=/g", "GIT_CONFIG_SYSTEM=/s",
                                 "HOME=/h"};
  std::vector<std::string> want = {"PATH=/bin", "GIT_CEILING_DIRECTORIES=/c", "GIT_CONFIG_GLOBAL=/g",
                                   "GIT_CONFIG_SYSTEM=/s", "HOME=/h"};
  EXPECT_EQ(RepositoryEnvironment(in), want);
}

TEST_F(GitFixture, GitNeverSeesARedirectingEnvironment) {
  std::string root = Repo("real");
  std::string decoy = Repo("decoy", {"only-in-decoy.txt"});
  env.Set("GIT_DIR", JoinPath(decoy, ".git"));
  env.Set("GIT_WORK_TREE", decoy);
  Project p{root, tools};
  // The two names sit in opposite repositories: an answer taken from the decoy's index would be
  // false, true instead of true, false.
  auto [flags, err] = p.TrackedBatch({JoinPath(root, "a.txt"), JoinPath(root, "only-in-decoy.txt")});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
}

TEST_F(GitFixture, TrackedAnswers) {
  // A name that git would read as a wildcard; Windows names cannot hold '*', only brackets.
  const std::string wild = userdirs::Separator() == '\\' ? "lit[e]ral[1].txt" : "lit*eral[1].txt";
  // In byte order '-' and '.' come before '/', so dir-x/two.txt and dir.c sort between dir and
  // dir/one.txt. A lookup for dir that checks only the next sorted entry would miss the file
  // inside it.
  std::string root =
      Repo("t", {"Src/Main.c", "dir/one.txt", "dir-x/two.txt", "dir.c", wild, "ünï.txt"});
  Write(JoinPath(root, "untracked-dir", "u.txt"));
  fsys::create_directories(fsys::u8path(JoinPath(root, "empty")));
  // Read as a wildcard, either form of the name above matches literal1.txt: [1] stands for 1, and
  // the star for nothing or [e] for e. The file is never added, so it must come out as untracked.
  Write(JoinPath(root, "literal1.txt"));
  Project p{root, tools};
  struct Case {
    std::string rel;
    bool tracked;
  } cases[] = {
      {JoinPath("Src", "Main.c"), true},
      {JoinPath("src", "main.C"), true},  // ASCII case is ignored
      {"ÜNÏ.txt", false},                 // other letters are not folded
      {"dir", true},
      {"dir-x", true},
      {"dir.c", true},
      {"dir-", false},  // the batch's entries under dir-x/ lie beside it, not below it
      {"empty", false},
      {"untracked-dir", false},
      {wild, true},
      {"literal1.txt", false},  // not matched by the name above as a wildcard
      {"lit*", false},          // a name Windows cannot hold, refused there before Git is asked
  };
  std::vector<Case> asked;
  for (const auto& c : cases) {
    if (userdirs::Separator() != '\\' || c.rel.find('*') == std::string::npos) asked.push_back(c);
  }
  std::vector<std::string> paths;
  for (const auto& c : asked) {
    paths.push_back(JoinPath(root, c.rel));
    auto [one, err] = p.Tracked(paths.back());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(one, c.tracked) << c.rel;
  }
  auto [flags, err] = p.TrackedBatch(paths);
  ASSERT_FALSE(err) << err.Message();
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(flags[i], asked[i].tracked) << asked[i].rel;

  // A path that cannot be made relative to the root gets the cautious answer, tracked, along with
  // the error. The root itself is such a path.
  auto [outside, outside_err] = p.TrackedBatch({JoinPath(base, "x")});
  EXPECT_EQ(outside_err.Message(), JoinPath(base, "x") + " is not inside " + root);
  EXPECT_EQ(outside, std::vector<bool>{true});
  auto [itself, root_err] = p.Tracked(root);
  EXPECT_TRUE(itself);
  EXPECT_EQ(root_err.Message(), root + " is not inside " + root);
}

// Counts the programs run through it.
struct CountingRunner : procrun::Runner {
  mutable std::atomic<int> runs{0};
  procrun::Output Run(const Context& ctx, const procrun::Command& cmd) const override {
    ++runs;
    return procrun::RealRunner().Run(ctx, cmd);
  }
};

TEST_F(GitFixture, BatchesFitTheCommandLineAndKeepTheOrder) {
  std::string root = Repo("many", {"tracked.txt"});
  CountingRunner counting;
  // Set after Repo and before p is built: the Project copies the pointer, and the count covers
  // only its own calls.
  tools.runner = &counting;
  Project p{root, tools};
  auto program = procrun::LookPath("git", env);
  size_t fixed = CommandArgSize(*program) + CommandArgSize("-C") + CommandArgSize(root) +
                 CommandArgSize("ls-files") + CommandArgSize("-z") + CommandArgSize("--");
  for (const auto& o : SafetyOptions()) fixed += CommandArgSize(o);
  std::vector<std::string> paths;
  size_t size = fixed;
  // Adds names until the command line is just past the limit, so one call cannot hold them and two
  // can. The five-digit number keeps the names equally long: each pathspec has 16 characters of
  // prefix and 47 of name, 63 in all before quoting.
  while (size <= kMaxCommandLine) {
    std::string name = fmt::format("n{:05}-{}", paths.size(), std::string(40, 'x'));
    size += CommandArgSize(":(literal,icase)" + name);
    paths.push_back(JoinPath(root, name));
  }
  // The tracked file goes into the first batch at index 3 and, in other case, to the very end, in
  // the second batch. If the flags of a later batch were counted from zero again, the last one
  // would be wrong.
  paths.insert(paths.begin() + 3, JoinPath(root, "tracked.txt"));
  paths.push_back(JoinPath(root, "TRACKED.txt"));
  auto batches = p.TrackedArguments(root, paths, false);
  ASSERT_TRUE(batches.has_value());
  ASSERT_EQ(batches->args.size(), 2u);
  auto [flags, err] = p.TrackedBatch(paths);
  ASSERT_FALSE(err) << err.Message();
  // One git process per batch; looking up the program does not go through the runner.
  EXPECT_EQ(counting.runs.load(), 2);
  for (size_t i = 0; i < paths.size(); ++i) {
    bool want = i == 3 || i + 1 == paths.size();
    EXPECT_EQ(flags[i], want) << i;
  }
  std::string huge = JoinPath(root, std::string(kMaxCommandLine, 'y'));
  auto too_long = p.TrackedArguments(root, {huge}, false);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(),
            "git pathspec exceeds native command-line limit: " + Quote(huge));
}

TEST_F(GitFixture, MissingGitCountsEveryPathAsTracked) {
  std::string root = Repo("nogit");
  MapEnv empty{{"PATH", JoinPath(base, "no-bin")}};
  Project p{root, Tools{&empty, &procrun::RealRunner()}};
  auto [flags, err] = p.TrackedBatch({JoinPath(root, "x"), JoinPath(root, "y")});
  EXPECT_EQ(flags, (std::vector<bool>{true, true}));
  // A missing git can still be recognised by ErrNotFound although the command is put before the
  // message. That command is named without the safety options and -C.
  EXPECT_TRUE(Is(err, procrun::ErrNotFound)) << err.Message();
  auto [one, one_err] = p.Tracked(JoinPath(root, "x"));
  EXPECT_TRUE(one);
  EXPECT_TRUE(Is(one_err, procrun::ErrNotFound));
  EXPECT_TRUE(one_err.Message().starts_with("git ls-files -z -- :(literal,icase)x: exec: \"git\""));
}

// Stands for a git that prints without end: the real runner keeps no more of a stream than the
// command's bound and says which stream it cut.
struct EndlessRunner : procrun::Runner {
  bool on_stderr = false;
  procrun::Output Run(const Context&, const procrun::Command& cmd) const override {
    procrun::Output out;
    // The outcome looks like a success, started and with exit code 0, so only the cut flags can
    // tell the caller that the output is incomplete.
    out.started = true;
    out.exit_code = 0;
    // A command without a bound fails with another message than the test expects, so a call that
    // leaves max_output at zero is noticed.
    if (cmd.max_output == 0) {
      out.error = Error("no bound on the output");
      return out;
    }
    (on_stderr ? out.err : out.out) = std::string(cmd.max_output, on_stderr ? 'e' : '\0');
    (on_stderr ? out.err_cut : out.out_cut) = true;
    return out;
  }
};

// What was kept of a cut output is no answer: every path counts as tracked and the error says
// why.
TEST_F(GitFixture, OutputPastTheBoundIsAnError) {
  std::string root = Repo("endless");
  // Cut error output is enough on its own to refuse the answer, even with exit code 0 and nothing
  // on standard output.
  for (bool on_stderr : {false, true}) {
    EndlessRunner endless;
    endless.on_stderr = on_stderr;
    Project p{root, Tools{&env, &endless}};
    auto [flags, err] = p.TrackedBatch({JoinPath(root, "x"), JoinPath(root, "y")});
    EXPECT_EQ(flags, (std::vector<bool>{true, true}));
    EXPECT_EQ(err.Message(), "git ls-files -z -- :(literal,icase)x :(literal,icase)y: printed more "
                             "than 67108864 bytes");
    auto [one, one_err] = p.Tracked(JoinPath(root, "x"));
    EXPECT_TRUE(one);
    EXPECT_TRUE(one_err);
    EXPECT_FALSE(p.Untracked().has_value());
  }
}

TEST_F(GitFixture, UntrackedListsFoldersOnceAndIgnoredFiles) {
  std::string root = Repo("u", {".gitignore", "kept.txt"});
  // The file debug.log is ignored by this pattern and is listed all the same; new-dir comes once
  // although it holds two files.
  Write(JoinPath(root, ".gitignore"), "*.log\n");
  RunGit(root, {"commit", "-qam", "ignore logs"});
  Write(JoinPath(root, "new-dir", "a.txt"));
  Write(JoinPath(root, "new-dir", "b.txt"));
  Write(JoinPath(root, "debug.log"));
  Project p{root, tools};
  auto untracked = p.Untracked();
  ASSERT_TRUE(untracked.has_value()) << untracked.error().Message();
  std::vector<std::string> got = *untracked;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{JoinPath(root, "debug.log"), JoinPath(root, "new-dir")}));
}

TEST_F(GitFixture, EnsureAppendsTheExcludeBlockOnce) {
  std::string root = Repo("e");
  std::string exclude = JoinPath(root, ".git", "info", "exclude");
  // Appending straight after *.swp would join the new comment to the pattern, so a line feed has
  // to go in first. The second Ensure must find /.yeld/ and add nothing.
  Write(exclude, "# local\n*.swp");  // no final line feed
  Project p{root, tools};
  ASSERT_FALSE(p.Ensure());
  ASSERT_FALSE(p.Ensure());
  EXPECT_TRUE(fsys::is_directory(fsys::u8path(JoinPath(root, ".yeld"))));
  EXPECT_EQ(testing::ReadFileBytes(fsys::u8path(exclude)),
            "# local\n*.swp\n# Velmoria's private working directory\n/.yeld/\n");
  ASSERT_FALSE(p.ExcludeExplorerLabels());
  ASSERT_FALSE(p.ExcludeExplorerLabels());
  EXPECT_EQ(testing::ReadFileBytes(fsys::u8path(exclude)),
            "# local\n*.swp\n# Velmoria's private working directory\n/.yeld/\n"
            "# Velmoria Explorer display names\ndesktop.ini\n");

  std::string other = Repo("e2");
  std::string other_exclude = JoinPath(other, ".git", "info", "exclude");
  // An entry with blanks around it and no leading slash counts as already there, so the file stays
  // byte for byte as it was.
  Write(other_exclude, "  .yeld/  \n");
  ASSERT_FALSE((Project{other, tools}).Ensure());
  EXPECT_EQ(testing::ReadFileBytes(fsys::u8path(other_exclude)), "  .yeld/  \n");
}

TEST_F(GitFixture, PlantedFsmonitorScriptNeverRuns) {
  if (userdirs::Separator() == '\\') GTEST_SKIP() << "the hook is a shell script";
  std::string root = Repo("planted");
  std::string marker = JoinPath(base, "marker");
  std::string script = Write(JoinPath(base, "hook.sh"), "#!/bin/sh\necho ran >> '" + marker + "'\n");
  fsys::permissions(fsys::u8path(script), fsys::perms::owner_all);
  RunGit(root, {"config", "core.fsmonitor", script});
  RunGit(root, {"config", "core.hooksPath", base});
  // The repository really would run it.
  RunGit(root, {"ls-files", "-z", "--", "a.txt"});
  // Without this control the last check could pass merely because the git in use ignores the
  // setting.
  ASSERT_TRUE(fsys::exists(fsys::u8path(marker)));
  // Removed so that a marker at the end can only come from the calls made through p.
  fsys::remove(fsys::u8path(marker));

  Project p{root, tools};
  EXPECT_TRUE(p.Tracked(JoinPath(root, "a.txt")).first);
  EXPECT_TRUE(p.TrackedBatch({JoinPath(root, "a.txt")}).first[0]);
  EXPECT_TRUE(p.Untracked().has_value());
  EXPECT_FALSE(p.Ensure());
  EXPECT_FALSE(fsys::exists(fsys::u8path(marker)));
}

TEST_F(GitFixture, RelativeForms) {
  std::string root = Repo("rel");
  Project p{root, tools};
  // The name ..x begins with two dots but lies inside the root, so a check for the prefix .. alone
  // would wrongly refuse it.
  EXPECT_EQ(p.Rel(JoinPath(root, "..x")).value_or("?"), "..x");
  EXPECT_EQ(p.Rel(JoinPath(root, "a", "b.txt")).value_or("?"), "a/b.txt");
  EXPECT_EQ(p.Rel(root).error().Message(), root + " is not inside " + root);
  EXPECT_FALSE(p.Rel(JoinPath(base, "other")).has_value());
}

TEST_F(GitFixture, GitErrorsNameTheCommand) {
  std::string root = Repo("err");
  Project p{root, tools};
  auto out = p.Git(Context(), {"no-such-command"});
  ASSERT_FALSE(out.has_value());
  // The message joins the arguments, the exit status and git's own error output, which begins with
  // "git: " here.
  EXPECT_TRUE(out.error().Message().starts_with("git no-such-command: exit status 1 git: "))
      << out.error().Message();
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  auto cancelled = p.Git(ctx, {"status"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "git status: context canceled");
}

}  // namespace
}  // namespace yeld::project
