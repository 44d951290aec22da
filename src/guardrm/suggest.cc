/*
 * Turns a shell command that deletes things into the same text with its deleting words swapped for
 * a yeld subcommand, or gives one short reason for declining. SuggestWithSummary lexes the text
 * and hands each statement to TranslateDeletion, which checks syntax, arguments, parsed paths and
 * position, and answers with a replacement, a refusal or neither. The first refusal ends the work;
 * the folder check for leading globs and the executable lookup wait until the statements have
 * passed. Parsed arguments serve only for checking, since the output is spliced from offsets into
 * the original text. ReferencedPaths and WSLMountedPath stand apart from that path.
 */
#include "guardrm/suggest.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "guardrm/clean.h"
#include "guardrm/detect.h"
#include "guardrm/internal.h"
#include "guardrm/item.h"
#include "guardrm/remove.h"

namespace yeld::guardrm {

using namespace internal;

namespace {

enum class Kind { kNone, kRemove, kRmdir, kClean, kRemoveItem };

// What one statement yields.
struct Translated {
  // With neither a replacement nor a refusal the statement is simply no deletion, and the caller
  // goes on to the next one.
  std::optional<Replacement> replacement;
  std::string refusal;
  // A bash glob at the start of a word before -- could match a file named like an option, so the
  // caller must look into the working folder.
  bool leadingGlob = false;
  bool ambiguous = false;
};

Translated Refused(std::string why) {
  Translated t;
  t.refusal = std::move(why);
  return t;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

std::string Base(std::string_view word) {
  const std::size_t sep = word.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? word : word.substr(sep + 1));
}

bool Unsupported(std::string_view base) {
  // The size must match the number of words: a larger one would pad the array with empty views,
  // and those would match the empty base name of a word such as dir/.
  static constexpr std::array<std::string_view, 47> kWords = {
      "!",       ".",        "fi",      "if",      "sh",      "[[",       "do",
      "set",     "wsl",      "zsh",     "cmd",     "env",     "for",      "else",
      "pwsh",    "find",     "fish",    "bash",    "case",    "done",     "sudo",
      "then",    "time",     "eval",    "exec",    "elif",    "esac",     "until",
      "while",   "xargs",    "alias",   "shopt",   "select",  "source",   "coproc",
      "enable",  "timeout",  "unalias", "wsl.exe", "builtin", "cmd.exe",  "command",
      "function", "pwsh.exe", "powershell", "powershell.exe", "busybox"};
  return std::find(kWords.begin(), kWords.end(), base) != kWords.end();
}

// Accepts cd alone or with one plain operand. cd -P x fails on its size and cd - on its dash,
// while a quoted 'my src' passes because the value is examined without its quotes.
bool LiteralCD(const Statement& st) {
  if (st.empty() || st.size() > 2 || !st[0].literal || st[0].value != "cd") return false;
  if (st.size() == 1) return true;
  const Word& dir = st[1];
  return !dir.expands && !dir.value.starts_with('-') &&
         dir.value.find_first_of("$*?[`") == std::string::npos;
}

bool SafeWSLRelative(std::string_view p) {
  if (p.empty() || p.starts_with('/') || p.starts_with('~')) return false;
  if (p.find_first_of(":$*?[\\,'\"") != std::string_view::npos) return false;
  return !HasParentSegment(p);
}

bool LiteralItemPath(std::string_view p, PathRules rules) {
  if (p.find_first_of(",*?[$`") != std::string_view::npos) return false;
  // PowerShell splits at "\" on every system, and passes a double quote to a native program
  // differently from version to version; a POSIX program would read neither as PowerShell did.
  if (!rules.windows && p.find_first_of("\\\"") != std::string_view::npos) return false;
  // Every colon must be that of a drive root: C:\x\a.txt passes, C:dir fails for want of a
  // separator, and C:\a:b fails at its second colon, at index 4.
  for (std::size_t i = p.find(':'); i != std::string_view::npos; i = p.find(':', i + 1)) {
    if (i != 1 || !IsASCIILetter(p[0]) || i + 1 >= p.size() || (p[i + 1] != '\\' && p[i + 1] != '/')) {
      return false;
    }
  }
  return true;
}

// The empty text means the position is fine. In rm a; rm b the first rm has index 0 of 2 and is
// refused, so an accepted command holds one replacement, in its last statement.
std::string DeletionPosition(const std::vector<Statement>& statements, std::size_t index) {
  if (index + 1 != statements.size()) return "deletion must be the final command segment";
  for (std::size_t i = 0; i < index; ++i) {
    if (!LiteralCD(statements[i])) return "only literal cd statements may precede deletion";
  }
  return {};
}

// The command reads the same under bash and PowerShell.
bool SameDeclaredShellWords(std::string_view command, const Context& ctx,
                            const std::vector<Statement>& reading) {
  // Several of these differ between the shells, the backslash escaping in bash and the comma
  // building arrays in PowerShell, so they are refused before any word is compared.
  if (command.find_first_of("\r\\,*?[]") != std::string_view::npos) return false;
  const bool bash = ctx.Shell == "bash";
  const Lexed other = Lex(command, bash ? "powershell" : "bash");
  if (!other.refusal.empty() || other.statements.size() != reading.size()) return false;
  const std::vector<Statement>& ps = bash ? other.statements : reading;
  if (!PowerShellSyntax(command, ps).empty()) return false;
  for (std::size_t s = 0; s < reading.size(); ++s) {
    const Statement& a = reading[s];
    const Statement& b = other.statements[s];
    if (a.size() != b.size()) return false;
    for (std::size_t w = 0; w < a.size(); ++w) {
      // Equal values are not enough: a word that either shell would expand, or one with a doubled
      // quote, is refused too. 'it''s' is its in bash and it's in PowerShell.
      if (a[w].value != b[w].value || a[w].expands || b[w].expands || a[w].doubledQuote ||
          b[w].doubledQuote) {
        return false;
      }
    }
  }
  return true;
}

// Runs for each non-empty statement, deletion or not, so a neighbour such as sudo or Set-Location
// refuses the whole command. The empty text lets the statement through.
std::string DeletionSyntax(std::string_view command, const Context& ctx,
                           const std::vector<Statement>& statements, const Word& first) {
  if (!first.literal) return "dynamic or quoted command word";
  const std::string base = Base(first.value);
  const std::string lower = Lower(base);
  if (ctx.DeclaredShell && (lower == "rm" || lower == "rmdir" || base == "git") &&
      !SameDeclaredShellWords(command, ctx, statements)) {
    return "declared shell command contains ambiguous arguments";
  }
  if (lower == "rm" && first.value != base) return "path-qualified rm is unsupported";
  // Bash outside WSL gets past this with its cd, and DeletionPosition decides later whether that
  // cd is literal.
  if ((ctx.Shell != "bash" || ctx.WSL) &&
      OneOf(lower, {"cd", "sl", "popd", "chdir", "pushd", "new-psdrive", "pop-location",
                    "set-location", "push-location"})) {
    return "PowerShell location or drive changes are unsupported";
  }
  if (Unsupported(base)) return "unsupported command structure: " + first.value;
  return {};
}

std::string ArgumentSyntax(Kind kind, bool powershell, const Word& w) {
  if (kind == Kind::kRemoveItem && w.doubledQuote) return "doubled PowerShell quotes are unsupported";
  // git is a native program to PowerShell, whose versions differ in passing on empty arguments and
  // double quotes, and an unquoted comma builds an array. The value is tested, so a quoted comma
  // is refused as well.
  if (kind == Kind::kClean && powershell &&
      (w.doubledQuote || w.value.empty() || w.value.find_first_of(",\"") != std::string::npos ||
       w.value.starts_with('~'))) {
    return "unsupported PowerShell native argument";
  }
  const std::string_view v = w.value;
  // The en dash, em dash and horizontal bar can introduce a parameter in PowerShell. The test is
  // made for every kind, so it applies to bash arguments too.
  if (v.starts_with("\u2013") || v.starts_with("\u2014") || v.starts_with("\u2015")) {
    return "Unicode dash parameter prefixes are unsupported";
  }
  return {};
}

// rm and rmdir read options after operands only without POSIXLY_CORRECT, which the agent's
// environment may set: such a command has no one meaning.
bool OptionAfterOperand(const std::vector<std::string>& args) {
  // In rm a -- b the a sets operand, and the -- after it counts as an option, so the result is
  // true. In rm -- -f the leading -- ends the scan first. A lone - is an operand.
  bool operand = false;
  for (const std::string& a : args) {
    const bool option = a.starts_with('-') && a != "-";
    if (!operand && a == "--") return false;
    if (operand && option) return true;
    if (!option) operand = true;
  }
  return false;
}

struct Paths {
  bool none = false;  // not a deletion after all
  std::vector<std::string> paths;
  std::string refusal;
};

Paths DeletionPaths(Kind kind, const std::vector<std::string>& args, PathRules rules) {
  Paths out;
  if (kind == Kind::kRemoveItem) {
    auto parsed = ParseRemoveItem(args, rules);
    if (!parsed) {
      out.refusal = parsed.error().Message();
    } else if (!LiteralItemPath(parsed->Paths[0], rules)) {
      out.refusal = "PowerShell requires one literal filesystem path";
    } else {
      out.paths = parsed->Paths;
    }
    return out;
  }
  if (kind == Kind::kClean) {
    auto parsed = ParseClean(args, rules);
    if (!parsed) {
      out.refusal = parsed.error().Message();
    } else if (parsed->DryRun) {
      out.none = true;
    } else {
      out.paths = parsed->Paths;
    }
    return out;
  }
  if (OptionAfterOperand(args)) {
    out.refusal = "options after operands depend on POSIXLY_CORRECT";
    return out;
  }
  // Options cannot follow operands here, so POSIXLY_CORRECT would change nothing.
  const procrun::MapEnv no_env;
  auto parsed = ParseRemove(args, kind == Kind::kRmdir, no_env, rules);
  if (!parsed) {
    out.refusal = parsed.error().Message();
  } else if (parsed->Help) {
    out.none = true;
  } else {
    out.paths = parsed->Paths;
  }
  return out;
}

Translated TranslateDeletion(std::string_view command, const Context& ctx,
                             const std::vector<Statement>& statements, std::size_t index) {
  const Statement& st = statements[index];
  const Word& first = st[0];
  const bool powershell = ctx.Shell != "bash";
  if (std::string why = DeletionSyntax(command, ctx, statements, first); !why.empty()) {
    return Refused(why);
  }
  if (std::string why = PodmanSuggestion(st); !why.empty()) return Refused(why);
  if (first.value == "docker") {
    DockerAnswer d = DockerReplacement(st, statements, index, ctx);
    Translated t;
    t.replacement = std::move(d.Replacement);
    t.refusal = std::move(d.Refusal);
    return t;
  }

  Kind kind = Kind::kNone;
  std::size_t args_from = 1;
  // The replaced span ends with the command word, or with clean for git, so the gap between git
  // and clean goes with it while everything after stays as written.
  std::size_t span_end = first.end;
  std::string name;
  // PowerShell ignores case and takes these words as names for Remove-Item, so rm is read here
  // with Remove-Item parameters and not with POSIX options.
  if (powershell && OneOf(Lower(first.value), {"rd", "ri", "rm", "del", "erase", "rmdir",
                                               "remove-item"})) {
    kind = Kind::kRemoveItem;
    name = "remove-item";
  } else if (!powershell && (first.value == "rm" || first.value == "rmdir")) {
    kind = first.value == "rm" ? Kind::kRemove : Kind::kRmdir;
    name = first.value;
  } else if (first.value == "git") {
    if (ctx.WSL) return Refused("git clean is unsupported through WSL interop");
    if (st.size() == 1) return {};
    const Word& sub = st[1];
    // An option such as -C repo changes which folder is cleaned, and the replaced span would
    // swallow it.
    if (!sub.literal || sub.value.starts_with('-')) {
      return Refused("git prefix options or dynamic subcommand");
    }
    if (sub.value != "clean") return {};
    kind = Kind::kClean;
    args_from = 2;
    span_end = sub.end;
    name = "git-clean";
  } else {
    return {};
  }

  Translated t;
  std::vector<std::string> args;
  // Stays true until --, after which an expansion can yield operands but no options; that is why
  // rm -- $X passes and rm $X does not.
  bool before_end = true;
  for (std::size_t i = args_from; i < st.size(); ++i) {
    const Word& w = st[i];
    if (std::string why = ArgumentSyntax(kind, powershell, w); !why.empty()) return Refused(why);
    if (!powershell && before_end) {
      if (w.expands) return Refused("dynamic argument before -- may expand into options");
      if (w.leadingGlob) {
        t.leadingGlob = true;
        // An earlier cd may have moved the folder, a slash takes the match through other folders,
        // and without Cwd there is nothing to read.
        if (index > 0 || w.value.find('/') != std::string::npos || ctx.Cwd.empty()) {
          t.ambiguous = true;
        }
      }
    }
    if (w.value == "--") before_end = false;
    // PowerShell takes a quoted '-x' as a value, but the parser sees bare values and could not
    // tell it from a parameter.
    if (kind == Kind::kRemoveItem && !w.literal && w.value.starts_with('-')) {
      return Refused("quoted PowerShell parameter-like path");
    }
    if (ctx.WSL) {
      const std::string_view raw = command.substr(w.start, w.end - w.start);
      if (!w.literal || raw.find_first_of("\\,'\"") != std::string_view::npos) {
        return Refused("WSL requires unquoted literal arguments");
      }
    }
    args.push_back(w.value);
  }

  Paths paths = DeletionPaths(kind, args, ctx.Rules);
  if (!paths.refusal.empty()) return Refused(paths.refusal);
  if (paths.none) return {};
  for (const std::string& p : paths.paths) {
    // Windows drops trailing dots and spaces, so 'a. ' could end up naming a different entry, a.
    if (ctx.Rules.windows && AmbiguousWindowsPath(p)) return Refused("path has a trailing dot or space");
    if (ctx.WSL && !SafeWSLRelative(p)) return Refused("WSL requires safe relative paths");
  }
  // Position is judged once the statement is known to delete something; a dry run or help request
  // has returned by then.
  if (std::string why = DeletionPosition(statements, index); !why.empty()) return Refused(why);
  t.replacement = Replacement{first.start, span_end, name};
  return t;
}

std::string SummaryName(std::string_view name) {
  if (name == "git-clean") return "git clean";
  if (name == "remove-item") return "Remove-Item";
  if (name == "bury --docker-volume") return "docker volume rm";
  return std::string(name);
}

// Lists a real folder for ScanLeadingGlob. After a failed open or step ec_ is set and Next gives
// false, so the scan ends with what it has read so far.
class FolderNames : public NameBatches {
 public:
  explicit FolderNames(const std::string& folder) {
    // Going through char8_t makes the path decode as UTF-8, where a narrow string on Windows would
    // be read in the active code page.
    const std::u8string u8(folder.begin(), folder.end());
    it_ = std::filesystem::directory_iterator(std::filesystem::path(u8), ec_);
  }
  bool Next(std::size_t max, std::vector<std::string>& names) override {
    for (std::size_t n = 0; n < max; ++n) {
      if (ec_ || it_ == std::filesystem::directory_iterator()) return false;
      const std::filesystem::path name = it_->path().filename();
      // Only the first character matters; "-" is the same in every encoding.
      names.push_back(!name.empty() && name.native()[0] == '-' ? "-" : "");
      it_.increment(ec_);
    }
    return !ec_ && it_ != std::filesystem::directory_iterator();
  }

