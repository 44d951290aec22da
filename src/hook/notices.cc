/*
 * Decides how far a host can show grave notices and which paths a tool's input names. The first is
 * a chain of checks on the host name and its declared capabilities, where the earliest match wins.
 * The second picks an ordered list of input keys by tool name and reads them through
 * NonEmptyString and Member, so a missing, non-string or empty member all count as no path. Patch
 * text goes to localPatchPaths instead.
 */
#include "hook/notices.h"

#include <algorithm>
#include <array>

#include "hook/codex.h"

namespace yeld::hook {

// The order of the checks matters: claude, codex and vibe are answered before declared is looked
// at, so their capabilities cannot change the result.
Support graveNoticeSupport(std::string_view host, const Capabilities& declared) {
  Support s;
  auto set = [&](SupportLevel level, std::string detail) {
    s.Level = level;
    s.Detail = std::move(detail);
    return s;
  };
  if (host == "claude" || host == "codex") {
    return set(SupportLevel::kSupported,
               "PreToolUse additionalContext for file/read/edit/list inputs and conservative "
               "literal shell operands; SessionStart graveyard summary");
  }
  if (host == "vibe") {
    return set(SupportLevel::kLimited,
               "Missing verified post_tool write paths only; SessionStart and pre-tool path "
               "notices unsupported");
  }
  // Must precede the list of names below: "cursor" with no Context gets kNone here, and only with
  // both Context and SessionStart available does it reach its kLimited answer.
  if (declared.Context.Level == SupportLevel::kNone ||
      declared.SessionStart.Level == SupportLevel::kNone) {
    return set(SupportLevel::kNone, "Grave-notice context delivery is unavailable");
  }
  constexpr std::array<std::string_view, 5> kWaiting = {"cursor", "deepseek-harness", "openclaw",
                                                        "hermes", "kilocode"};
  if (std::find(kWaiting.begin(), kWaiting.end(), host) != kWaiting.end()) {
    return set(SupportLevel::kLimited,
               "Verified missing tool paths wait for the Context capability's model-visible "
               "callback; observation-only SessionStart summary unsupported");
  }
  if (declared.WriteObservation.Level == SupportLevel::kNone) {
    return set(SupportLevel::kLimited,
               "SessionStart graveyard summary only; tool-path notices unsupported");
  }
  return set(SupportLevel::kLimited,
             "SessionStart summary; missing verified PostToolUse write paths or confirmed shell "
             "operands; delivery follows the Context capability");
}

const jsonio::Value* Member(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* found = nullptr;
  // The scan runs on after a match so that a repeated key yields its last value:
  // {"path":"a","path":"b"} gives "b".
  for (const auto& m : object.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Only the last duplicate is considered, so a later empty or non-string member hides an earlier
// usable one.
std::string NonEmptyString(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* v = Member(object, key);
  if (v == nullptr || v->type() != jsonio::Type::kString) return {};
  return v->AsString();
}

// Tool names are compared with their case, so "read" matches no list and gives no paths with
// writing false.
FileReferences fileReferences(std::string_view tool, const jsonio::Value& input) {
  using Keys = std::initializer_list<std::string_view>;
  // Takes at most one path, from the first key with text: {"file_path":"","path":"b"} gives "b".
  // When no key has any, writing stays false even for a writing tool.
  auto first = [&](Keys keys, bool writing) {
    FileReferences refs;
    for (std::string_view key : keys) {
      std::string value = NonEmptyString(input, key);
      if (!value.empty()) {
        refs.paths.push_back(std::move(value));
        refs.writing = writing;
        break;
      }
    }
    return refs;
  };
  auto named = [&](Keys names) { return std::find(names.begin(), names.end(), tool) != names.end(); };
  if (named({"Read", "List", "LS", "Grep", "Glob", "list_dir", "read_file", "list_directory"})) {
    return first({"file_path", "path", "directory", "target_file", "target_directory"}, false);
  }
  if (named({"Edit", "Write", "MultiEdit", "replace", "write_file", "NotebookEdit"})) {
    return first({"file_path", "notebook_path", "path"}, true);
  }
  if (named({"apply_patch", "functions.apply_patch"})) {
    // Unlike first, this marks the call as writing before any path is known, so a patch without
    // usable paths still reports a write.
    FileReferences refs{{}, true};
    for (std::string_view key : {"command", "patch", "input"}) {
      const std::string patch = NonEmptyString(input, key);
      if (patch.empty()) continue;
      // The first non-empty text settles the matter. If localPatchPaths refuses it, the list stays
      // empty and the remaining keys are not tried.
      if (auto paths = localPatchPaths(patch)) refs.paths = std::move(*paths);
      break;
    }
    return refs;
  }
  return {};
}

}  // namespace yeld::hook
