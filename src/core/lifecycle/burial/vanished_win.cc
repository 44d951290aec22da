// Windows finds an object in the Recycle Bin by its file ID (locate), so nothing more is needed.
#include "core/lifecycle/burial/vanished.h"

namespace yeld::lifecycle {

bool foundInRecycleBin(const Service&, const ledger::Item&, RecycleBinIndex*) { return false; }

}  // namespace yeld::lifecycle
