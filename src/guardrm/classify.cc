// The command classifier that every reading shares, the git classifier, the look-through of
// prefix commands (sudo, env, nohup, busybox, ...) and nested POSIX shells, and find and xargs.
#include <algorithm>
#include <array>
#include <optional>

#include "guardrm/clean.h"
#include "guardrm/detect.h"
#include "guardrm/internal.h"

namespace yeld::guardrm {

using namespace internal;

namespace {

template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool CleanPreview(Words args) {
  for (const std::string& a : args) {
    if (HasNul(a)) return false;
  }
  auto parsed = ParseClean(args);
  return parsed && parsed->DryRun;
}

std::string GitDeletion(Words args) {
  static constexpr std::array<std::string_view, 9> kWithValue = {
      "-C", "-c", "--git-dir", "--namespace", "--work-tree", "--config-env", "--attr-source",
      "--shallow-file", "--super-prefix"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-v" || a == "--help" || a == "--version") return {};
    if (OneOf(a, kWithValue)) {
      ++i;
      continue;
    }
    if (a == "clean") return CleanPreview(args.subspan(i + 1)) ? "" : "git clean";
    if (a.starts_with('-')) continue;
    if (!HasNul(a)) return {};
  }
  return {};
}

bool IsRemoveItemName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {"rd",    "ri",    "rm",         "del",
                                                             "erase", "rmdir", "remove-item"};
  return OneOf(name, kNames);
}

bool IsWhatIf(std::string_view word) {
  std::string w = Lower(word);
  if (w == "-wi") return true;
  return w.size() >= 3 && w.size() <= 7 && std::string_view("-whatif").starts_with(w);
}

// Steps that apply in both readings: the programs whose deletions are wrapped or are their own.
std::optional<std::string> KnownProgram(const CommandName& n, Words rest, int depth) {
  const std::string& name = n.name;
  if (name == "git") return GitDeletion(rest);
  if (name == "docker") return DockerDeletion(rest);
  if (name == "podman") return PodmanDeletion(rest);
  if (name == "docker-compose" || name == "podman-compose") return ComposeDeletion(name, rest);
  if (name == "wsl") return WslDeletion(rest);
  if (name == "cmd") return CmdWSLDeletion(rest, depth);
  if (name == "powershell" || name == "pwsh") return PsWrapperWSLDeletion(rest, depth);
  return std::nullopt;
}

bool IsAssignment(std::string_view w) {
  std::size_t eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  const char c = w[0];
  if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  for (std::size_t i = 1; i < eq; ++i) {
    const char d = w[i];
    if (!(d == '_' || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9'))) {
      return false;
    }
  }
  return true;
}

// What a prefix command runs: the index of its command among its arguments, nothing (help, a
// listing, a file edited), or a text it reads as a command line (env -S).
struct Prefix {
  enum Kind { kNotPrefix, kNoCommand, kCommand, kText } kind = kNotPrefix;
  std::size_t index = 0;
  std::string text;
};

Prefix Runs(std::size_t i, Words args) {
  if (i >= args.size()) return {Prefix::kNoCommand};
  return {Prefix::kCommand, i};
}

// Options given as getopt clusters. `value` lists the letters that take a value (the rest of
// the cluster or the next argument), `stop` those after which nothing is run. Returns the index
// after the options, or nothing when a stop letter was met.
struct Getopt {
  std::string_view value;
  std::string_view stop;
  std::array<std::string_view, 12> long_value{};  // long options that take the next argument
  std::array<std::string_view, 4> long_stop{};
  bool assignments = false;  // NAME=value words among the options (sudo, env)
  bool lone_dash = false;    // "-" alone is an option (env)
};

std::optional<std::size_t> SkipOptions(Words args, const Getopt& g, char* split_letter = nullptr,
                                       std::string* split_value = nullptr) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") return i + 1;
    if (a.starts_with("--")) {
      std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (OneOf(name, g.long_stop)) return std::nullopt;
      if (split_value && name == "--split-string") {
        *split_letter = 'S';
        *split_value = a.find('=') != std::string::npos ? a.substr(a.find('=') + 1)
                       : i + 1 < args.size()          ? args[i + 1]
                                                       : "";
        return i;
      }
      i += (a.find('=') == std::string::npos && OneOf(name, g.long_value)) ? 2 : 1;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::size_t next = i + 1;
      for (std::size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        if (g.stop.find(c) != std::string_view::npos) return std::nullopt;
        if (g.value.find(c) != std::string_view::npos) {
          std::string value;
          if (j + 1 < a.size()) {
            value = a.substr(j + 1);
          } else if (next < args.size()) {
            value = args[next++];
          }
          if (split_value && c == 'S') {
            *split_letter = 'S';
            *split_value = value;
            return i;
          }
          break;
        }
      }
      i = next;
      continue;
    }
    if ((g.assignments && IsAssignment(a)) || (g.lone_dash && a == "-")) {
      ++i;
      continue;
    }
    break;
  }
  return i;
}

