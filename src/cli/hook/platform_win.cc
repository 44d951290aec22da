#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cli/hook/hook_command.h"
#include "errors/syserror.h"
#include "unicode/fold.h"

namespace yeld::cli::hook {

namespace {

class stdoutWriter : public yeld::hook::Output {
 public:
  yeld::Result<std::size_t> Write(std::string_view bytes) override {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Fail(Error("write standard output: no handle"));
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
        return Fail(Wrap(SystemErrorOf(static_cast<std::int64_t>(GetLastError())), "write standard output"));
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }
};

// A console ends only when a person ends it, and a read blocks until a whole line stands in its
// buffer (a key, without line input): whether one stands there now, as poll says for a terminal.
yeld::Result<bool> consoleReadable(HANDLE h, DWORD mode) {
  DWORD count = 0;
  if (!GetNumberOfConsoleInputEvents(h, &count)) {
    return Fail(Wrap(SystemErrorOf(static_cast<std::int64_t>(GetLastError())), "read standard input"));
  }
  if (count == 0) return false;
  std::vector<INPUT_RECORD> records(count);
  DWORD got = 0;
  if (!PeekConsoleInputW(h, records.data(), count, &got)) {
    return Fail(Wrap(SystemErrorOf(static_cast<std::int64_t>(GetLastError())), "read standard input"));
  }
  for (DWORD i = 0; i < got; ++i) {
    const INPUT_RECORD& r = records[i];
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
    const wchar_t c = r.Event.KeyEvent.uChar.UnicodeChar;
    if ((mode & ENABLE_LINE_INPUT) ? c == L'\r' : c != 0) return true;
  }
  return false;
}

}  // namespace

Streams ProcessStreams() {
  static stdoutWriter out;
  Streams s;
  s.out = &out;
  const auto deadline = std::chrono::steady_clock::now() + kInputWait;
  s.in = [deadline](char* buffer, std::size_t size) -> yeld::Result<std::size_t> {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
    const DWORD type = GetFileType(h);
    DWORD mode = 0;
    if (type == FILE_TYPE_CHAR && GetConsoleMode(h, &mode)) {
      // Nobody may be at the console: wait for its line only as long as for a pipe.
      for (;;) {
        auto readable = consoleReadable(h, mode);
        if (!readable) return Fail(readable.error());
        if (*readable) break;
        if (std::chrono::steady_clock::now() >= deadline) return Fail(inputWaitError());
        Sleep(5);
      }
    } else if (type == FILE_TYPE_PIPE) {
      // A read of a pipe waits for as long as the host keeps its end open: read only what is
      // there, and look again until the host closes its end or the wait is over.
      for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
          const DWORD code = GetLastError();
          if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
          return Fail(Wrap(SystemErrorOf(static_cast<std::int64_t>(code)), "read standard input"));
        }
        if (available > 0) {
          size = std::min<std::size_t>(size, available);
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return Fail(inputWaitError());
        Sleep(5);
      }
    }
    DWORD n = 0;
    if (!ReadFile(h, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
      return Fail(Wrap(SystemErrorOf(static_cast<std::int64_t>(code)), "read standard input"));
    }
    return static_cast<std::size_t>(n);
  };
  return s;
}

namespace platform {
std::string FoldCase(std::string_view path) { return unicode::Fold(path); }
}  // namespace platform

}  // namespace yeld::cli::hook
