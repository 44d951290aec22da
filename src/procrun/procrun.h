// The one way the system runs outside programs: a program path and an argument vector (never a
// shell command line), the environment given explicitly, standard output and error captured,
// the child hidden and stopped (with everything it started) when the context ends or the time
// limit passes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::procrun {

// A program could not be found on the search path. The message of the lookup error is Go's:
// exec: "git": executable file not found in $PATH (%PATH% on Windows).
extern const Error ErrNotFound;

// The child ended with a non-zero exit status.
struct ExitError {
  int code = 0;
  std::string stderr_text;
  std::string Message() const;  // "exit status N"
};

struct Command {
  std::string path;               // the program; LookPath gives it for a bare name
  std::vector<std::string> args;  // arguments after the program's own name
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
  std::string dir;                // working directory; empty keeps this process's
  std::string input;              // written to standard input, which is then closed
  std::chrono::milliseconds timeout{0};      // 0: only the context limits the run
  std::chrono::milliseconds wait_delay{1000};  // after stopping the child, how long to wait for
                                               // its output pipes to close
  std::size_t max_output = 0;  // 0: all output is kept; else at most this much of each stream,
                               // the rest read and dropped (Output says which streams were cut)
};

struct Output {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the child did not exit by itself
  bool started = false;  // a child process was created
  bool out_cut = false, err_cut = false;  // the stream printed more than Command::max_output
  // Empty on exit status 0. Otherwise: a start failure, an ExitError (typed), or the context's
  // error (ErrCanceled, ErrDeadlineExceeded) when the child was stopped for it.
  Error error;
};

// Runs programs. Tests substitute fakes; RealRunner() is the platform's.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Output Run(const Context& ctx, const Command& cmd) const = 0;
};

const Runner& RealRunner();

// Finds a program on the PATH of env: a name with a separator is taken as it is when it names
// an executable file. Relative entries of PATH are skipped (never the working directory). On
// Windows only .exe and .com files are run (batch files would go through a shell).
Result<std::string> LookPath(std::string_view name, const Env& env);

// The text as one single-quoted PowerShell string. PowerShell reads the typographic single quotes
// (U+2018 to U+201B) as quotes too, so each of them is doubled like the ASCII one: a user name
// spelt with U+2019 for its apostrophe cannot end the string early.
std::string QuotePowerShell(std::string_view text);
// The text as one single-quoted word of a POSIX shell: a single quote inside closes the word, is
// given escaped and opens it again ('\''); nothing else is special between single quotes.
std::string QuotePOSIX(std::string_view text);
// A Windows program path ("C:\Tools\yeld.exe" or "c:/tools/yeld.exe") as the quoted path a WSL
// shell runs it by ('/mnt/c/Tools/yeld.exe'); empty for a path that names no drive.
std::string WSLExecutable(std::string_view path);
// One argument quoted by the standard Windows rules for a command line.
std::string QuoteWindowsArg(std::string_view arg);
// The whole Windows command line: program and arguments, each quoted, joined by spaces.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace yeld::procrun

namespace yeld::procrun {
// The absolute path of the running program.
Result<std::string> SelfExecutable();
}  // namespace yeld::procrun
