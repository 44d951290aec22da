#include "mcp/paging.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/ledger/decisions_schema.h"
#include "core/ledger/records_schema.h"
#include "errors/quote.h"
#include "hashing/sha256.h"
#include "jsonio/timefmt.h"

namespace yeld::mcp {

namespace {

// A signed decimal 64-bit integer with an optional sign and nothing around it.
bool ParseCursor(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

Result<PageBounds> Bounds(const PageInput& input, const std::vector<int64_t>& ids) {
  int64_t cursor = 0;
  const bool from_start = input.after.empty();
  if (input.limit < 0 || input.limit > kPageLimit || (!from_start && !ParseCursor(input.after, cursor)) ||
      cursor < 0) {
    return Fail(Error(std::string(kPageError)));
  }
  const size_t limit = static_cast<size_t>(input.limit == 0 ? kPageLimit : input.limit);
  const size_t n = ids.size();
  size_t start = 0;
  if (!from_start) start = static_cast<size_t>(std::upper_bound(ids.begin(), ids.end(), cursor) - ids.begin());
  size_t end = start + std::min(limit, n - start);
  if (end < n && end > start && ids[end] == ids[end - 1]) {
    size_t run = end - 1;
    while (run > start && ids[run - 1] == ids[end]) --run;
    if (run > start) {
      end = run;
    } else {
      while (end < n && ids[end] == ids[start]) ++end;
    }
  }
  if (end - start > static_cast<size_t>(kPageLimit)) return Fail(Error(std::string(kSharedIDError)));
  PageBounds b;
  b.start = start;
  b.end = end;
  b.page = Node::Object();
  b.page.Set("total", Node::Int(static_cast<int64_t>(n)));
  b.page.Set("limit", Node::Int(static_cast<int64_t>(limit)));
  b.page.Set("hasMore", Node::Bool(end < n));
  if (end < n) b.page.Set("nextAfter", Node::String(std::to_string(ids[end - 1])));
  return b;
}

std::string Version(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  hashing::Sha256 h;
  for (const auto& key : keys) {
    h.Update(key);
    h.Update("\n");
  }
  return hashing::HexDigest(h.Finish()).substr(0, 16);
}

namespace {

void AppendDecimal(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// Quote's text of a path, appended: most paths are printable ASCII without a quote or a
// backslash, which Quote only wraps in quotes.
void AppendQuoted(std::string& out, std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
    out += '"';
    out.append(text);
    out += '"';
  } else {
    out += Quote(text);
  }
}

// The positions of IDs, given in ascending order, all above zero and all different, in the
// order of their texts "<id>:". No such text begins another, so this is also the order of any
// keys that begin with them. The colon sorts after every digit: an ID of d digits stands as
// itself followed by nines to 19 digits, and of two that stand alike the longer goes first (its
// next digit is below the colon). The IDs of one length are in that order already, and those of
// each length follow the shorter ones: the runs are merged. Empty when the IDs are not all
// above zero and rising.
std::vector<uint32_t> DistinctIDOrder(const std::vector<int64_t>& ids) {
  struct Place {
    uint64_t padded;
    uint32_t digits;
    uint32_t at;
  };
  if (ids.size() > std::numeric_limits<uint32_t>::max()) return {};
  std::vector<Place> places;
  places.reserve(ids.size());
  std::vector<size_t> runs;  // where each run of IDs of one length ends
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t id = ids[i];
    if (id <= 0 || (i > 0 && id <= ids[i - 1])) return {};
    uint64_t padded = static_cast<uint64_t>(id);
    uint32_t digits = 1;
    for (uint64_t v = padded; v >= 10; v /= 10) ++digits;
    for (uint32_t d = digits; d < 19; ++d) padded = padded * 10 + 9;
    if (i > 0 && digits != places.back().digits) runs.push_back(i);
    places.push_back({padded, digits, static_cast<uint32_t>(i)});
  }
  runs.push_back(places.size());
  const auto before = [](const Place& a, const Place& b) {
    return a.padded != b.padded ? a.padded < b.padded : a.digits > b.digits;
  };
  for (size_t r = 1; r < runs.size(); ++r) {
    std::inplace_merge(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(runs[r - 1]),
                       places.begin() + static_cast<std::ptrdiff_t>(runs[r]), before);
  }
  std::vector<uint32_t> order;
  order.reserve(places.size());
  for (const Place& p : places) order.push_back(p.at);
  return order;
}

struct NothingAhead {
  void operator()(size_t, bool) const {}
};

// Version of the keys "<ids[i]>:" followed by what rest(out, i) appends, the IDs in ascending
// order. When they are all above zero and different, the keys are hashed in their order as
// they are made, a piece of text at a time, rather than made, kept and sorted as texts.
// ahead(i, near) is told of the member whose key comes some keys later in that order (first far
// ahead, then near), so that it can have its record read in before its key is made: the order
// jumps about the members, whose records other threads made.
template <class Rest, class Ahead = NothingAhead>
std::string VersionOfKeys(const std::vector<int64_t>& ids, const Rest& rest,
                          const Ahead& ahead = {}) {
  const std::vector<uint32_t> order = DistinctIDOrder(ids);
  if (order.size() != ids.size()) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string& key = keys.emplace_back();
      AppendDecimal(key, ids[i]);
      key += ':';
      rest(key, i);
    }
    return Version(std::move(keys));
  }
  constexpr size_t kPiece = size_t{64} << 10;
  hashing::Sha256 h;
  std::string piece;
  piece.reserve(kPiece + 4096);
  constexpr size_t kFar = 16;
  constexpr size_t kNear = 8;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + kFar < order.size()) ahead(order[k + kFar], false);
    if (k + kNear < order.size()) ahead(order[k + kNear], true);
    const uint32_t i = order[k];
    AppendDecimal(piece, ids[i]);
    piece += ':';
    rest(piece, i);
    piece += '\n';
    if (piece.size() >= kPiece) {
      h.Update(piece);
      piece.clear();
    }
  }
  h.Update(piece);
  return hashing::HexDigest(h.Finish()).substr(0, 16);
}

}  // namespace

