// The JSON of the answers written to hosts. Hosts read it as ordinary JSON, and what the agent is
// told is often Markdown or a shell command, so "<", ">" and "&" stay as they are (unlike the
// files the system owns, whose writer escapes them).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yeld::hook {

// Appends text as a JSON string: `"` and `\` escaped, control characters as \n, \r, \t or
// \u00XX, U+2028 and U+2029 as \u escapes, bytes that are not UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view text);

// An object whose members keep the order in which they were added.
class JSONObject {
 public:
  JSONObject& String(std::string_view key, std::string_view value);
  JSONObject& Bool(std::string_view key, bool value);
  JSONObject& Int(std::string_view key, long long value);
  JSONObject& Object(std::string_view key, const JSONObject& value);
  // An array of objects.
  JSONObject& Objects(std::string_view key, const std::vector<JSONObject>& values);
  // Adds the member only when value is not empty.
  JSONObject& StringIfSet(std::string_view key, std::string_view value) {
    return value.empty() ? *this : String(key, value);
  }
  std::string Compact() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // key, encoded value
};

// The object's compact JSON and one newline.
std::string EncodeJSON(const JSONObject& object);

}  // namespace yeld::hook
