// The hand-off of an update to a temporary copy of yeld: a program cannot replace its own file
// while it runs, so the running program copies itself, starts the copy hidden, waits up to ten
// seconds for its receipt and exits; the copy waits for it to end, then applies the update with
// callbacks that stop and restart the daemon and give the previous programs a lifespan.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "update/apply.h"

namespace yeld::update {

using Writer = std::function<Error(const std::string&)>;

Error ApplyUpdate(const Context& ctx, const std::string& home, const std::string& exe, std::string_view version,
                  long long wait_pid, bool relaunch, const Writer& out, const procrun::Env& env);
Result<ApplyResult> StartUpdater(const Context& ctx, const std::string& exe, std::string_view version, bool relaunch,
                                 const procrun::Env& env);
Error runUpdater(const Context& ctx, const std::string& home, const std::string& origin, std::string_view version,
                 long long wait_pid, bool relaunch, const Writer& out, const procrun::Env& env);
// The named file beside the installed program, unless it is known not to exist; then beside the
// program that started the update.
std::string installedSibling(const std::string& installed, const std::string& origin, const std::string& name);
// Decodes the receipt: at most 8192 bytes of one JSON value. What follows the value (the copy's
// own error line, which shares the pipe) is not part of it.
Result<ApplyResult> decodeReceipt(std::string_view text);
// The first complete JSON object or array at the start of text (after white space), when text
// holds one.
std::optional<std::string_view> firstJSONValue(std::string_view text);

// Platform pieces.
struct Started {
  long long pid = 0;
  std::intptr_t read_end = -1;
};
Result<Started> spawnWithPipe(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& dir);
// Reads up to limit bytes until the writer closes or one JSON value has arrived, or ctx ends.
Result<std::string> readPipe(const Context& ctx, std::intptr_t fd, std::size_t limit);
void closePipe(std::intptr_t fd);
void killProcess(long long pid);
long long selfPid();
bool processRunning(long long pid);
// The process ID an update waits for: above 0, not this process, within 32 bits; else "invalid
// update wait PID <pid>".
Error checkWaitPID(long long pid);
// Waits until the process has exited, at most `limit`.
Error waitProcess(long long pid, std::chrono::milliseconds limit);
Error spawnDetached(const std::string& path, const std::vector<std::string>& args);
void unsetOrigin();
// Copies the program into path, created new, owner only.
Error copyProgram(const std::string& from, const std::string& to);

}  // namespace yeld::update
