/*
 * Puts a system code into a typed error and gets it back: SystemErrorOf builds the record, and
 * SystemCode searches an error's causes for it.
 */
#include "errors/syserror.h"

namespace yeld {

std::vector<Error> SystemError::Causes() const {
  if (Sentinel) return {Sentinel};
  return {};
}

Error SystemErrorOf(std::int64_t code, Error sentinel) {
  return Error::Typed(SystemError{code, SystemMessage(code), std::move(sentinel)});
}

std::int64_t SystemCode(const Error& err) {
  const SystemError* se = As<SystemError>(err);
  return se != nullptr ? se->Code : 0;
}

}  // namespace yeld
