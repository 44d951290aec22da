/*
 * Locates by identity, turning to the hint only after ErrUnsupported.
 */
#include "core/fs/locator.h"

namespace yeld::fs {

Result<std::string> LocateNear(FS& fs, const Identity& id, const LocateHint& hint) {
  auto found = fs.Locate(id);
  if (found || !Is(found.error(), ErrUnsupported)) return found;
  // The Locator cast sees only the outermost object, so wrappers are peeled first.
  FS* layer = &fs;
  while (auto* wrapper = dynamic_cast<FSWrapper*>(layer)) layer = &wrapper->target();
  if (auto* locator = dynamic_cast<Locator*>(layer)) return locator->LocateNear(id, hint);
  return found;
}

}  // namespace yeld::fs
