// Small text helpers shared by the ledger's parsers.
#pragma once

#include <string_view>

namespace yeld::ledger {

// Unicode white space, as users' texts may carry it.
bool IsSpaceRune(char32_t rune);
// The text without surrounding white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace yeld::ledger
