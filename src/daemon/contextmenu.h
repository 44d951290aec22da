// The receiver of file-manager actions: a short-lived yeldd that turns a menu verb and the
// selected paths into runs of yeld, writes the per-path outcome to context-menu/last-result.txt
// in the data directory, shows one toast with the summary and exits. The selection comes on the
// command line (--context-menu), NUL-separated on standard input (--context-menu-stdin), or, on
// Windows, dropped by Explorer onto the drop target of the classic menu's verb
// (--context-menu-server).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "i18n/language.h"

namespace yeld::daemon::contextmenu {

inline constexpr size_t kStdinLimit = size_t{64} << 20;

// One selection a drop delivers: its paths in Explorer's order, or why none could be read.
struct DropSelection {
  std::vector<std::string> paths;
  Error err;
};
// The drop server's waits for Explorer: for the selection, then for the release of the target.
inline constexpr std::chrono::seconds kDropWait{60};

struct Deps {
  // Runs a program: its combined output, and an error when it could not start or failed.
  std::function<std::pair<std::string, Error>(const std::string& program, const std::vector<std::string>& args)> run;
  // Shows one toast.
  std::function<Error(std::string_view title, std::string_view body)> notify;
  // The user-interface language, resolved once per action.
  std::function<i18n::Language()> language;
  // The data directory, where the result file goes.
  std::function<Result<std::string>()> data_dir;
  // Reads standard input: at most limit bytes; a writer that does not finish in time is cut off.
  std::function<Result<std::string>(size_t limit)> read_stdin;
  // Serves the drop target of one COM class for one use: waits for a selection, hands it to
  // `handle`, then waits for Explorer's release; the waits' errors join handle's result.
  std::function<Error(const std::string& class_id, const std::function<Error(const DropSelection&)>& handle)>
      serve_drop;
};

// The yeld arguments for the receiver's arguments (yeld's absolute path, verb, paths).
Result<std::vector<std::string>> menuCommand(const std::vector<std::string>& args);

// --context-menu: the arguments are yeld's path, the verb and one or more paths.
Error Run(const std::vector<std::string>& args, const Deps& deps);
// --context-menu-stdin: the arguments are yeld's path and the verb; the paths come on stdin.
Error RunFromStdin(const std::vector<std::string>& args, const Deps& deps);

// --context-menu-server: the arguments are yeld's path and a verb of the drop-target classes.
Error RunDropServer(const std::vector<std::string>& args, const Deps& deps);
// The COM class of a drop-target verb ("1d", "7d", "30d", "bury", "spare"); empty for others.
std::string dropTargetClass(std::string_view verb);

// The selection on standard input: split at NULs, empty pieces skipped, all valid UTF-8.
Result<std::vector<std::string>> readStdinPaths(const Deps& deps);

// The summary line of a per-path verb.
std::string selectionSummary(const i18n::Language& lang, std::string_view verb, int ok, int failed);

// The receiver as yeldd runs it: yeld through the process runner, the desktop's toast, the
// configured language, the data directory of the environment and the process's standard input.
Deps ProcessDeps();

// Platform: whether path is an absolute path to the yeld program, and the message when not.
bool IsYeldProgram(std::string_view path);
std::string_view YeldProgramRequirement();
// Registers the drop target of class_id and serves one drop, as Deps::serve_drop does; an error
// where the system has no COM.
Error ServeDropTarget(const std::string& class_id, const std::function<Error(const DropSelection&)>& handle);
// Reads the process's standard input as Deps::read_stdin does, giving up when the writer has not
// closed it within timeout.
Result<std::string> ReadProcessStdin(size_t limit, std::chrono::milliseconds timeout);

}  // namespace yeld::daemon::contextmenu
