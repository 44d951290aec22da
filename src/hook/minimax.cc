// The MiniMax Code dialect, registered as "minimax-code". Its Claude-shaped payloads say where a
// tool runs, so the delete guard may act on a shell command once the owner has declared the
// agent's shell and the payload shows a local run. Only working directories already in this
// machine's form count (WSL, SSH and cloud directories are skipped), and a write counts only
// when the tool's result proves it and, where the agent rewrote the path it was given, names the
// same file.
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/notices.h"
#include "hook/paths.h"
#include "hook/pipeline.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {

namespace {

// The response stays raw here, so one with an unexpected shape does not fail the whole payload;
// readResult decodes it when a write has to be proved.
struct minimaxInput : claudeShaped {
  jsonio::Raw Response;
  std::optional<bool> IsError;
};

// The optional members tell "not sent" from false or zero: created=false and bytes_written=0 are
// still evidence of a write.
struct minimaxDetails {
  bool IsError = false;
  std::optional<bool> OK, Created;
  std::optional<std::uint64_t> BytesWritten;
  std::optional<std::string> Diff;
};

// Holds both forms of result: one carries Details and Content, the other Type, FilePath and
// StructuredPatch. The two spellings of the error flag have a member each, so neither can
// overwrite the other.
struct minimaxResult {
  bool IsError = false, IsErrorSnake = false;
  std::vector<jsonio::Raw> Content;
  std::optional<minimaxDetails> Details;
  std::string Type, FilePath;
  jsonio::List<jsonio::Raw> StructuredPatch;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
// The schemas belong to yeld::jsonio, so the hook namespace is closed around them. They must come
// before the first Decode of these types below.
template <>
struct Schema<hook::minimaxInput> {
  using T = hook::minimaxInput;
  // The fields of the base are joined in explicitly; without them only the two new members would
  // be listed.
  static constexpr auto fields =
      std::tuple_cat(Schema<hook::claudeShaped>::fields,
                     std::tuple{Field("tool_response", &T::Response), Field("is_error", &T::IsError)});
};
template <>
struct Schema<hook::minimaxDetails> {
  using T = hook::minimaxDetails;
  static constexpr auto fields =
      std::tuple{Field("is_error", &T::IsError), Field("ok", &T::OK), Field("created", &T::Created),
                 Field("bytes_written", &T::BytesWritten), Field("diff", &T::Diff)};
};
template <>
struct Schema<hook::minimaxResult> {
  using T = hook::minimaxResult;
  static constexpr auto fields = std::tuple{
      Field("isError", &T::IsError),   Field("is_error", &T::IsErrorSnake), Field("content", &T::Content),
      Field("details", &T::Details),   Field("type", &T::Type),             Field("filePath", &T::FilePath),
      Field("structuredPatch", &T::StructuredPatch)};
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

std::optional<minimaxResult> readResult(const jsonio::Raw& raw) {
  minimaxResult result;
  auto root = jsonio::Parse(raw.bytes);
  // Decode returns an error that is true on failure, so a result that is not an object or does not
  // fit the schema gives nullopt, which callers treat as no proof.
  if (!root || root->type() != jsonio::Type::kObject || jsonio::Decode(*root, result)) return std::nullopt;
  return result;
}

// A path from the root, other than another machine's view of one (a WSL mount on Windows).
bool rootedElsewhere(std::string_view path) { return path.starts_with('/') && !DriveAbs(path); }

// Proof is needed, not just the absence of an error. For example, "write" with content,
// created=false and bytes_written=0 succeeds, while "write" without details falls through to the
// checks for "Write" and "Edit" and fails.
bool minimaxWriteSucceeded(std::string_view tool, const jsonio::Raw& raw) {
  const std::optional<minimaxResult> r = readResult(raw);
  if (!r || r->IsError || r->IsErrorSnake) return false;
  if (r->Details) {
    const minimaxDetails& d = *r->Details;
    // A missing "ok" is accepted; only an explicit false refuses.
    if (d.IsError || (d.OK && !*d.OK) || r->Content.empty()) return false;
    if (tool == "edit") return d.Diff.has_value();
    if (tool == "write") return d.Created.has_value() && d.BytesWritten.has_value();
  }
  if (tool == "Write") {
    if (r->Type != "create" && r->Type != "update") return false;
  } else if (tool != "Edit") {
    return false;
  }
  // "Write" and "Edit" must name the file and carry a patch that is not null.
  return !r->FilePath.empty() && !r->StructuredPatch.IsNull();
}

// No-break and typographic spaces as ASCII spaces.
std::string plainSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The cast matters where char is signed: a byte such as 0xC2 would be negative and never equal
    // the constant.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const size_t left = text.size() - i;
    size_t width = 0;
    // The branches match the UTF-8 forms of U+00A0, U+2000 to U+200A, U+202F, U+205F and U+3000.
    // Each checks the bytes left first, so a sequence cut off at the end is copied as it is.
    if (left >= 2 && at(0) == 0xC2 && at(1) == 0xA0) {
      width = 2;
    } else if (left >= 3 && at(0) == 0xE2 && at(1) == 0x80 &&
               ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xAF)) {
      width = 3;
    } else if (left >= 3 && at(0) == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
      width = 3;
    } else if (left >= 3 && at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
      width = 3;
    }
    if (width > 0) {
      out += ' ';
      i += width;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Works out which file the tool wrote. With cwd C:\w, the input "@src/a.txt" becomes
// C:\w\src\a.txt and is accepted only if the result's filePath names that same file; a plain
// "src/a.txt" is also accepted when the result has no filePath.
std::optional<std::string> minimaxObservedPath(std::string_view value, std::string_view cwd, const jsonio::Raw& raw) {
  std::string normal = plainSpaces(value);
  if (normal.starts_with('@')) normal.erase(0, 1);
  const std::optional<minimaxResult> r = readResult(raw);
  if (!r) return std::nullopt;
  const std::string& file = r->FilePath;
  // A rewritten input needs the result's confirmation.
  if (normal != value && file.empty()) return std::nullopt;
  // Checked again after the rewriting, because "@~/a" shows its "~" only once the "@" is gone.
  if (normal.empty() || normal.starts_with('~') || rootedElsewhere(normal)) return std::nullopt;
  std::optional<std::string> candidate = NativePath(normal);
  if (!candidate) return std::nullopt;
  // A relative path is taken from the event's working directory.
  if (!LocalAbs(*candidate)) candidate = pathutil::Join({cwd, *candidate});
  if (file.empty()) return candidate;
  const std::optional<std::string> native = NativePath(file);
  if (!native || rootedElsewhere(file) || !LocalAbs(file)) return std::nullopt;
  // Both sides are cleaned, so that "." and ".." parts do not make the same file look different.
  if (pathutil::Clean(*native) != pathutil::Clean(*candidate)) return std::nullopt;
  // Once confirmed, the path is reported in the spelling of the result, not of the input.
  return file;
}

yeld::Result<Event> minimaxWriteEvent(Event e, const minimaxInput& in, const jsonio::Value& input) {
  // A missing is_error does not count as a failure; the response still has to prove the write.
  if (in.IsError.value_or(false) || !minimaxWriteSucceeded(e.Tool, in.Response)) return Fail(ErrEventSkipped);
  std::string value;
  // "write" keeps its path under another key than the other three tools. Any other tool is
  // skipped.
  if (oneOf(e.Tool, {"Edit", "edit", "Write"})) {
    value = firstString(input, {"file_path"});
  } else if (e.Tool == "write") {
    value = firstString(input, {"path"});
  } else {
    return Fail(ErrEventSkipped);
  }
  // Tests the input as it was sent. A colon is refused unless the path has a drive, so
  // "host:src/a" is skipped, as is a leading backslash that does not make a local absolute path.
  const bool refused = rootedElsewhere(value) || value.starts_with('~') ||
                       (value.find(':') != std::string::npos && !DriveAbs(value)) ||
                       (value.starts_with('\\') && !LocalAbs(value));
  if (refused) return Fail(ErrEventSkipped);
  std::optional<std::string> path = minimaxObservedPath(value, e.Cwd, in.Response);
  if (!path) return Fail(ErrEventSkipped);
  e.Paths = {std::move(*path)};
  return e;
}

class minimaxAdapter : public Adapter {
 public:
  minimaxAdapter() {
    rules_.name = names({{"SessionStart", "SessionStart"}, {"PreToolUse", "PreToolUse"},
                         {"PostToolUse", "PostToolUse"}, {"Stop", "Stop"}, {"SessionEnd", "SessionEnd"}});
    rules_.session_prefix = "minimax-code";
    rules_.conflict = "minimax-code: conflicting event names";
    rules_.cwd_as_sent = true;
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    auto root = jsonio::Parse(payload);
    if (!root) return Fail(root.error());
    minimaxInput in;
    if (Error err = jsonio::Decode(*root, in)) return Fail(err);
    const jsonio::Value input = in.ToolInput.value();
    auto e = guardedEvent(in, input, inv, rules_);
    if (!e) return e;
    if (e->Name == "PreToolUse") {
      // Whatever guardedEvent put here is discarded, so for a shell tool command and skip reason
      // come from declareShell alone, and another tool ends up with no command and a reason.
      e->Command.clear();
      e->SkipReason.clear();
      if (oneOf(e->Tool, {"Bash", "bash", "PowerShell"})) {
        declareShell(*root, input, *e);
      } else {
        e->SkipReason = "unsupported tool: " + e->Tool;
      }
      return e;
    }
    // Only this event needs proof of a write; the remaining ones pass on as guardedEvent made
    // them.
    if (e->Name == "PostToolUse") return minimaxWriteEvent(std::move(*e), in, input);
    return e;
  }

  // An empty string means there is nothing to tell the host. A denial is written for PreToolUse
  // only, and context only for the two events below when it is neither deferred nor empty.
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    if (event.Name == "PreToolUse" && result.Deny) return claudeDeny(result.Reason);
    if ((event.Name == "PostToolUse" || event.Name == "SessionStart") && !event.DeferContext &&
        !result.Context.empty()) {
      return claudeContext(event.Name, result.Context);
    }
    return std::string();
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  guardedRules rules_;
};

}  // namespace

// The name is repeated in the adapter's session prefix and in the agent_shells key of the text
// below, so these have to change together.
Agent MiniMaxAgent() {
  Agent a;
  a.Name = "minimax-code";
  a.Adapter = std::make_shared<minimaxAdapter>();
  Capabilities& c = a.Capabilities;
  c.DeleteGuard = limited(
      "Requires agent_shells.minimax-code = bash or powershell confirming local Windows execution; "
      "undeclared commands and remote payloads pass through; native hooks require global installation");
  c.WriteObservation = limited(
      "Local Windows write/edit with captured success metadata; rewritten input needs a matching "
      "absolute result filePath; cloud/SSH/WSL paths skipped");
  c.SessionStart = limited("mcode 3c21163c SessionStart; local Windows workspaces only");
  c.Stop = limited("Silent turn finish; local Windows only");
  c.SessionEnd = limited("Silent final finish; local Windows only");
  c.Context = limited("mcode 3c21163c consumes Claude JSON additionalContext at SessionStart/PostToolUse");
  c.MCP = limited("Project .mcp.json requires host approval; global native MCP plugin requires a PATH interpreter");
  c.Skill = limited("Native local plugin skills; explicit plugin enable required");
  return a;
}

}  // namespace yeld::hook
