/*
 * Turns the service's graveyard view into pages of sorted, filtered rows and carries out the
 * actions on graves. A query is checked into a page size and an optional cursor, the view becomes
 * rows in one order, and the page is the stretch of rows after the cursor. The cursor holds the
 * sort key of the last row sent and the filter it was made under, so nothing about paging is kept
 * between calls. Each API method holds mu_ for its whole run.
 */
#include "gui/graves.h"

#include <algorithm>
#include <array>

#include "core/lifecycle/purge/purge.h"
#include "core/lifecycle/repair/repair.h"
#include "core/lifespan/lifespan.h"
#include "gui/api.h"

namespace yeld::gui {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The lengths 1 and 2 of a last group give 2 and 3 characters: the byte 'A' (0x41) becomes "QQ",
// as 010000 and 010000 are both index 16.
std::string base64URL(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts through uint8_t matter where char is signed: a byte from 0x80 up would otherwise
    // smear sign bits over its neighbours.
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) |
                       (static_cast<uint8_t>(data[i + 1]) << 8) | static_cast<uint8_t>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> unbase64URL(std::string_view text) {
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int>(i);
  // A length of 4n+1 leaves 6 bits over, too few for a byte, so no encoding has it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly, as at most 12 bits are pending at a time. At
    // the end "QR" leaves the bits 0001 and is refused, though its full byte equals that of "QQ".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Unused low bits of the last character must be zero, so that each cursor has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Folds ASCII letters only, whatever the locale; bytes of other UTF-8 letters pass unchanged, so
// those match only in the same case.
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

const Error& invalidCursor() {
  static const Error err("invalid cursor; restart the graveyard query");
  return err;
}

}  // namespace

std::vector<GraveRow> graveRows(const lifecycle::GraveyardView& view, std::string_view filter) {
  const std::string needle = lowered(filter);
  std::vector<GraveRow> rows;
  rows.reserve(view.Burials.size() + view.Pending.size());
  std::string text;
  const auto keep = [&](std::string_view t) {
    return needle.empty() || lowered(t).find(needle) != std::string::npos;
  };
  for (const auto& b : view.Burials) {
    if (!keep(b.Path)) continue;
    rows.push_back(GraveRow{b.ID, "buried", b, std::nullopt});
  }
  for (const auto& pg : view.Pending) {
    text.clear();
    if (pg.Burial) text = pg.Burial->Path;
    // The newlines keep a filter word from matching across the end of one field and the start of
    // the next.
    text.append("\n").append(pg.Path).append("\n").append(pg.Manifest);
    if (!keep(text)) continue;
    rows.push_back(GraveRow{pg.Number(), pg.Status, pg.Burial, pg});
  }
  // Each key is built once and sorted with its row's index. The filter is left empty because the
  // order ignores it.
  std::vector<std::pair<GraveCursor, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(rowKey(rows[i], ""), i);
  // The stable sort keeps rows with equal keys in the order they were added, burials before
  // pending graves.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return compareGraves(a.first, b.first) < 0;
  });
  std::vector<GraveRow> sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  return sorted;
}

