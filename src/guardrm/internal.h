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

// The POSIX path over a whole text, at a wrapper depth.
std::string BashDeletion(std::string_view text, int depth);

}  // namespace yeld::guardrm::internal
