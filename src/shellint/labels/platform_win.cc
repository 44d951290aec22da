#include "shellint/labels/platform.h"

#include "app/open.h"
#include "errors/syserror.h"
#include "shellint/labels/desktopini.h"
#include "shellint/labels/labels.h"

namespace yeld::shellint::labels {

namespace platform {

bool HasSystemCode(const Error& err, long long code) {
  const SystemError* sys = As<SystemError>(err);
  return sys && sys->Code == code;
}

bool IsPermissionDenied(const Error& err) { return HasSystemCode(err, 5); }

// A folder that denies writing fails at the commit with access denied, which the backoff sees.
Error CheckWritable(const std::string&) { return Error(); }

FolderLabels InFolderLabels() { return DesktopIniLabels(); }

}  // namespace platform

// Explorer shows its labels through desktop.ini; there are no emblems to keep.
EmblemStore GioEmblems(const procrun::Env&) {
  EmblemStore store;
  store.read = [](const std::string&) -> Result<Emblems> {
    return Fail(Error("folder emblems are a Linux desktop's; Explorer labels live in desktop.ini"));
  };
  store.write = [](const std::string&, const Emblems&) {
    return Error("folder emblems are a Linux desktop's; Explorer labels live in desktop.ini");
  };
  return store;
}

void Install() { app::ExplorerSync() = SyncWithProcess; }

}  // namespace yeld::shellint::labels
