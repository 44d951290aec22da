// The one JSON writer of the files the system owns: compact, keys in the order they are written,
// strings escaped for safe embedding (`<`, `>`, `&`, U+2028 and U+2029 as \u escapes) and bytes
// that are not valid UTF-8 written as \ufffd, or, by an exact writer, refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::jsonio {

// Whether text is well-formed UTF-8: no stray or missing continuation bytes, no overlong forms,
// no surrogates and nothing above U+10FFFF.
bool ValidUTF8(std::string_view text);

// Appends text as a JSON string literal, with the escapes above.
void AppendString(std::string& out, std::string_view text);

// Appends a JSON text compacted (insignificant white space removed) with the same escapes inside
// its strings. Fails, appending nothing, when the text is not one well-formed JSON value.
Error AppendCompact(std::string& out, std::string_view json);

// Appends a compact JSON text laid out as the commands print JSON: one member or element per
// line, two spaces a level, "key": value, empty objects and arrays kept as {} and [], as if it
// stood `depth` levels deep (every line after the first indented by depth more levels).
void AppendIndented(std::string& out, std::string_view compact, int depth);

struct WriteOptions {
  // Refuse every key or text that is not valid UTF-8 (the writer fails, naming it) instead of
  // writing U+FFFD for its bad bytes: what an exact writer produces reads back byte for byte.
  bool exact = false;
  // At zero or more, the text is laid out as AppendIndented lays out the compact one, as if the
  // value stood `indent` levels deep. Below zero, compact.
  int indent = -1;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(WriteOptions options) : options_(options) {}
  // Writes into buffer, emptied first: the room a buffer taken from an earlier writer has is used
  // again rather than made anew.
  Writer(WriteOptions options, std::string&& buffer) : options_(options), out_(std::move(buffer)) {
    out_.clear();
  }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the current object.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view v);
  void Time(yeld::Time t);
  // A JSON text written compacted; an invalid one makes the writer fail.
  void Raw(std::string_view json);

  // Records the first failure; the writer keeps writing but its output is not to be used.
  void Fail(Error err);
  const Error& error() const { return error_; }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Forgets the first n bytes of the text, which the caller has handed on, and goes on where it
  // was: a long text can leave in pieces.
  void ForgetText(size_t n) { out_.erase(0, n); }
  // Room for n bytes of text, made at once rather than as the text grows.
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void BeforeValue();
  void CheckText(std::string_view text);
  // A member or element follows in the current container (if any): its comma, and its line.
  void NextInContainer();
  void NewLine();
  void Close(char bracket);

  WriteOptions options_;
  std::string out_;
  // One byte per open container (not a bit: it is read and set for every value written):
  // whether it has had a member or element yet.
  std::vector<char> started_;
  bool after_key_ = false;
  Error error_;
};

}  // namespace yeld::jsonio
