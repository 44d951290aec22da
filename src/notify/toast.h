// The one short notification a receiver of file-manager actions shows with its outcome: a title
// and a body, brief and silent. org.freedesktop.Notifications on Linux; a Windows Runtime toast
// under the application identity Cairnbox.ContextMenu on Windows.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::notify {

inline constexpr std::string_view kToastAppID = "Cairnbox.ContextMenu";
inline constexpr size_t kToastTextLimit = 400;  // Unicode code points

// The text with every byte that is not valid UTF-8 replaced by U+FFFD and cut to 400 code
// points; a cut text ends in "…".
std::string ToastText(std::string_view text);
// The toast document: the generic template with two text lines (title, body), short, silent.
// Each text is cut (ToastText) and escaped for XML; characters XML forbids become U+FFFD.
std::string ToastXML(std::string_view title, std::string_view body);

// Shows one toast; returns once the system has taken it.
Error Toast(std::string_view title, std::string_view body);

}  // namespace yeld::notify