Prefix PrefixOf(std::string_view name, Words args) {
  auto from = [&](std::optional<std::size_t> i) {
    return i ? Runs(*i, args) : Prefix{Prefix::kNoCommand};
  };
  if (name == "sudo") {
    // -e edits files, -l lists, -v and -K only touch the timestamp, -V shows the version.
    Getopt g{"CDghprRTtUu", "elvVK",
             {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--role",
              "--command-timeout", "--type", "--other-user", "--user", "--login-class"},
             {"--help", "--version", "--list", "--edit"},
             true};
    return from(SkipOptions(args, g));
  }
  if (name == "env") {
    Getopt g{"uCS", "", {"--unset", "--chdir"}, {"--help", "--version"}, true, true};
    char letter = 0;
    std::string split;
    auto i = SkipOptions(args, g, &letter, &split);
    if (i && letter == 'S') {
      // The split string becomes the first words of the command; what follows it is not read.
      return {Prefix::kText, 0, split};
    }
    return from(i);
  }
  if (name == "command") return from(SkipOptions(args, Getopt{"", "vV"}));
  if (name == "exec") return from(SkipOptions(args, Getopt{"a", ""}));
  if (name == "nohup") {
    Getopt g{"", "", {}, {"--help", "--version"}};
    return from(SkipOptions(args, g));
  }
  if (name == "nice") {
    Getopt g{"n", "", {"--adjustment"}, {"--help", "--version"}};
    return from(SkipOptions(args, g));
  }
  if (name == "timeout") {
    Getopt g{"sk", "", {"--signal", "--kill-after"}, {"--help", "--version"}};
    auto i = SkipOptions(args, g);
    if (!i) return {Prefix::kNoCommand};
    return Runs(*i + 1, args);  // the duration comes first
  }
  if (name == "time") {
    Getopt g{"fo", "", {"--format", "--output"}, {"--help", "--version"}};
    return from(SkipOptions(args, g));
  }
  if (name == "busybox") {
    // The first word names the applet; busybox's own options (--help, --list, --install) run
    // none.
    if (args.empty() || args[0].starts_with('-')) return {Prefix::kNoCommand};
    return Runs(0, args);
  }
  return {};
}

// shred removes the files it overwrote with -u or --remove[=HOW] (any unambiguous abbreviation
// down to --re); options may follow operands. The deletion name, or nothing.
std::string ShredDeletion(Words args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "--version")) return {};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name.size() >= 4 && std::string_view("--remove").starts_with(name)) return "shred --remove";
      if (a.find('=') == std::string::npos &&
          (name == "--iterations" || name == "--size" || name == "--random-source")) {
        ++i;
      }
      continue;
    }
    if (a.size() < 2 || a[0] != '-') continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (a[j] == 'u') return "shred -u";
      if (a[j] == 'n' || a[j] == 's') {
        // The rest of the word, or else the next one, is the value.
        if (j + 1 == a.size()) ++i;
        break;
      }
    }
  }
  return {};
}

bool IsPosixShell(std::string_view name) {
  return name == "sh" || name == "bash" || name == "zsh" || name == "dash" || name == "ksh";
}

// sh -c STRING (with any options before it, -lc and the like): the string read as a command.
std::string NestedShellDeletion(Words args, int depth) {
  if (depth + 1 >= kMaxWrapperDepth) return {};
  bool command = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "-") {
      ++i;
      break;
    }
    if (a.starts_with("--")) {
      if (a == "--help" || a == "--version") return {};
      if (a == "--rcfile" || a == "--init-file") ++i;
      continue;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    bool takes = false;
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (a[j] == 'c' && a[0] == '-') command = true;
      if (a[j] == 'o' || a[j] == 'O') takes = true;
    }
    if (takes) ++i;
  }
  if (!command || i >= args.size()) return {};
  return BashDeletion(args[i], depth + 1);
}

std::string EvalDeletion(Words args, int depth) {
  if (depth + 1 >= kMaxWrapperDepth) return {};
  if (!args.empty() && args[0] == "--") args = args.subspan(1);
  if (args.empty()) return {};
  return BashDeletion(Join(args, " "), depth + 1);
}

}  // namespace

