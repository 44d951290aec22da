// The Windows width rules' use of the character types (GetStringTypeW's CT_CTYPE3 flags), apart
// so that their reading can be tested with the flags real Windows gives.
#pragma once

namespace yeld::unicode::detail {

// Whether c, with these CT_CTYPE3 flags, is a non-spacing mark taking no column of its own.
bool NonSpacingByType(char32_t c, unsigned type3);

}  // namespace yeld::unicode::detail
