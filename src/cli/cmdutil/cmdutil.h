// What every command of `yeld` shares: the language and its localizers, help texts localised
// when shown, the translation of parser errors, the burial scope of the call, making sure the
// daemon runs after something was registered or buried, the test whether Explorer started the
// program, and the printing of per-item results in the user's language or as JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command/command.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "i18n/localizer.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::cli::cmdutil {

// "one or more items failed": a batch command reported every item and at least one failed.
extern const Error ErrItemsFailed;

// ---------------------------------------------------------------------------------------------
// Language and localizers, resolved afresh on every call.

// "en", "zh-CN", "zh-TW" or "ja": ui.language of the configuration ("auto" when it cannot be
// read) resolved with the environment and the system language.
std::string Language(const procrun::Env& env);
i18n::Localizer Localizer(const procrun::Env& env);
// English in protocol mode with json, else Localizer.
i18n::Localizer OutputLocalizer(const procrun::Env& env, bool json);
std::string Text(const procrun::Env& env, std::string_view id);

// Replaces the command's help with one that first lets apply set localised texts.
void SetLocalizedHelp(Command& cmd,
                      std::function<void(const i18n::Localizer&, Command&)> apply);
// The help of bury, rm and rmdir: described by the configured deletion mode.
void SetBurialHelp(Command& cmd);

// The text printed after "yeld: " for an error of the command line or of a command.
std::string CommandError(const Command* command, const std::vector<std::string>& args,
                         const Error& err, const procrun::Env& env);

// ---------------------------------------------------------------------------------------------
// Scope, service and daemon.

struct Scope {
  std::string session;
  std::string project;
};
// The agent session (YELD_SESSION_ID, else "claude:" + CLAUDE_CODE_SESSION_ID, else "codex:" +
// CODEX_THREAD_ID) and the Git work tree of the working directory.
Scope BurialScope(const procrun::Env& env);
Result<lifecycle::Service> BeginBurial(const lifecycle::Service& service, const procrun::Env& env);

// The operations this component reaches the application assembly through; tests replace them.
struct Hooks {
  std::function<Result<lifecycle::Service>(const procrun::Env& env)> open;
  // The same without the guard, for a command that only reads the ledger.
  std::function<Result<lifecycle::Service>(const procrun::Env& env)> open_unguarded;
  std::function<bool(const std::string& data_dir)> running;
  std::function<Error(const std::string& data_dir)> start;
  // The configured sign-in start's command line; empty when none is configured.
  std::function<std::string(const std::string& data_dir)> autostart;
  // Whether the scheduled runner task is installed, enabled and serves the data directory.
  std::function<bool(const std::string& data_dir)> schedule_serves;
  // The daemon's rendered listing over its pipe.
  std::function<Result<std::string>(const std::string& data_dir, const std::string& language,
                                    bool json, Duration stable_window)>
      resident_list;
  // Brings the proposals up to date before a sweep, through the automatic-registration engine
  // over the service with its trust store at trust_store.
  std::function<Error(const lifecycle::Service& service, const std::string& trust_store)>
      refresh_proposals;
};
Hooks& hooks();

// Opens the lifecycle service through the opener, with the command's context bound to it.
Result<lifecycle::Service> Open(const IO& io);
// As Open, without the guard (which reads the user's folders and the password database, and
// canonicalises every home it finds there): for a command that only reads the ledger and buries
// nothing.
Result<lifecycle::Service> OpenToRead(const IO& io);

// Makes sure the daemon runs after a command registered or buried something. Failures are
// printed on io.err unless quiet, and returned for the caller to ignore.
Error EnsureDaemon(const std::string& data_dir, bool quiet, const IO& io);

// The path of the command-line program; the absent value stands for this process's own.
struct Executable {
  std::function<Result<std::string>()> fn;

  Result<std::string> Path() const;
  // The quoted program path with forward slashes, " hook " and the agent.
  std::string HookCommand(std::string_view agent) const;
  // The WSL form of the program path, " hook " and the agent; empty without a drive letter.
  std::string WSLHookCommand(std::string_view agent) const;
};

// The parent process's image path, when it can be determined.
std::optional<std::string> ParentImage();
// Whether an image path names Explorer (its file name compared ignoring case).
bool IsExplorerImage(std::string_view image);
// Whether the parent process is Explorer; false when it cannot be told.
bool parentIsExplorer();

// ---------------------------------------------------------------------------------------------
// Result reporting. Names, notes and messages are escaped in text (textutil::Escape); JSON is
// printed as it is.

// The value as JSON with two-space indentation and a newline.
std::string Indent(std::string_view compact_json);
template <class T>
Error PrintJSON(Output& out, const T& value);

// Nothing for no error; an error made only of audit-log failures becomes the warning line on
// io.err and nothing is returned; any other error is returned.
Error Committed(const Error& err, const IO& io);

// "2026-12-01 18:00": local time, 24-hour clock.
std::string LocalMinute(Time t);
// "<local time> (<due or in ...>)" relative to now.
std::string When(const i18n::Localizer& loc, Time t, Time now);
std::string DueIn(const i18n::Localizer& loc, Duration remaining);

// The localised label of an action; in other languages than English a display-width cell
// padded to width (left-aligned), in English the word padded by characters.
std::string ActionLabel(const i18n::Localizer& loc, std::string_view action, int width);

Error Report(const std::vector<lifecycle::ItemResult>& results, bool json, const IO& io,
             Time now);
// Report in two steps: the texts made first (as while the change is committed, by a command
// with thousands of receipts), then written as Report writes them.
struct ReportText {
  // Each text with whether it goes to the error stream, in the order written.
  std::vector<std::pair<bool, std::string>> parts;
  Error err;          // what Report returns once the texts are written
  bool json = false;  // whose writing fails the report when it fails
};
// The receipts' language is `loc`'s; JSON has none (null).
ReportText FormatReport(const std::vector<lifecycle::ItemResult>& results,
                        const i18n::Localizer* loc, Time now);
Error WriteReport(const ReportText& text, const IO& io);

using GraveFormat = std::function<std::string(const lifecycle::GraveResult&,
                                              const i18n::Localizer&)>;
Error ReportGraves(const std::vector<lifecycle::GraveResult>& results, bool json, const IO& io,
                   const GraveFormat& format);
Error ReportBury(const std::vector<lifecycle::GraveResult>& results, bool json, const IO& io,
                 const GraveFormat& format);

std::string FormatQuotaOverflow(const i18n::Localizer& loc, const lifecycle::QuotaOverflow& o,
                                bool dry_run);
Error PrintQuotaEviction(Output& out, const i18n::Localizer& loc,
                         const std::optional<lifecycle::QuotaEviction>& eviction, bool dry_run);

// The catalogue's text for a structured error where there is one, else text; escaped as text
// output shows it (textutil::Escape).
std::string ReferenceText(const i18n::Localizer& loc, const Error& err, const std::string& text);
std::string localizedWarning(const i18n::Localizer& loc, const std::string& text);

}  // namespace yeld::cli::cmdutil

#include "jsonio/codec.h"

namespace yeld::cli::cmdutil {

template <class T>
Error PrintJSON(Output& out, const T& value) {
  auto compact = jsonio::Marshal(value);
  if (!compact) return compact.error();
  return out.Write(Indent(*compact) + "\n");
}

}  // namespace yeld::cli::cmdutil
