#include <windows.h>

#include <algorithm>
#include <chrono>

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

}  // namespace

Streams ProcessStreams() {
  static stdoutWriter out;
  Streams s;
  s.out = &out;
  const auto deadline = std::chrono::steady_clock::now() + kInputWait;
  s.in = [deadline](char* buffer, std::size_t size) -> yeld::Result<std::size_t> {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
    if (GetFileType(h) == FILE_TYPE_PIPE) {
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
