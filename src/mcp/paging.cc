#include "mcp/paging.h"

#include <algorithm>
#include <charconv>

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

Reply Versioned(Node page, std::vector<std::string> keys, const PageInput& input,
                const Error& err) {
  const std::string version = Version(std::move(keys));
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

std::string ItemKey(const ledger::Item& item) {
  std::string key = Quote(item.Path);
  key += ':';
  if (item.Container) {
    key.append(item.Container->ID).append(":").append(jsonio::FormatTime(item.Container->Created));
    return key;
  }
  if (item.External) {
    key.append(item.External->Kind).append(":").append(item.External->Key);
    return key;
  }
  if (item.Identity) {
    char digits[24];
    key.append(digits, std::to_chars(digits, digits + sizeof digits, item.Identity->Serial).ptr);
    key += ':';
    key.append(item.Identity->FileID);
  }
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

template <class T, class KeyFn>
Reply ListPage(std::string_view list_key, const std::vector<T>& members, const Error& read_err,
               const PageInput& input, KeyFn member_key) {
  Reply reply;
  if (read_err) {
    reply.error = read_err.Message();
    return reply;
  }
  std::vector<const T*> list;
  list.reserve(members.size());
  for (const T& member : members) list.push_back(&member);
  std::stable_sort(list.begin(), list.end(), [](const T* a, const T* b) { return a->ID < b->ID; });
  std::vector<int64_t> ids;
  std::vector<std::string> keys;
  ids.reserve(list.size());
  keys.reserve(list.size());
  for (const T* member : list) {
    ids.push_back(member->ID);
    std::string& key = keys.emplace_back();
    char digits[24];
    key.append(digits, std::to_chars(digits, digits + sizeof digits, member->ID).ptr);
    key.append(":").append(list_key).append(":").append(member_key(*member));
  }
  auto bounds = Bounds(input, ids);
  if (!bounds) {
    reply.error = bounds.error().Message();
    return reply;
  }
  Node rows = Node::Array();
  rows.items.reserve(bounds->end - bounds->start);
  for (size_t i = bounds->start; i < bounds->end; ++i) {
    auto row = ToNode(*list[i]);
    if (!row) {
      reply.dataErr = row.error();
      return reply;
    }
    rows.items.push_back(std::move(*row));
  }
  bounds->page.Set(list_key, std::move(rows));
  return Versioned(std::move(bounds->page), std::move(keys), input, Error());
}

}  // namespace

Reply ItemsPage(const std::vector<ledger::Item>& items, const Error& read_err,
                const PageInput& input) {
  return ListPage("items", items, read_err, input, ItemKey);
}

Reply ProposalsPage(const std::vector<ledger::Proposal>& proposals, const Error& read_err,
                    const PageInput& input) {
  return ListPage("proposals", proposals, read_err, input, ProposalKey);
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
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  std::vector<int64_t> ids;
  std::vector<std::string> keys;
  ids.reserve(rows.size());
  keys.reserve(rows.size());
  for (const Row& r : rows) {
    ids.push_back(r.id);
    keys.push_back(r.burial ? fmt::format("{}:buried", r.id)
                            : fmt::format("{}:{}:{}", r.id, r.grave->Status, r.grave->Manifest));
  }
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
  return Versioned(std::move(bounds->page), std::move(keys), input, read_err);
}

}  // namespace yeld::mcp
