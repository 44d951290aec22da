// Member edits of a host's configuration file in the file's own syntax. The edits are made on
// the plain-JSON meaning of the file; the new text is then read back and must mean exactly what
// the edits ask for, or the edit is refused.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "integrate/json/json.h"

namespace yeld::integrate {

// "json", "jsonc", "yaml" or "json5" (never edited).
using ConfigFormat = std::string;

// The plain JSON meaning of configuration bytes, whose root must be an object. A plain JSON
// file with a repeated member name is refused: which of the two a host reads is its own
// business, and rewriting the file would drop one.
Result<std::string> ConfigJSON(std::string_view bytes, const ConfigFormat& format);
// Whether two JSON texts mean the same (SameJSON).
bool SameConfigJSON(std::string_view a, std::string_view b);
// The edits applied to the file's current bytes (empty for a missing file). Returns the bytes
// themselves when the edits change no meaning; keeps a byte-order mark.
Result<std::string> EditConfig(std::string_view bytes, const ConfigFormat& format,
                               std::span<const ConfigEdit> edits);

}  // namespace yeld::integrate
