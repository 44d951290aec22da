// The window program's command line and its run: flags, the size check, the back end, the
// summary printed by --smoke, and the window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "gui/api.h"
#include "procrun/env.h"

namespace yeld::gui {

struct Flags {
  bool Smoke = false;
  bool Onboarding = false;
  bool StartTray = false;
  int64_t Width = 1040;
  int64_t Height = 700;
  std::string Page;
  std::vector<std::string> Positional;
  // The arguments as given, handed to a window already open.
  std::vector<std::string> Args;
};

// Flags with one or two dashes, a value after "=" or as the next argument, as Go's flag package
// reads them: parsing stops at "--" or the first argument that is not a flag.
struct Parsed {
  Flags flags;
  bool help = false;
  Error err;
};
Parsed ParseFlags(const std::vector<std::string>& args);
// The usage text printed with a flag error or a request for help.
std::string Usage();

// The page a launch's arguments ask for: the first --page (or -page) value, normalised; empty
// when there is none. Scanning stops at "--".
std::string PageFromArgs(const std::vector<std::string>& args);

// What opens the window: given the back end and the flags, runs it until it is closed.
using WindowRunner = std::function<Error(API& api, const Flags& flags, const procrun::Env& env)>;

// The whole program after its own name; writes --smoke's line to out and failures to err.
// Returns the exit status.
int Run(const std::vector<std::string>& args, const procrun::Env& env, std::string* out,
        std::string* err, const WindowRunner& window);

}  // namespace yeld::gui
