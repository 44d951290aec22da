// Reading back a text that Quote (errors/quote.h) wrote: the hook's logs quote their values, and
// the diagnostics read older lines again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yeld::hook {

struct Unquoted {
  std::string text;    // the decoded text
  std::size_t length;  // the bytes of the quoted form, both quotes included
};

// The double-quoted text at the start of `text`, with Go's backslash escapes decoded; nothing
// when it does not begin with a well-formed quoted text.
std::optional<Unquoted> Unquote(std::string_view text);

}  // namespace yeld::hook
