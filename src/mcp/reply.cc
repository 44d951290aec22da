/*
 * Bounds a tool's reply before it is sent and writes it as JSON text. BoundReply is the entry: it
 * cuts the error and warning, has BoundFields limit each top-level list and row on its own, then
 * has FitReply measure the whole envelope and shrink the rows further while it is too large. Both
 * shrink through CompactValue, with a budget halved from pass to pass. The order matters, since
 * FitReply works on what BoundFields left, and the notice is added last, when a step has set the
 * truncated flag.
 */
#include "mcp/reply.h"

#include <algorithm>
#include <array>


namespace yeld::mcp {

namespace {

// Members no compaction keeps at any depth: the bulky lineage of a grave and the notification
// receipts of a proposal.
bool Dropped(std::string_view key) {
  return key == "parents" || key == "children" || key == "notified";
}

std::string CountKey(std::string_view key) { return std::string(key) + "Total"; }

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

Result<std::string> EncodeReply(const Reply& reply) {
  jsonio::Writer w(jsonio::WriteOptions{.exact = true});
  w.BeginObject();
  if (reply.data) {
    w.Key("data");
    WriteNode(w, *reply.data);
  }
  if (!reply.error.empty()) {
    w.Key("error");
    w.String(reply.error);
  }
  if (!reply.warning.empty()) {
    w.Key("warning");
    w.String(reply.warning);
  }
  if (reply.truncated) {
    w.Key("truncated");
    w.Bool(true);
  }
  w.EndObject();
  if (w.error()) return Fail(w.error());
  return w.Take();
}

std::string CutText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // The size is above n, so text[n] exists. Stepping back over UTF-8 continuation bytes (10xxxxxx)
  // keeps a character whole: 511 letters and a two-byte character cut at 512 give 511 bytes. The
  // marker's 12 bytes come on top of n.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kCutMarker;
  return out;
}

bool PageMember(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "version", "nextAfter", "total", "limit", "hasMore", "changed", "pendingCount",
      "restoredCount"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

Node CompactValue(const Node& value, size_t budget, bool& truncated) {
  // Lists shrink along with texts: a budget of 512 keeps 16 elements, 256 keeps 8, and 63 or less
  // keeps one.
  const size_t keep = std::max<size_t>(1, budget / kElementDivisor);
  switch (value.type) {
    case Node::Type::kObject: {
      Node out = Node::Object();
      out.members.reserve(value.members.size());
      for (const auto& [key, member] : value.members) {
        // Left out without setting truncated, so a reply that loses nothing else carries no
        // notice.
        if (Dropped(key)) continue;
        out.members.emplace_back(key, CompactValue(member, budget, truncated));
        if (member.IsArray() && member.items.size() > keep) {
          const std::string count = CountKey(key);
          // The count holds the length before the first cut: a later pass that sees 16 elements
          // left of 40 must not replace the 40.
          if (value.Find(count) == nullptr && out.Find(count) == nullptr) {
            out.members.emplace_back(count, Node::Int(static_cast<int64_t>(member.items.size())));
          }
        }
      }
      return out;
    }
    case Node::Type::kArray: {
      Node out = Node::Array();
      const size_t n = std::min(value.items.size(), keep);
      out.items.reserve(n);
      for (size_t i = 0; i < n; ++i) out.items.push_back(CompactValue(value.items[i], budget, truncated));
      if (n < value.items.size()) truncated = true;
      return out;
    }
    case Node::Type::kString: {
      if (value.text.size() <= budget) return value;
      truncated = true;
      return Node::String(CutText(value.text, budget));
    }
    default:
      return value;
  }
}

namespace {

size_t EncodedSize(const Node& node) {
  auto json = Encode(node);
  // A row that cannot be encoded is measured as too large; the reply's own encoding reports it.
  return json ? json->size() : kRowBudget + 1;
}

}  // namespace

std::pair<Node, bool> BoundedRow(const Node& row) {
  // Each pass starts again from the original row, so the row loses no more than the first fitting
  // budget asks for. One pass runs even on a small row, which removes the dropped members. At
  // budget 0 the result is returned whatever its size.
  for (size_t budget = kFirstRowCompaction;; budget /= 2) {
    bool changed = false;
    Node out = CompactValue(row, budget, changed);
    if (budget == 0 || EncodedSize(out) <= kRowBudget) return {std::move(out), changed};
  }
}

void BoundFields(Node& tree, bool& truncated) {
  if (!tree.IsObject()) return;
  // Count members are added while the members are walked; walk by position.
  for (size_t i = 0; i < tree.members.size(); ++i) {
    // Copied, because the insert below can move the members' storage and leave references into it
    // dangling; the rows are reached by index again for the same reason.
    const std::string key = tree.members[i].first;
    if (PageMember(key)) continue;
    Node& member = tree.members[i].second;
    if (member.IsArray()) {
      if (member.items.size() > kRowLimit) {
        const int64_t full = static_cast<int64_t>(member.items.size());
        member.items.resize(kRowLimit);
        truncated = true;
        const std::string count = CountKey(key);
        if (tree.Find(count) == nullptr) {
          // The loop meets the count next and passes it through, as compaction leaves numbers
          // alone.
          tree.members.insert(tree.members.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              {count, Node::Int(full)});
        }
      }
      for (Node& row : tree.members[i].second.items) {
        auto [bounded, changed] = BoundedRow(row);
        row = std::move(bounded);
        truncated = truncated || changed;
      }
    } else {
      auto [bounded, changed] = BoundedRow(member);
      member = std::move(bounded);
      truncated = truncated || changed;
    }
  }
}

Error FitReply(Reply& reply) {
  // Unlike in BoundedRow, each pass works on what the last one left. The size is checked before
  // shrinking, so budgets 256 down to 1 are applied and at 0 the reply is given up.
  for (size_t budget = kFirstFitBudget;; budget /= 2) {
    auto json = EncodeReply(reply);
    if (!json) return json.error();
    if (json->size() <= kReplyBudget) return Error();
    if (budget == 0 || !reply.data) return Error(std::string(kDisplayBudgetError));
    // Set before the next measurement, so the flag's own bytes are counted.
    reply.truncated = true;
    Node& tree = *reply.data;
    if (!tree.IsObject()) continue;
    for (auto& [key, member] : tree.members) {
      if (PageMember(key)) continue;
      if (member.IsArray()) {
        for (Node& row : member.items) row = CompactValue(row, budget, reply.truncated);
      } else {
        member = CompactValue(member, budget, reply.truncated);
      }
    }
  }
}

Reply BoundReply(Reply in) {
  Reply out;
  const std::string error = CutText(in.error, kTextBudget);
  const std::string warning = CutText(in.warning, kTextBudget);
  out.truncated = error != in.error || warning != in.warning;
  out.error = error;
  out.warning = warning;
  if (in.dataErr || in.data) {
    // A failure to encode the data replaces the whole reply, its error and warning included.
    if (in.dataErr) {
      Reply failed;
      failed.error = in.dataErr.Message();
      return failed;
    }
    if (!in.data->IsObject()) {
      Reply failed;
      failed.error = "reply data is not a JSON object";
      return failed;
    }
    Node tree = std::move(*in.data);
    BoundFields(tree, out.truncated);
    out.data = std::move(tree);
    if (Error err = FitReply(out)) {
      Reply failed;
      failed.error = err.Message();
      return failed;
    }
  }
  // The notice begins with a blank to part it from a warning; trimming removes that blank when
  // there is no warning.
  if (out.truncated) out.warning = TrimSpace(out.warning + std::string(kTruncationNotice));
  return out;
}

}  // namespace yeld::mcp
