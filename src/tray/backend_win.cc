// The notification-area icon on Windows is not built yet: the resident runs without one there.
#include "errors/error.h"
#include "tray/backend.h"
#include "tray/tray.h"

namespace yeld::tray {

char AcceleratorMark() { return '&'; }

std::string GuiFileName() { return "yeld-gui.exe"; }

Error OpenDirectory(const std::string&) { return Error("opening the data directory is not built on Windows"); }

Result<std::unique_ptr<Backend>> NewBackend() {
  return std::unexpected(Error("the notification-area icon is not built on Windows"));
}

}  // namespace yeld::tray
