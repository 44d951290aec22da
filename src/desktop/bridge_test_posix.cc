// The page's side of the posted-message channel, run in Node over a stand-in for
// window.chrome.webview: the bootstrap script as the WebView2 host adds it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/bridge.h"
#include "desktop/window.h"
#include "errors/context.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::desktop {
namespace {

// The word BOOTSTRAP marks where the test puts the real script. The fakes come before it, because
// the handler reads window.chrome.webview and adds its listener as soon as it runs. Plain messages
// are kept as text in posted, those with files as parsed pairs in withFiles.
constexpr char kHarness[] = R"JS(
const listeners = [];
const posted = [];
const withFiles = [];
const windowListeners = {};
globalThis.window = globalThis;
window.addEventListener = (type, fn) => { windowListeners[type] = fn; };
window.dispatchEvent = () => {};
globalThis.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init && init.detail; } };
window.chrome = {webview: {
  addEventListener(type, fn) { if (type === "message") listeners.push(fn); },
  postMessage(text) { posted.push(text); },
  postMessageWithAdditionalObjects(text, objects) { withFiles.push([JSON.parse(text), objects]); },
}};
BOOTSTRAP
(async () => {
  const deliver = (data) => listeners.forEach((fn) => fn({data}));
  const summary = window.yeld.API.Summary();
  const graves = window.yeld.API.Graveyard(5, "c");
  const first = JSON.parse(posted[0]);
  const second = JSON.parse(posted[1]);
  // Answers out of order, one for an id never sent, a repeat, and a message of another kind.
  deliver({id: second.id, error: "bad cursor"});
  deliver({id: 99, value: "{}"});
  deliver("yeld:navigate");
  deliver({id: first.id, value: JSON.stringify({trackedCount: 3})});
  deliver({id: first.id, value: JSON.stringify({trackedCount: 4})});
  // Files dropped on the page go with their message; a drop of nothing posts nothing.
  const files = [{name: "a.txt"}, {name: "b"}];
  windowListeners.drop({preventDefault() {}, clientX: 4, clientY: 5,
                        dataTransfer: {getData: () => "", files}});
  windowListeners.drop({preventDefault() {}, dataTransfer: {getData: () => "", files: []}});
  const reply = await summary;
  let error = null;
  try { await graves; } catch (e) { error = e.message; }
  console.log(JSON.stringify({calls: [JSON.parse(first.message), JSON.parse(second.message)],
                              ids: [first.id, second.id], reply, error, posted: posted.length,
                              drops: withFiles.map(([e, o]) => [e.id, JSON.parse(e.message), o === files])}));
})().catch((e) => { console.log("FAIL " + e); process.exit(1); });
)JS";

// The first answer to an id removes it from the script's pending map, so the repeat with
// trackedCount 4 finds nothing to settle and the reply stays at 3.
TEST(WindowPostedChannelScript, CallsSettleByTheirIDOnce) {
  auto node = procrun::LookPath("node", procrun::ProcessEnv());
  if (!node) GTEST_SKIP() << "node is not installed (scripts/setup installs nodejs)";
  yeld::testing::TempDir tmp;
  std::string js = kHarness;
  // 9 is the length of BOOTSTRAP. The first match is replaced, so the word must not occur earlier
  // in the harness.
  js.replace(js.find("BOOTSTRAP"), 9, BootstrapScript({{"API", {"Graveyard", "Summary"}}}, PostedHandler()));
  const auto file = tmp / "harness.js";
  // The stream is a temporary: it is flushed and closed when this statement ends, before node
  // opens the file.
  std::ofstream(file) << js;
  procrun::Command cmd;
  cmd.path = *node;
  cmd.args = {file.string()};
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + tmp.str()};
  cmd.timeout = std::chrono::seconds(60);
  auto ran = procrun::RealRunner().Run(Context::Background(), cmd);
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  // Both sides are parsed, so key order does not matter. The two calls take ids 1 and 2 and the
  // drop takes 3 from the same counter. posted stays at 2 because the drop went out with its files
  // by the other route and the empty drop sent nothing. The final true says the files arrived as
  // the same array object.
  EXPECT_EQ(nlohmann::json::parse(ran.out), nlohmann::json::parse(R"({
    "calls": [{"kind": "call", "object": "API", "method": "Summary", "args": []},
              {"kind": "call", "object": "API", "method": "Graveyard", "args": [5, "c"]}],
    "ids": [1, 2], "reply": {"trackedCount": 3}, "error": "bad cursor", "posted": 2,
    "drops": [[3, {"kind": "drop", "uris": "", "x": 4, "y": 5}, true]]})"))
      << ran.out;
}

}  // namespace
}  // namespace yeld::desktop
