// The window of yeld-gui: one per data directory. A second launch for the same directory hands
// its arguments to the running window (which switches page and comes to the front) and ends.
// The page is served from the program itself; it reaches the back end only through the bound
// methods, `window.yeld.<Object>.<Method>(...)`, each returning a promise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "gui/api.h"
#include "gui/program.h"
#include "jsonio/types.h"
#include "procrun/env.h"

namespace yeld::desktop {

// Runs the window until it is closed, or hands the launch over to the window already open for
// the data directory.
Error RunWindow(gui::API& api, const gui::Flags& flags, const procrun::Env& env);

// Shows the program's failure to a user who has no console to read it from (on Windows, a
// window program started from a shortcut has no standard error); does nothing otherwise.
void ShowFailure(std::string_view text);

// ---- Portable parts, shared by the hosts and tested on every target.

// The page's calls that are still running. Each runs on a thread of its own; when the window is
// closed the host waits for them, so that a change the page asked for is finished rather than cut
// off when the program ends. The wait is bounded: a call stuck on the ledger does not keep the
// program alive for ever.
inline constexpr std::chrono::seconds kCallsAtClose{120};
class RunningCalls {
 public:
  void Begin();
  void End();
  // Waits until no call runs or the time is up; the number of calls still running.
  int Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

inline constexpr std::string_view kInstanceID = "r88m54c6-je51-29c9-z214-jfbcvfxp-nhl";
inline constexpr std::string_view kNavigateEvent = "yeld:navigate";

// The single-instance id and the window title for the data directory that env names: the base id
// and plain title for the default directory (under any spelling); otherwise the id gets "-" and
// 32 hexadecimal digits of the directory's final path's digest, the title " (<final path>)".
// The directory in use is created when it does not exist.
struct Instance {
  std::string id;
  std::string title;
};
Result<Instance> InstanceFor(const procrun::Env& env);

// Only the program's own pages load in the window: every other address is refused there, and
// an http or https one opens in the user's browser. A blob address, which only the page itself
// can make (its saved images), is saved as a download rather than shown.
enum class Navigation { kAllow, kBrowser, kSave, kRefuse };
Navigation Classify(std::string_view uri);
inline constexpr std::string_view kPageOrigin = "yeld://app/";

// The script run before the page's own: `window.yeld` with the bound objects' methods, its
// event subscription, drops, clipboard, browser and quit services, over a message handler
// named "yeld" that answers each message with a promise. `handler` is the script expression
// of that handler: WebKit's own by default, PostedHandler() (bridge.h) over WebView2.
inline constexpr std::string_view kWebKitHandler = "window.webkit.messageHandlers.yeld";
std::string BootstrapScript(const std::map<std::string, std::vector<std::string>>& objects,
                            std::string_view handler = kWebKitHandler);
// What the page sends over that handler: a call of a bound method ("call", with its object,
// method and positional JSON arguments), or one of the runtime's services (its text, address or
// dropped files).
struct PageMessage {
  std::string Kind;
  std::string Object;
  std::string Method;
  jsonio::Raw Args;
  std::string Text;
  std::string URL;
  std::string URIs;
};
// The page's message read strictly (an unknown key is refused): "message from the page: ...".
Result<PageMessage> ParsePageMessage(std::string_view text);
// The script that delivers one event with its JSON arguments to the page's subscribers.
std::string EventScript(std::string_view name, std::string_view args_json);

// Downloads the page starts (the monthly review's and the space card's images) are saved in the
// user's Downloads folder, never over an existing file. DownloadName is the name offered by the
// page cut to its last component, control characters and the characters Windows refuses
// dropped; "download" when nothing usable is left. DownloadTarget is the first free path for it
// in the folder: the name itself, then the name with " (1)", " (2)"... before its extension; a
// name taken 1000 times over is an error.
std::string DownloadName(std::string_view suggested);
Result<std::string> DownloadTarget(const std::string& folder, std::string_view suggested);

// The file paths of a text/uri-list (file: addresses only; comments and other schemes
// dropped); an address that is not a local file path is left out.
std::vector<std::string> DroppedPaths(std::string_view uri_list);

}  // namespace yeld::desktop
