// The platform's ways to show a path in its folder and to open a settings page of the system.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::gui {

// Opens the folder holding `path` (absolute) in the file manager with the object selected where
// the file manager can select it; bounded in time.
Error RevealPath(const std::string& path);

// Opens a settings page of the system; only called with an address the window allows.
Error OpenSettingsURI(std::string_view uri);

// Opens `uri` only when it is one the window allows: "settings URI %q is not allowed" otherwise.
Error openAllowlistedSettingsURI(std::string_view uri);

// "file://" and the path with every byte but unreserved ones and "/" percent-encoded.
std::string FileURI(std::string_view path);

}  // namespace yeld::gui
