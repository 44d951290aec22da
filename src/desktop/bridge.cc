/*
 * Translates between the page's posted JSON and the host's types. The page script files a promise
 * under a number, ParsePosted recovers that number with the text, and PostedReply builds the JSON
 * by which the script finds the promise again. PagePath stands apart and needs no state.
 */
#include "desktop/bridge.h"

#include <fmt/format.h>

#include "desktop/window.h"
#include "jsonio/codec.h"

namespace yeld::desktop {

namespace {

struct Envelope {
  int64_t ID = 0;
  std::string Message;
};

}  // namespace
}  // namespace yeld::desktop

namespace yeld::jsonio {
// The specialisation has to sit in jsonio's namespace and come before ParsePosted uses it, so
// desktop is closed and reopened around it.
template <>
struct Schema<desktop::Envelope> {
  using T = desktop::Envelope;
  static constexpr auto fields = std::tuple{Field("id", &T::ID), Field("message", &T::Message)};
};
}  // namespace yeld::jsonio

namespace yeld::desktop {

std::string_view PostedHandler() {
  return R"JS((() => {
    const view = window.chrome.webview;
    const pending = new Map();
    let next = 0;
    view.addEventListener("message", (e) => {
      const m = e.data;
      if (!m || typeof m !== "object" || !pending.has(m.id)) return;
      const settle = pending.get(m.id);
      pending.delete(m.id);
      if (typeof m.error === "string") settle.reject(new Error(m.error));
      else settle.resolve(m.value);
    });
    // Dropped files go along with their message, so that the host learns their paths.
    const postsFiles = typeof view.postMessageWithAdditionalObjects === "function";
    return {
      postsFiles,
      postMessage(text, files) {
        const id = ++next;
        return new Promise((resolve, reject) => {
          pending.set(id, {resolve, reject});
          const envelope = JSON.stringify({id, message: text});
          if (files && postsFiles) view.postMessageWithAdditionalObjects(envelope, files);
          else view.postMessage(envelope);
        });
      },
    };
  })())JS";
}

Result<Posted> ParsePosted(std::string_view json) {
  Envelope e;
  if (Error err = jsonio::Unmarshal(json, e, jsonio::DecodeOptions{.strict = true})) {
    return Fail(Errorf("message from the page: {}", err.Message()));
  }
  // ID starts at 0, so an envelope that leaves it unset is refused like an explicit 0; the script
  // counts from 1.
  if (e.ID <= 0) return Fail(Error("message from the page: no id"));
  return Posted{e.ID, std::move(e.Message)};
}

std::string PostedReply(int64_t id, const Result<std::string>& reply) {
  // Doubled braces are fmt's escape for single ones. Id 7 with the text ok gives
  // {"id":7,"value":"ok"}.
  if (reply) return fmt::format(R"({{"id":{},"value":{}}})", id, *jsonio::Marshal(*reply));
  return fmt::format(R"({{"id":{},"error":{}}})", id, *jsonio::Marshal(reply.error().Message()));
}

std::optional<std::string> PagePath(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  // With no ? or # the search gives npos and everything is kept; a rest of a.js?v=2 becomes a.js.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return fmt::format("/{}", rest);
}

}  // namespace yeld::desktop
