#include <windows.h>

#include <string>

#include "cli/cmdutil/cmdutil.h"
#include "procrun/parent_win.h"

namespace yeld::cli::cmdutil {

std::optional<std::string> ParentImage() {
  auto parent = procrun::OpenParent();
  if (!parent) return std::nullopt;
  auto image = procrun::ImagePath(parent->handle.get());
  if (!image) return std::nullopt;
  return *image;
}

}  // namespace yeld::cli::cmdutil
