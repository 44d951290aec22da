// The logs page: the tail of one of the system's logs, parsed into lines with a time, a level
// and, for the audit log, the recorded event, filtered by text, level and time. The file is
// read without any of the system's locks while others append to it and rotate it.
#include <algorithm>
#include <array>

#include "gui/api.h"
#include "gui/logfile.h"
#include "jsonio/codec.h"
#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace {

// logBounds accepts only these names before Logs joins one to the data directory, so a query
// cannot choose another file.
constexpr std::array<std::string_view, 4> kSources = {"hook.log", "yeldd.log", "audit.jsonl",
                                                      "hook-audit.log"};
constexpr int64_t kMaxLines = 20000;
constexpr int64_t kDefaultLines = 2000;
constexpr size_t kChunk = 32 * 1024;
// Limits the memory and time of one request: the tail stops growing at 8 MiB even if it holds
// fewer lines than asked.
constexpr size_t kMaxRead = 8 * 1024 * 1024;

// The time may stand under either of two keys; parseLogLine uses AtAlt when At is zero.
struct JSONLine {
  Time At{};
  Time AtAlt{};
  std::string Level;
  std::string Action;
  int64_t ID = 0;
  std::string Path;
  std::string Detail;
};

}  // namespace
}  // namespace yeld::gui

namespace yeld::jsonio {
// Must be declared before parseLogLine, where jsonio::Unmarshal first needs it for JSONLine.
template <>
struct Schema<gui::JSONLine> {
  using T = gui::JSONLine;
  static constexpr auto fields = std::tuple{
      Field("time", &T::At),     Field("at", &T::AtAlt),   Field("level", &T::Level),
      Field("action", &T::Action), Field("id", &T::ID),    Field("path", &T::Path),
      Field("detail", &T::Detail),
  };
};
}  // namespace yeld::jsonio

namespace yeld::gui {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Does not check the length: the caller must make sure that at + n lies within s.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2026/12/25 10:00:00" in the local zone, or the zero time.
Time daemonTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || s[4] != '/' || s[7] != '/' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) ||
      !digits(s, 11, 2, h) || !digits(s, 14, 2, mi) || !digits(s, 17, 2, se)) {
    return Time{};
  }
  // The month is tested before DaysInMonth is asked about it. Lower limits for the time are not
  // needed, as digits accepts no sign.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) {
    return Time{};
  }
  return Location::Local().Date(y, mo, d, h, mi, se);
}

struct Bounds {
  std::optional<Time> from, to;
};

// Also rewrites the query: 0 lines becomes 2000 and the level becomes lower case. The filters in
// Logs rely on this having run first.
Result<Bounds> logBounds(LogsQuery& q) {
  if (std::find(kSources.begin(), kSources.end(), q.Source) == kSources.end()) {
    return Fail(Error("unknown log source"));
  }
  if (q.Lines < 0 || q.Lines > kMaxLines) return Fail(Error("lines must be between 0 and 20000"));
  if (q.Lines == 0) q.Lines = kDefaultLines;
  q.Level = lower(q.Level);
  if (!q.Level.empty() && q.Level != "debug" && q.Level != "info" && q.Level != "warn" &&
      q.Level != "error") {
    return Fail(Error("unknown log level"));
  }
  Bounds b;
  if (!q.From.empty()) {
    auto t = jsonio::ParseTime(q.From);
    if (!t) return Fail(t.error());
    b.from = *t;
  }
  if (!q.To.empty()) {
    auto t = jsonio::ParseTime(q.To);
    if (!t) return Fail(t.error());
    b.to = *t;
  }
  if (b.from && b.to && *b.from > *b.to) return Fail(Error("from must not be after to"));
  return b;
}

}  // namespace

struct Tail {
  std::vector<std::string> lines;
  bool truncated = false;
};

