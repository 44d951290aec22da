/*
 * Appends guard events as JSON lines and adds them up again. Record stamps the event, shortens its
 * long texts and passes the encoded line to appendLine with the turnover bound. ReadCounts feeds
 * the turned-over part and the current log through count, which tallies bad lines and moves on.
 */
#include "hook/guard_log.h"

#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "hook/log.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {

namespace {

// The marker is 12 bytes long, so 8180 + 12 gives exactly kMaxRecordText, 8192.
constexpr std::size_t kCutAt = 8180;
constexpr std::string_view kTruncated = " [truncated]";

void cut(std::string& text) {
  if (text.size() <= kMaxRecordText) return;
  std::size_t end = kCutAt;
  // Back to the start of the character at the cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kTruncated;
}

// Adds the records of one file's content to the counts.
void count(std::string_view content, Counts& counts) {
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t nl = content.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    const std::size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
    const std::string_view line = content.substr(start, end - start);
    const std::size_t length = next - start;  // with its line feed
    start = next;
    // Checked before decoding, so an oversized line is never parsed. It adds to Oversized alone,
    // not to Unreadable.
    if (length > kMaxGuardLine) {
      ++counts.Oversized;
      continue;
    }
    AuditEvent record;
    if (jsonio::Unmarshal(line, record)) {
      ++counts.Unreadable;
      continue;
    }
    if (record.Kind == "buried" && record.Count < 0) {
      ++counts.Unreadable;  // no writer records a negative count
      continue;
    }
    if (record.Kind == "denied") ++counts.Denied;
    // Saturates because the counts come from the file and could overflow a plain sum.
    if (record.Kind == "buried") counts.Buried = ledger::SaturatingAdd(counts.Buried, record.Count);
  }
}

}  // namespace

Error Record(const std::string& home, AuditEvent event) {
  event.At = SystemClock().Now();
  cut(event.Command);
  cut(event.Equivalent);
  auto encoded = jsonio::Marshal(event);
  if (!encoded) return encoded.error();
  *encoded += '\n';
  return appendLine(home, kGuardLog, *encoded, kGuardLogTurnover);
}

yeld::Result<Counts> ReadCounts(const std::string& home) {
  Counts counts;
  const std::string name(kGuardLog);
  for (const std::string& file : {name + ".1", name}) {
    auto content = fileio::ReadShared(pathutil::Join({home, file}));
    if (!content) {
      // Before the first turnover there is no ".1" file, and before the first record no log at
      // all.
      if (Is(content.error(), fs::ErrNotFound)) continue;
      return Fail(Wrap(content.error(), "delete guard audit"));
    }
    count(*content, counts);
  }
  return counts;
}

}  // namespace yeld::hook
