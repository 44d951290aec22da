// The steps of RunEvent, exposed to the gateway's own files and tests.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "hook/delivery.h"
#include "hook/hook.h"
#include "jsonio/value.h"
#include "procrun/env.h"

namespace yeld::hook {

const procrun::Env& EnvOf(const Engine& engine);

// How the agent's shell writes this program in what it is told, asked for when a text needs it:
// as the delete guard writes it for that shell (a POSIX shell unless PowerShell or cmd is
// named), so that the commands of the context and of a denial run alike.
std::function<std::string()> programFor(const Engine& engine, std::string_view shell = {});

struct Prepared {
  delivery d;
  Error err;
};
// What an event tells the agent: the delete guard or grave notices before a tool runs, the
// event's own handling and grave notices for every other event.
Prepared prepareEvent(const Engine& engine, const HookRunner* runner, const Event& event);

// The event's own handling (everything but PreToolUse), over the engine whose service waits for
// ledger locks as long as this event may.
Prepared handleEvent(const Engine& engine, const HookRunner* runner, const Event& event);
// Records what the written answer told: grave notices seen, cleanup markers, receipts and
// proposals.
void acknowledgeTold(const Engine& engine, const delivery& d, const std::string& session);

// RunEvent with the preparation given.
using Preparer = std::function<Prepared(const Engine&, const HookRunner*, const Event&)>;
void runEvent(const Engine& engine, Output& out, const HookRunner* runner, const Agent& agent,
              Event event, const Preparer& prepare);

// The shell the owner declared for the agent in agent_shells (codex_windows_shell for "codex"),
// put in place of "uncertain" on a PreToolUse event the guard may judge. Fails only when the
// configuration cannot be loaded; loads nothing for any other event.
Error configureAgentGuard(std::string_view agent, Event& event, const procrun::Env& env);

// For hosts that run a shell they do not name: takes the tool input's command and marks the
// shell "uncertain" only when the payload and the tool input show that the call runs in the
// local runtime (a native working directory: a drive path where agents' paths are Windows
// paths, an absolute POSIX one elsewhere); otherwise sets the reason the guard stays out. The
// second form takes this target's paths.
void declareShell(const jsonio::Value& payload, const jsonio::Value& tool_input, Event& event,
                  bool windows_paths);
void declareShell(const jsonio::Value& payload, const jsonio::Value& tool_input, Event& event);

}  // namespace yeld::hook
