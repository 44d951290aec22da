/*
 * Sets only 40 trials, with kill delays below 150 ms.
 */
#include "core/ledger/crash_trials.h"

namespace yeld::ledger {

const int kCrashTrials = 40;
const int kCrashWindowMicros = 150000;
const int kConcurrentItems = 200;

}  // namespace yeld::ledger
