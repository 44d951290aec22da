#include "integrate/hosts/plugin_payload.h"

#include <array>

#include "integrate/blocks/mcp.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::hosts {

Result<std::string> PluginPayload(const Scope& scope, const std::string& path, std::string_view tmpl,
                                  const std::string& executable) {
  const std::array<std::string, 1> args{"mcp"};
  if (!blocks::IsYeldMCP(executable, args) || !pathutil::IsAbs(executable)) {
    return Fail(Error("plugin requires an absolute yeld.exe path"));
  }
  Read current = ReadIntegrationChange(scope, path);
  if (current.err) return Fail(current.err);
  const bool python = path.ends_with(".py");
  bool guard = scope.GuardRM || current.change.orig.find("\"guard\":true") != std::string::npos ||
               (python && current.change.orig.find("\\\"guard\\\":true") != std::string::npos);
  auto settings = payloads::InlineSettings(executable, guard, python);
  if (!settings) return Fail(settings.error());
  return payloads::FillSettings(tmpl, *settings);
}

}  // namespace yeld::integrate::hosts
