// The system's hook entries in a host's JSON, JSONC or YAML settings file, where each event name
// maps to a list of entries, and the rule that tells the system's own entries from the user's: a
// hook is ours exactly when it runs our program's `hook <host>` command. Planning adds what is
// missing, refreshes our entries in place and removes them on uninstall; an entry that is not
// ours is never touched.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrate/blocks/pathrules.h"
#include "integrate/engine/engine.h"

namespace yeld::integrate::blocks {

struct HookRegistration {
  std::string Event;
  std::string Matcher;  // empty: no matcher member
  std::string Handler;  // the whole handler object, raw JSON
  bool Optional = false;  // refresh an owned handler but add none
};

struct HookConfig {
  std::string Host;
  std::string Shape;   // "grouped", "flat" or "root"
  std::string Format;  // "json" when empty
  std::vector<HookRegistration> Registrations;
  std::vector<std::string> CommandFields;  // {"command"} when empty
  std::vector<std::string> Events;         // accepted after --event
  std::string Defaults;                    // raw JSON object of top-level members, or empty
  std::optional<std::vector<std::string>> Container;
  std::vector<std::string> EnableMember;
  std::function<bool(std::string_view)> Owns;
  PathRules Rules = HostPathRules();

  bool owns(std::string_view handler) const;
  bool ownsCommand(std::string_view command, std::span<const std::string> args, bool hasArgs) const;
  std::vector<std::string> containerPath() const;
  std::vector<std::string> commandFields() const;
};

Read PlanHookConfig(const Scope& scope, const std::string& path, const HookConfig& config,
                    bool uninstall);

// Splits a command line into words; nullopt for a line refused (a shell operator outside
// quotes, a quote left open). Quotes have no escapes.
std::optional<std::vector<std::string>> ShellWords(std::string_view line);
bool OwnedHookArgs(std::span<const std::string> args, std::string_view host,
                   std::span<const std::string> events);
bool OwnedHookExec(std::string_view program, std::span<const std::string> args,
                   std::string_view host, std::span<const std::string> events,
                   PathRules rules = HostPathRules());
// The words after the program when the line is an owned command line.
std::optional<std::vector<std::string>> OwnedHookCommandArgs(std::string_view line,
                                                            std::string_view host,
                                                            std::span<const std::string> events,
                                                            PathRules rules = HostPathRules());
bool OwnedHookCommand(std::string_view line, std::string_view host,
                      std::span<const std::string> events, PathRules rules = HostPathRules());

}  // namespace yeld::integrate::blocks
