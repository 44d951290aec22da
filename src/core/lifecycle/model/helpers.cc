/*
 * Small helpers for combining errors, removing files, spacing retries and showing paths, none of
 * which keeps state between calls.
 */
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/ledger/audit.h"
#include "core/lifecycle/model/model.h"
#include "errors/quote.h"
#include "jsonio/writer.h"

namespace yeld::lifecycle::internal {

bool onlyAudit(const Error& err) { return ledger::OnlyAuditErrors(err); }

Error joinErr(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Join({a, b});
}

Error removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove {}: {}", path, ec.message());
  }
  return Error();
}

// The wait starts at 60 seconds and doubles per further attempt: 11 attempts give 61440, while 12
// would give 122880 and are capped at 86400. Stopping at the cap also prevents overflow.
Duration backoff(int64_t attempts) {
  using std::chrono::seconds;
  const Duration cap = seconds(86400);
  Duration d = seconds(60);
  for (int64_t n = 1; n < attempts && d < cap; ++n) d *= 2;
  return d < cap ? d : cap;
}

std::string shownPath(std::string_view path) {
  return jsonio::ValidUTF8(path) ? std::string(path) : Quote(path);
}

}  // namespace yeld::lifecycle::internal
