/*
 * Has Git's own clean, run as a dry run, choose the paths, and passes them to the shared removal
 * code to be buried. Run drives it: it parses the options, finds git, lets ReadWorktree check
 * Git's top and prefix against the working directory, and then either shows the preview or settles
 * the force question and reads the list. PreviewPaths needs the Worktree from ReadWorktree, since
 * Git prints names relative to the working directory. Output of an unexpected shape ends the
 * command before the service is opened, so a half-understood list buries nothing. ChangedParent
 * goes along as a callback that can refuse a single path.
 */
#include "cli/gitclean/gitclean.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "cli/cmdutil/cmdutil.h"
#include "cli/remove/objects.h"
#include "cli/remove/remove.h"
#include "errors/quote.h"
#include "guardrm/clean.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "textutil/textutil.h"

namespace yeld::cli::gitclean {
namespace {

// The limit holds for each Git call on its own; a run makes up to three of them.
constexpr std::chrono::seconds kGitTimeout{15};

constexpr std::string_view kLong =
    "Bury the paths selected by git clean's dry run.\n"
    "Git lists what a clean would remove (git clean -n with the same options); exactly those\n"
    "paths are buried, as yeld rm -r would bury them.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run         show Git's own dry run and bury nothing\n"
    "  -f, --force           required unless clean.requireForce is false; twice (-ff) also buries\n"
    "                        nested repositories\n"
    "  -q, --quiet           print nothing for buried paths\n"
    "  -d                    also directories\n"
    "  -x                    also ignored files\n"
    "  -X                    only ignored files\n"
    "  -e, --exclude <pat>   also --exclude=<pat>: keep what matches\n"
    "  --                    end the options; later arguments are pathspecs";

// Whether path lies within base (base itself included); both absolute.
bool Within(const std::string& base, const std::string& path) {
  const std::string b = pathutil::ComparisonPath(pathutil::Clean(base));
  const std::string p = pathutil::ComparisonPath(pathutil::Clean(path));
  if (p == b) return true;
  // The separator is added before the prefix test so that /repo does not seem to contain
  // /repo-old. A base that already ends in one, such as the root, stays as it is: a doubled
  // separator would match nothing.
  const std::string dir = b.ends_with(pathutil::Separator()) ? b : b + pathutil::Separator();
  return p.starts_with(dir);
}

bool SamePath(const std::string& a, const std::string& b) {
  return pathutil::ComparisonPath(pathutil::Clean(a)) == pathutil::ComparisonPath(pathutil::Clean(b));
}

// Git prints forward slashes on every platform, while the path checks here look for the platform's
// separator. Where that is a slash too, nothing changes.
std::string Native(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = pathutil::Separator();
  }
  return out;
}

// The path must exist, because canonical fails on a missing one. Going through u8string keeps the
// bytes UTF-8 both ways; a plain narrow string would be read in the system's code page on Windows.
Result<std::string> ResolveLinks(const std::string& path) {
  std::error_code ec;
  const std::u8string u8(path.begin(), path.end());
  const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(u8), ec);
  if (ec) return Fail(Errorf("resolve {}: {}", path, ec.message()));
  const std::u8string out = resolved.u8string();
  return std::string(out.begin(), out.end());
}

// Borrows the IO, so it must not outlive the one it was made with; Run keeps it as a local.
struct Git {
  const IO& io;
  std::string program;

