/*
 * Creates the window's back end and provides what its other methods build on: configuration reads,
 * ledger readings with a bounded wait, file dialogs and the page to open first. New checks the
 * dependencies, fills in the clock and then attaches the wizard. Both service() and readConfig()
 * read config.toml afresh; the first returns a configured copy of the service or fails, the second
 * returns values with any error beside them. The lock mu_ guards the dialogs, the initial page and
 * configLoaded_, and helpers that use this state expect the caller to hold it.
 */
#include "gui/api.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/open.h"
#include "config/bytesize.h"
#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;

namespace {

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The configuration's values that a call depends on, over a copy of the service.
void applyServiceConfig(lifecycle::Service& s, const config::Config& cfg) {
  // The graveyard mode stays as the window's record has it (a settings plan sets it).
  std::string mode = std::move(s.options.Mode);
  s.options = app::OptionsFrom(cfg);
  s.options.Mode = std::move(mode);
}

}  // namespace

stdfs::path NativePath(std::string_view utf8) {
  // The char8_t view makes the library read the bytes as UTF-8; from plain char, Windows would use
  // the native narrow encoding.
  return stdfs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Trim(std::string_view s) { return std::string(trimBlanks(s)); }

Error requireRefs(const std::vector<std::string>& refs) {
  if (refs.empty()) return Error("select at least one item");
  return Error();
}

std::vector<std::string> cleanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string_view t = trimBlanks(p);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string NormalizePage(std::string_view page) {
  std::string p(trimBlanks(page));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // non-ASCII bytes have where char is signed.
  std::transform(p.begin(), p.end(), p.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view known : {"upcoming", "graveyard", "decisions", "settings", "logs", "radar"}) {
    if (p == known) return p;
  }
  return "";
}

Result<std::unique_ptr<API>> API::New(Dependencies deps) {
  // Both must be the same object: own_ points into the engine while the readers go through
  // deps_.Service, so a change made through one has to show in the other. The engine is tested
  // first because its address is used in the last comparison.
  if (!deps.Engine || deps.Service == nullptr || deps.Service != &deps.Engine->Svc) {
    return Fail(Error("GUI requires a service and its engine"));
  }
  if (deps.ConfigDir.empty() || deps.Executable.empty() || deps.Daemon.empty()) {
    return Fail(Error("GUI configuration directory, executables and registries are required"));
  }
  if (!deps.Now) deps.Now = [] { return SystemClock().Now(); };
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<API> api(new API(std::move(deps)));
  // Uses api->deps_ because deps has been moved from, and comes after the clock default so that
  // the wizard receives a callable Now.
  api->onboarding_ = std::make_unique<Onboarding>(*api, api->deps_.ConfigDir, api->deps_.Now, false);
  return api;
}

void API::SetFolderPicker(std::function<Result<std::string>()> pick) {
  std::lock_guard lock(mu_);
  pickFolder_ = std::move(pick);
}

void API::SetFilesPicker(std::function<Result<std::vector<std::string>>()> pick) {
  std::lock_guard lock(mu_);
  pickFiles_ = std::move(pick);
}

// From here on, a missing config.toml makes service() apply the built-in defaults instead of
// keeping the start-up options.
void API::MarkConfigLoaded() {
  std::lock_guard lock(mu_);
  configLoaded_ = true;
}

Time API::now() const { return deps_.Now(); }

std::string API::modeText() const {
  // Every other value, empty text included, reads as graveyard.
  return deps_.Service->options.Mode == "recycle" ? "recycle" : "graveyard";
}

API::ConfigRead API::readConfig() const {
  ConfigRead out;
  const std::string path = pathutil::Join({deps_.ConfigDir, "config.toml"});
  auto data = fileio::ReadSharedIfPresent(path, 1 << 20);
  if (!data) {
    out.err = data.error();
    return out;
  }
  if (!data->has_value()) return out;  // the built-in defaults
  config::Loaded loaded = config::Parse(**data, path);
  out.config = std::move(loaded.Config);
  out.err = std::move(loaded.err);
  return out;
}

// The caller must keep the returned record for as long as it uses svc, because its destructor
// cancels the context that svc works under. A zero or negative ReadWait becomes 10 seconds.
std::unique_ptr<API::Reading> API::reading() const {
  const auto wait = deps_.ReadWait.count() > 0 ? deps_.ReadWait : std::chrono::seconds(10);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), wait);
  auto r = std::make_unique<Reading>();
  r->svc = deps_.Service->WithContext(ctx);
  r->cancel = std::move(cancel);
  return r;
}

