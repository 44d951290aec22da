#include "integrate/payloads/payloads.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/quote.h"

namespace yeld::payloads {
namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t next = text.find(from, at);
    if (next == std::string_view::npos) break;
    out.append(text.substr(at, next - at));
    out.append(to);
    at = next + from.size();
  }
  out.append(text.substr(at));
  return out;
}

Result<std::string> JsonString(std::string_view text) {
  try {
    return nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error(fmt::format("{} is not valid UTF-8", Quote(text))));
  }
}

Result<std::string> SettingsObject(std::string_view executable, std::string_view flag_name,
                                   bool flag) {
  auto exe = JsonString(executable);
  if (!exe) return std::unexpected(exe.error());
  std::string out = "{\"executable\":";
  out.append(*exe);
  out.append(",\"");
  out.append(flag_name);
  out.append("\":");
  out.append(flag ? "true" : "false");
  out.push_back('}');
  return out;
}

}  // namespace

const File* Find(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string_view> Read(std::string_view path) {
  if (const File* f = Find(path)) return f->bytes;
  return std::unexpected(Error(fmt::format("payload {} is not embedded", Quote(path))));
}

std::string_view SkillMarkdown() { return Find(kSkillPath)->bytes; }
std::string_view InstructionText() { return Find(kInstructionsPath)->bytes; }

Result<std::string> PluginTemplate(std::string_view path) {
  auto tmpl = Read(path);
  if (!tmpl) return std::unexpected(tmpl.error());
  auto bridge = Read(kBridgePath);
  if (!bridge) return std::unexpected(bridge.error());
  return ReplaceAll(ReplaceAll(*tmpl, kBridgeMarker, *bridge), "export function ", "function ");
}

Result<std::string> InlineSettings(std::string_view executable, bool guard, bool python) {
  auto text = SettingsObject(executable, "guard", guard);
  if (!text || !python) return text;
  auto quoted = JsonString(*text);
  if (!quoted) return quoted;
  return ReplaceAll(ReplaceAll(ReplaceAll(*quoted, "<", "\\u003c"), ">", "\\u003e"), "&",
                    "\\u0026");
}

std::string FillSettings(std::string_view tmpl, std::string_view settings) {
  return ReplaceAll(tmpl, kSettingsMarker, settings);
}

Result<std::string> RuntimeSettings(std::string_view executable, bool guard_rm) {
  auto text = SettingsObject(executable, "guardRM", guard_rm);
  if (text) text->push_back('\n');
  return text;
}

}  // namespace yeld::payloads
