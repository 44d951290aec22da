// The page's channel on hosts whose web view posts plain messages and has no reply of its own
// (WebView2): each message the page sends carries an id, and the host answers it by posting
// back a reply with the same id, which settles the page's promise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::desktop {

// A script expression for BootstrapScript's handler: an object whose postMessage(text, files)
// posts {"id": N, "message": text} through window.chrome.webview (with the dropped files as the
// message's additional objects, where the runtime has them) and returns a promise of the reply.
std::string_view PostedHandler();

// What the page posted: the id to answer and the page's own message.
struct Posted {
  int64_t id = 0;
  std::string message;
};
// The page's envelope, refused when it is not one (an unknown key, a missing or non-positive id).
Result<Posted> ParsePosted(std::string_view json);
// The answer to a posted message: {"id":N,"value":<text>} or {"id":N,"error":<text>}.
std::string PostedReply(int64_t id, const Result<std::string>& reply);

// The path of the program's own page that an address asks for ("/" for the origin itself), its
// query and fragment dropped; none for an address outside the page's origin.
std::optional<std::string> PagePath(std::string_view uri);

}  // namespace yeld::desktop
