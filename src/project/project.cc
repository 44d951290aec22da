/*
 * Finds the project a path belongs to and asks git about the paths inside it. Every git command
 * goes through Project::Git, which sets the options, the environment and the limits. Tracked
 * queries first become pathspecs relative to the root, are split into commands that fit the
 * command line, and the listings are then matched with the paths in memory. FindContext stands
 * apart: it climbs the folders itself and runs no git.
 */
#include "project/project.h"

#include <algorithm>

#include "errors/quote.h"
#include "errors/scope_exit.h"
#include "project/hostfs.h"
#include "userdirs/paths.h"
#include "userdirs/text.h"

namespace yeld::project {
namespace {

using namespace std::chrono_literals;
using userdirs::CleanPath;
using userdirs::JoinPath;

// Git's output kept for one query: the listing of a repository of a million files fits many
// times over.
constexpr std::size_t kMaxGitOutput = std::size_t{64} << 20;

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

std::string Slashed(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::string DropTrailingSlash(std::string p) {
  // A lone slash stays, or the root folder would become an empty string. Ceilings and folders both
  // pass through here, so they compare equal with or without the final slash.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool IsNotExist(const Error& e) { return Is(e, fs::ErrNotFound); }

// The cleaned absolute folder in its final form; as spelled when it does not exist. `resolved`,
// when given, tells which of the two it is.
Result<std::string> DiscoveryDirectory(std::string_view dir, bool* resolved = nullptr) {
  // Cleared first, so that each failing return leaves it false.
  if (resolved) *resolved = false;
  auto abs = userdirs::AbsPath(dir);
  if (!abs) return abs;
  auto real = hostfs::Resolve(*abs);
  if (real) {
    if (resolved) *resolved = true;
    return CleanPath(*real);
  }
  // A folder that does not exist is not an error here; any other failure to resolve it is.
  if (IsNotExist(real.error())) return CleanPath(*abs);
  return Fail(Wrapf(real.error(), "resolve project directory {}", *abs));
}

// Reads the folders at which the climb in FindContext must stop. An empty entry turns off
// resolving for those after it: in "/a::/b" the folder /a is resolved and /b is taken as spelled.
Result<std::vector<std::string>> DiscoveryCeilings(const procrun::Env& env, const std::string& start) {
  std::vector<std::string> out;
  std::string list = env.Get("GIT_CEILING_DIRECTORIES");
  if (list.empty()) return out;
  char sep = userdirs::Separator() == '\\' ? ';' : ':';
  bool resolve = true;
  std::string start_key = DropTrailingSlash(Slashed(start));
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(sep, i);
    if (j == std::string::npos) j = list.size();
    std::string entry = list.substr(i, j - i);
    i = j + 1;
    if (entry.empty()) {
      resolve = false;
      continue;
    }
    bool rooted = userdirs::IsSeparator(entry[0]) || entry[0] == '/' || entry[0] == '\\';
    // An entry that is neither absolute nor rooted is ignored.
    if (!userdirs::IsAbsPath(entry) && !rooted) continue;
    std::string ceiling;
    if (resolve) {
      std::string abs = entry;
      if (!userdirs::IsAbsPath(entry)) {
        auto cwd = userdirs::AbsPath(".");
        if (!cwd) return Fail(cwd.error());
        size_t k = 0;
        while (k < entry.size() && (entry[k] == '/' || entry[k] == '\\')) ++k;
        // A rooted entry without a volume gets that of the current folder: with D: current,
        // "\work" becomes D:\work.
        abs = JoinPath(userdirs::VolumeRootOf(*cwd), entry.substr(k));
      }
      auto dir = DiscoveryDirectory(abs);
      if (!dir) continue;
      ceiling = Slashed(*dir);
    } else {
      ceiling = Slashed(entry);
    }
    ceiling = DropTrailingSlash(ceiling);
    // The start folder is no ceiling for itself, so a project right there is still found even when
    // the list names it.
    if (ceiling == start_key) continue;
    out.push_back(ceiling);
  }
  return out;
}

std::vector<std::string> GitArgs(const std::string& root, const std::vector<std::string>& args) {
  // The -c and -C options belong to git itself and must come before the command name.
  std::vector<std::string> full = SafetyOptions();
  full.push_back("-C");
  full.push_back(root);
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

Error AppendExclude(const Project& p, const std::vector<std::string>& accepted,
                    std::string_view block) {
  // Git is asked for the place because the file is not below the root's .git in a linked work
  // tree.
  auto out = p.Git(Context(), {"rev-parse", "--git-path", "info/exclude"});
  if (!out) return out.error();
  std::string path(userdirs::TrimSpace(*out));
  // A relative reply is relative to the folder given with -C, which is Root.
  if (!userdirs::IsAbsPath(path)) path = JoinPath(p.Root, path);
  path = CleanPath(path);
  auto content = hostfs::ReadFile(path);
  if (!content) return content.error();
  std::string text = content->value_or("");
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line(userdirs::TrimSpace(std::string_view(text).substr(i, j - i)));
    // One accepted spelling is enough, so repeated calls add the block once and a line the user
    // wrote is respected.
    if (std::find(accepted.begin(), accepted.end(), line) != accepted.end()) return {};
    i = j + 1;
  }
  if (Error e = hostfs::MakeDirs(userdirs::ParentPath(path))) return e;
  std::string add;
  // Without this newline the block would run on from an unfinished last line and spoil that
  // pattern.
  if (!text.empty() && text.back() != '\n') add.push_back('\n');
  add += block;
  return hostfs::AppendFile(path, add);
}

// Changes only A to Z, so the bytes of other UTF-8 characters stay whole. Entries from git and the
// keys they are compared with both go through it.
std::string LowerAscii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> SplitNul(std::string_view out) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\0', i);
    // Text after the last NUL still counts as a part, while a final NUL adds no empty one: "a",
    // NUL, "b", NUL gives two parts.
    if (j == std::string_view::npos) j = out.size();
    parts.emplace_back(out.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

Result<std::string> RelLongPath(const std::string& root, const std::string& path,
                                std::string_view shown_path, std::string_view shown_root) {
  auto rel = userdirs::RelPath(root, path);
  auto outside = [&] { return Fail(Errorf("{} is not inside {}", shown_path, shown_root)); };
  if (!rel) return outside();
  std::string r = Slashed(*rel);
  // Only ".." itself or a leading "../" leaves the root; a name such as "..x" lies inside. The
  // root itself is refused too, since it has no name of its own below the root.
  if (r == "." || r == ".." || r.starts_with("../") || userdirs::IsAbsPath(*rel)) return outside();
  return r;
}

}  // namespace

const std::vector<std::string>& SafetyOptions() {
  // The first setting keeps a listing from starting a file monitor named in the repository's
  // configuration, the second keeps its hooks from being found. TrackedArguments counts these
  // strings in the command length, so additions are accounted for there.
  static const std::vector<std::string> options = {
      "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  return options;
}

// Drops the variables that would point git at another repository, index or object store, change
// how pathspecs are read, or add settings. Without this, a call made from inside a git hook could
// answer for the wrong project.
std::vector<std::string> RepositoryEnvironment(const std::vector<std::string>& entries) {
  static const char* kDropped[] = {
      "GIT_DIR", "GIT_PREFIX", "GIT_NAMESPACE", "GIT_WORK_TREE", "GIT_COMMON_DIR",
      "GIT_GRAFT_FILE", "GIT_INDEX_FILE", "GIT_CONFIG_COUNT", "GIT_SHALLOW_FILE",
      "GIT_GLOB_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_OBJECT_DIRECTORY",
      "GIT_REPLACE_REF_BASE", "GIT_CONFIG_PARAMETERS", "GIT_LITERAL_PATHSPECS",
      "GIT_NO_REPLACE_OBJECTS", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string name = e.substr(0, e.find('='));
    // Compared in upper case because Windows ignores case in variable names.
    for (auto& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // These names end in a number, so they are matched by prefix.
    bool drop = name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
    for (const char* d : kDropped) drop = drop || name == d;
    if (!drop) out.push_back(e);
  }
  return out;
}

size_t CommandArgSize(std::string_view arg) {
  std::string quoted = procrun::QuoteWindowsArg(arg);
  size_t units = 0;
  for (size_t i = 0; i < quoted.size();) {
    size_t n = 0;
    char32_t c = DecodeRune(quoted, i, &n);
    // Windows counts UTF-16 units, in which a character from 0x10000 up takes two.
    units += c >= 0x10000 ? 2 : 1;
    i += n;
  }
  // One more for the space after the argument, or for the end of the line.
  return units + 1;
}

Result<std::string> Project::Git(const Context& parent, const std::vector<std::string>& args) const {
  std::string shown = Joined(args);
  auto [ctx, cancel] = Context::WithTimeout(parent, 15s);
  ScopeExit at_end([cancel] { cancel(); });
  auto program = procrun::LookPath("git", *Tools.env);
  if (!program)
    return Fail(Error(fmt::format("git {}: {} ", shown, program.error().Message()), {program.error()}));
  procrun::Command cmd;
  cmd.path = *program;
  cmd.args = GitArgs(Root, args);
  cmd.env = RepositoryEnvironment(Tools.env->Entries());
  cmd.wait_delay = parent.Deadline() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
  cmd.max_output = kMaxGitOutput;
  procrun::Output out = Tools.runner->Run(ctx, cmd);
  // The listing of a repository of a million files fits many times over: a git that prints
  // more is stopped by its time limit, and only this much of it was kept meanwhile.
  if (out.out_cut || out.err_cut)
    return Fail(Errorf("git {}: printed more than {} bytes", shown, kMaxGitOutput));
  // Looked at before out.error: a git stopped by the time limit also reports a failed exit, and
  // the caller should learn of the timeout or cancellation instead.
  if (ctx.Done()) return Fail(Wrapf(ctx.Err(), "git {}", shown));
  if (out.error) {
    std::string err(userdirs::TrimSpace(out.err));
    // Keeps the runner's error as the cause, so a caller can still find the exit status behind the
    // text.
    return Fail(Error(fmt::format("git {}: {} {}", shown, out.error.Message(), err), {out.error}));
  }
  return std::move(out.out);
}

Result<std::string> Project::Rel(std::string_view path) const {
  auto root = userdirs::AbsPath(Root);
  if (!root) return Fail(root.error());
  auto abs = userdirs::AbsPath(path);
  if (!abs) return Fail(abs.error());
  return RelLongPath(*root, *abs, path, Root);
}

Error Project::Ensure() const {
  if (Error e = hostfs::MakeDirs(JoinPath(Root, ".yeld"))) return e;
  return AppendExclude(*this, {"/.yeld/", ".yeld/", "/.yeld", ".yeld"},
                       "# Velmoria's private working directory\n/.yeld/\n");
}

Error Project::ExcludeExplorerLabels() const {
  return AppendExclude(*this, {"desktop.ini"}, "# Velmoria Explorer display names\ndesktop.ini\n");
}

std::pair<bool, Error> Project::Tracked(std::string_view path) const {
  auto rel = Rel(path);
  // Errors answer true, so a caller that looks only at the flag takes the path for tracked.
  if (!rel) return {true, rel.error()};
  // literal keeps characters such as * and [ in a name from acting as patterns, and icase ignores
  // case. A folder matches through the files below it, so it counts as tracked when it holds a
  // tracked one.
  auto out = Git(Context(), {"ls-files", "-z", "--", ":(literal,icase)" + *rel});
  if (!out) return {true, out.error()};
  return {!out->empty(), {}};
}

std::pair<std::vector<bool>, Error> Project::TrackedBatch(const std::vector<std::string>& paths) const {
  return TrackedBatchContext(Context(), paths, false);
}

std::pair<std::vector<bool>, Error> Project::TrackedBatchContext(
    const Context& ctx, const std::vector<std::string>& paths) const {
  return TrackedBatchContext(ctx, paths, false);
}

std::pair<std::vector<bool>, Error> Project::TrackedBatchContext(
    const Context& ctx, const std::vector<std::string>& paths, bool long_form) const {
  std::vector<bool> flags(paths.size(), true);
  // Must not reach git: ls-files without a pathspec would list the whole index.
  if (paths.empty()) return {flags, {}};
  std::string root = Root;
  if (!long_form) {
    auto abs = userdirs::AbsPath(Root);
    if (!abs) return {flags, abs.error()};
    root = *abs;
  }
  auto batches = TrackedArguments(root, paths, long_form);
  if (!batches) return {flags, batches.error()};
  // Runs with the same root whose length TrackedArguments counted, not with the shorter spelling
  // Root may have.
  Project at_root = *this;
  at_root.Root = root;
  std::vector<std::string> entries;
  for (const auto& args : batches->args) {
    auto out = at_root.Git(ctx, args);
    if (!out) return {flags, out.error()};
    for (auto& e : SplitNul(*out)) {
      // Entries of all commands are pooled; the keys alone tell which path an entry belongs to.
      if (!e.empty()) entries.push_back(LowerAscii(std::move(e)));
    }
  }
  // Sorted, an entry equal to the key, or the first entry below the key's folder, is found by
  // search: comparing every path with every entry costs the square of a large batch.
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& key = batches->keys[i];
    const std::string below = key + "/";
    // The search uses the key with its slash because "-" sorts before "/". For the key "src", a
    // search for "src" could land on "src-old/x" and miss "src/a"; a search for "src/" lands on
    // "src/a".
    auto at = std::lower_bound(entries.begin(), entries.end(), below);
    flags[i] = std::binary_search(entries.begin(), entries.end(), key) ||
               (at != entries.end() && at->starts_with(below));
  }
  return {flags, {}};
}

// Returns one command per batch but one key per path, in the order of the paths, so that keys[i]
// belongs to paths[i] whichever batch holds it.
Result<Project::Batches> Project::TrackedArguments(const std::string& root,
                                                   const std::vector<std::string>& paths,
                                                   bool long_form) const {
  auto program = procrun::LookPath("git", *Tools.env);
  if (!program) return Fail(program.error());
  // The part that each command repeats. Were it 100 with a limit of 1000, two pathspecs of 500
  // would need two commands: 600 fits, 1100 does not.
  size_t fixed = CommandArgSize(*program) + CommandArgSize("-C") + CommandArgSize(root) +
                 CommandArgSize("ls-files") + CommandArgSize("-z") + CommandArgSize("--");
  for (const auto& o : SafetyOptions()) fixed += CommandArgSize(o);
  const std::vector<std::string> head = {"ls-files", "-z", "--"};
  Batches out;
  std::vector<std::string> current = head;
  size_t size = fixed;
  for (const auto& path : paths) {
    Result<std::string> rel = Fail(Error());
    if (long_form) {
      rel = RelLongPath(root, path, path, root);
    } else {
      auto abs = userdirs::AbsPath(path);
      rel = abs ? RelLongPath(root, *abs, path, root) : Fail(abs.error());
    }
    if (!rel) return Fail(rel.error());
    std::string arg = ":(literal,icase)" + *rel;
    size_t n = CommandArgSize(arg);
    if (fixed + n > kMaxCommandLine)
      return Fail(Errorf("git pathspec exceeds native command-line limit: {}", Quote(path)));
    // A pathspec that does not fit even alone was refused above, so a full batch holds at least
    // one path and no command goes out without a pathspec.
    if (size + n > kMaxCommandLine) {
      out.args.push_back(std::move(current));
      current = head;
      size = fixed;
    }
    current.push_back(std::move(arg));
    size += n;
    out.keys.push_back(LowerAscii(*rel));
  }
  // The last batch is added even without a path, so callers must not come here with an empty list.
  out.args.push_back(std::move(current));
  return out;
}

Result<std::vector<std::string>> Project::Untracked() const {
  // No exclude rules are given, so ignored files are listed as well. With --directory a wholly
  // untracked folder comes as one entry ending in a slash, which is removed below.
  auto out = Git(Context(), {"ls-files", "-z", "--others", "--directory"});
  if (!out) return Fail(out.error());
  std::vector<std::string> paths;
  for (auto& e : SplitNul(*out)) {
    if (e.empty()) continue;
    if (e.back() == '/') e.pop_back();
    if (userdirs::Separator() == '\\') std::replace(e.begin(), e.end(), '/', '\\');
    paths.push_back(JoinPath(Root, e));
  }
  return paths;
}

Result<Found> FindContext(const Context& ctx, std::string_view path, const Tools& tools) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto abs = userdirs::AbsPath(path);
  if (!abs) return Fail(abs.error());
  auto kind = hostfs::Stat(*abs);
  if (!kind) return Fail(kind.error());
  // A file is looked up from the folder that holds it.
  std::string start = *kind == hostfs::Kind::Directory ? *abs : userdirs::ParentPath(*abs);
  bool real = false;
  auto start_dir = DiscoveryDirectory(start, &real);
  if (!start_dir) return Fail(start_dir.error());
  auto ceilings = DiscoveryCeilings(*tools.env, *start_dir);
  if (!ceilings) return Fail(ceilings.error());
  std::string dir = *start_dir;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (Error e = userdirs::CheckUnchanged(dir)) return Fail(e);
    // The folders above a final path are final paths themselves: only a start that could not be
    // resolved, and so each folder above it, is resolved on the way up.
    auto resolved = real ? Result<std::string>(dir) : DiscoveryDirectory(dir, &real);
    if (!resolved) return Fail(resolved.error());
    std::string key = DropTrailingSlash(Slashed(*resolved));
    // Tested before .git is looked for, so a project in a ceiling folder itself is not found from
    // below.
    if (std::find(ceilings->begin(), ceilings->end(), key) != ceilings->end()) return Found{};
    auto git = hostfs::Lstat(JoinPath(*resolved, ".git"));
    if (!git) return Fail(git.error());
    // Any kind will do: in a linked work tree .git is a file. Lstat does not follow links, so a
    // link counts whatever it points to.
    if (*git != hostfs::Kind::Missing) return Found{Project{*resolved, tools}, true};
    std::string parent = userdirs::ParentPath(*resolved);
    // The topmost folder is its own parent, which ends the climb with nothing found.
    if (parent == *resolved) return Found{};
    dir = parent;
  }
}

Result<Found> Find(std::string_view path, const Tools& tools) {
  return FindContext(Context(), path, tools);
}

}  // namespace yeld::project
