/*
 * Appends time-stamped lines to logs in a data directory and decides which logged lines count as
 * errors. LogEventError and LogInputError build a message, appendLog adds the time and the
 * newline, and appendLine writes the line under a lock file. Size check, turnover and write all
 * happen while that lock is held, so two writers cannot turn the same log over at once. appendLine
 * returns its errors and appendLog drops them, so a failed write does not reach the code that
 * logs. IsErrorLogLine takes the same line layout apart again, so a change to the format concerns
 * both halves.
 */
#include "hook/log.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "errors/quote.h"
#include "errors/scope_exit.h"
#include "hook/discovery.h"
#include "hook/logfile.h"
#include "hook/permission.h"
#include "hook/quoted.h"
#include "jsonio/value.h"
#include "pathutil/pathutil.h"
#include "timeutil/time.h"

namespace yeld::hook {

namespace {

constexpr std::chrono::milliseconds kLockPatience{150};
constexpr std::chrono::milliseconds kLockRetry{10};
constexpr size_t kPrefixBytes = 80;

// Changes only A to Z and keeps the other bytes, so UTF-8 text such as the Chinese denials below
// still compares equal.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool switchOn(const procrun::Env& env, std::string_view name) {
  const std::string value = lowerASCII(env.Get(name));
  return value == "1" || value == "true" || value == "yes";
}

// Opens the log for appending beneath the folder, turning it over first when it has grown past
// the limit. The caller holds the log's lock.
yeld::Result<fileio::File> openForAppend(const fileio::Folder& folder, const std::string& name,
                                         std::int64_t turnover) {
  // Only ErrNotFound leads on to creating the log. Another failure to open is returned, and
  // nothing is renamed or created.
  auto file = folder.Open(name, fileio::OpenMode::kExisting);
  if (file) {
    auto size = platform::SeekEnd(*file);
    if (!size) return Fail(size.error());
    // SeekEnd has left the position at the end, so the file is ready for appending. With a limit
    // of 524288 bytes, a log of exactly that size still takes a line; one byte more turns it over.
    if (*size <= turnover) return file;
    // The open file is handed over here, and the rename frees the name for kCreateNew below. An
    // earlier ".1" is replaced.
    if (Error err = fileio::ReplaceDurably(folder, name, name + ".1", std::move(*file))) {
      return Fail(err);
    }
  } else if (!Is(file.error(), fs::ErrNotFound)) {
    return Fail(file.error());
  }
  return folder.Open(name, fileio::OpenMode::kCreateNew);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

Error appendLine(const std::string& dir, std::string_view file, std::string_view line,
                 std::int64_t turnover) {
  if (dir.empty()) return Error("no data directory");
  if (Error err = ledger::createDataDir(dir)) return err;
  auto folder = fileio::OpenFolder(dir);
  if (!folder) return folder.error();
  const std::string name(file);
  const auto first = std::chrono::steady_clock::now();
  fileio::Release release;
  for (;;) {
    auto attempt = fileio::TryLockFileAt(*folder, name + ".lock", true);
    if (!attempt) return attempt.error();
    if (attempt->acquired) {
      release = std::move(attempt->release);
      break;
    }
    // The time is checked after a failed attempt, so the lock is tried at least once and, with
    // pauses of 10 ms, about 16 times at most.
    if (std::chrono::steady_clock::now() - first >= kLockPatience) {
      return Errorf("lock {}.lock: held by another writer", name);
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  // Declared before the log, so on each return below it runs after the log is gone, and the lock
  // covers opening, turnover, writing and closing.
  ScopeExit unlock([&] { release(); });
  auto log = openForAppend(*folder, name, turnover);
  if (!log) return log.error();
  Error written = log->WriteAll(line);
  // The file is closed even when the write failed, and both results are reported together.
  Error closed = log->Close();
  return Join({written, closed});
}

void appendLog(const std::string& dir, std::string_view file, std::string_view message) {
  std::string line = LocalRFC3339(SystemClock().Now());
  line += ' ';
  line += message;
  line += '\n';
  (void)appendLine(dir, file, line, kLogTurnover);
}

void LogEventError(const std::string& home, std::string_view agent, const Error& err,
                   const Event& event) {
  const auto [user, sid] = platform::CurrentUser();
  std::string suffix;
  // olderDiscoveryDenial searches for the same marker and parses the JSON after it, so nothing may
  // come between the two.
  if (IsPermission(err)) {
    suffix = "; " + std::string(kPermissionAdvice) + std::string(kPermissionMarker) +
             permissionDetails(err, user, sid);
  }
  Logf(home, "{} {}: {}; session={} cwd={} home={} user={} sid={} pid={}{}", agent, event.Name,
       Quote(err.Message()), Quote(event.Session), Quote(event.Cwd), Quote(home), Quote(user),
       Quote(sid), platform::ReadProcessFacts().pid, suffix);
}

std::string maskUserFolders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isSeparator(text[i])) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && isSeparator(text[j])) ++j;
    std::string_view word;
    for (std::string_view candidate : {std::string_view("users"), std::string_view("home")}) {
      if (lowerASCII(text.substr(j, candidate.size())) == candidate) word = candidate;
    }
    size_t k = j + word.size();
    size_t name = k;
    while (name < text.size() && isSeparator(text[name])) ++name;
    size_t end = name;
    // A blank does not end a name: "/home/a b/x" becomes "/home/<user>/x".
    while (end < text.size() && !isSeparator(text[end]) && text[end] != '"' && text[end] != '\r' &&
           text[end] != '\n') {
      ++end;
    }
    // "/homework" has no separator after the word and "/users" has no name after it. Only the
    // separators are copied then, and the word itself is read again as plain text.
    if (word.empty() || name == k || end == name) {
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    out.append(text.substr(i, name - i));
    out += "<user>";
    // Stops at the separator after the name, so that it can begin the next match.
    i = end;
  }
  return out;
}

// Scans the text instead of a parsed object, so a hint can be found in broken JSON too. A key
// without a colon and a closed string after it is passed over, as is an empty value, and the
// search goes on.
std::string eventHint(std::string_view event_flag, std::string_view payload) {
  std::string hint(event_flag);
  constexpr std::string_view kKey = "\"hook_event_name\"";
  for (size_t at = payload.find(kKey); hint.empty() && at != std::string_view::npos;
       at = payload.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    auto space = [&] {
      while (i < payload.size() && (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\n' ||
                                    payload[i] == '\r' || payload[i] == '\f' || payload[i] == '\v')) {
        ++i;
      }
    };
    space();
    if (i >= payload.size() || payload[i] != ':') continue;
    ++i;
    space();
    if (i >= payload.size() || payload[i] != '"') continue;
    // A backslash takes the next byte with it, so an escaped quote does not end the string. This
    // step can carry end past the payload, hence the ">=" below.
    size_t end = i + 1;
    while (end < payload.size() && payload[end] != '"') end += payload[end] == '\\' ? 2 : 1;
    if (end >= payload.size()) continue;
    auto value = jsonio::Parse(payload.substr(i, end + 1 - i));
    if (value && value->type() == jsonio::Type::kString) hint = value->AsString();
  }
  if (hint.empty()) hint = "unknown";
  if (hint.size() > kPrefixBytes) hint.resize(kPrefixBytes);
  return hint;
}

void LogInputError(const std::string& home, std::string_view agent, std::string_view event_flag,
                   std::string_view payload, const Error& err) {
  // The byte order mark goes first, so it neither affects the JSON check nor takes up room in the
  // prefix.
  if (payload.size() >= 3 && payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  const std::string hint = eventHint(event_flag, payload);
  if (payload.size() <= kMaxInput && !jsonio::Valid(payload)) {
    // Cut first and masked afterwards: a user name shortened by the cut runs to the end of the
    // text and is still replaced. Since "<user>" can be longer than the name, the result may
    // exceed 80 bytes.
    const std::string prefix = maskUserFolders(payload.substr(0, kPrefixBytes));
    Logf(home, "{}: input: {}; event_hint={} input_prefix={}", agent, Quote(err.Message()),
         Quote(hint), Quote(prefix));
    return;
  }
  Logf(home, "{}: input: {}; event_hint={}", agent, Quote(err.Message()), Quote(hint));
}

bool Disabled(const procrun::Env& env) { return switchOn(env, "YELD_DISABLED"); }
bool Auditing(const procrun::Env& env) { return switchOn(env, "YELD_HOOK_AUDIT"); }

namespace {

std::string trimSpace(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// An older hook.log line of a project discovery denied inside one of the folders.
bool olderDiscoveryDenial(std::string_view rest, const std::vector<std::string>& folders) {
  const size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return false;
  const std::string_view after = rest.substr(colon + 2);
  auto quoted = Unquote(after);
  if (!quoted) return false;
  const std::string& message = quoted->text;
  constexpr std::string_view kDiscover = "discover project from ";
  if (!message.starts_with(kDiscover)) return false;
  // The marker counts only after the quoted message, not when the message itself contains it.
  const std::string_view tail = after.substr(quoted->length);
  const size_t marker = tail.find(kPermissionMarker);
  if (marker == std::string_view::npos) return false;
  auto diagnostic = jsonio::Parse(tail.substr(marker + kPermissionMarker.size()));
  if (!diagnostic || diagnostic->type() != jsonio::Type::kObject) return false;
  std::string operation, path;
  for (const auto& m : diagnostic->members()) {
    if (m.value.type() != jsonio::Type::kString) continue;
    if (m.key == "operation") operation = m.value.AsString();
    if (m.key == "path") path = m.value.AsString();
  }
  if (operation != "resolve project directory" || !inProtectedDiscoveryRoot(path, folders)) {
    return false;
  }
  std::string_view body = std::string_view(message).substr(kDiscover.size());
  auto cwd = Unquote(body);
  if (!cwd) return false;
  body.remove_prefix(cwd->length);
  // The message must agree with the diagnostic: after the quoted folder comes ": resolve project
  // directory /usr/lib/x: " and then a reason that, trimmed and in lower case, equals one of the
  // denials. With "file not found" there, the line stays an error.
  const std::string expected = ": " + operation + " " + path + ": ";
  if (!body.starts_with(expected)) return false;
  const std::string reason = lowerASCII(trimSpace(body.substr(expected.size())));
  for (std::string_view denial : {"access denied", "access is denied", "access is denied.",
                                  "permission denied", "拒绝访问", "拒绝访问。"}) {
    if (reason == denial) return true;
  }
  return false;
}

}  // namespace

bool IsErrorLogLine(std::string_view line) { return IsErrorLogLine(line, systemDiscoveryRoots()); }

bool IsErrorLogLine(std::string_view line, const std::vector<std::string>& folders) {
  const size_t blank = line.find(' ');
  // Skips the time. A line without a blank leaves rest empty and so counts as an error.
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  if (rest.starts_with("skip: ")) return false;
  return !olderDiscoveryDenial(rest, folders);
}

}  // namespace yeld::hook