namespace {

// The page object with the set's version (and changed) added, as Versioned makes it.
Reply Stamped(Node page, const std::string& version, const PageInput& input, const Error& err) {
  page.Set("version", Node::String(version));
  Reply reply;
  const bool changed = !input.version.empty() && input.version != version;
  if (changed) {
    page.Set("changed", Node::Bool(true));
    reply.warning = std::string(kChangedWarning);
  }
  reply.data = std::move(page);
  if (err) reply.error = err.Message();
  return reply;
}

}  // namespace

Reply Versioned(Node page, std::vector<std::string> keys, const PageInput& input,
                const Error& err) {
  return Stamped(std::move(page), Version(std::move(keys)), input, err);
}

void AppendItemKey(std::string& key, const ledger::Item& item) {
  AppendQuoted(key, item.Path);
  key += ':';
  if (item.Container) {
    key.append(item.Container->ID).append(":").append(jsonio::FormatTime(item.Container->Created));
    return;
  }
  if (item.External) {
    key.append(item.External->Kind).append(":").append(item.External->Key);
    return;
  }
  if (item.Identity) {
    char digits[24];
    key.append(digits, std::to_chars(digits, digits + sizeof digits, item.Identity->Serial).ptr);
    key += ':';
    key.append(item.Identity->FileID);
  }
}

std::string ItemKey(const ledger::Item& item) {
  std::string key;
  AppendItemKey(key, item);
  return key;
}

std::string ProposalKey(const ledger::Proposal& proposal) {
  std::vector<std::string> parts;
  parts.reserve(proposal.Candidates.size());
  for (const auto& c : proposal.Candidates) parts.push_back(fmt::format("{}:{}", Quote(c.Path), c.Rev));
  std::sort(parts.begin(), parts.end());
  std::string key = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += ' ';
    key += Quote(parts[i]);
  }
  return key + "]";
}

