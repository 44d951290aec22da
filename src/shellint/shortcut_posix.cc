#include "shellint/shortcut.h"

namespace yeld::shellint::shortcut {

// Shell links are Windows files: Linux shortcuts are desktop entries.
Result<std::string> Encode(const std::string&) { return Fail(Error("shell links are made only on Windows")); }
Result<std::string> Target(const std::string&) { return Fail(Error("shell links are read only on Windows")); }
Result<std::string> Description(const std::string&) { return Fail(Error("shell links are read only on Windows")); }

}  // namespace yeld::shellint::shortcut
