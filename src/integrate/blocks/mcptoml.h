// The system's parts of a host's TOML file as marked blocks: Codex's MCP server entry between
// "# yeld:mcp:begin (managed by yeld init)" and "# yeld:mcp:end", and the hooks blocks of hosts
// configured by a TOMLHookAdapter. A block is recognised again, refreshed by rewriting only the
// executable's path, and removed only when that leaves the user's settings as they were.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "integrate/engine/engine.h"

namespace yeld::integrate::blocks {

inline constexpr std::string_view kMCPBegin = "# yeld:mcp:begin (managed by yeld init)";
inline constexpr std::string_view kMCPEnd = "# yeld:mcp:end";

// A string as the TOML writer renders it: a literal string when it can be one, else a basic
// string with escapes.
std::string TOMLString(std::string_view s);

struct Range {
  long start = -1, end = -1;
};
Result<Range> MCPBlockRange(std::string_view text);

// The Codex MCP block planned on the file's unchanged read.
Read PlanMCPTOML(const std::string& executable, bool uninstall, Change read);

// One hooks block of a host (Kimi, Vibe).
struct TOMLHookAdapter {
  std::string agent;
  std::string block;
  std::string detail;
  std::string unmarked;
  // Each entry's keys and TOML literals, without "command".
  std::vector<std::vector<std::pair<std::string, std::string>>> entries;
  std::vector<std::string> names;
  std::function<bool(const toml::table&)> owns;

  Read plan(const Scope& scope, const std::string& path, const std::string& command,
            bool uninstall) const;
};

// The file parsed without the marked block of id, and the file as first read.
struct TOMLBase {
  toml::table rest;
  Change read;
};
Result<TOMLBase> NativeSpecialTOMLBase(const Scope& scope, const std::string& path, const std::string& id);

// A user-scope scope turned into a project scope rooted at the path's volume root.
Scope NativeSpecialScope(const Scope& scope, const std::string& path);
// The two reads of one plan saw the same file.
Error NativeSpecialOriginal(const Change& planned, const Change& earlier);

}  // namespace yeld::integrate::blocks