namespace {

// The page's row of a member: its record's tree.
template <class T>
Result<Node> RowOf(const T& member) {
  return ToNode(member);
}

// An item's row is read from the text the writer has just made of it, with no check of that
// text's syntax, unless the item carries an outside credential: its payload is kept as it was
// read, so only that text is checked as any document is.
Result<Node> RowOf(const ledger::Item& item) {
  if (item.External) return ToNode(item);
  return ToWrittenNode(item);
}

// What an item's key reads: far ahead the lines of its record, near its path's and file ID's bytes.
void FetchItemKey(const ledger::Item& item, bool near) {
  if (!near) {
    constexpr size_t kLine = 64;
    const char* record = reinterpret_cast<const char*>(&item);
    for (size_t at = 0; at < sizeof(ledger::Item); at += kLine) __builtin_prefetch(record + at);
    return;
  }
  __builtin_prefetch(item.Path.data());
  if (item.Identity) __builtin_prefetch(item.Identity->FileID.data());
}

// append_key(out, member) appends a member's key after "<id>:<list>:".
template <class T, class KeyFn>
Reply ListPage(std::string_view list_key, const std::vector<T>& members, const Error& read_err,
               const PageInput& input, KeyFn append_key) {
  Reply reply;
  if (read_err) {
    reply.error = read_err.Message();
    return reply;
  }
  std::vector<const T*> list;
  list.reserve(members.size());
  for (const T& member : members) list.push_back(&member);
  const auto by_id = [](const T* a, const T* b) { return a->ID < b->ID; };
  if (!std::is_sorted(list.begin(), list.end(), by_id)) std::stable_sort(list.begin(), list.end(), by_id);
  std::vector<int64_t> ids;
  ids.reserve(list.size());
  for (const T* member : list) ids.push_back(member->ID);
  auto bounds = Bounds(input, ids);
  if (!bounds) {
    reply.error = bounds.error().Message();
    return reply;
  }
  Node rows = Node::Array();
  rows.items.reserve(bounds->end - bounds->start);
  for (size_t i = bounds->start; i < bounds->end; ++i) {
    auto row = RowOf(*list[i]);
    if (!row) {
      reply.dataErr = row.error();
      return reply;
    }
    rows.items.push_back(std::move(*row));
  }
  bounds->page.Set(list_key, std::move(rows));
  auto key_of = [&](std::string& key, size_t i) {
    key.append(list_key).append(":");
    append_key(key, *list[i]);
  };
  std::string version;
  if constexpr (std::is_same_v<T, ledger::Item>) {
    version = VersionOfKeys(ids, key_of, [&](size_t i, bool near) { FetchItemKey(*list[i], near); });
  } else {
    version = VersionOfKeys(ids, key_of);
  }
  return Stamped(std::move(bounds->page), version, input, Error());
}

}  // namespace

Reply ItemsPage(const std::vector<ledger::Item>& items, const Error& read_err,
                const PageInput& input) {
  return ListPage("items", items, read_err, input, AppendItemKey);
}

Reply ProposalsPage(const std::vector<ledger::Proposal>& proposals, const Error& read_err,
                    const PageInput& input) {
  return ListPage("proposals", proposals, read_err, input,
                  [](std::string& key, const ledger::Proposal& p) { key.append(ProposalKey(p)); });
}

Reply GravePage(const std::vector<ledger::Burial>& burials,
                const std::vector<lifecycle::PendingGrave>& pending, const Error& read_err,
                const PageInput& input) {
  struct Row {
    int64_t id;
    const ledger::Burial* burial;
    const lifecycle::PendingGrave* grave;
  };
  std::vector<Row> rows;
  rows.reserve(burials.size() + pending.size());
  for (const auto& b : burials) rows.push_back({b.ID, &b, nullptr});
  for (const auto& p : pending) rows.push_back({p.Number(), nullptr, &p});
  const auto by_id = [](const Row& a, const Row& b) { return a.id < b.id; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_id)) std::stable_sort(rows.begin(), rows.end(), by_id);
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.id);
  Reply reply;
  auto bounds = Bounds(input, ids);
  if (!bounds) {
    reply.error = bounds.error().Message();
    return reply;
  }
  Node graves = Node::Array();
  Node waiting = Node::Array();
  for (size_t i = bounds->start; i < bounds->end; ++i) {
    auto row = rows[i].burial ? ToNode(*rows[i].burial) : ToNode(*rows[i].grave);
    if (!row) {
      reply.dataErr = row.error();
      return reply;
    }
    (rows[i].burial ? graves : waiting).items.push_back(std::move(*row));
  }
  bounds->page.Set("burials", std::move(graves));
  bounds->page.Set("pending", std::move(waiting));
  bounds->page.Set("pendingCount", Node::Int(static_cast<int64_t>(pending.size())));
  const std::string version = VersionOfKeys(ids, [&](std::string& key, size_t i) {
    if (rows[i].burial) {
      key.append("buried");
    } else {
      key.append(rows[i].grave->Status).append(":").append(rows[i].grave->Manifest);
    }
  });
  return Stamped(std::move(bounds->page), version, input, read_err);
}

}  // namespace yeld::mcp
