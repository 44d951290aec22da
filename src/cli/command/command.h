// The command tree of the command-line program: commands with aliases, flags in the GNU form,
// argument rules, help and shell completion. Parsing is done by CLI11; this layer gives it the
// behaviour and the error forms the program's callers rely on (the parser errors that the front
// end recognises and translates).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::cli {

// ---------------------------------------------------------------------------------------------
// Streams. Commands never touch the process's streams directly, so tests can give their own.

class Output {
 public:
  virtual ~Output() = default;
  virtual Error Write(std::string_view text) = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  // One line without its line end; of a very long line only its first 4096 bytes. At the end of
  // the input with nothing read: an error.
  virtual Result<std::string> ReadLine() = 0;
  // Whether the input is a console (character device).
  virtual bool IsTerminal() const = 0;
};

// Collects what is written, for tests and for output built before it is printed.
class StringOutput : public Output {
 public:
  Error Write(std::string_view text) override {
    text_.append(text);
    return Error();
  }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// Lines given in advance, for tests.
class StringInput : public Input {
 public:
  explicit StringInput(std::string text = "", bool terminal = false)
      : text_(std::move(text)), terminal_(terminal) {}
  Result<std::string> ReadLine() override;
  bool IsTerminal() const override { return terminal_; }

 private:
  std::string text_;
  size_t pos_ = 0;
  bool terminal_ = false;
};

// The process's standard streams.
Output& StandardOutput();
Output& StandardError();
Input& StandardInput();

// What a command runs with. The pointers are never null while a command runs.
struct IO {
  Output* out = nullptr;
  Output* err = nullptr;
  Input* in = nullptr;
  const procrun::Env* env = nullptr;
  Context ctx;
};

// IO over the process's own streams and environment.
IO ProcessIO();

// ---------------------------------------------------------------------------------------------
// Parser errors. Their texts are the parser's English; the front end recognises them by type or
// by form and may translate them.

// A flag the command does not define. name is as the user wrote it, without dashes.
struct UnknownFlagError {
  std::string name;
  std::string text;  // "unknown flag: --x" or "unknown shorthand flag: 'x' in -x"
  std::string Message() const { return text; }
};

// A flag that takes a value was given none. name is as the user wrote it, without dashes.
struct MissingValueError {
  std::string name;
  std::string text;  // "flag needs an argument: --x" or "flag needs an argument: 'x' in -x"
  std::string Message() const { return text; }
};

// A value that does not fit the flag's type.
struct InvalidValueError {
  std::string flag;  // the long name
  std::string value;
  std::string text;  // invalid argument "v" for "-n, --lines" flag: ...
  std::string Message() const { return text; }
};

// "unknown command "x" for "yeld list"".
Error UnknownCommand(std::string_view word, std::string_view command_path);
// The argument-rule texts.
Error ExactArgs(int want, int got);    // accepts %d arg(s), received %d
Error MaxArgs(int want, int got);      // accepts at most %d arg(s), received %d
Error MinArgs(int want, int got);      // requires at least %d arg(s), only received %d

// ---------------------------------------------------------------------------------------------
// Commands.

enum class FlagType { kBool, kString, kInt, kStringList };

struct Flag {
  std::string name;       // long name without dashes
  char shorthand = 0;     // 0 for none
  FlagType type = FlagType::kBool;
  std::string def;        // default value as text ("" for bool false, string empty, int 0)
  std::string usage;
  bool hidden = false;
  bool required = false;

  // Set by parsing.
  bool changed = false;
  std::string value;                // bool: "true"/"false"; string and int: the text
  std::vector<std::string> values;  // string lists
};

// The rule for positional arguments, checked before a command's action runs.
struct ArgRule {
  enum class Kind { kAny, kNone, kAtLeast, kExactly, kAtMost, kOwn } kind = Kind::kAny;
  int n = 0;

