// The program yeldd: its command line, the order in which the modes are chosen, the directory
// overrides, the daemon log and the one-shot round. The modes built by other components (the
// tray, the supervisor, the usage report sender, the Explorer receivers) are reached through
// EntryOptions; an unset one reports that it is not built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "daemon/log.h"
#include "daemon/resident.h"
#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::daemon {

struct Flags {
  std::string home;
  std::string config_dir;
  bool once = false;
  bool context_menu = false;
  bool context_menu_server = false;
  bool context_menu_stdin = false;
  bool tray = true;
  bool supervise = false;
  bool managed = false;
  bool version = false;
  std::string usage_report;
  std::vector<std::string> positional;
};

// Parses the flags (one or two leading hyphens; a value after "=" or as the next argument; a
// boolean alone, or with =true / =false). Status 2 with the parser's message for a bad flag, 0
// with only the usage for -h or -help, -1 when the flags parsed.
int ParseFlags(const std::vector<std::string>& args, Flags& flags, std::string& message);
// Each flag with its help text and default.
std::string Usage();
// A flag's help text as this platform words it; nullopt for a flag that does nothing here, left
// out of the usage (the Explorer modes on Linux).
std::optional<std::string_view> FlagHelp(std::string_view name);

enum class ExplorerMode { kStdin, kServer, kAction };

struct EntryOptions {
  // The lifecycle service of the data directory; app::Open when unset.
  std::function<Result<lifecycle::Service>(const procrun::Env&)> open;
  ResidentOptions resident;
  // The tray: runs the resident with an icon until quit or the context ends, handing the resident
  // in force to `running` as Serve does. Unset: the resident runs without.
  std::function<Error(const lifecycle::Service&, Log&, ResidentOptions&, const Context&,
                      const std::function<void(Resident*)>& running)>
      tray;
  std::function<Error(const std::string& data_dir)> supervise;
  std::function<Error(const std::string& data_dir, const std::function<Error()>& run)> managed;
  std::function<Error(const std::string& reservation)> usage_report;
  std::function<Error(ExplorerMode, const std::vector<std::string>& positional)> explorer;
  // Installs the handling of termination requests (SIGTERM, console close); the callback asks
  // the daemon to stop. Unset: none is installed.
  std::function<void(std::function<void()>)> on_terminate;
  // Where the parser's messages and the modes' failures go.
  std::function<void(const std::string&)> print_error;
  // Where --version prints "yeldd version <version>".
  std::function<void(const std::string&)> print_out;
  std::string version;
};

// The whole program: the process's exit status.
int Main(const std::vector<std::string>& args, EntryOptions options);

// The one-shot round: one tick, its lines in the log. False when the round failed.
bool RunOnce(const lifecycle::Service& service, Log& log, const TickOptions& options);

// Installs the platform's termination handling (a signal thread on Linux, a console handler on
// Windows).
void OnTerminate(std::function<void()> stop);
// The program's arguments after its name, as UTF-8 (on Windows from the wide command line, an
// argument with no UTF-8 form being an error).
Result<std::vector<std::string>> ProgramArguments(int argc, char** argv);
// Sets a variable of this process's environment, inherited by every program it starts.
void SetProcessEnv(const std::string& name, const std::string& value);

}  // namespace yeld::daemon
