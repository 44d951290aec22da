// A parsed JSON document as a tree of views into the caller's bytes. Every value keeps its exact
// text (`raw`), so a field that must be kept byte for byte (raw JSON) can be, and numbers are
// read from their digits, never through a floating-point number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace yeld::jsonio {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// The word a type error uses for a JSON type ("string", "number", "object", ...).
std::string_view TypeName(Type type);

struct Member;

class Value {
 public:
  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  // The value's text exactly as it stands in the document.
  std::string_view raw() const { return raw_; }

  // Elements of an array, in order; empty for every other type.
  const std::vector<Value>& items() const { return items_; }
  // Members of an object, in document order (a repeated key appears twice); empty otherwise.
  const std::vector<Member>& members() const { return members_; }

  // For a kBool value.
  bool AsBool() const { return raw_ == "true"; }
  // For a kString value: the decoded text. Lone surrogate escapes become U+FFFD.
  std::string AsString() const;

 private:
  friend class Parser;
  Type type_ = Type::kNull;
  std::string_view raw_ = "null";
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;  // decoded
  Value value;
};

// Parses one JSON document (surrounding white space allowed). The result refers to `text`, which
// must outlive it. Syntax errors carry the parser's description and position; nesting deeper
// than 1000 levels, a byte order mark and a NUL byte are refused.
Result<Value> Parse(std::string_view text);

// True when text is exactly one well-formed JSON value (no byte order mark, no NUL byte).
bool Valid(std::string_view text);

// Decodes the text of a JSON string literal (with its quotes) that is known to be well formed.
std::string DecodeStringLiteral(std::string_view literal);

}  // namespace yeld::jsonio
