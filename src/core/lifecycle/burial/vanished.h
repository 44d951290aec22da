// Vanished items: tracked files and folders deleted outside the system (or sent to the Recycle
// Bin) before their lifespan ended leave the ledger with the outcome "vanished" and an audit
// event, so that they no longer wait for a burial that cannot happen.
#pragma once

#include <map>
#include <string>

#include "core/ledger/records.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/tracking/sweep.h"

namespace yeld::lifecycle {

// Drops every file or folder item that is not due yet and whose object is gone, in ledger order.
// Holds sweep.lock for the whole pass (ErrSweepRunning when it is held elsewhere). An item is
// reported and audited only when its removal was committed; one changed meanwhile by another
// process is left alone and not reported.
Outcomes SettleVanished(const Service& s);

// The detail of a vanished item whose object was not found anywhere.
inline constexpr std::string_view kDeletedOutside =
    "deleted outside Velmoria before its lifespan ended";
// The detail of an item whose object lies in the system's Recycle Bin (the Trash on Linux).
inline constexpr std::string_view kInRecycleBin = "already in the Recycle Bin";

// The Recycle Bin entries read during one pass, so that each bin is read once for all the items
// of the pass rather than once per item: per bin folder, the original path each entry records
// (cleaned) and the path of the entry's object.
struct RecycleBinIndex {
  std::map<std::string, std::multimap<std::string, std::string>> bins;
};

// Whether the object of an item that is gone from its path lies in the system's Recycle Bin
// where the file system cannot find objects by identity (the freedesktop.org Trash on Linux:
// an entry whose ".trashinfo" names the item's path and whose object has the item's identity).
// Where objects are found by identity (Windows) it is false: locating them answers instead.
// With an index, the bins it already holds are not read again.
bool foundInRecycleBin(const Service& s, const ledger::Item& item,
                       RecycleBinIndex* index = nullptr);

}  // namespace yeld::lifecycle