  procrun::Output Run(const std::vector<std::string>& args) const {
    procrun::Command c;
    c.path = program;
    c.args = args;
    c.env = GitEnvironment(io.env->Entries());
    c.timeout = kGitTimeout;
    return procrun::RealRunner().Run(io.ctx, c);
  }
};

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The reason appears only in the line written here: the returned error is the same for every
// failure, so callers must pass the full text in.
Error Failed(const IO& io, std::string_view text) {
  (void)io.err->Write("git-clean: " + textutil::Escape(text) + "\n");
  return cmdutil::ErrItemsFailed;
}

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  auto options = guardrm::ParseClean(args, guardrm::TargetPathRules());
  if (!options) return Failed(io, options.error().Message());
  // Every pathspec is checked before any Git process is started, so one bad argument stops the
  // whole command.
  for (const std::string& spec : options->Paths) {
    if (Error err = remove::CheckParentTraversal(spec)) {
      return Failed(io, "cannot remove '" + spec + "': " + err.Message());
    }
  }
  auto program = procrun::LookPath("git", *io.env);
  if (!program) return Failed(io, Wrap(program.error(), "resolve git worktree").Message());
  const Git git{io, *program};

  auto cwd = pathutil::Abs(".");
  if (!cwd) return Failed(io, cwd.error().Message());
  procrun::Output located = git.Run({"rev-parse", "--show-toplevel", "--show-prefix"});
  if (located.error) {
    // Git says why in words (LC_ALL=C): outside a work tree, "fatal: not a git repository ...".
    std::string said = located.err.substr(0, located.err.find('\n'));
    // Git's words are used only if it ran, exited with a failure and said something. Other
    // failures, such as a Git that could not be started, are reported through the wrapped error.
    if (As<procrun::ExitError>(located.error) == nullptr || said.empty()) {
      return Failed(io, Wrap(located.error, "resolve git worktree").Message());
    }
    return Failed(io, "not inside a Git work tree: " + said);
  }
  auto tree = ReadWorktree(located.out, *cwd);
  if (!tree) return Failed(io, tree.error().Message());

  // Comes before the force check, so a dry run needs no -f. Git gets the arguments as typed and
  // its output is passed on unparsed.
  if (options->DryRun) {
    std::vector<std::string> preview = {"clean", "-n"};
    preview.insert(preview.end(), args.begin(), args.end());
    procrun::Output shown = git.Run(preview);
    (void)io.out->Write(shown.out);
    (void)io.err->Write(shown.err);
    if (shown.error) return Failed(io, "preview failed: " + shown.error.Message());
    return Error();
  }
  if (options->Force == 0) {
    procrun::Output guard = git.Run({"config", "--type=bool", "--get", "clean.requireForce"});
    bool required = true;
    // git config --get exits with 1 when the key is not set; that is no failure and leaves the
    // default, which requires force. Any other failure stops the command rather than guessing the
    // setting.
    if (guard.error && guard.exit_code != 1) {
      return Failed(io, Wrap(guard.error, "read clean.requireForce").Message());
    }
    // With --type=bool Git prints no, off and 0 as false too, so one comparison covers every
    // spelling; the trim removes the line end.
    if (!guard.error) required = Trimmed(guard.out) != "false";
    if (required) return Failed(io, "clean.requireForce is true (default); an explicit -f is required");
  }

  // The pathspecs go after one "--" so that Git never reads one as an option; Git takes options
  // and pathspecs in any order, so the selection is the same.
  std::vector<std::string> read = {"-c", "core.quotePath=true", "-c", "color.ui=false", "clean", "-n"};
  std::vector<std::string> specs;
  bool after = false;
  // Sorts the arguments into options and pathspecs: src -e *.o -d gives the options -e *.o -d and
  // the pathspec src. The value after a separate -e moves with it, or it would be taken for a
  // pathspec. The first "--" is dropped because one is added below; a lone "-" counts as a
  // pathspec.
  for (std::size_t i = 0; i < options->Args.size(); ++i) {
    const std::string& a = options->Args[i];
    if (!after && a == "--") {
      after = true;
    } else if (!after && (a == "-e" || a == "--exclude") && i + 1 < options->Args.size()) {
      read.push_back(a);
      read.push_back(options->Args[++i]);
    } else if (!after && a.starts_with('-') && a != "-") {
      read.push_back(a);
    } else {
      specs.push_back(a);
    }
  }
  read.push_back("--");
  read.insert(read.end(), specs.begin(), specs.end());

  procrun::Output listed = git.Run(read);
  (void)io.err->Write(listed.err);
  if (listed.error) return Failed(io, "preview failed: " + listed.error.Message());
  auto paths = PreviewPaths(listed.out, *tree);
  if (!paths) return Failed(io, paths.error().Message());
  // With nothing to bury the command succeeds without opening the service.
  if (paths->empty()) return Error();

  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  guardrm::RemoveOptions remove;
  remove.Recursive = true;
  // A single -f only answers clean.requireForce; it takes the second one to set Force for the
  // removal.
  remove.Force = options->Force >= 2;
  remove.Verbose = !options->Quiet;
  remove.Paths = std::move(*paths);
  // The callback borrows tree->top, so tree has to live until this call returns.
  return remove::RemovePaths(*service, remove, "git-clean", false, io,
                             [&top = tree->top](const std::string& path) -> std::string {
                               const std::string why = ChangedParent(top, path);
                               if (why.empty()) return why;
                               return "git-clean: cannot remove '" + textutil::Escape(path) +
                                      "': " + textutil::Escape(why) + "\n";
                             });
}

}  // namespace

Result<Worktree> ReadWorktree(std::string_view output, const std::string& cwd) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text += output[i];
  }
  // Only one line end is dropped. At the top of the worktree the prefix is empty and Git prints
  // "/repo\n\n"; the newline that remains still separates the top from the empty prefix.
  if (text.ends_with('\n')) text.pop_back();
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos || text.find('\n', nl + 1) != std::string::npos ||
      !pathutil::IsAbs(text.substr(0, nl))) {
    return Fail(Error("invalid git worktree/prefix"));
  }
  Worktree w;
  w.prefix = text.substr(nl + 1);
  // Both sides are resolved before they are compared, so a working directory reached through a
  // link still matches the top Git reports.
  auto top = ResolveLinks(text.substr(0, nl));
  if (!top) return Fail(top.error());
  auto here = ResolveLinks(cwd);
  if (!here) return Fail(here.error());
  if (!Within(*top, *here)) return Fail(Error("current directory is outside the git worktree"));
  // Top and prefix together must name the working directory: /repo and sub/ have to give
  // /repo/sub. Otherwise the names in the preview would be joined to the wrong folder.
  const std::string joined = pathutil::Join({*top, Native(w.prefix)});
  if (!Within(*top, joined) || !SamePath(joined, *here)) {
    return Fail(Error("git worktree prefix does not match the current directory"));
  }
  w.top = *top;
  return w;
}

