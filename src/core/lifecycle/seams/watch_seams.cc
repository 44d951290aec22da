// What the burial engine asks of folder watches. Watches arrive later; until then items of a
// watch (source "watch") are never moved automatically, and the rest pass untouched.
#include "core/guard/guard.h"
#include "core/lifecycle/seams/seams.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

bool watchMove(const Service& s, std::string_view reason, const ledger::Item& item) {
  return item.Source == "watch" && (reason == kReasonExpired || s.op.approvedWatch != nullptr);
}

const Error errWatchUnavailable("folder watch checks are not available; left in place");

}  // namespace

void dropWatchBurial(ledger::State& state, int64_t item_id) {
  std::erase_if(state.Proposals, [&](const ledger::Proposal& p) {
    return p.Kind == "watch-burial" && p.WatchBurial && p.WatchBurial->ItemID == item_id;
  });
}

Result<fs::Release> holdWatchForMove(const Service& s, ledger::State&, const std::string&,
                                     std::string_view reason, const ledger::Item& item) {
  if (watchMove(s, reason, item)) return Fail(errWatchUnavailable);
  return fs::Release([] {});
}

Error prepareWatchVerification(const Service& s, ledger::State&, preparedBurial& p,
                               std::string_view reason) {
  if (watchMove(s, reason, p.out.Item)) return errWatchUnavailable;
  return Error();
}

Error checkWatchOriginalDownload(const preparedBurial&) { return Error(); }

bool verifyWatchMovement(const Service&, ledger::State&, preparedBurial& p) {
  // No observation is taken before the move until watches exist.
  return !p.watch.has_value();
}

Error checkWatchBurialReview(const Service&, ledger::State&, const ledger::Proposal&) {
  return errWatchUnavailable;
}

// Never reached while checkWatchBurialReview refuses every watch-burial proposal.
void rejectWatchBurial(const Service&, ledger::State&, Time, const ledger::Proposal&) {}

Outcome proposeWatchBurial(const Service&, bool, Outcome out) {
  out.Action = std::string(kRetry);
  out.Detail = errWatchUnavailable.Message();
  return out;
}

Error checkWatchedFolders(const Service& s, const ledger::State& state, const std::string& path,
                          const fs::Identity*, bool is_dir) {
  if (!is_dir) return Error();
  for (const auto& policy : state.Watches) {
    std::string folder = policy.Path;
    auto located = LocateKnown(s, policy.Path, policy.Identity);
    if (located) {
      folder = *located;
    } else if (!Is(located.error(), fs::ErrNotFound) && !Is(located.error(), fs::ErrUnsupported)) {
      return located.error();
    }
    if (pathcheck::SamePath(folder, path) || pathcheck::IsInside(folder, path) ||
        pathcheck::SamePath(policy.Path, path) || pathcheck::IsInside(policy.Path, path)) {
      return guard::Refuse(path, "it is or contains a watched folder");
    }
  }
  return Error();
}

Error checkWatchScope(const Service& s, const ledger::State&, const std::string&,
                      std::string_view reason, const ledger::Item& item) {
  if (watchMove(s, reason, item)) return errWatchUnavailable;
  return Error();
}

}  // namespace yeld::lifecycle::internal

namespace yeld::lifecycle::internal {

void spareWatchObject(const Service& s, ledger::State& state, int64_t watchID,
                      const fs::Identity* identity, const std::string& path,
                      std::string_view reason) {
  if (!identity) return;
  const std::string parent = pathutil::Dir(path);
  for (const auto& policy : state.Watches) {
    bool above = pathcheck::SamePath(policy.Path, parent) || pathcheck::IsInside(path, policy.Path);
    if (policy.ID != watchID && !above) continue;
    ledger::WatchExemption exemption;
    exemption.WatchID = policy.ID;
    exemption.Identity = *identity;
    exemption.Path = path;
    exemption.Reason = std::string(reason);
    exemption.KeptAt = now(s);
    state.WatchExemptions.push_back(std::move(exemption));
  }
}

}  // namespace yeld::lifecycle::internal
