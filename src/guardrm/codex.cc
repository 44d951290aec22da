/*
 * Turns a shell tool call into one command string and the dialect to read it in. The tool input is
 * searched for a command string first; an argument list is unpacked only when there is none, and
 * only from the forms of a known shell that hand over exactly one command string. When a call
 * cannot be reduced this way, the result still carries what text there is, with a skip reason, so
 * the command text alone does not show that the call was understood.
 */
#include "guardrm/codex.h"

#include <optional>
#include <vector>

#include "guardrm/internal.h"
#include "jsonio/writer.h"

namespace yeld::guardrm {

using namespace internal;

namespace {

// The last member of that key, as a decoder of the tool input into a map would keep it.
const jsonio::Value* Member(const jsonio::Value& obj, std::string_view key) {
  const jsonio::Value* found = nullptr;
  for (const jsonio::Member& m : obj.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// "cmd" wins over "command"; a value that is empty or not a string is passed over, so
// {"cmd":"","command":"ls"} gives "ls".
std::string FirstString(const jsonio::Value& input) {
  for (std::string_view key : {"cmd", "command"}) {
    const jsonio::Value* v = Member(input, key);
    if (v && v->type() == jsonio::Type::kString) {
      std::string s = v->AsString();
      if (!s.empty()) return s;
    }
  }
  return {};
}

std::string ProgramBase(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  return Lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::string> CmdArgv(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // The last argument is left out of the loop because it can only be the command text.
  // {"/d","/c","del x"} gives "del x", while {"/c","del","x"} gives nothing, as /c must stand
  // second to last.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string a = Lower(args[i]);
    if (a == "/a" || a == "/d" || a == "/q" || a == "/s" || a == "/u") continue;
    if ((a == "/c" || a == "/k") && i + 2 == args.size()) return args.back();
    return std::nullopt;
  }
  return std::nullopt;
}

// An empty error means that command holds the text to read, even if that text is empty.
struct PsArgv {
  std::string command;
  std::string error;
};

PsArgv PowerShellArgv(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string a = Lower(args[i]);
    if (a == "-nologo" || a == "-noprofile" || a == "-noninteractive") continue;
    if (a == "-c" || a == "-command") {
      if (i + 2 == args.size()) return {args.back(), ""};
      continue;
    }
    return {"", "unsupported PowerShell argv"};
  }
  return {"", "unsupported shell argv"};
}

CodexShellCommand ArgvCommand(const jsonio::Value& list, const std::string& default_shell) {
  std::string json;
  // If the list cannot be compacted, its raw text stands in for it in the results that carry a
  // skip reason.
  if (jsonio::AppendCompact(json, list.raw())) json = std::string(list.raw());
  std::vector<std::string> argv;
  for (const jsonio::Value& item : list.items()) {
    if (item.type() != jsonio::Type::kString) return {json, default_shell, "non-string argv"};
    argv.push_back(item.AsString());
  }
  if (argv.size() >= 3) {
    const std::string program = ProgramBase(argv[0]);
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (program == "sh" || program == "bash" || program == "sh.exe" || program == "bash.exe") {
      // A longer bash list, such as {"bash","-l","-c","ls"}, falls through to the last return.
      if (argv.size() == 3 && (argv[1] == "-c" || argv[1] == "-lc")) return {argv[2], "bash", ""};
    } else if (program == "cmd" || program == "cmd.exe") {
      if (auto cmd = CmdArgv(rest)) return {*cmd, "cmd", ""};
      return {json, default_shell, "unsupported CMD argv"};
    } else if (program == "pwsh" || program == "pwsh.exe" || program == "powershell" ||
               program == "powershell.exe") {
      PsArgv ps = PowerShellArgv(rest);
      if (ps.error.empty()) return {ps.command, "powershell", ""};
      return {json, default_shell, ps.error};
    }
  }
  return {json, default_shell, "unsupported shell argv"};
}

// A "/" root points to bash, while a drive root such as "C:/src" does not settle the dialect. A
// relative path, an empty one or a bare "C:" gives the empty text.
std::string DefaultShell(std::string_view cwd) {
  if (cwd.starts_with('/')) return "bash";
  if (cwd.size() >= 3 && ((cwd[0] >= 'a' && cwd[0] <= 'z') || (cwd[0] >= 'A' && cwd[0] <= 'Z')) &&
      cwd[1] == ':' && (cwd[2] == '\\' || cwd[2] == '/')) {
    return "uncertain";
  }
  return {};
}

}  // namespace

std::string ShellName(std::string_view program) {
  const std::string base = ProgramBase(program);
  if (base == "sh" || base == "bash" || base == "sh.exe" || base == "bash.exe") return "bash";
  if (base == "cmd" || base == "cmd.exe") return "cmd";
  if (base == "pwsh" || base == "pwsh.exe" || base == "powershell" || base == "powershell.exe") {
    return "powershell";
  }
  return {};
}

CodexShellCommand CodexCommand(std::string_view tool, const jsonio::Value& input,
                               std::string_view cwd) {
  const std::string shell = DefaultShell(cwd);
  const jsonio::Value* tty = Member(input, "tty");
  // This comes before the tool name is looked at, so a true "tty" gives this reason for any tool.
  if (tty && tty->type() == jsonio::Type::kBool && tty->AsBool()) {
    return {FirstString(input), shell, "interactive terminal"};
  }
  if (tool == "Bash" || tool == "shell" || tool == "local_shell" || tool == "exec_command" ||
      tool == "shell_command") {
    std::string command = FirstString(input);
    if (!command.empty()) {
      const jsonio::Value* program = Member(input, "shell");
      if (program && program->type() == jsonio::Type::kString && !program->AsString().empty()) {
        // A named shell replaces the guess from cwd, even when ShellName does not know it: "fish"
        // gives an empty dialect.
        return {command, ShellName(program->AsString()), ""};
      }
      return {command, shell, ""};
    }
    const jsonio::Value* list = Member(input, "command");
    if (list && list->type() == jsonio::Type::kArray) return ArgvCommand(*list, shell);
    return {"", shell, "missing shell command"};
  }
  return {"", shell, "unsupported tool: " + std::string(tool)};
}

}  // namespace yeld::guardrm
