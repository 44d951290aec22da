// The window on Windows is not built yet: the program answers --smoke and says so otherwise.
#include "desktop/window.h"

namespace yeld::desktop {

Error RunWindow(gui::API&, const gui::Flags&, const procrun::Env&) {
  return Error("this build of yeld-gui has no window on Windows; use --smoke or yeld");
}

}  // namespace yeld::desktop
