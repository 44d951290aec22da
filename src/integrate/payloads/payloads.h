// The files the integration installs into agent hosts (the skill, the instruction text, the plugin
// modules and their manifests, the Hermes plugin, the WorkBuddy export), compiled into the program
// byte for byte from src/integrate/payloads/files. Paths are the files' relative paths there, with
// forward slashes ("plugins/cline/velmoria.ts"). Everything here is read-only and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::payloads {

struct File {
  std::string_view path;
  std::string_view bytes;
  std::string_view sha256;  // of `bytes`, 64 lower-case hexadecimal digits
};

// Every embedded file, sorted by path.
std::span<const File> Files();

// The file at `path`, or nullptr.
const File* Find(std::string_view path);

// The bytes at `path`, or an error naming the path.
Result<std::string_view> Read(std::string_view path);

// Well-known paths.
inline constexpr std::string_view kSkillPath = "skill/SKILL.md";
inline constexpr std::string_view kInstructionsPath = "instructions/YELD.md";
inline constexpr std::string_view kBridgePath = "plugins/bridge/transport.ts";
inline constexpr std::string_view kClinePath = "plugins/cline/velmoria.ts";
inline constexpr std::string_view kKiloCodePath = "plugins/kilocode/velmoria.ts";
inline constexpr std::string_view kOpenCodePath = "plugins/opencode/index.ts";
inline constexpr std::string_view kPiPath = "plugins/pi/index.ts";
inline constexpr std::string_view kOpenClawPath = "plugins/openclaw/index.ts";
inline constexpr std::string_view kOpenClawPackagePath = "plugins/openclaw/package.json";
inline constexpr std::string_view kOpenClawManifestPath = "plugins/openclaw/openclaw.plugin.json";
inline constexpr std::string_view kHermesPluginPath = "plugins/hermes/__init__.py";
inline constexpr std::string_view kHermesManifestPath = "plugins/hermes/plugin.yaml";
inline constexpr std::string_view kWorkBuddySetupPath = "plugins/workbuddy/SETUP.md";
inline constexpr std::string_view kWorkBuddySourcesPath = "plugins/workbuddy/sources.json";
inline constexpr std::string_view kMiniMaxManifestPath = "plugins/minimax/.minimax-plugin/plugin.json";
inline constexpr std::string_view kMiniMaxHooksPath = "plugins/minimax/hooks/hooks.json";
inline constexpr std::string_view kMiniMaxRelayPath = "plugins/minimax/mcp.mjs";
inline constexpr std::string_view kDeepSeekHooksPath = "plugins/deepseek/hooks.json";
inline constexpr std::string_view kDeepSeekPatchPath = "plugins/deepseek/cordis.patch.yml";
inline constexpr std::string_view kDeepSeekObserverPath = "plugins/deepseek/index.ts";
inline constexpr std::string_view kDeepSeekPackagePath = "plugins/deepseek/package.json";

// The skill text every host gets, and the owned instruction text (the body of every marked
// instruction block and the content of the owned instruction files).
std::string_view SkillMarkdown();
std::string_view InstructionText();
// The icon of the MiniMax Code plugins: a 64 by 64 PNG of a cairn, drawn when first asked for
// rather than kept as a binary file; the same bytes every time.
std::string_view MiniMaxIcon();

// Markers inside the plugin templates.
inline constexpr std::string_view kBridgeMarker = "/* YELD_BRIDGE */";
inline constexpr std::string_view kSettingsMarker = "__YELD_SETTINGS__";

// A bridge-based template as installed: every bridge marker replaced by the whole transport,
// then every "export function " turned into "function ", so the module keeps only its default
// export. Fails when the template or the transport is not embedded.
Result<std::string> PluginTemplate(std::string_view path);

// The inline settings of a self-contained payload: {"executable":...,"guard":...}, compact,
// without HTML escaping; for a Python target the same text once more as a JSON string literal,
// with <, > and & written as \u003c, \u003e, \u0026. Fails for an executable that is not UTF-8.
Result<std::string> InlineSettings(std::string_view executable, bool guard, bool python);

// `tmpl` with every settings marker replaced by `settings`.
std::string FillSettings(std::string_view tmpl, std::string_view settings);

// The runtime settings file of a bridge-based payload: {"executable":...,"guardRM":...}, compact,
// without HTML escaping, and a line feed.
Result<std::string> RuntimeSettings(std::string_view executable, bool guard_rm);

}  // namespace yeld::payloads
