// The system's entries in a host's hooks.json, whose top-level "hooks" object maps event names to
// groups of a matcher and handlers; whether the delete-guard hook is installed and covers every
// shell tool of the host; and the PreToolUse command of a refresh, which keeps an installed
// guard rather than turning it back into a notice.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "integrate/engine/engine.h"

namespace yeld::integrate::blocks {

struct HookEvent {
  std::string Event;
  std::string Matcher;
  std::string Handler;  // raw JSON object
  bool Optional = false;
};

using HandlerTest = std::function<bool(std::string_view)>;
using HandlerNote = std::function<std::string(std::string_view)>;

Read PlanHooks(const Scope& scope, const std::string& path, const std::vector<HookEvent>& events,
               const HandlerTest& owned, const HandlerNote& note, bool uninstall);

// Whether the handler is the full delete guard of the host (no --notice-only, no --event).
bool GuardHook(std::string_view handler, std::string_view host);

struct GuardStatus {
  bool registered = false;
  bool complete = false;
};
// From the files as read during planning.
GuardStatus GuardRMStatus(const std::vector<Change>& changes, std::string_view host);

// The PreToolUse command: unchanged when the guard is asked for or already installed, else
// with " --notice-only".
Result<std::string> GraveNoticeCommand(const Scope& scope, const std::string& path,
                                       std::string_view host, const std::string& command);

}  // namespace yeld::integrate::blocks
