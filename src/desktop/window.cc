/*
 * Connects a web page shown in a desktop window to the program around it. BootstrapScript builds
 * the script that installs window.yeld in the page. What the page posts comes back as JSON text
 * for ParsePageMessage, while EventScript builds calls in the other direction, which reach the
 * emit function that the bootstrap installed. Link addresses, dropped URI lists and suggested
 * download names arrive as plain text and are turned here into a decision, local paths or a free
 * file name. InstanceFor ties the program's id and title to its data directory. The only state
 * kept here between calls is the count in RunningCalls, which its mutex guards.
 */
#include "desktop/window.h"

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/config.h"
#include "hashing/sha256.h"
#include "i18n/localizer.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "userdirs/userdirs.h"

namespace yeld::jsonio {
// The names on the left must match the keys that the bootstrap script posts. A call fills object,
// method and args, a clipboard message fills text, a browser message url, and a drop uris.
template <>
struct Schema<desktop::PageMessage> {
  using T = desktop::PageMessage;
  static constexpr auto fields = std::tuple{
      Field("kind", &T::Kind),     Field("object", &T::Object), Field("method", &T::Method),
      Field("args", &T::Args),     Field("text", &T::Text),     Field("url", &T::URL),
      Field("uris", &T::URIs),
  };
};
}  // namespace yeld::jsonio