// A negative result puts a first: at the same time, number 7 comes before number 5. Filter takes
// no part.
int compareGraves(const GraveCursor& a, const GraveCursor& b) {
  if (a.At != b.At) return a.At > b.At ? -1 : 1;
  if (a.ID != b.ID) return a.ID > b.ID ? -1 : 1;
  const int c = a.Manifest.compare(b.Manifest);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A row without a burial keeps the cursor's default time, and one that is not pending keeps its
// default manifest.
GraveCursor rowKey(const GraveRow& row, const std::string& filter) {
  GraveCursor key;
  if (row.Burial) key.At = row.Burial->BuriedAt;
  key.ID = row.ID;
  if (row.Pending) key.Manifest = row.Pending->Manifest;
  key.Filter = filter;
  return key;
}

Result<std::string> EncodeCursor(const GraveCursor& cursor) {
  auto json = jsonio::MarshalExact(cursor);
  if (!json) return Fail(json.error());
  return base64URL(*json);
}

Result<GraveCursor> DecodeCursor(std::string_view text) {
  auto raw = unbase64URL(text);
  // A NUL cannot be part of a cursor this window made; JSON text never holds one.
  if (!raw || raw->find('\0') != std::string::npos) return Fail(invalidCursor());
  GraveCursor cursor;
  if (jsonio::Unmarshal(*raw, cursor, jsonio::DecodeOptions{.strict = true})) {
    return Fail(invalidCursor());
  }
  return cursor;
}

// A limit of 0 means the default of 200, and 201 is refused. A cursor made under another filter is
// refused too, since its place belongs to a different list of rows.
Result<GraveBounds> graveBounds(const GraveyardQuery& query) {
  if (query.Limit < 0 || query.Limit > kMaxGravePage) {
    return Fail(Error("limit must be between 0 and 200"));
  }
  GraveBounds b;
  if (query.Limit > 0) b.size = query.Limit;
  if (query.After.empty()) return b;
  auto cursor = DecodeCursor(query.After);
  if (!cursor || cursor->Filter != query.Filter) return Fail(invalidCursor());
  b.after = std::move(*cursor);
  return b;
}

Result<GraveyardPage> API::Graveyard(const GraveyardQuery& query) {
  std::lock_guard lock(mu_);
  auto bounds = graveBounds(query);
  if (!bounds) return Fail(bounds.error());
  // Kept in a local because svc refers into it until the page is done.
  const auto bounded = reading();
  const lifecycle::Service& svc = bounded->svc;
  lifecycle::GraveyardRead read = lifecycle::ReadGraveyard(svc);
  GraveyardPage page;
  // A read may bring a view and an error together: only a missing view fails the call, otherwise
  // the error travels on the page.
  if (!read.view) return Fail(read.err);
  page.Restored = std::move(read.view->Restored);
  std::vector<GraveRow> rows = graveRows(*read.view, query.Filter);
  // Total counts the rows the filter kept, on every page alike; the byte sum and PendingCount
  // below cover the whole view.
  page.Total = static_cast<int64_t>(rows.size());
  page.GraveMaxBytes = svc.options.GraveyardMaxBytes;
  if (ConfigRead cfg = readConfig(); !cfg.err) page.GraveMaxBytes = cfg.config.Graveyard.MaxBytes();
  for (const auto& b : read.view->Burials) {
    if (b.Kind.empty() && b.Source != "quota-decision") page.GraveBytes += b.Size;
  }
  page.PendingCount = static_cast<int64_t>(read.view->Pending.size());
  if (read.err) page.Error = read.err.Message();

  size_t i = 0;
  // The search compares keys, so the row the cursor was made from may be gone by now and the page
  // still starts at the right place.
  if (bounds->after) {
    // Rows are sorted by their key: the page starts at the first row strictly after the cursor.
    i = static_cast<size_t>(
        std::partition_point(rows.begin(), rows.end(),
                             [&](const GraveRow& r) {
                               return compareGraves(rowKey(r, ""), *bounds->after) <= 0;
                             }) -
        rows.begin());
  }
  for (; i < rows.size(); ++i) {
    // HasMore is set only when a further row is at hand: with size 200 and exactly 200 rows left,
    // the loop ends without it.
    if (static_cast<int64_t>(page.Rows.size()) == bounds->size) {
      page.HasMore = true;
      break;
    }
    page.Rows.push_back(std::move(rows[i]));
  }
  if (page.HasMore) {
    // back() is valid here: HasMore means the page is full, and its size is at least 1.
    auto next = EncodeCursor(rowKey(page.Rows.back(), query.Filter));
    if (!next) return Fail(next.error());
    page.NextAfter = std::move(*next);
  }
  return page;
}

namespace {

// A batch that fails in part still gives a reply, with the results and the error's text side by
// side.
GraveReply graveReply(lifecycle::Service::BuryResults done) {
  GraveReply reply;
  reply.Results = std::move(done.results);
  if (done.err) reply.Error = done.err.Message();
  return reply;
}

}  // namespace

Result<GraveReply> API::Resurrect(const std::vector<std::string>& refs) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(refs)) return Fail(err);
  return graveReply(deps_.Service->Resurrect(refs));
}

Result<GraveReply> API::Purge(const std::vector<std::string>& refs) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(refs)) return Fail(err);
  return graveReply(lifecycle::PurgeRefs(*deps_.Service, refs, false));
}

Result<GraveReply> API::ExtendGraves(const std::vector<std::string>& refs,
                                     const std::string& lifespan) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(refs)) return Fail(err);
  // The duration is parsed before the service is called, so a bad text changes no grave.
  auto by = lifespan::ParseDuration(lifespan);
  if (!by) return Fail(by.error());
  return graveReply(lifecycle::ExtendGraves(*deps_.Service, refs, *by));
}

}  // namespace yeld::gui
