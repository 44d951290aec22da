// Deletions that arrive wrapped: wsl --unregister, container deletions started through cmd /c or
// powershell -Command, and whatever the command line given to cmd /c or powershell -Command
// deletes. A cmd line read as the host's own shell reports only the WSL and container deletions;
// given to cmd /c, its del, erase, rd and rmdir count too.
#include <array>
#include <optional>

#include "guardrm/detect.h"
#include "guardrm/internal.h"

namespace yeld::guardrm {

using namespace internal;

namespace {

// Tells WslDeletion how many following words belong to an option. Without the count, "Ubuntu" in
// "-d Ubuntu --unregister Old" would look like a command to run and end the scan before
// --unregister. Names are matched exactly, so the caller lower-cases them first; an unknown option
// counts as taking no value.
int WslOptionValues(std::string_view option) {
  static constexpr std::array<std::string_view, 23> kOne = {
      "-d", "-s", "-t", "-u", "--cd", "--type", "--user", "--move", "--name", "--mount",
      "--manage", "--options", "--location", "--vhd-size", "--partition", "--terminate",
      "--set-sparse", "--shell-type", "--set-default", "--distribution", "--distribution-id",
      "--set-default-user", "--set-default-version"};
  for (std::string_view o : kOne) {
    if (o == option) return 1;
  }
  if (option == "--export" || option == "--set-version" || option == "--import-in-place") return 2;
  if (option == "--import") return 3;
  return 0;
}

struct Stripped {
  // Owns its text, with the leading @ signs gone.
  std::string first;
  // A view into the caller's words, usable only while those live.
  Words rest;
};

// Words made only of @ signs, and empty words, are passed over, so "@ @wsl --shutdown" gives first
// "wsl" and rest "--shutdown". Nothing is returned when no word is left.
std::optional<Stripped> CmdStripAtWords(Words words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    while (w.starts_with('@')) w.remove_prefix(1);
    if (!w.empty()) return Stripped{std::string(w), words.subspan(i + 1)};
  }
  return std::nullopt;
}

// True only while the comment marker is the sole word so far. CmdScanLine asks after each blank,
// so "rem x" is caught once "rem" ends, whereas in "echo rem" the marker is already an argument.
bool CmdLineComment(Words words) {
  auto s = CmdStripAtWords(words);
  if (!s || !s->rest.empty()) return false;
  return Lower(s->first) == "rem" || s->first.starts_with("::");
}

// Gives what is glued to the switch, in its original case: "/Cdel" yields "del" and a bare "/c"
// yields empty text, which differs from no switch at all. The result is a view into the given
// word.
std::optional<std::string_view> SplitCmdExecFlag(std::string_view word) {
  for (std::string_view flag : {"//c", "//k", "/c", "/k"}) {
    if (word.size() >= flag.size() && Lower(word.substr(0, flag.size())) == flag) {
      return word.substr(flag.size());
    }
  }
  return std::nullopt;
}

// Builds a line that CmdScanLine can split back into the same words: "del" and "a b" become del "a
// b". Without the added quotes the blank would cut the second word in two.
std::string JoinCmdArgs(Words words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& w = words[i];
    const bool blank = w.find_first_of(" \t") != std::string::npos;
    const bool quoted = w.size() > 1 && w.front() == '"' && w.back() == '"';
    if (blank && !quoted) {
      out += '"' + w + '"';
    } else {
      out += w;
    }
  }
  return out;
}

// The text after a /c or /k switch of a cmd command segment, unparsed.
std::optional<std::string_view> CmdRawExecTail(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '@')) ++i;
  // Moves past one token as cmd would see it: blanks inside quotes do not end it, and a caret
  // takes the next character with it.
  auto skip_token = [&] {
    bool quoted = false;
    while (i < raw.size()) {
      const char c = raw[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else if (!quoted && c == '^') {
        ++i;
      }
      ++i;
    }
  };
  // The first token is the cmd command itself, so the search for the switch starts after it.
  skip_token();
  for (;;) {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    if (i >= raw.size()) return std::nullopt;
    // The substring runs to the end of the segment, so the tail holds the whole nested line with
    // its quotes and carets. For cmd /d /c del "a b" the token /d is skipped and the tail is del
    // "a b" with its leading blank.
    if (auto tail = SplitCmdExecFlag(raw.substr(i))) return tail;
    skip_token();
  }
}

// Declared ahead because the segment reader and the line reader call each other for nested cmd
// lines.
std::string CmdLineDeletion(std::string_view line, int depth, bool wrapped);

// cmd's own deleting commands, unless they are asked for their help.
std::string CmdBuiltinDeletion(std::string_view name, Words rest) {
  if (name != "del" && name != "erase" && name != "rd" && name != "rmdir") return {};
  for (const std::string& w : rest) {
    if (w == "/?") return {};
  }
  return std::string(name);
}

