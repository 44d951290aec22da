// The agent hook gateway: one host event from standard input to one answer on standard output.
// A host runs `yeld hook <agent>` once per event; its dialect (an Adapter) decodes the payload
// into a normalised Event, the pipeline acts on it and the dialect encodes the answer. The
// gateway never blocks an agent because of its own trouble: every failure ends in the host's
// neutral answer (its fallback) and, but for a skipped event, a line in hook.log.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::lifecycle {
struct Service;
}  // namespace yeld::lifecycle

namespace yeld::hook {

// "hook event skipped": a dialect ignores the event; the host gets its fallback, nothing is
// logged.
extern const Error ErrEventSkipped;

// The most a payload may have.
inline constexpr std::size_t kMaxInput = 4u << 20;

// What the command line names.
struct Invocation {
  std::string Agent;  // the hook subcommand's name
  std::string Event;  // --event: the host's event name for payloads that omit it
  // The hook process's environment, which some hosts' users attest facts in; the process's own
  // when null.
  const procrun::Env* Env = nullptr;
};

// The normalised event. Dialects fill everything but Host and NoticeOnly.
struct Event {
  std::vector<std::string> References;  // paths the tool call names (read or written)
  bool Writing = false;                 // the tool writes References
  bool NoticeOnly = false;              // advisory context only: no deletion guard
  std::string Host;                     // the registered agent name
  std::string HostEvent;                // the host's own event name where it differs from Name
  std::string Tool;
  bool DeferContext = false;  // the host cannot take context at this event
  // "SessionStart", "PreToolUse", "PostToolUse", "PostToolUseFailure", "Stop", "SessionEnd" or
  // "Context"; a host may send others, which are handled as nothing in particular.
  std::string Name;
  std::string Session;
  std::string Cwd;
  std::string Source;
  std::vector<std::string> Paths;  // files the tool wrote (absolute, or relative to Cwd)
  std::string Command;             // the command of a PreToolUse shell tool
  std::string Patch;               // the apply_patch text of a PreToolUse patch tool
  // "bash", "powershell", "cmd", "uncertain" (a shell the host runs but cannot name) or empty.
  std::string Shell;
  bool ShellDeclared = false;  // Shell came from the configuration's agent_shells
  std::string SkipReason;      // why the deletion guard must not judge Command
  bool CanContinue = false;    // the host takes an answer that keeps the agent going
  bool StopActive = false;     // a stop hook already made the agent continue once
};

// The answer a dialect encodes.
struct Result {
  bool Deny = false;
  std::string Reason;
  std::string Context;
  bool Continue = false;  // keep the agent going with Context as the reason
};

// One host's dialect. Implementations hold no state.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The payload as a normalised event, or an error (ErrEventSkipped for an ignored event).
  virtual yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const = 0;
  // The host's answer; empty bytes mean that nothing is written.
  virtual yeld::Result<std::string> Encode(const Event& event, const Result& result) const = 0;
  // The host's neutral answer, written whenever anything fails.
  virtual std::string Fallback(const Event& event) const = 0;
};

// ---- Capabilities, as the set-up and diagnostics commands show them.

struct Target {
  std::string Host, Distribution, Version, Scope;
};

enum class SupportLevel { kNone, kLimited, kSupported };
std::string_view LevelName(SupportLevel level);  // "", "limited", "supported"

struct Verification {
  hook::Target Target;
  std::string Evidence;
};

struct Support {
  SupportLevel Level = SupportLevel::kNone;
  std::string Detail;
  hook::Target Target;
  hook::Verification Verification;
};

// Evidence, and the verification target's host, version and scope, all present.
bool ActuallyVerified(const Support& support);

struct Capabilities {
  hook::Target Target;
  Support GraveNotice, DeleteGuard, WriteObservation, SessionStart, Stop, SessionEnd, Context, MCP,
      Skill;
};

// The JSON forms: {"level","detail"?,"target","verification","actuallyVerified"} and
// {"target","graveNotice",...,"skill"}.
std::string SupportJSON(const Support& support);
std::string CapabilitiesJSON(const Capabilities& capabilities);

struct Agent {
  std::string Name;
  std::shared_ptr<const hook::Adapter> Adapter;
  hook::Capabilities Capabilities;
};

// ---- The registry, filled once before the hook command is built.

// Stores the agent with its grave-notice support derived from its other capabilities. A name
// that does not begin with a lower-case ASCII letter and go on with lower-case letters, digits
// or "-", the names "finish" and "audit", a missing adapter and a second registration of a name
// each end the program.
void Register(Agent agent);
// Declares the agents `names`, which `build` makes together (a family of hosts that share an
// adapter) and registers on the first lookup of one of them or listing of all: a hook run builds
// only its own host's. Names are checked as Register checks them, at once; a build that makes
// other names than declared ends the program.
void RegisterLater(std::vector<std::string> names, std::vector<Agent> (*build)());
std::optional<Agent> Lookup(std::string_view name);
// Every registered agent, by name in byte order.
std::vector<Agent> Agents();
// Registers the built-in dialects; later calls do nothing.
void RegisterDialects();

// ---- Reading and decoding.

// Reads from the reader, which returns the bytes it put into the buffer (0 at the end of the
// input). More than kMaxInput bytes fail with "hook input exceeds 4194304 bytes".
using Reader = std::function<yeld::Result<std::size_t>(char* buffer, std::size_t size)>;
yeld::Result<std::string> ReadInput(const Reader& reader);

// The payload with every lone UTF-16 surrogate escape inside its strings ("\ud800" without a low
// half, or a low half alone) written as "\ufffd"; nullopt when it has none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view payload);

// Refuses a payload over kMaxInput bytes, drops a leading UTF-8 byte-order mark, reads lone
// surrogate escapes as U+FFFD and lets the adapter decode the rest.
yeld::Result<Event> Decode(const Adapter& adapter, std::string_view payload,
                           const Invocation& inv);

// ---- Answers.

// Where the answer goes: Write returns how many bytes it wrote.
class Output {
 public:
  virtual ~Output() = default;
  virtual yeld::Result<std::size_t> Write(std::string_view bytes) = 0;
};

// Writes the adapter's fallback; a failure while producing or writing it is swallowed.
void WriteFallback(const Adapter& adapter, Output& out, const Event& event);

// What the gateway acts on: the data directory and the trust store of project rules. Event
// handling beyond the delete guard and grave notices reaches the ledger through the lifecycle
// service and the automatic-registration engine over it; a PreToolUse event has no service.
struct Engine {
  std::string Home;
  std::string TrustStore;
  // The environment the event is handled with; the process's when null.
  const procrun::Env* Env = nullptr;
  const lifecycle::Service* Service = nullptr;
  // The service was opened without its guard: nothing that the guard decides may run, and
  // observations waiting to be replayed wait for a later event.
  bool Unguarded = false;
};

// Background work the hook command lends the gateway; either may be absent.
struct HookRunner {
  // Due work in the background when no daemon runs.
  std::function<void()> RunTick;
  // The hidden `hook finish` for the project and session; unless forced, at most once a minute.
  std::function<void(const std::string& project, const std::string& session, bool force)>
      StartFinish;
};

// Handles one decoded event and writes its answer (or, on any failure, the fallback).
void RunEvent(const Engine& engine, Output& out, const HookRunner* runner, const Agent& agent,
              Event event);

}  // namespace yeld::hook
