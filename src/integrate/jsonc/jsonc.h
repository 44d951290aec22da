// Member edits of JSON-with-comments files that keep every byte outside the edited members:
// comments, blank lines, indentation and trailing commas. The edits are turned into JSON Patch
// operations (RFC 6902) that name only the members and elements whose meaning changed, and each
// operation is one splice of the file's text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "integrate/json/json.h"

namespace yeld::integrate {

inline constexpr Syntax kJSONC{.comments = true, .trailing_commas = true};

// One patch operation: "add", "remove" or "replace" at an RFC 6901 pointer.
struct ConfigPatch {
  std::string Op;
  std::string Path;
  std::string Value;  // raw JSON; empty for "remove"
};

// The pointer extended by one member name or decimal array index.
std::string JSONPointer(std::string_view pointer, std::string_view name);
// The operations that turn before into after at pointer.
std::vector<ConfigPatch> JSONDiff(const std::string& pointer, std::string_view before,
                                  std::string_view after);
// The patch document of the operations (compact JSON).
std::string PatchDocument(std::span<const ConfigPatch> ops);

// The text as the editor reads it: a byte-order mark dropped, an empty text read as "{}", a line
// feed put at the end when missing; syntax checked; a repeated member name anywhere refused
// ("duplicate JSONC member %q (left untouched)").
Result<std::string> ReadJSONC(std::string_view bytes);
// The plain JSON meaning of a JSONC text, whose root must be an object.
Result<std::string> JSONCJSON(std::string_view bytes);
// Applies one patch operation to a JSONC text (already read with ReadJSONC).
Result<std::string> ApplyJSONCPatch(std::string text, const ConfigPatch& op);
// The text (as ReadJSONC gives it) patched so that its meaning turns from before into after.
Result<std::string> PatchJSONC(std::string text, std::string_view before, std::string_view after);
// The edits applied to the file's bytes (without a byte-order mark); every byte outside the
// changed values is kept.
Result<std::string> EditJSONC(std::string_view bytes, std::span<const ConfigEdit> edits);

// An edit of the top-level members a JSONC text's edits name. `changed` is false when the edits
// change no meaning; otherwise `text` is the edited text and, read again, `meaning` holds why it
// is unreadable and `same` whether it means exactly what the edits ask for.
struct JSONCMemberEdit {
  bool changed = false;
  std::string text;
  Error meaning;
  bool same = true;
};
// The edits applied to a text (as ReadJSONC gives it) working out, editing and reading again
// only the top-level members they name: every other member must keep its exact text. Nothing
// (nullopt) when that does not hold the whole edit: an edit of the root, or a root that is not an
// object.
Result<std::optional<JSONCMemberEdit>> EditJSONCMembers(const std::string& text,
                                                         std::span<const ConfigEdit> edits);

}  // namespace yeld::integrate
