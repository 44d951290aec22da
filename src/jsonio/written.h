// Reading back a text this program's own writer has just made.
#pragma once

#include <string_view>

#include "errors/error.h"
#include "jsonio/value.h"

namespace yeld::jsonio {

// The tree Parse gives of a text the writer made, which is well formed by construction, without
// Parse's check of its syntax (the larger part of Parse's work). The text must hold nothing the
// writer took as it stood from elsewhere (a raw member kept from a document read): only what
// Parse has accepted is read correctly. Nesting deeper than 1000 levels is refused as Parse
// refuses it.
Result<Value> ParseWritten(std::string_view text);

}  // namespace yeld::jsonio
