// The envelope every tool answers with, and the budgets that bound it before it leaves the
// server: texts cut at a character boundary and marked, top-level lists shortened with their
// full length beside them, records shrunk bulkiest first, and a notice that the reply was cut.
// Nothing is removed from the ledger; the notice points at the command line for the full data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "mcp/tree.h"

namespace yeld::mcp {

// data, error, warning, truncated, in that order; each left out when empty. A non-empty error
// fails the call; a warning never does.
struct Reply {
  std::optional<Node> data;
  std::string error;
  std::string warning;
  bool truncated = false;
  // The data could not be turned into JSON; set instead of data.
  Error dataErr;

  // Sets data from a record, or dataErr when the record cannot be written as JSON.
  template <class T>
  void SetData(const T& record) {
    auto node = ToNode(record);
    if (node) {
      data = std::move(*node);
    } else {
      dataErr = node.error();
    }
  }
};

// The envelope's compact JSON text.
Result<std::string> EncodeReply(const Reply& reply);

// The limits.
inline constexpr size_t kTextBudget = 512;
inline constexpr size_t kRowLimit = 200;
inline constexpr size_t kRowBudget = 4096;
inline constexpr size_t kFirstRowCompaction = 512;
inline constexpr size_t kFirstFitBudget = 256;
inline constexpr size_t kReplyBudget = 261120;
inline constexpr size_t kElementDivisor = 32;

inline constexpr std::string_view kCutMarker = " [truncated]";
inline constexpr std::string_view kTruncationNotice =
    " Display data truncated; full metadata remains in the ledger and CLI output.";
inline constexpr std::string_view kDisplayBudgetError =
    "reply exceeds the display budget; use yeld graveyard or a smaller page";

// The text cut to n bytes, never inside a character, followed by the marker; a text of at most
// n bytes unchanged.
std::string CutText(std::string_view text, size_t n);

// The reply bounded: the whole of it; the incoming truncated flag is replaced by what the
// budgets find.
Reply BoundReply(Reply reply);

// The steps, for tests.
// The row limit and row budget over the top level of the data, in place.
void BoundFields(Node& tree, bool& truncated);
// One row within the row budget, and whether it changed.
std::pair<Node, bool> BoundedRow(const Node& row);
// A compacted copy of a value for one budget.
Node CompactValue(const Node& value, size_t budget, bool& truncated);
// Shrinks reply.data in place until the whole envelope fits the reply budget.
Error FitReply(Reply& reply);

// The members of a page that describe it rather than list it; the budgets never touch them,
// so the next page can always be asked for with them.
bool PageMember(std::string_view key);

}  // namespace yeld::mcp
