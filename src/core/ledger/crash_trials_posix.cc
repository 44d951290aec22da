/*
 * Sets 300 trials, each with a kill delay below 40 ms.
 */
#include "core/ledger/crash_trials.h"

namespace yeld::ledger {

const int kCrashTrials = 300;
const int kCrashWindowMicros = 40000;
const int kConcurrentItems = 200;

}  // namespace yeld::ledger
