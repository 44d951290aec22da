// The system's MCP server entry in a host's configuration: always the member "velmoria" of the
// host's server table, running this program with the one argument "mcp". The codecs write and
// recognise the entry in each family of hosts; an entry that is not ours is never overwritten,
// and uninstall leaves it in place.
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

inline constexpr std::string_view kServerName = "velmoria";

// The command and arguments run this program's MCP server.
bool IsYeldMCP(std::string_view command, std::span<const std::string> args,
               PathRules rules = HostPathRules());

struct MCPEntryCodec {
  // The new entry (compact JSON) for the executable; current is an owned entry or nullopt.
  std::function<Result<std::string>(std::string_view executable,
                                    const std::optional<std::string>& current)>
      Encode;
  std::function<bool(std::string_view entry)> Owned;
};

// {"type"?, "command", "args"}; type must be "" or "stdio".
MCPEntryCodec CommandArgsMCP(std::string type = "");
// {"type":"local","command":[exe,"mcp"]}.
MCPEntryCodec CommandArrayMCP();

struct MCPConfigTarget {
  std::string Format;  // "json" when empty
  std::vector<std::string> ServerPath;
  MCPEntryCodec Codec;
};

Read PlanMCPConfig(const Scope& scope, const std::string& path, const MCPConfigTarget& target,
                   const std::string& executable, bool uninstall);
// The entry in a plain JSON file's top-level mcpServers, from the file's unchanged read.
Read PlanMCPJSON(const std::string& executable, bool uninstall, Change read);
bool OwnedMCPJSONEntry(std::string_view entry);
// The member at path of a JSON document (nullopt when a step is missing).
Result<std::optional<std::string>> ConfigMember(std::string_view document,
                                                std::span<const std::string> path);

}  // namespace yeld::integrate::blocks