  static ArgRule Any() { return {Kind::kAny, 0}; }
  static ArgRule None() { return {Kind::kNone, 0}; }
  static ArgRule AtLeast(int n) { return {Kind::kAtLeast, n}; }
  static ArgRule Exactly(int n) { return {Kind::kExactly, n}; }
  static ArgRule AtMost(int n) { return {Kind::kAtMost, n}; }
  // The parser checks nothing and does not parse flags; the command reads its whole list.
  static ArgRule Own() { return {Kind::kOwn, 0}; }
};

class Command;

using RunFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
using ArgsFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
using HelpFunc = std::function<Error(Command& cmd)>;
using HookFunc = std::function<void(Command& cmd)>;

class Command {
 public:
  explicit Command(std::string use) : use(std::move(use)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The command line shown in help; its first word is the command's name.
  std::string use;
  std::vector<std::string> aliases;
  std::string short_text;
  std::string long_text;
  std::string example;
  bool hidden = false;
  ArgRule args = ArgRule::Any();
  // A check of the arguments replacing the rule (it may consult flags).
  ArgsFunc validate_args;
  RunFunc run;
  // Runs after the action of this command or of any command below it returned without error;
  // only the root's is used.
  HookFunc post_run;
  // Whether SortChildren has put the children in name order. The help lists them by name
  // either way.
  bool sorted = false;

  std::string Name() const;
  // True for the name or one of the aliases.
  bool HasName(std::string_view name) const;
  // "yeld add".
  std::string CommandPath() const;
  Command* parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // The child with this name or alias.
  Command* Find(std::string_view name) const;
  Command& AddCommand(std::unique_ptr<Command> child);
  // Sorts the children by name, once.
  void SortChildren();
  bool Runnable() const { return static_cast<bool>(run); }

  // Flags. Names must be unique within a command; "help" is added to every command by the
  // parser and "version" to the root.
  Flag& BoolFlag(std::string name, char shorthand, std::string usage);
  Flag& StringFlag(std::string name, char shorthand, std::string def, std::string usage);
  Flag& IntFlag(std::string name, char shorthand, int64_t def, std::string usage);
  Flag& StringListFlag(std::string name, char shorthand, std::vector<std::string> def,
                       std::string usage);
  std::vector<Flag>& flags() { return flags_; }
  const std::vector<Flag>& flags() const { return flags_; }
  Flag* FindFlag(std::string_view name);
  const Flag* FindFlag(std::string_view name) const;

  // Values after parsing (the default when the flag was not given). Asking for a flag the
  // command does not define is a programming error.
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  std::vector<std::string> GetStringList(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Help: the default renders usage, commands and flags; a command may wrap it.
  void SetHelpFunc(HelpFunc fn) { help_ = std::move(fn); }
  const HelpFunc& help_func() const { return help_; }
  Error Help();
  // The default help text.
  std::string HelpText() const;
  std::string UsageLine() const;

  // Streams of the current run (set by Execute, inherited from the root).
  const IO& io() const;
  void set_io(IO io) { io_ = std::move(io); }

 private:
  const Flag& MustFlag(std::string_view name) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  HelpFunc help_;
  std::optional<IO> io_;
};

// What a run of the parser ended with: the error (empty on success) and the command it was
// running, or the root when no command matched.
struct Outcome {
  Error err;
  Command* command = nullptr;
};

// The root's version line: "<name> version <version>". Set before Execute.
struct RootOptions {
  std::string version;
};

// The line --version prints: "<name> version <version>\n".
std::string VersionLine(std::string_view name, std::string_view version);

// Parses args (the process arguments after the program name) against the tree below root and
// runs the chosen command. The root gets --version/-v, every command -h/--help; the root also
// gets the commands help, completion, __complete and __completeNoDesc when it lacks them.
Outcome Execute(Command& root, const std::vector<std::string>& args, const IO& io,
                const RootOptions& options);

// Adds help, completion and the hidden completion commands to the root (Execute does so too).
void AddDefaultCommands(Command& root);

// The completion answer for the words of a command line, the last being the word to complete,
// as the completion protocol prints it.
std::string CompleteWords(Command& root, const std::vector<std::string>& words, bool descriptions);

// The completion script for a shell: "bash", "zsh", "fish" or "powershell".
std::optional<std::string> CompletionScript(std::string_view shell, std::string_view program);

}  // namespace yeld::cli
