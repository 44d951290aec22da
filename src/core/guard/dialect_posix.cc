#include "core/guard/dialect.h"

namespace yeld::guard::dialect {

bool IsGitName(std::string_view name) { return name == ".git"; }

}  // namespace yeld::guard::dialect