std::string ChangedParent(const std::string& top, const std::string& path) {
  const std::string base = pathutil::Clean(top);
  const std::string full = pathutil::Clean(path);
  if (!full.starts_with(base)) return full + " is outside the git worktree";
  std::string folder = base;
  // Walks down one folder at a time and never looks at the last component. For /repo/a/b/c.o under
  // /repo it checks /repo, /repo/a and /repo/a/b, then finds no further separator and accepts. A
  // listed link is therefore fine as the path itself, but not as a folder above it.
  for (std::size_t pos = base.size();;) {
    auto object = remove::LookupObject(folder, false);
    if (!object) return object.error().Message();
    if (object->kind == remove::ObjectKind::kMissing) return {};
    if (object->kind != remove::ObjectKind::kDirectory) {
      return folder + " is no longer a folder of the worktree; it changed after Git's preview";
    }
    while (pos < full.size() && pathutil::IsSeparator(full[pos])) ++pos;
    const std::size_t next = full.find(pathutil::Separator(), pos);
    if (next == std::string::npos) return {};
    folder = full.substr(0, next);
    pos = next + 1;
  }
}

std::vector<std::string> GitEnvironment(std::vector<std::string> entries) {
  // The "=" belongs to the match, so a longer name such as LC_ALLX is kept. PreviewPaths depends
  // on the C locale because it recognises Git's English wording; LANGUAGE can stay, as gettext
  // ignores it in that locale.
  std::erase_if(entries, [](const std::string& e) {
    return e.starts_with("LC_ALL=") || e.starts_with("LANG=");
  });
  entries.push_back("LC_ALL=C");
  entries.push_back("LANG=C");
  return entries;
}

Result<std::string> UnquoteC(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return Fail(Error("missing quotes"));
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return Fail(Error("unescaped quote"));
    if (c != '\\') {
      out += c;
      continue;
    }
    // Here the backslash is the last character before the closing quote, so the quote would be
    // taken as the escaped character.
    if (i + 2 >= q.size()) return Fail(Error("unfinished escape"));
    const char e = q[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        // Three octal digits, all before the closing quote.
        if (e < '0' || e > '3' || i + 2 >= q.size() - 1) return Fail(Errorf("invalid escape \\{}", e));
        const char d1 = q[i + 1], d2 = q[i + 2];
        if (d1 < '0' || d1 > '7' || d2 < '0' || d2 > '7') return Fail(Errorf("invalid escape \\{}", e));
        // The first digit is at most 3, so the value fits one byte: \303 is 3*64 + 0*8 + 3 = 195,
        // or 0xC3.
        out += static_cast<char>((e - '0') * 64 + (d1 - '0') * 8 + (d2 - '0'));
        i += 2;
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> PreviewPaths(std::string_view output, const Worktree& tree) {
  std::string_view text = output;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> paths;
  if (text.empty()) return paths;
  // The last line has no newline left, so its end is set to the text's size and start then moves
  // past it, which ends the loop even when that line is skipped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Git keeps the working folder itself even when it would clean it; what it would remove
    // inside is listed on the lines that follow.
    if (line.empty() || line.starts_with("Would skip repository ") ||
        line == "Would refuse to remove current working directory") {
      continue;
    }
    constexpr std::string_view kRemove = "Would remove ";
    // An unknown line fails the whole list instead of being skipped, so no partial selection is
    // ever returned.
    if (!line.starts_with(kRemove)) {
      return Fail(Errorf("unrecognized git clean preview: {}", Quote(line)));
    }
    std::string name(line.substr(kRemove.size()));
    // Git also quotes a name that itself contains a quote, so a leading one always marks the
    // quoted form.
    if (name.starts_with('"')) {
      auto unquoted = UnquoteC(name);
      if (!unquoted) return Fail(Wrap(unquoted.error(), "unrecognized quoted path"));
      name = std::move(*unquoted);
    }
    // Clean also drops the slash Git puts after a folder: build/ becomes build.
    const std::string rel = pathutil::Clean(Native(name));
    // The extra tests matter on Windows, where C:x and \x are not absolute and yet do not start
    // from the working directory.
    if (pathutil::IsAbs(rel) || !pathutil::VolumeName(rel).empty() || rel.starts_with(pathutil::Separator())) {
      return Fail(Errorf("preview path is not relative: {}", Quote(name)));
    }
    // With top /repo and prefix sub/, ../up.txt becomes /repo/up.txt and is accepted. A plain ..
    // gives /repo itself and is refused, since that would bury the whole worktree.
    const std::string joined = pathutil::Join({tree.top, Native(tree.prefix), rel});
    if (!Within(tree.top, joined) || SamePath(joined, tree.top)) {
      return Fail(Errorf("preview path is outside the git worktree: {}", Quote(name)));
    }
    paths.push_back(joined);
    if (nl == text.size()) break;
  }
  return paths;
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("git-clean [options] [--] [pathspec]...");
  c->short_text = "Bury the paths selected by git clean's dry run";
  c->long_text = std::string(kLong);
  c->args = ArgRule::Own();
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::gitclean
