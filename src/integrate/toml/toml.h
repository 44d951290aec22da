// TOML read expression by expression with the byte range of everything it holds, so that one
// value can be replaced or one line inserted while every other byte of the user's file, its
// comments included, stays as it was. Checking what a text means is left to a full decoder;
// this reader only finds where things stand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace yeld::integrate {

// One key = value, with the ranges of its value; an inline table's members are read too.
struct TOMLKeyValue {
  std::vector<std::string> keys;  // the key's parts, decoded
  size_t start = 0;               // where the key starts
  size_t value_start = 0, value_end = 0;
  char kind = 'o';  // 's' a string, '{' an inline table, '[' an array, 'o' anything else
  std::vector<TOMLKeyValue> members;  // of an inline table
};

struct TOMLExpression {
  enum Kind { kKeyValue, kTable, kArrayTable, kComment } kind = kKeyValue;
  size_t start = 0, end = 0;      // the expression's bytes, without the line break after it
  std::vector<std::string> keys;  // a header's key parts
  TOMLKeyValue kv;                // a key-value
  std::string comment;            // a comment's text from '#', a carriage return dropped
};

// Every expression of the text in order, comments included (a comment after an expression on
// the same line comes after it). A syntax error names the line.
Result<std::vector<TOMLExpression>> ReadTOMLExpressions(std::string_view text);

// Sets table.key to the TOML literal: every value the names reach (under the table's header,
// as a dotted key, inside an inline table; names compared in lower case) is replaced where it
// stands; else one line is inserted after the table's header, or the table or a dotted key is
// added. A byte-order mark is kept; inserted line breaks follow the text's (CR LF when it holds
// one anywhere).
Result<std::string> SetConfigValue(std::string_view text, std::string_view table,
                                   std::string_view key, std::string_view literal);

// The byte range of the block between two marker comment lines: from the line break before the
// begin marker (0 on the first line) to past the end marker's line break. -1, -1 when there is
// no block.
struct TOMLRange {
  long start = -1, end = -1;
};
Result<TOMLRange> TOMLMarkedRange(std::string_view text, std::string_view begin,
                                  std::string_view end);

}  // namespace yeld::integrate
