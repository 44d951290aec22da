// What an update of the graveyard makes of a snapshot's text that it keeps in part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/internal.h"

namespace yeld::ledger {

// What follows the burials' array in marshalGraveyard's text of the state (the restore cleanups,
// the tables, the closing brace), for a text that already holds this writer's text of the
// state's burials: marshalGraveyardAfterBurials is that text up to their end, then this.
Result<std::string> graveyardTextAfterBurials(const State& state);

// The batch snapshotCollectionBatch chooses for a state that names the new snapshot `file` (none
// when empty), the one committed before it `previous`, and the collection cursor `cursor`: known
// before that state is made, as the new snapshot's file is being written.
std::vector<std::string> snapshotCollectionBatch(const Store& s,
                                                 const std::optional<GraveyardReference>& previous,
                                                 const std::string& file,
                                                 const std::string& cursor);

// stageGraveyard, which writes the bytes over a file of `batch` (the batch the collection takes
// once the new snapshot is committed) that is of the ledger with this data ID and that no one
// else has open, taken under the temporary name, where there is one; else into a new file.
Result<stagedGraveyard> stageGraveyardOver(const Store& s, const std::string& name,
                                           std::string_view bytes,
                                           const std::vector<std::string>& batch,
                                           const std::string& data_id);

// Remembers for later processes, by its digest, that the index is the one of the snapshot the
// reference names, whose file a commit has just written from the same lists: a process that reads
// that snapshot then need not index it again to check the index store.json holds.
void rememberGraveyardIndexDigest(const Store& s, const GraveyardReference& ref,
                                  const graveyardIndex& index);

}  // namespace yeld::ledger