namespace yeld::desktop {

Result<PageMessage> ParsePageMessage(std::string_view text) {
  PageMessage m;
  if (Error err = jsonio::Unmarshal(text, m, jsonio::DecodeOptions{.strict = true})) {
    return Fail(Errorf("message from the page: {}", err.Message()));
  }
  return m;
}

namespace stdfs = std::filesystem;

namespace {

// The directory's final path (links followed) and whether it exists.
Result<std::optional<stdfs::path>> finalPath(const std::string& dir) {
  std::error_code ec;
  stdfs::path p = stdfs::canonical(gui::NativePath(dir), ec);
  // A missing directory is an empty optional, not an error, so that InstanceFor can accept a
  // default directory that was never created.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<stdfs::path>();
  if (ec) return Fail(Errorf("resolve {}: {}", dir, ec.message()));
  return std::optional<stdfs::path>(std::move(p));
}

// Gives the path as UTF-8 bytes in a plain string. In C++20 u8string returns char8_t elements,
// which do not convert to std::string, hence the copy.
std::string utf8(const stdfs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The default data directory gets the bare kInstanceID, and any other directory gets an id with a
// hash of its final path. Two spellings of one directory, for example through a link, therefore
// give the same id.
Result<Instance> InstanceFor(const procrun::Env& env) {
  Instance out;
  out.id = kInstanceID;
  out.title = i18n::NewLocalizer(config::UILanguage(env)).Text("tray.app_name");
  const userdirs::Dir in_use = userdirs::Data(env);
  if (in_use.err) return Fail(in_use.err);
  const userdirs::Dir fallback = userdirs::DefaultData(env);
  if (fallback.err) return Fail(fallback.err);
  // Equal text settles the usual case before anything is created or resolved on disk.
  if (in_use.path == fallback.path) return out;

  std::error_code ec;
  const bool created = stdfs::create_directories(gui::NativePath(in_use.path), ec);
  if (ec) return Fail(Errorf("create {}: {}", in_use.path, ec.message()));
  // Only a folder made here is made owner-only. One that was there keeps its modes: a data
  // directory that others may write is refused where it is used, never quietly taken over with
  // whatever they put in it.
  if (created) {
    stdfs::permissions(gui::NativePath(in_use.path), stdfs::perms::owner_all,
                       stdfs::perm_options::replace, ec);
  }
  auto used = finalPath(in_use.path);
  if (!used) return Fail(used.error());
  if (!*used) return Fail(Errorf("resolve {}: it does not exist", in_use.path));
  auto def = finalPath(fallback.path);
  if (!def) return Fail(def.error());
  // The paths can differ as text and still name one directory, so the file system decides. A
  // missing default, or a comparison that fails, counts as a different directory.
  if (*def && stdfs::equivalent(**used, **def, ec) && !ec) return out;

  const std::string final_text = utf8(**used);
  hashing::Sha256 sha;
  sha.Update(final_text);
  const auto digest = sha.Finish();
  std::string hex;
  // The first 16 of the digest's 32 bytes give 32 hex digits. The width of 2 keeps a leading zero,
  // so byte 0x0a becomes "0a".
  for (size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  out.id = fmt::format("{}-{}", kInstanceID, hex);
  out.title = fmt::format("{} ({})", out.title, final_text);
  return out;
}

// Decides what happens to an address the page wants to open. Whatever matches no rule is refused,
// including text without a colon.
Navigation Classify(std::string_view uri) {
  if (uri.starts_with(kPageOrigin) || uri == "about:blank") return Navigation::kAllow;
  std::string scheme;
  for (char c : uri.substr(0, uri.find(':'))) {
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (uri.find(':') != std::string_view::npos && (scheme == "http" || scheme == "https")) {
    return Navigation::kBrowser;
  }
  if (uri.find(':') != std::string_view::npos && scheme == "blob") return Navigation::kSave;
  return Navigation::kRefuse;
}

std::string BootstrapScript(const std::map<std::string, std::vector<std::string>>& objects,
                            std::string_view handler) {
  std::string methods = "{";
  for (const auto& [object, names] : objects) {
    // A size above 1 means an entry already follows the opening brace, so a comma is due.
    if (methods.size() > 1) methods += ",";
    methods += *jsonio::Marshal(object) + ":" + *jsonio::Marshal(names);
  }
  methods += "}";
  std::string script = R"JS((function () {
  "use strict";
  if (window.yeld) return;
  const handler = HANDLER;
  const post = (message, files) => handler.postMessage(JSON.stringify(message), files);
  const call = (object, method, args) =>
    post({kind: "call", object, method, args}).then((reply) => JSON.parse(reply));
  const listeners = new Map();
  const yeld = {
    events: {
      on(name, callback) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(callback);
        return () => listeners.get(name).delete(callback);
      },
    },
    clipboardSetText: (text) => post({kind: "clipboard", text: String(text)}),
    openURL: (url) => post({kind: "browser", url: String(url)}),
    quit: () => post({kind: "quit"}),
    onFileDrop: (callback) => yeld.events.on("yeld:files-dropped", callback),
  };
  Object.defineProperty(yeld, "emit", {
    value(name, args) {
      for (const callback of listeners.get(name) || []) {
        try { callback(...args); } catch (e) { console.error(e); }
      }
      window.dispatchEvent(new CustomEvent(name, {detail: args}));
    },
  });
  for (const [object, names] of Object.entries(METHODS)) {
    const bound = {};
    for (const name of names) bound[name] = (...args) => call(object, name, args);
    yeld[object] = Object.freeze(bound);
  }
  Object.defineProperty(window, "yeld", {value: Object.freeze(yeld)});
  // Files dropped on the page come with their full paths as the event "yeld:files-dropped".
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => {
    e.preventDefault();
    const list = e.dataTransfer ? e.dataTransfer.getData("text/uri-list") : "";
    // A handler that can post the dropped files themselves lets the host read their paths.
    const files = handler.postsFiles && e.dataTransfer && e.dataTransfer.files.length
        ? e.dataTransfer.files : undefined;
    if (list || files) post({kind: "drop", uris: list, x: e.clientX, y: e.clientY}, files);
  });
})();
)JS";
  // The method table goes in before the handler, so the handler's text is never searched for this
  // placeholder. HANDLER stands earlier in the script than the table, so a method name containing
  // that word is not hit either. Both placeholders are 7 characters long.
  const size_t at = script.find("METHODS");
  script.replace(at, 7, methods);
  const size_t h = script.find("HANDLER");
  script.replace(h, 7, handler);
  return script;
}

// The name is quoted as JSON, but args_json goes in as it is and must be a JSON array, because
// emit spreads it into the callbacks' arguments. In a page without window.yeld the script does
// nothing.
std::string EventScript(std::string_view name, std::string_view args_json) {
  return fmt::format("window.yeld && window.yeld.emit({}, {});", *jsonio::Marshal(std::string(name)),
                     args_json);
}

