#include <windows.h>

#include <algorithm>
#include <chrono>

#include "daemon/contextmenu.h"
#include "pathutil/pathutil.h"

namespace yeld::daemon::contextmenu {

namespace {

bool sameASCIIFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

struct readJob {
  HANDLE in = nullptr;
  size_t limit = 0;
  std::string data;
  DWORD error = 0;
};

DWORD WINAPI readAll(void* arg) {
  auto* job = static_cast<readJob*>(arg);
  char buf[1 << 16];
  while (job->data.size() < job->limit) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, job->limit - job->data.size()));
    if (!ReadFile(job->in, buf, want, &n, nullptr)) {
      const DWORD e = GetLastError();
      if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) job->error = e;
      break;
    }
    if (n == 0) break;
    job->data.append(buf, n);
  }
  return 0;
}

}  // namespace

bool IsYeldProgram(std::string_view path) {
  return pathutil::IsAbs(path) && sameASCIIFold(pathutil::Base(path), "yeld.exe");
}

std::string_view YeldProgramRequirement() { return "context menu requires the absolute yeld.exe path"; }

// The read runs on a thread of its own, so that a writer that never closes its end is given up
// on: the read is cancelled and the thread waited for.
Result<std::string> ReadProcessStdin(size_t limit, std::chrono::milliseconds timeout) {
  readJob job;
  job.in = GetStdHandle(STD_INPUT_HANDLE);
  job.limit = limit;
  if (job.in == nullptr || job.in == INVALID_HANDLE_VALUE) return std::string();
  HANDLE thread = CreateThread(nullptr, 0, readAll, &job, 0, nullptr);
  if (thread == nullptr) return std::unexpected(Errorf("start reader: error {}", GetLastError()));
  const DWORD waited = WaitForSingleObject(thread, static_cast<DWORD>(timeout.count()));
  if (waited != WAIT_OBJECT_0) {
    CancelSynchronousIo(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return std::unexpected(Errorf("no end of input within {} seconds", timeout.count() / 1000));
  }
  CloseHandle(thread);
  if (job.error != 0) return std::unexpected(Errorf("ReadFile: error {}", job.error));
  return std::move(job.data);
}

}  // namespace yeld::daemon::contextmenu
