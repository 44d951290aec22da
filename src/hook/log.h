// The gateway's logs in the data directory. A host shows nothing of what a hook prints on
// standard error, so failures and skips go to hook.log and, when auditing is on, one line per
// handled event to hook-audit.log: "<local RFC 3339 time> <message>\n". A log past 512 KiB is
// turned over to its name plus ".1" just before a line is written. Writers take the log's lock
// file (its name plus ".lock") without waiting, trying every 10 ms for at most 150 ms; a line
// that cannot be written in time is dropped, so logging never holds up or fails an event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors/error.h"
#include "hook/hook.h"
#include "procrun/env.h"

namespace yeld::hook {

inline constexpr std::string_view kHookLog = "hook.log";
inline constexpr std::string_view kAuditLog = "hook-audit.log";
inline constexpr std::int64_t kLogTurnover = 512 * 1024;

// Appends `line` as it is to the file `file` in the folder `dir` (both created when missing)
// under the file's lock, turning the file over first when it has grown past
// `turnover` bytes. A new file is readable by its owner alone on Linux and takes the folder's
// access on Windows. A lock not had within 150 ms is an error.
Error appendLine(const std::string& dir, std::string_view file, std::string_view line,
                 std::int64_t turnover);

// Appends one line to the log `file` in the folder `dir` (created when missing). Never fails.
void appendLog(const std::string& dir, std::string_view file, std::string_view message);

// One line in hook.log of the data directory.
template <class... Args>
void Logf(const std::string& home, fmt::format_string<Args...> format, Args&&... args) {
  appendLog(home, kHookLog, fmt::format(format, std::forward<Args>(args)...));
}

// "<agent> <event>: <error quoted>; session=.. cwd=.. home=.. user=.. sid=.. pid=..", with the
// access diagnostic appended when the error is a permission failure.
void LogEventError(const std::string& home, std::string_view agent, const Error& err,
                   const Event& event);
// "<agent>: input: <error quoted>; event_hint=.." and, for a payload that is not JSON, the
// start of the payload with user folder names masked.
void LogInputError(const std::string& home, std::string_view agent, std::string_view event_flag,
                   std::string_view payload, const Error& err);

// The hint of LogInputError: the --event value, else the payload's "hook_event_name", else
// "unknown"; at most 80 bytes.
std::string eventHint(std::string_view event_flag, std::string_view payload);
// Every name after a "Users" or "home" folder (any case, between runs of slashes or
// backslashes) replaced by "<user>".
std::string maskUserFolders(std::string_view text);

// YELD_DISABLED, YELD_HOOK_AUDIT: "1", "true" or "yes" in any case switch them on.
bool Disabled(const procrun::Env& env);
bool Auditing(const procrun::Env& env);

// Whether a line of hook.log reports an error: not a "skip: " line and not an older-form
// project discovery denial inside one of the folders (the system folders when none are given).
bool IsErrorLogLine(std::string_view line);
bool IsErrorLogLine(std::string_view line, const std::vector<std::string>& folders);

}  // namespace yeld::hook