 private:
  std::error_code ec_;
  std::filesystem::directory_iterator it_;
};

}  // namespace

namespace internal {

std::string ScanLeadingGlob(NameBatches& names,
                            const std::function<std::chrono::steady_clock::time_point()>& now) {
  constexpr std::size_t kMaxEntries = 5000;
  constexpr auto kBudget = std::chrono::milliseconds(50);
  const auto start = now();
  std::size_t seen = 0;
  std::vector<std::string> batch;
  for (;;) {
    if (now() - start >= kBudget) return {};
    batch.clear();
    // Batches of 128 let the clock be checked between them. After 39 full batches 4992 names are
    // seen and the next asks for 5001 - 4992 = 9, which brings seen past the limit and ends the
    // loop before the subtraction could wrap.
    const bool more = names.Next(std::min<std::size_t>(128, kMaxEntries + 1 - seen), batch);
    // The batch is searched before the clock is looked at again, so names already read count even
    // when reading them overran the budget.
    for (const std::string& name : batch) {
      if (name.starts_with('-')) return "leading glob before -- may expand into options";
    }
    seen += batch.size();
    if (now() - start >= kBudget || !more || seen > kMaxEntries) return {};
  }
}

}  // namespace internal

std::string CheckLeadingGlob(const std::string& folder) {
  FolderNames names(folder);
  return ScanLeadingGlob(names, [] { return std::chrono::steady_clock::now(); });
}

bool WSLMountedPath(std::string_view path) {
  // POSIX cleaning: repeated separators, "." and ".." resolved, a trailing separator dropped.
  if (!path.starts_with('/')) return false;
  std::vector<std::string_view> kept;
  for (std::string_view seg : Segments(path)) {
    if (seg.find('\\') != std::string_view::npos) {
      // Segments splits at "\" too, which POSIX does not; read such a path as it is.
      return false;
    }
    if (seg == ".") continue;
    // A .. at the root stays at the root. /x/../mnt/./e/y keeps mnt, e and y and so lies on drive
    // e.
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  return kept.size() >= 2 && kept[0] == "mnt" && kept[1].size() == 1 && IsASCIILetter(kept[1][0]);
}

DockerAnswer DockerReplacement(const Statement& words, const std::vector<Statement>& statements,
                               std::size_t index, const Context& ctx) {
  DockerAnswer a;
  if (words.size() < 3 || words[1].value != "volume" || words[2].value != "rm") return a;
  if (ctx.WSL || ctx.DeclaredShell || !words[1].literal || !words[2].literal) {
    a.Refusal = "Docker client or shell cannot be verified";
    return a;
  }
  if (std::string why = DeletionPosition(statements, index); !why.empty()) {
    a.Refusal = why;
    return a;
  }
  std::size_t from = 3;
  // One -- is stepped over for the name checks but stays in the output, as the span ends at rm.
  if (from < words.size() && words[from].value == "--") ++from;
  if (from >= words.size()) {
    a.Refusal = "no explicit volume names";
    return a;
  }
  for (std::size_t i = from; i < words.size(); ++i) {
    const Word& w = words[i];
    const std::string& v = w.value;
    // Names need at least two characters, with a letter or digit first. That also turns away
    // options, since -f starts with a dash.
    auto ok = [](char c, bool first) {
      const bool alnum = IsASCIILetter(c) || (c >= '0' && c <= '9');
      return first ? alnum : alnum || c == '_' || c == '.' || c == '-';
    };
    bool valid = v.size() >= 2 && ok(v[0], true);
    for (std::size_t k = 1; valid && k < v.size(); ++k) valid = ok(v[k], false);
    if (w.expands || w.leadingGlob || !valid) {
      a.Refusal = "Docker volume names must be explicit";
      return a;
    }
  }
  a.Replacement = Replacement{words[0].start, words[2].end, "bury --docker-volume"};
  return a;
}

std::string PodmanSuggestion(const Statement& words) {
  std::vector<std::string> values;
  values.reserve(words.size());
  for (const Word& w : words) values.push_back(w.value);
  const std::string found = CommandDeletion(values, false, 0);
  if (found.size() > 5 && found.starts_with("podman")) {
    return "Podman volumes and data have no yeld equivalent";
  }
  return {};
}

Suggestion SuggestWithSummary(std::string_view command, const Context& ctx) {
  Suggestion s;
  auto refuse = [&](std::string why) {
    Suggestion r;
    r.Reason = std::move(why);
    return r;
  };
  if (ctx.Shell != "bash" && ctx.Shell != "powershell") return refuse("unknown shell");
  if (ctx.WSL && ctx.Shell != "bash") return refuse("only bash deletion is supported through WSL interop");
  // Bash keeps a carriage return as part of the word, so rm a followed by one would name another
  // file.
  if (ctx.Shell == "bash" && command.find('\r') != std::string_view::npos) {
    return refuse("carriage returns are unsupported in bash");
  }
  Lexed lexed = Lex(command, ctx.Shell);
  if (!lexed.refusal.empty()) return refuse(lexed.refusal);
  if (ctx.Shell == "powershell") {
    if (std::string why = PowerShellSyntax(command, lexed.statements); !why.empty()) {
      return refuse(why);
    }
  }
  std::vector<Replacement> replacements;
  bool leading_glob = false, ambiguous = false;
  for (std::size_t i = 0; i < lexed.statements.size(); ++i) {
    // TranslateDeletion reads the first word without a check, so an empty statement must not reach
    // it.
    if (lexed.statements[i].empty()) continue;
    Translated t = TranslateDeletion(command, ctx, lexed.statements, i);
    if (!t.refusal.empty()) return refuse(t.refusal);
    leading_glob = leading_glob || t.leadingGlob;
    ambiguous = ambiguous || t.ambiguous;
    if (t.replacement) replacements.push_back(std::move(*t.replacement));
  }
  if (replacements.empty()) return refuse("no supported deletion command");
  if (leading_glob) {
    if (ambiguous) return refuse("leading glob location is ambiguous");
    if (std::string why = CheckLeadingGlob(ctx.Cwd); !why.empty()) return refuse(why);
  }
  // A resolver that returns the empty text leads to yeld, not to Executable. The answer goes into
  // the command as it is, so it must already be quoted for the target shell.
  std::string executable = ctx.ResolveExecutable ? ctx.ResolveExecutable() : ctx.Executable;
  if (executable.empty()) executable = "yeld";
  std::size_t copied = 0;
  // Copies the text between spans and writes the new words in place of each. For cd src && rm -r
  // out the span is 10 to 12: the first ten bytes, then yeld rm, then the rest from byte 12. Spans
  // must come in ascending order, which the statement loop gives.
  for (const Replacement& r : replacements) {
    s.Command.append(command.substr(copied, r.Start - copied));
    s.Command += executable + " " + r.Name;
    copied = r.End;
  }
  s.Command.append(command.substr(copied));
  const Replacement& last = replacements.back();
  s.Summary = "the same command with `" + SummaryName(last.Name) + "` replaced by `yeld " +
              last.Name + "` via the installed executable (all other arguments unchanged)";
  return s;
}

std::vector<std::string> ReferencedPaths(std::string_view command, std::string_view shell) {
  if (shell != "bash" && shell != "powershell") return {};
  const bool powershell = shell == "powershell";
  const Lexed lexed = Lex(command, shell);
  if (!lexed.refusal.empty() || lexed.statements.size() != 1 || lexed.statements[0].size() < 2) {
    return {};
  }
  const Statement& st = lexed.statements[0];
  if (!st[0].literal) return {};
  const bool reads =
      powershell ? OneOf(Lower(st[0].value), {"gc", "ls", "cat", "dir", "gci", "get-item",
                                              "test-path", "get-content", "get-childitem"})
                 : OneOf(st[0].value, {"cat", "ls", "stat", "head", "tail"});
  if (!reads) return {};
  // All or nothing: one doubtful operand discards the paths already gathered, so the caller does
  // not get a partial list.
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < st.size(); ++i) {
    const Word& w = st[i];
    // The -- is skipped but does not lift the dash rule below: cat -- -x still gives none.
    if (w.value == "--") continue;
    if (powershell && OneOf(Lower(w.value), {"-literalpath", "-path"})) continue;
    if (w.expands || w.value.empty() || w.value.starts_with('-')) return {};
    // The length is passed because the NUL inside the literal would otherwise end the set and drop
    // the line breaks from it.
    if (w.value.find_first_of(std::string_view("*?[]$~\0\r\n", 10)) != std::string::npos) return {};
    paths.push_back(w.value);
  }
  return paths;
}

}  // namespace yeld::guardrm
