// Carrying out an approved watch-burial proposal: the folder is buried into the graveyard (never
// the Recycle Bin) only while it is exactly what the user reviewed.
#include <memory>

#include "core/ledger/audit.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/internal.h"
#include "errors/context.h"

namespace yeld::lifecycle {

using namespace internal;

std::pair<Outcome, Error> ApproveWatchBurial(const Service& service,
                                             const ledger::Proposal& proposal) {
  auto [s, finish] = trackChanges(service);
  struct notifier {
    std::function<void()>& f;
    ~notifier() { f(); }
  } notify{finish};
  auto state = s.Store.Read();
  if (!state) return {Outcome{}, state.error()};
  auto item = watches::watchBurialItem(*state, proposal);
  if (!item) return {Outcome{}, item.error()};
  Service carrying = s;
  carrying.op.approvedWatch = std::make_shared<const ledger::Proposal>(proposal);
  carrying.options.Mode = "graveyard";
  auto roots = resolveGraveyardRoots(carrying, {item->Path}, *state);
  Outcome out = settle(carrying, false, kReasonBury, roots, *item);
  Error err = out.err;
  // A folder buried over the graveyard's size limit makes room at once, as any burial does.
  if (out.Action == kBuried) {
    std::vector<GraveResult> results(1);
    results[0].Action = out.Action;
    results[0].Path = out.Path;
    results[0].Burial = out.Burial;
    err = joinErr(err, applyBuryQuota(s, results));
    if (results[0].QuotaEviction) out.QuotaEviction = results[0].QuotaEviction;
  }
  if (out.Action == kRetry) {
    if (Error committed = commit(s, out)) return {out, committed};
    err = joinErr(err, s.Store.RecordCommitted(
                           {ledger::Event{now(s), "retry", out.Item.ID, out.Path, out.Detail}}));
  }
  return {out, err};
}

}  // namespace yeld::lifecycle
