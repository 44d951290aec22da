#include "integrate/hosts/plugin_payload.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integrate/blocks/mcp.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/registry.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::hosts {
namespace {

bool posix() { return blocks::HostPathRules() == blocks::PathRules::kPOSIX; }

}  // namespace

Result<std::string> PluginPayload(const Scope& scope, const std::string& path, std::string_view tmpl,
                                  const std::string& executable) {
  const std::array<std::string, 1> args{"mcp"};
  if (!blocks::IsYeldMCP(executable, args) || !pathutil::IsAbs(executable)) {
    return Fail(Error(posix() ? "plugin requires an absolute yeld path" : "plugin requires an absolute yeld.exe path"));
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

namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// {"executable": string, "guardRM": bool}, either member optional.
std::optional<bool> storedGuard(std::string_view bytes, bool& valid) {
  nlohmann::json v = nlohmann::json::parse(bytes, nullptr, false);
  valid = v.is_object() && (!v.contains("executable") || v["executable"].is_string()) &&
          (!v.contains("guardRM") || v["guardRM"].is_boolean());
  if (!valid || !v.contains("guardRM")) return std::nullopt;
  return v["guardRM"].get<bool>();
}

std::string activationDetail(const std::string& host) {
  std::string prefix = "YELD_";
  for (char ch : host) prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  prefix += '_';
  return prefix;
}

}  // namespace

Result<Plan> PlanPlugin(const Scope& scope, const std::string& root, const std::string& host,
                        const std::string& id, std::string_view tmpl, const std::string& relative,
                        const std::string& executable, bool uninstall) {
  const std::string plugin = Join(root, relative);
  const std::string folder = parentOf(plugin);
  const std::string settings =
      host == "openclaw" ? Join(folder, "runtime.json") : Join(Join(folder, "velmoria"), host + ".json");
  for (const std::string& f : {plugin, settings}) {
    if (Error err = CheckInside(scope, parentOf(root), {f, f + ".velmoria-asset", f + ".bak"})) return Fail(err);
  }
  Read current = ReadIntegrationChange(scope, settings);
  if (current.err) return Fail(current.err);
  bool guard = scope.GuardRM;
  if (current.change.existed) {
    bool valid = false;
    std::optional<bool> stored = storedGuard(current.change.orig, valid);
    if (!valid && !uninstall) return Fail(Errorf("{}: invalid plugin runtime settings", settings));
    if (stored.value_or(false)) guard = true;
  }
  const std::array<std::string, 1> args{"mcp"};
  if (!uninstall && (!blocks::IsYeldMCP(executable, args) || !pathutil::IsAbs(executable))) {
    return Fail(Error(posix() ? "plugin needs an absolute yeld path" : "plugin needs an absolute yeld.exe path"));
  }
  auto runtime = payloads::RuntimeSettings(uninstall ? std::string_view() : std::string_view(executable), guard);
  if (!runtime) return Fail(runtime.error());
  auto payload = payloads::PluginTemplate(tmpl);
  if (!payload) return Fail(payload.error());
  ManagedAsset settingsAsset{settings, host + "-runtime", host, "1", *runtime};
  ManagedAsset pluginAsset{plugin, id, host, "1", *payload};
  pluginAsset.Activation = true;
  auto planned = PlanManagedAssets(scope, uninstall, {settingsAsset, pluginAsset});
  if (!planned || uninstall) return planned;
  const std::string prefix = activationDetail(host);
  // Linux has no Windows filesystem to name.
  std::string format = blocks::HostPathRules() == blocks::PathRules::kWindows
                           ? "after verifying all observed tools use the local Windows filesystem, launch the host "
                             "with %sLOCAL=1; guard also requires %sSHELL=bash or powershell matching the actual "
                             "shell; unknown/remote backends remain skipped"
                           : "after verifying all observed tools use the local filesystem, launch the host with "
                             "%sLOCAL=1; guard also requires %sSHELL=bash or powershell matching the actual shell; "
                             "unknown/remote backends remain skipped";
  if (host == "openclaw") format += "; set YELD_OPENCLAW_CWD to the verified workspace when hook context has no directory";
  auto display = Describe(format, {prefix, prefix});
  for (Change& c : *planned) {
    if (c.Path != plugin || c.Action == "preserve") continue;
    c.display = display;
    c.Detail = display->Text();
  }
  return planned;
}

Read PlanPluginRules(const Scope& scope, const std::string& path, const std::string& host, bool uninstall) {
  if (Error err = CheckInside(scope, parentOf(path), {path, path + ".bak"})) return {{}, err};
  Read read = ReadIntegrationChange(scope, path);
  if (read.err) return read;
  const std::string& text = read.change.orig;
  const std::string begin = fmt::format("<!-- yeld:{}:begin -->", host);
  const std::string end = fmt::format("<!-- yeld:{}:end -->", host);
  auto range = MarkdownMarkedRange(text, begin, end);
  if (!range) return {read.change, Errorf("{}: {}", path, range.error().Message())};
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string body(InstructionText());
  size_t a = body.find_first_not_of(" \t\r\n");
  size_t b = body.find_last_not_of(" \t\r\n");
  body = a == std::string::npos ? "" : body.substr(a, b - a + 1);
  std::string block;
  for (char ch : fmt::format("{}\n{}\n{}", begin, body, end)) {
    if (ch == '\n') {
      block += eol;
    } else {
      block += ch;
    }
  }
  std::string next;
  if (range->start < 0) {
    if (uninstall) return read;
    bool bare = text.empty() || text == "\xEF\xBB\xBF" || text.ends_with('\n');
    next = text + (bare ? "" : eol) + block + eol;
  } else {
    size_t after = static_cast<size_t>(range->end);
    // Removal takes the line end the block was installed with too, so the user's file comes back
    // as it was rather than one blank line longer per installation.
    if (uninstall) {
      if (text.compare(after, 2, "\r\n") == 0) {
        after += 2;
      } else if (text.compare(after, 1, "\n") == 0) {
        after += 1;
      }
    }
    next = text.substr(0, static_cast<size_t>(range->start)) + (uninstall ? "" : block) + text.substr(after);
  }
  SetIntegrationData(read.change, next);
  if (uninstall && next.empty()) {
    read.change.Action = "remove";
    read.change.del = true;
    read.change.Detail = "only held Cairnbox's block";
  }
  return read;
}

}  // namespace yeld::integrate::hosts
