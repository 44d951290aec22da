/*
 * Supplies getenv as the lookup behind the environment-based language choice; an unset variable
 * reads as empty.
 */
#include <cstdlib>

#include "i18n/language.h"

namespace yeld::i18n {

std::string SystemLanguage() {
  return detail::SystemLanguageFromEnvironment([](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value ? value : "");
  });
}

}  // namespace yeld::i18n
