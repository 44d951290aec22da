// The user's settings file config.toml in the configuration directory. Every key is optional;
// reading starts from the defaults. Reading is strict: an unknown key is an error naming the
// file, line and key, with a hint naming the closest known key. Values are then validated in a
// fixed order and the first bad one is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::config {

struct Graveyard {
  std::string Mode = "graveyard";
  int64_t RetentionDays = 7;
  std::string MaxSize;

  // retention_days × 24 hours.
  std::chrono::nanoseconds Retention() const;
  // ParseByteSize of max_size; an invalid size gives 0 (no limit).
  int64_t MaxBytes() const;
};

struct Explorer {
  bool Enabled = true;
  bool InGit = false;
  bool Everywhere = false;
};

struct Watch {
  std::string StableWindow = "10m";
  std::string FileExpiry = "quiet";

  // stable_window as a duration; 0 when it does not parse.
  std::chrono::nanoseconds Stability() const;
};

struct UI {
  std::string Language = "auto";
  bool Tray = true;
  bool Taskbar = true;
};

struct Hooks {
  bool SessionSummary = false;
  bool SessionCleanup = true;
};

struct Proposals {
  std::string Mode = "off";
};

struct Update {
  bool Check = true;
};

struct Telemetry {
  bool Enabled = true;
  // Where the daily usage report goes; only an https address is used.
  std::string Endpoint = "https://cairnbox.dev/api/velmoria/ping";
};

struct Notifications {
  bool Enabled = true;
  bool UpcomingDigest = true;
  bool AttentionAlerts = true;
  bool SpaceMilestones = true;
  int64_t SpaceMilestoneMB = 500;
};

struct Config {
  config::Graveyard Graveyard;
  config::Explorer Explorer;
  config::Watch Watch;
  config::UI UI;
  config::Hooks Hooks;
  config::Proposals Proposals;
  config::Update Update;
  config::Telemetry Telemetry;
  config::Notifications Notifications;
  std::string CodexWindowsShell;
  std::map<std::string, std::string> AgentShells;

  // The agent's entry of agent_shells when not empty; for "codex" only, codex_windows_shell;
  // otherwise "".
  std::string WindowsShell(std::string_view agent) const;
};

// A decoded record beside the error of reading or checking it. On a read, syntax or unknown-key
// error the record is the defaults; on a validation error it is the decoded record.
struct Loaded {
  config::Config Config;
  Error err;
};

// Within one command the configuration is read once: while a ReadOnce lives on a thread, Load on
// that thread gives again what it first read from a path (errors included), so the many parts of
// a command that ask for the configuration see one file and cost one read. Create forgets what
// it read from the path it creates. A scope made while another lives replaces it until it ends.
// Long-running programs make none, so they see every change.
class ReadOnce {
 public:
  ReadOnce();
  ~ReadOnce();
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

 private:
  friend Loaded Load(const procrun::Env& env);
  friend Result<std::string> Create(const procrun::Env& env);

  ReadOnce* outer_;
  std::map<std::string, Loaded, std::less<>> read_;
};

// The file's path: the configuration directory joined with "config.toml".
Result<std::string> Path(const procrun::Env& env);
// Reads config.toml (see ReadOnce); a missing file gives the defaults and no error. Never creates
// the file.
// Only a regular file (a link to one is followed) of at most 1 MiB is read; anything else is an
// error naming the file.
Loaded Load(const procrun::Env& env);
// Decodes the bytes of a config.toml; path is used only in messages.
Loaded Parse(std::string_view data, std::string_view path);
// Creates config.toml with the commented template, never over an existing file.
Result<std::string> Create(const procrun::Env& env);
// The template Create writes.
std::string_view Template();

// Turns the configured language into one of "en", "ja", "zh-CN", "zh-TW".
using LanguageResolver = std::function<std::string(std::string_view configured)>;
// The language for user-facing text: ui.language from Load (the default "auto" on any error)
// handed to resolve.
std::string UILanguage(const procrun::Env& env, const LanguageResolver& resolve);
// The same through the system's language resolution (YELD_LANG, the locale variables of env and
// the system's user-interface language).
std::string UILanguage(const procrun::Env& env);

// A duration in the configuration's syntax: decimal numbers with optional fractions, each
// followed by ns, us, µs, ms, s, m or h, with an optional sign; a bare 0 is allowed.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

namespace detail {
// The known keys in declaration order, and the closest one to an unknown key.
const std::vector<std::string>& KnownKeys();
std::string NearestKey(std::string_view unknown);
size_t EditDistance(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace yeld::config
