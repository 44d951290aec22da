// Small readers over raw JSON texts as the integration editors keep them: arrays split into
// their elements' exact texts, strings decoded, values built without re-spelling anything the
// user wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "integrate/json/json.h"

namespace yeld::integrate::blocks {

// The first character of the value after white space ('\0' for none).
char JSONKind(std::string_view raw);
// The elements of an array, each its exact text; an error when raw is not one array.
Result<std::vector<std::string>> ArrayElements(std::string_view raw);
// The decoded string, or nullopt when raw is not a string.
std::optional<std::string> StringValue(std::string_view raw);
// The decoded strings of an array of strings, or nullopt when raw is anything else.
std::optional<std::vector<std::string>> StringArray(std::string_view raw);
// "[a,b]" from raw elements.
std::string ArrayOf(const std::vector<std::string>& raws);
// ["a","b"] from strings.
std::string StringsJSON(const std::vector<std::string>& words);

}  // namespace yeld::integrate::blocks
