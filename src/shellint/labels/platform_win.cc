#include "shellint/labels/platform.h"

#include "errors/syserror.h"
#include "shellint/labels/labels.h"

namespace yeld::shellint::labels {

namespace platform {

bool HasSystemCode(const Error& err, long long code) {
  const SystemError* sys = As<SystemError>(err);
  return sys && sys->Code == code;
}

bool IsPermissionDenied(const Error& err) { return HasSystemCode(err, 5); }

Error CheckWritable(const std::string&) { return Error(); }

}  // namespace platform

// Explorer shows labels through desktop.ini, which this build does not write yet.
EmblemStore GioEmblems(const procrun::Env&) {
  EmblemStore store;
  store.read = [](const std::string&) -> Result<Emblems> {
    return Fail(Error("Explorer labels are not available in this build"));
  };
  store.write = [](const std::string&, const Emblems&) {
    return Error("Explorer labels are not available in this build");
  };
  return store;
}

void Install() {}

}  // namespace yeld::shellint::labels