std::string CommandDeletion(Words words, bool powershell, int depth) {
  bool through_prefix = false;
  while (!words.empty()) {
    const CommandName n = NameOf(words[0]);
    if (n.nul) return {};
    Words rest = words.subspan(1);
    if (auto known = KnownProgram(n, rest, depth)) return *known;
    if (powershell) {
      if (!IsRemoveItemName(n.name)) return {};
      if (n.exe) return n.name;
      for (const std::string& w : rest) {
        if (IsWhatIf(w)) return {};
      }
      return "Remove-Item";
    }
    if (n.name == "rm" || n.name == "rmdir" || n.name == "unlink") {
      if (!rest.empty() && (rest[0] == "--help" || rest[0] == "--version")) return {};
      return n.name;
    }
    if (n.name == "shred") return ShredDeletion(rest);
    // The POSIX reading looks through the commands that run another command, so that sudo rm or
    // sh -c 'rm ...' is read for the command it runs.
    if (IsPosixShell(n.name)) return NestedShellDeletion(rest, depth);
    if (n.name == "eval") return EvalDeletion(rest, depth);
    if (through_prefix && (n.name == "find" || n.name == "xargs")) {
      return depth + 1 >= kMaxWrapperDepth ? "" : BashCommandDeletion(words, depth + 1);
    }
    Prefix p = PrefixOf(n.name, rest);
    switch (p.kind) {
      case Prefix::kNotPrefix:
      case Prefix::kNoCommand:
        return {};
      case Prefix::kText:
        return depth + 1 >= kMaxWrapperDepth ? "" : BashDeletion(p.text, depth + 1);
      case Prefix::kCommand:
        words = rest.subspan(p.index);
        through_prefix = true;
        break;
    }
  }
  return {};
}

std::string BashCommandDeletion(Words words, int depth) {
  if (words.empty()) return {};
  const std::string name = NameOf(words[0]).name;
  if (name == "find") return FindDeletion(words.subspan(1), depth);
  if (name == "xargs") {
    std::vector<std::string> cmd = XargsCommand(words.subspan(1));
    std::string r = CommandDeletion(cmd, false, depth);
    return r.empty() ? "" : "xargs " + r;
  }
  return CommandDeletion(words, false, depth);
}

std::string FindDeletion(Words args, int depth) {
  static constexpr std::array<std::string_view, 48> kOneValue = {
      "-D",        "-f",         "-fls",      "-gid",        "-uid",       "-used",
      "-user",     "-size",      "-type",     "-name",       "-path",      "-perm",
      "-inum",     "-mmin",      "-Bmin",     "-amin",       "-cmin",      "-newer",
      "-regex",    "-xtype",     "-links",    "-lname",      "-mtime",     "-iname",
      "-ipath",    "-flags",     "-group",    "-Btime",      "-atime",     "-ctime",
      "-ilname",   "-iregex",    "-printf",   "-fprint",     "-fstype",    "-cnewer",
      "-Bnewer",   "-anewer",    "-fprint0",  "-context",    "-mindepth",  "-maxdepth",
      "-samefile", "-regextype", "-wholename", "-xattrname", "-iwholename", "-files0-from"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "--version") return {};
    if (a == "-delete") return "find -delete";
    if (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir") {
      std::size_t end = i + 1;
      while (end < args.size() && args[end] != ";" && !(args[end] == "+" && args[end - 1] == "{}")) {
        ++end;
      }
      if (end >= args.size()) return {};
      std::string r = CommandDeletion(args.subspan(i + 1, end - i - 1), false, depth);
      if (!r.empty()) return "find " + a + " " + r;
      i = end;
      continue;
    }
    if (OneOf(a, kOneValue) || (a.size() == 8 && a.starts_with("-newer"))) {
      ++i;
    } else if (a == "-fprintf") {
      i += 2;
    }
  }
  return {};
}

std::vector<std::string> XargsCommand(Words args) {
  static constexpr std::array<std::string_view, 7> kLongValue = {
      "--arg-file", "--max-args", "--delimiter", "--max-procs", "--max-chars", "--max-lines",
      "--process-slot-var"};
  static constexpr std::string_view kLetters = "adEILnPsJRSeil";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return {args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()};
    if (a == "-" || !a.starts_with('-')) return {args.begin() + static_cast<std::ptrdiff_t>(i), args.end()};
    if (a == "--help" || a == "--version") return {};
    if (a.starts_with("--")) {
      if (OneOf(a, kLongValue)) ++i;
      continue;
    }
    std::size_t at = a.find_first_of(kLetters, 1);
    if (at != std::string::npos && at == a.size() - 1 && a[at] != 'e' && a[at] != 'i' &&
        a[at] != 'l') {
      ++i;
    }
  }
  return {};
}

}  // namespace yeld::guardrm