// Sends one command to the reader for its program. The wrapped flag matters only for cmd's
// built-ins, which count when the line was handed to cmd /c or PowerShell's counterpart of it;
// empty text means that nothing was found.
std::string WslWrapperWords(std::string_view word, Words rest, int depth, bool wrapped) {
  const CommandName n = NameOf(word);
  if (n.nul) return {};
  if (wrapped) {
    if (std::string found = CmdBuiltinDeletion(n.name, rest); !found.empty()) return found;
  }
  if (n.name == "cmd") return CmdWSLDeletion(rest, depth);
  if (n.name == "wsl") return WslDeletion(rest);
  if (n.name == "pwsh" || n.name == "powershell") return PsWrapperWSLDeletion(rest, depth);
  if (n.name == "docker") return DockerDeletion(rest);
  if (n.name == "podman") return PodmanDeletion(rest);
  if (n.name == "docker-compose" || n.name == "podman-compose") return ComposeDeletion(n.name, rest);
  return {};
}

// Takes the same segment twice: raw as typed, and split into words.
std::string CmdSegmentWSLDeletion(std::string_view raw, Words words, int depth, bool wrapped) {
  auto s = CmdStripAtWords(words);
  if (!s) return {};
  if (NameOf(s->first).name == "cmd") {
    // A nested cmd is read from the raw text because the words have lost their quotes and carets,
    // which decide where the inner line splits. Without a switch in the raw text, the words are
    // used below.
    if (auto tail = CmdRawExecTail(raw)) return CmdLineDeletion(*tail, depth + 1, true);
  }
  return WslWrapperWords(s->first, s->rest, depth, wrapped);
}

std::string CmdScanLine(std::string_view line, int depth, bool wrapped) {
  // CmdLineDeletion checks the depth it was given but makes its second scan one level deeper, so
  // the limit is tested here as well.
  if (depth > kMaxWrapperDepth - 1) return {};
  std::vector<std::string> words;
  std::string cur;
  bool started = false, quoted = false;
  // Start of the current segment in the line, kept so that its raw text can be cut out beside the
  // words.
  std::size_t seg = 0;
  // The started flag, not the length of the text, decides whether there is a word, so a pair of
  // empty quotes still counts as one.
  auto end_word = [&] {
    if (started) words.push_back(std::move(cur));
    cur.clear();
    started = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      started = true;
    } else if (c == '^' && i + 1 < line.size()) {
      // The escaped character joins the word whatever it is, so ^& does not end the segment.
      cur += line[++i];
      started = true;
    } else if (c == ' ' || c == '\t') {
      end_word();
      // The rest of a comment is skipped up to the line feed, separators included: in "rem x & del
      // y" nothing is reported. With no line feed left, the index goes to the last character and
      // the loop ends.
      if (CmdLineComment(words)) {
        std::size_t lf = line.find('\n', i);
        i = lf == std::string_view::npos ? line.size() - 1 : lf;
        words.clear();
        seg = i + 1;
      }
    } else if (c == '\n' || c == '\r' || c == '&' || c == '(' || c == ')' || c == '|') {
      end_word();
      // Doubled separators need no case of their own: in "cd x && del y" the second & closes an
      // empty segment, which yields nothing.
      std::string r = CmdSegmentWSLDeletion(line.substr(seg, i - seg), words, depth, wrapped);
      if (!r.empty()) return r;
      words.clear();
      seg = i + 1;
    } else {
      cur += c;
      started = true;
    }
  }
  end_word();
  return CmdSegmentWSLDeletion(seg < line.size() ? line.substr(seg) : std::string_view(), words,
                               depth, wrapped);
}

std::string CmdLineDeletion(std::string_view line, int depth, bool wrapped) {
  if (depth >= kMaxWrapperDepth) return {};
  std::string r = CmdScanLine(line, depth, wrapped);
  if (!r.empty()) return r;
  std::string_view t = line;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // The second reading drops the first quote and the last one. In "del a & del b", quoted as a
  // whole, the first scan sees a single word because the & is inside quotes; without the outer
  // quotes it splits into two commands and del is found.
  if (t.size() > 1 && t.front() == '"' && t.find('"', 1) != std::string_view::npos) {
    std::string s(t.substr(1));
    s.erase(s.rfind('"'), 1);
    if (s != line) return CmdScanLine(s, depth + 1, wrapped);
  }
  return {};
}

// The script given to PowerShell, read by the PowerShell reading: whatever it deletes.
std::string PsScriptWSLDeletion(std::string_view script, int depth) {
  return PowerShellDeletion(script, depth);
}

