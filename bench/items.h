// Benchmarks only: a ledger filled with tracked items elsewhere on the disk, as a long-used data
// directory has them.
#pragma once

#include <fmt/format.h>

#include "core/ledger/records.h"
#include "timeutil/time.h"

namespace yeld::bench {

// Items 1..n, registered by hand under /work/elsewhere, none of them due.
inline void AddItems(ledger::State& s, int n) {
  for (int i = 1; i <= n; ++i) {
    ledger::Item item;
    item.ID = i;
    item.Path = fmt::format("/work/elsewhere/item-{:06}", i);
    item.CreatedAt = FromUnix(1700000000);
    item.ExpiresAt = FromUnix(2000000000);
    item.Source = "cli";
    s.Items.push_back(item);
  }
  s.NextID = n + 1;
}

}  // namespace yeld::bench
