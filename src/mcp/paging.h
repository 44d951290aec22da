// Paging of the three listings. Each call reads the whole set and answers one page of at most
// 200 members in ascending ID order; the client continues with the page's nextAfter as after and
// its version. The version fingerprints the set's membership (which objects, their identities,
// candidates and grave states, not their expiry times or notes): when the client's version no
// longer matches, the page still comes, marked changed and with a warning. A page never splits
// the members that share one ID, so continuing after a page's last ID never skips one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ledger/decisions.h"
#include "core/ledger/records.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "errors/error.h"
#include "mcp/reply.h"
#include "mcp/tree.h"

namespace yeld::mcp {

inline constexpr int64_t kPageLimit = 200;
inline constexpr std::string_view kPageError =
    "limit must be between 0 and 200, after must be a nonnegative decimal ID string";
inline constexpr std::string_view kSharedIDError =
    "too many records share one ID; inspect the graveyard with the CLI";
inline constexpr std::string_view kChangedWarning =
    "The list changed during pagination; read again from the beginning for a complete view.";

struct PageInput {
  int64_t limit = 0;
  std::string after;
  std::string version;
};

struct PageBounds {
  size_t start = 0;
  size_t end = 0;  // excluded
  // total, limit, hasMore and, when more follow, nextAfter.
  Node page;
};

// The page of a set whose IDs are given in ascending order.
Result<PageBounds> Bounds(const PageInput& input, const std::vector<int64_t>& ids);

// The page object with its version (and changed) added; the warning when the client's version
// differs from the set's.
Reply Versioned(Node page, std::vector<std::string> keys, const PageInput& input,
                const Error& err);

// The fingerprint of a set: the first 8 bytes of the SHA-256 of its sorted member keys, each
// followed by a line feed, in lower-case hexadecimal.
std::string Version(std::vector<std::string> keys);

// The keys of members (without the leading "<id>:<list>:").
std::string ItemKey(const ledger::Item& item);
std::string ProposalKey(const ledger::Proposal& proposal);

// The listing pages.
// The lists are read where they are; only the page is copied out.
Reply ItemsPage(const std::vector<ledger::Item>& items, const Error& read_err,
                const PageInput& input);
Reply ProposalsPage(const std::vector<ledger::Proposal>& proposals, const Error& read_err,
                    const PageInput& input);
// Burials and pending graves together; a view read with an error still gives its page.
Reply GravePage(const std::vector<ledger::Burial>& burials,
                const std::vector<lifecycle::PendingGrave>& pending, const Error& read_err,
                const PageInput& input);

}  // namespace yeld::mcp