std::string PsCommandTailWSLDeletion(Words args, int depth) {
  if (args.empty()) return {};
  if (args.size() == 1) return PsScriptWSLDeletion(args[0], depth);
  // Joining would split a first word that holds blanks, such as a program path, so it is first
  // tried as a program name with the other words as its arguments.
  if (args[0].find_first_of(" \t") != std::string::npos) {
    const CommandName n = NameOf(args[0]);
    if (!n.nul && n.name == "wsl") {
      std::string r = WslDeletion(args.subspan(1));
      if (!r.empty()) return r;
    }
  }
  return PsScriptWSLDeletion(Join(args, " "), depth);
}

}  // namespace

// Decides whether WslDeletion may repeat the name in its result. "Ubuntu-22.04" passes; an empty
// name, one over 128 characters or one starting with a dash does not.
bool SafeWSLDistroName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Reads wsl's own options and stops at the first command word, since what follows belongs to that
// command: "wsl ls --unregister x" reports nothing.
std::string WslDeletion(Words args) {
  bool unregister = false;
  std::optional<std::string> distro;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Leaves the loop instead of returning, so an --unregister seen earlier is still reported.
    if (a == "--") break;
    const std::size_t eq = a.find('=');
    const std::string_view name = std::string_view(a).substr(0, eq);
    if (name.starts_with('-')) {
      const std::string option = Lower(name);
      if (option == "-e" || option == "-h" || option == "--exec" || option == "--help") {
        if (!unregister) return {};
        continue;
      }
      if (option == "--unregister") {
        unregister = true;
        if (eq != std::string::npos) {
          distro = a.substr(eq + 1);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with('-')) {
          distro = args[++i];
        }
        continue;
      }
      // An option written as --cd=/tmp carries its value, so the next word must not be skipped.
      if (eq != std::string::npos) continue;
      i += static_cast<std::size_t>(WslOptionValues(option));
      continue;
    }
    if (!unregister) return {};
    if (!distro) distro = a;
  }
  if (!unregister) return {};
  // A name that fails the check does not hide the deletion; only the name is left out.
  if (distro && SafeWSLDistroName(*distro)) return "wsl --unregister " + *distro;
  return "wsl --unregister";
}

std::string CmdLineWSLDeletion(std::string_view line, int depth) {
  // Not wrapped: a plain del on the host's own line is not reported here.
  return CmdLineDeletion(line, depth, false);
}

std::string CmdWSLDeletion(Words args, int depth) {
  if (depth >= kMaxWrapperDepth) return {};
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto rest = SplitCmdExecFlag(args[i]);
    if (!rest) continue;
    std::vector<std::string> words;
    if (!rest->empty()) words.emplace_back(*rest);
    words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (words.empty()) return {};
    // A single word is already the whole line. JoinCmdArgs would put quotes around "del x" and
    // turn it into one word.
    if (words.size() == 1) return CmdLineDeletion(words[0], depth + 1, true);
    return CmdLineDeletion(JoinCmdArgs(words), depth + 1, true);
  }
  return {};
}

std::string PsWrapperWSLDeletion(Words args, int depth) {
  if (depth >= kMaxWrapperDepth) return {};
  static constexpr std::array<std::string_view, 17> kSkipNext = {
      "-o", "-v", "-w", "-if", "-of", "-wd", "-ep", "-ex", "-config", "-version", "-inputformat",
      "-windowstyle", "-outputformat", "-settingsfile", "-executionpolicy", "-workingdirectory",
      "-configurationname"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = Lower(args[i]);
    // Slash options are treated as dash options, so /c and -c take the same path.
    if (a.starts_with('/')) a[0] = '-';
    if (!a.starts_with('-')) return PsScriptWSLDeletion(Join(args.subspan(i), " "), depth + 1);
    if (a == "-?" || a == "-e" || a == "-h" || a == "-ec" || a == "-enc" || a == "-help" ||
        a == "-encodedcommand") {
      return {};
    }
    bool skip = false;
    for (std::string_view o : kSkipNext) skip = skip || o == a;
    // The value has to be skipped with its option, or "Bypass" in "-ep Bypass -c ..." would be
    // taken for the start of the script.
    if (skip) {
      ++i;
      continue;
    }
    if (a.size() >= 2 && a.size() <= 5 && std::string_view("-file").starts_with(a)) return {};
    // Accepts shortened forms from "-co" up to the full "-command".
    if (a == "-c" || (a.size() >= 3 && a.size() <= 8 && std::string_view("-command").starts_with(a))) {
      return PsCommandTailWSLDeletion(args.subspan(i + 1), depth + 1);
    }
  }
  return {};
}

}  // namespace yeld::guardrm
