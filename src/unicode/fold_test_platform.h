#pragma once

namespace yeld::unicode::testing {

// Whether this system's case tables are complete (the Windows fallback's are not).
bool FullCaseTables();

}  // namespace yeld::unicode::testing