Result<lifecycle::Service> API::service() {
  const std::string path = pathutil::Join({deps_.ConfigDir, "config.toml"});
  auto data = fileio::ReadSharedIfPresent(path, 1 << 20);
  if (!data) return Fail(data.error());
  // Options are applied to this copy, so the service the window opened stays unchanged.
  lifecycle::Service copy = *deps_.Service;
  if (!data->has_value()) {
    // Once a configuration has been loaded, deleting the file brings back the defaults; before
    // that, the copy keeps the options from start-up.
    if (configLoaded_) applyServiceConfig(copy, config::Config{});
    return copy;
  }
  config::Loaded loaded = config::Parse(**data, path);
  // A file that does not parse fails the call and leaves configLoaded_ as it was.
  if (loaded.err) return Fail(loaded.err);
  configLoaded_ = true;
  applyServiceConfig(copy, loaded.Config);
  return copy;
}

namespace {

// The page names what was picked by its path in JSON text, where a name that is not UTF-8 would
// arrive with its bad bytes replaced: the path of a namesake, or of nothing.
Error refuseInexact(const std::string& path) {
  if (jsonio::ValidUTF8(path)) return Error();
  return Errorf("refusing {}: the path is not valid UTF-8, so the ledger cannot record it exactly",
                Quote(path));
}

}  // namespace

Result<std::string> API::PickFolder() {
  std::function<Result<std::string>()> pick;
  {
    // The function is copied under the lock and run without it: a dialog can stay open for long,
    // and the other methods that need mu_ must not wait for it.
    std::lock_guard lock(mu_);
    pick = pickFolder_;
  }
  if (!pick) return Fail(Error("no folder dialog in this window"));
  auto picked = pick();
  if (picked) {
    if (Error err = refuseInexact(*picked)) return Fail(err);
  }
  return picked;
}

Result<std::vector<std::string>> API::PickFiles() {
  std::function<Result<std::vector<std::string>>()> pick;
  {
    std::lock_guard lock(mu_);
    pick = pickFiles_;
  }
  if (!pick) return Fail(Error("no file dialog in this window"));
  auto picked = pick();
  if (picked) {
    // One path that is not valid UTF-8 refuses the whole selection, so the page never gets a
    // partial list.
    for (const auto& path : *picked) {
      if (Error err = refuseInexact(path)) return Fail(err);
    }
  }
  return picked;
}

Error API::ResetOnboarding() {
  std::lock_guard lock(mu_);
  const std::string path = pathutil::Join({deps_.ConfigDir, "onboarding.json"});
  std::error_code ec;
  // Looks at the entry itself without following links, so a symbolic link is refused below as not
  // being a regular file.
  const auto st = stdfs::symlink_status(NativePath(path), ec);
  // A missing file may show as an error code or as the not_found type; both mean there is nothing
  // to reset and count as success.
  if (ec || st.type() == stdfs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("lstat {}: {}", path, ec.message());
    }
    return Error();
  }
  if (st.type() != stdfs::file_type::regular) {
    return Error("onboarding state path is not a regular file");
  }
  stdfs::remove(NativePath(path), ec);
  // A file that vanished since the status check is also a success.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove {}: {}", path, ec.message());
  }
  return Error();
}

Result<std::string> API::InitialPage() {
  std::lock_guard lock(mu_);
  return initialPage_;
}

Error API::SetInitialPage(const std::string& page) {
  std::lock_guard lock(mu_);
  initialPage_ = page;
  return Error();
}

}  // namespace yeld::gui