// Takes a list with one URI per line, ending in LF or CRLF, where lines starting with '#' are
// comments. A line that is not a well-formed local file URI is dropped alone, and the others still
// count.
std::vector<std::string> DroppedPaths(std::string_view uri_list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= uri_list.size()) {
    size_t end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string_view line = uri_list.substr(start, end - start);
    // Moving on before the checks lets each continue below go to the next line. At the last line
    // end is the size, so start passes it and the loop stops.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Only local files: file:///path or file://localhost/path.
    std::string_view rest;
    if (line.starts_with("file:///")) {
      rest = line.substr(7);
    } else if (line.starts_with("file://localhost/")) {
      rest = line.substr(16);
    } else {
      continue;
    }
    std::string path;
    bool ok = true;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        // Both digits must lie inside the text, so a trailing "%4" is rejected. For "%2F" the
        // values 2 and 15 give 47, a slash.
        const int hi = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          ok = false;
          break;
        }
        const char c = static_cast<char>(hi * 16 + lo);
        // A zero byte would end the path early in system calls that take C strings.
        if (c == '\0') {
          ok = false;
          break;
        }
        path.push_back(c);
        i += 2;
      } else if (rest[i] == '?' || rest[i] == '#') {
        // A bare '?' or '#' starts a query or fragment, which is not part of a file path. A file
        // name holding one has it encoded, as in "%3F", and passes above.
        ok = false;
        break;
      } else {
        path.push_back(rest[i]);
      }
    }
    if (ok && !path.empty()) out.push_back(std::move(path));
  }
  return out;
}

// Never returns an empty name: "a/b/" and ".." both end as "download", while "..\x.txt" gives
// "x.txt".
std::string DownloadName(std::string_view suggested) {
  // The last component of either separator, so that no name climbs out of the folder.
  const size_t cut = suggested.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  std::string name;
  name.reserve(last.size());
  // Unsigned bytes matter here: with a signed char, the bytes of non-ASCII UTF-8 text would be
  // negative and be dropped as control characters.
  for (unsigned char c : last) {
    if (c < 0x20 || c == 0x7f) continue;
    if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) continue;
    name.push_back(static_cast<char>(c));
  }
  // Blanks and dots at either end make hidden, odd or (on Windows) invalid names.
  const size_t first = name.find_first_not_of(". ");
  const size_t end = name.find_last_not_of(". ");
  name = first == std::string::npos ? std::string() : name.substr(first, end - first + 1);
  if (name.size() > 200) name.resize(200);
  return name.empty() ? std::string("download") : name;
}

// Tries the plain name first and then numbers 1 to 999 before the extension, so "a.tar.gz" becomes
// "a.tar (1).gz". Only the last dot starts the extension.
Result<std::string> DownloadTarget(const std::string& folder, std::string_view suggested) {
  const std::string name = DownloadName(suggested);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate =
        n == 0 ? pathutil::Join({folder, name}) : pathutil::Join({folder, fmt::format("{} ({}){}", stem, n, ext)});
    std::error_code ec;
    const auto st = stdfs::symlink_status(gui::NativePath(candidate), ec);
    // A missing entry may also be reported through ec, and that is the free name being sought.
    // Other errors end the search, since the next numbers would likely meet them too.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("look at {}: {}", candidate, ec.message()));
    }
    // A dangling link counts as taken: writing through it would land elsewhere.
    if (st.type() == stdfs::file_type::not_found) return candidate;
  }
  return Fail(Errorf("no free name for {} in {}", name, folder));
}

// Each Begin needs exactly one End, or the count never returns to zero and Wait runs to its limit.
void RunningCalls::Begin() {
  std::lock_guard lock(mu_);
  ++running_;
}

void RunningCalls::End() {
  std::lock_guard lock(mu_);
  --running_;
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying this object,
  // while notify_all is still running.
  done_.notify_all();
}

// Returns at once if nothing runs, otherwise when the count reaches zero or the limit passes. The
// result is the number of calls still running, so 0 means all have ended.
int RunningCalls::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  done_.wait_for(lock, limit, [this] { return running_ == 0; });
  return running_;
}

}  // namespace yeld::desktop
