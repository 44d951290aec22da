// How hard the crash and concurrency tests push, by platform: process start and file flushes
// are much slower under Wine.
#pragma once

namespace yeld::ledger {

extern const int kCrashTrials;
extern const int kCrashWindowMicros;
extern const int kConcurrentItems;

}  // namespace yeld::ledger
