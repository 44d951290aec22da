// JSON as the integration editors see it: values kept as the exact text they were read with
// (numbers are never converted, escapes never rewritten), objects that keep the order of their
// members, and the member edit that every configuration format shares. The same scanner reads
// JSON with comments and trailing commas when asked to.
#pragma once

#include <map>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace yeld::integrate {

// What the scanner accepts beside RFC 8259.
struct Syntax {
  bool comments = false;        // // line and /* block */ comments
  bool trailing_commas = false;  // a comma before } or ]
};

// The position after white space (and, with comments allowed, comments) from pos. An unclosed
// block comment is an error.
Result<size_t> SkipSpace(std::string_view text, size_t pos, Syntax syntax);
// The end of the one value that starts at text[pos] (no space skipped first). Strings must be
// valid UTF-8 without raw control characters; numbers follow RFC 8259.
Result<size_t> ScanValue(std::string_view text, size_t pos, Syntax syntax);
// The content of a string literal (quotes included in `literal`).
Result<std::string> DecodeString(std::string_view literal);
// A string as JSON text; `<`, `>` and `&` are kept as they are.
std::string EncodeString(std::string_view text);
// Whether text is exactly one JSON value with only white space around it.
bool ValidJSON(std::string_view text);
// The value with every space outside strings removed (and, for JSONC input, its comments and
// trailing commas): plain compact JSON. The input must scan under syntax.
Result<std::string> Standardize(std::string_view text, Syntax syntax);
// The value re-indented: one member or element a line, `indent` per level, "key": value, empty
// containers as {} and []. `base` is put after every line break; no line break at the end.
std::string Indent(std::string_view compact, std::string_view indent = "  ",
                   std::string_view base = "", std::string_view newline = "\n");
// Whether two JSON texts mean the same: objects as unordered maps (a repeated name counts once,
// with its last value), arrays in order, strings by content, numbers by their spelling.
bool SameJSON(std::string_view a, std::string_view b);

// An order-preserving object whose values are raw JSON texts.
class Object {
 public:
  const std::vector<std::string>& keys() const { return keys_; }
  const std::string* get(std::string_view name) const;
  // Stores raw JSON under name; a new name goes last, an existing one keeps its place.
  void set(const std::string& name, std::string raw);
  void remove(std::string_view name);
  bool empty() const { return keys_.empty(); }
  // {"a":1,...} with the raw values as stored and no space added.
  std::string MarshalJSON() const;
  // MarshalJSON re-indented with two spaces and one line feed at the end.
  std::string pretty() const;

 private:
  std::vector<std::string> keys_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> values_;
};

// Reads an object: a byte-order mark skipped, nothing but space reads as {}, a repeated name
// keeps its first place and its last value. Errors: "not a JSON object", "unexpected data after
// the JSON object", the scanner's syntax errors.
Result<Object> ParseObject(std::string_view text);
// The first repeated member name in any object of the value, decoded ("" when none).
Result<std::optional<std::string>> FirstDuplicateMember(std::string_view text, Syntax syntax);

// One member edit.
struct ConfigEdit {
  std::vector<std::string> Path;  // member names from the root down
  std::string Value;              // the new raw JSON value unless Remove
  bool Remove = false;
  bool CheckExpected = false;
  std::optional<std::string> Expected;  // absent: the member must not exist
};

// Applies one edit to an object in memory; nothing changes on an error.
Error EditObject(Object& object, std::span<const std::string> path, const ConfigEdit& edit);
// The edits as manual steps, joined by "; ".
std::string ManualConfigEdits(std::span<const ConfigEdit> edits);

}  // namespace yeld::integrate
