// Updates whose caller reads on in the state they left, and hands it back for the next update.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/fs/helper_thread.h"
#include "core/ledger/store.h"

namespace yeld::ledger {

// A state an update left, with what ties it to the bytes that update wrote or read.
struct UpdatedState {
  State state;
  uint64_t ticket = 0;
  // Whether the update put the items in another order than the one its change left them in.
  bool reordered = false;
};

// As UpdateHot of the store, for a caller that goes on reading the state the update left (as
// committed, or as loaded when it wrote nothing) until its next update: the state is moved to
// *after, and handed back, unchanged, through KeepUpdated before that update, which then takes
// it in place of decoding store.json again. *after is set also when the update failed after its
// change. `beside`, where given, reads the state the change left while the update makes its
// text, on another thread, and has returned before the update moves an item or writes a byte:
// after->reordered then tells whether the items it read were put in another order.
// `takesOnlyIDs` declares that the change only takes IDs (raises the next ID) and leaves every
// other record as loaded, which leaves the state as checking and normalising it would: the next
// update then takes it back without doing either again (a change seen to do more is checked
// as any other).
Error UpdateHotKeeping(const Store& store, const Change& change, UpdatedState* after,
                       const std::function<void(const State&)>& beside = {},
                       bool takesOnlyIDs = false);
// Takes the state back when nothing was loaded or written since its update; else drops it.
void KeepUpdated(const Store& store, UpdatedState&& after);

// As UpdateGraveyard of the store, for a change that may find it has nothing to do: by raising
// *untouched as it returns without an error, it declares that it left the state exactly as
// loaded. The update then writes nothing, and keeps what it read for the next update, without
// encoding the ledger to prove it unchanged; a ledger that loading normalised is still saved.
Error UpdateGraveyardUnlessUntouched(const Store& store, const Change& change,
                                     const bool* untouched);

// The items of the state a lending read handed back (Store::GiveBack), encoded on a helper thread
// for the next write of store.json, which then encodes only the items it changed: a caller with
// other work before that update (a burial's walk of its folder) starts this first. Nothing is
// written, and an update that loads meanwhile waits for the encoding. Finish waits for it; the
// end of the object gives up what is left of it.
class ItemTextsAhead {
 public:
  explicit ItemTextsAhead(const Store& store);
  // The items of `lent`, the state of a lending read that its reader still holds, encoded in the
  // same way while the reader looks at it: for a reader with work of its own before it hands the
  // state back. The texts serve any later write whose items have the same images. Finish must
  // return before `lent` changes or dies.
  ItemTextsAhead(const Store& store, const State& lent);
  ItemTextsAhead(const ItemTextsAhead&) = delete;
  ItemTextsAhead& operator=(const ItemTextsAhead&) = delete;
  ~ItemTextsAhead();
  void Finish();
  // Whether an encoding was started.
  bool Started() const { return started_; }

 private:
  bool started_ = false;
  std::atomic<bool> stop_{false};
  fs::HelperThread thread_;
};

}  // namespace yeld::ledger