// Reads 32 KiB chunks backwards from the size at open until enough line feeds are found, the start
// is reached or the limit is hit. The lines come back oldest first.
Result<Tail> tailLines(LogFile& file, int64_t count) {
  const int64_t size = file.Size();
  int64_t start = size;
  std::vector<std::string> chunks;
  size_t read = 0;
  int64_t feeds = 0;
  // One feed more than count is needed: for 2 lines, the feed ending the last, the one between
  // them and the one before the first.
  while (start > 0 && feeds <= count && read < kMaxRead) {
    size_t n = static_cast<size_t>(std::min<int64_t>(start, static_cast<int64_t>(kChunk)));
    n = std::min(n, kMaxRead - read);
    start -= static_cast<int64_t>(n);
    std::string chunk(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = file.ReadAt(start + static_cast<int64_t>(got), chunk.data() + got, n - got);
      if (!r) return Fail(r.error());
      // The file has become shorter since it was opened; what was read so far is used.
      if (*r == 0) break;
      got += *r;
    }
    chunk.resize(got);
    feeds += std::count(chunk.begin(), chunk.end(), '\n');
    read += n;
    chunks.push_back(std::move(chunk));
  }
  std::string data;
  data.reserve(read);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) data += *it;
  const bool stopped_early = start > 0;
  Tail tail;
  if (stopped_early) {
    // Reading that stopped early may have begun inside a line, so everything up to the first feed
    // is dropped. If there is no feed at all, nothing is left and only truncated is set.
    const size_t nl = data.find('\n');
    data = nl == std::string::npos ? std::string() : data.substr(nl + 1);
  }
  if (data.empty()) {
    tail.truncated = stopped_early;
    return tail;
  }
  // The last feed ends a line rather than starting an empty one: "a\nb\n" gives two lines.
  if (data.back() == '\n') data.pop_back();
  size_t pos = 0;
  while (true) {
    const size_t nl = data.find('\n', pos);
    tail.lines.push_back(data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  bool more = false;
  if (static_cast<int64_t>(tail.lines.size()) > count) {
    tail.lines.erase(tail.lines.begin(),
                     tail.lines.end() - static_cast<std::ptrdiff_t>(count));
    more = true;
  }
  for (auto& l : tail.lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  tail.truncated = stopped_early || more;
  return tail;
}

// Tries a line starting with a brace as JSON and treats it as plain text if that fails, so a
// malformed record still appears with its full text.
LogLine parseLogLine(const std::string& line, std::string_view source) {
  LogLine out;
  out.Text = line;
  out.Level = "info";
  JSONLine j;
  if (!line.empty() && line.front() == '{' && !jsonio::Unmarshal(line, j)) {
    out.At = IsZero(j.At) ? j.AtAlt : j.At;
    out.Action = j.Action;
    out.ID = j.ID;
    out.Path = j.Path;
    out.Detail = j.Detail;
    if (!j.Level.empty()) out.Level = lower(j.Level);
    // These actions override the recorded level: a "blocked" record marked info is shown as an
    // error.
    if (j.Action == "retry" || j.Action == "blocked") out.Level = "error";
    if (j.Action == "refused" || j.Action == "skipped") out.Level = "warn";
    return out;
  }
  if (line.size() >= 19) out.At = daemonTime(line);
  if (IsZero(out.At)) {
    if (const size_t blank = line.find(' '); blank != std::string::npos) {
      if (auto t = jsonio::ParseTime(std::string_view(line).substr(0, blank))) out.At = *t;
    }
  }
  if (source == "hook.log") out.Level = "error";
  // A tag overrides the default set above. The first in this list wins, not the first in the line,
  // so a line with both [INFO] and [ERROR] is info.
  for (std::string_view tag : {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"}) {
    if (line.find(tag) != std::string::npos) {
      out.Level = lower(tag.substr(1, tag.size() - 2));
      break;
    }
  }
  return out;
}

Result<LogsReply> API::Logs(const LogsQuery& query) {
  LogsQuery q = query;
  auto bounds = logBounds(q);
  if (!bounds) return Fail(bounds.error());
  LogsReply reply;
  auto file = OpenLog(pathutil::Join({deps_.Service->Store.Home, q.Source}));
  if (!file) return Fail(file.error());
  // A log that does not exist yet gives an empty reply, not an error.
  if (!*file) return reply;
  auto tail = tailLines(**file, q.Lines);
  if (!tail) return Fail(tail.error());
  reply.ScannedLines = static_cast<int64_t>(tail->lines.size());
  reply.Truncated = tail->truncated;
  for (const auto& l : tail->lines) {
    LogLine line = parseLogLine(l, q.Source);
    // Filters apply to the tail only, so matches further back are not found and ScannedLines can
    // exceed the lines returned. The text match is case-sensitive.
    if (!q.Text.empty() && line.Text.find(q.Text) == std::string::npos) continue;
    if (!q.Level.empty() && line.Level != q.Level) continue;
    // A line without a readable time cannot be placed, so either bound excludes it. Times equal to
    // a bound are kept.
    if (bounds->from && (IsZero(line.At) || line.At < *bounds->from)) continue;
    if (bounds->to && (IsZero(line.At) || line.At > *bounds->to)) continue;
    reply.Lines.push_back(std::move(line));
  }
  return reply;
}

}  // namespace yeld::gui
