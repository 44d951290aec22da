// Helpers the readings share; not part of the component's interface.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yeld::guardrm::internal {

using Words = std::span<const std::string>;

std::string Lower(std::string_view s);
bool HasNul(std::string_view s);

// A command word's base (CommandBase) with a final ".exe" removed.
struct CommandName {
  std::string base;
  std::string name;
  bool exe = false;
  bool nul = false;
};
CommandName NameOf(std::string_view word);

std::string Join(Words words, std::string_view sep);

bool IsASCIILetter(char c);
// An ASCII letter and a colon that are the whole path or are followed by neither "/" nor "\".
bool DriveRelative(std::string_view path);
}  // namespace yeld::guardrm::internal

#include "errors/error.h"
#include "guardrm/path_rules.h"

namespace yeld::guardrm::internal {

// Under Windows rules, the refusal of a POSIX absolute or a drive-relative operand, shared by
// every grammar; POSIX rules have no such shapes.
Error OperandShapeError(std::string_view path, PathRules rules);
// "/", and under Windows rules "\" too.
bool IsPathSeparator(char c, PathRules rules);
// The non-empty segments of a path split at "/" and "\".
std::vector<std::string_view> Segments(std::string_view path);

// The POSIX path over a whole text, at a wrapper depth.
std::string BashDeletion(std::string_view text, int depth);

}  // namespace yeld::guardrm::internal
