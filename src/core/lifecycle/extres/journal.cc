// The journal of container intents: every engine action is written before it is asked, advanced
// as it proceeds, and removed in the update that records its result. Every change compares the
// journaled intent with the caller's copy inside the same update.
#include <array>

#include "core/ledger/audit.h"
#include "core/ledger/decisions_schema.h"
#include "core/ledger/datadir.h"
#include "core/lifecycle/extres/internal.h"

namespace yeld::lifecycle::containers {

using ledger::docker::Identity;

const extres::Provider* provider(const Service& s) {
  return s.External ? s.External->containers.get() : nullptr;
}

// The item wins when both are set, and an intent with neither gives 0. A burial takes over the ID
// of its item (see containerBurial), so one number finds the same container before and after its
// stop.
int64_t subjectID(const ContainerIntent& in) {
  if (in.Item) return in.Item->ID;
  if (in.Burial) return in.Burial->ID;
  return 0;
}

// An intent that carries an item is judged by that item alone: with no container on it the result
// is null, and the burial is not consulted.
const Identity* pinned(const ContainerIntent& in) {
  if (in.Item) return in.Item->Container ? &*in.Item->Container : nullptr;
  if (in.Burial && in.Burial->Container) return &*in.Burial->Container;
  return nullptr;
}

Identity* pinned(ContainerIntent& in) {
  // Casting const away is sound here because the caller's object is itself non-const; the const
  // overload only does the lookup.
  return const_cast<Identity*>(pinned(static_cast<const ContainerIntent&>(in)));
}

namespace {

// Compares the serialized forms, so a difference in any serialized field counts, Phase and
// Diagnostic included. If either side fails to marshal, the two are treated as different.
bool sameIntent(const ContainerIntent& a, const ContainerIntent& b) {
  auto ea = jsonio::Marshal(a);
  auto eb = jsonio::Marshal(b);
  return ea && eb && *ea == *eb;
}

ContainerIntent* journaled(ledger::State& state, int64_t id) {
  for (ContainerIntent& i : state.ContainerIntents) {
    if (subjectID(i) == id) return &i;
  }
  return nullptr;
}

}  // namespace

// Each random byte gives one character from its low five bits: 69 & 31 is 5, hence 'F'. As 256 is
// a multiple of 32, the letters stay equally likely, and 26 of them hold 130 bits.
Result<std::string> newToken() {
  static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<uint8_t, 26> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string t;
  for (uint8_t b : bytes) t.push_back(kBase32[b & 31]);
  return t;
}

// Finds the journal entry by subject, then wants the whole intent to match. A missing entry fails
// just like a changed one, so a step that was settled elsewhere in the meantime cannot be advanced
// from a stale copy.
Error checkIntent(const ledger::State& state, const ContainerIntent& in) {
  for (const ContainerIntent& i : state.ContainerIntents) {
    if (subjectID(i) != subjectID(in)) continue;
    return sameIntent(i, in) ? Error() : fs::ErrUnsafeToRecycle;
  }
  return fs::ErrUnsafeToRecycle;
}

bool sameItem(const ledger::State& state, const ledger::Item& item) {
  const int index = state.Index(item.ID);
  if (index < 0) return false;
  const ledger::Item& stored = state.Items[index];
  // Rev is what reveals a concurrent change: RegisterContainer raises it when it rewrites an item,
  // so a new lifespan makes this false even though the container is still the same one.
  return stored.Rev == item.Rev && stored.Kind == "container" && stored.Container &&
         item.Container && docker::Same(*stored.Container, *item.Container);
}

void removeIntent(ledger::State& state, const std::string& t) {
  // Matches the token and not the subject, so a later intent for the same container is left in
  // place. A token that is not found changes nothing.
  std::erase_if(state.ContainerIntents, [&](const ContainerIntent& i) { return i.Token == t; });
}

Error beginIntent(const Service& s, ContainerIntent& in, bool mustBeDue) {
  auto t = newToken();
  if (!t) return t.error();
  // Token and time go into the caller's own copy before the update, so that this copy equals the
  // journaled one and passes checkIntent in the steps that follow.
  in.Token = *t;
  in.At = now(s);
  const Time at = in.At;
  return s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // One container has at most one operation begun here at a time; checkIntent and journaled rely
    // on this, since they stop at the first entry for a subject.
    if (journaled(state, subjectID(in))) return Error(std::string(kOperationPending));
    // Refuses one entry earlier than RegisterContainer does, so at the moment an operation begins
    // there is still a place below the limit for the record of its result.
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit - 1) {
      return ledger::ErrAuditBacklogFull;
    }
    if (in.Item) {
      if (!sameItem(state, *in.Item)) return fs::ErrUnsafeToRecycle;
      // The index is usable without a check because sameItem has just found this ID. Due is asked
      // of the stored item, at the time written into the intent.
      if (mustBeDue && !state.Items[state.Index(in.Item->ID)].Due(at)) {
        return fs::ErrUnsafeToRecycle;
      }
    }
    if (in.Burial) {
      if (Error err = checkBurial(state, *in.Burial)) return err;
      // A removal is allowed from PurgeAt onward, the exact moment included.
      if (in.Operation == "rm" && in.Burial->PurgeAt > at) {
        return Error("container retention has not elapsed");
      }
    }
    state.ContainerIntents.push_back(in);
    return Error();
  });
}

Error updateIntent(const Service& s, ContainerIntent& in,
                   const std::function<void(ContainerIntent&)>& change) {
  // The change is made on a copy, and the caller's intent takes it over after the update has
  // succeeded. Were `in` changed first, checkIntent would compare the new form with the old entry
  // and fail.
  ContainerIntent next = in;
  change(next);
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    *journaled(state, subjectID(in)) = next;
    return Error();
  });
  if (!err) in = std::move(next);
  return err;
}

Error actionError(const Service& s, ContainerIntent& in, const Error& err) {
  // No error here means "not recorded", not "no problem": the caller still has to deal with `err`.
  // Once stored, the diagnostic makes settleStop and resumeContainer leave the container alone and
  // report its text.
  if (!Is(err, docker::ErrSameNameRemoval)) return Error();
  ContainerIntent next = in;
  next.Diagnostic = err.Message();
  const Identity* id = pinned(in);
  const std::string path = id ? docker::Display(*id) : std::string();
  Error updated = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    *journaled(state, subjectID(in)) = next;
    queueAudit(state, now(s), "container-ambiguous", subjectID(in), path, next.Diagnostic);
    return Error();
  });
  if (!updated) in = std::move(next);
  return updated;
}

std::tuple<extres::Observation, docker::Container, Error> verifyContainer(
    const Service& s, const ContainerIntent& in) {
  extres::Observation none;
  const extres::Provider* p = provider(s);
  if (!p) {
    none.Verdict = extres::Verdict::Unavailable;
    return {none, {}, docker::ErrDockerUnavailable};
  }
  const Identity* id = pinned(in);
  if (!id) {
    none.Verdict = extres::Verdict::Identity;
    return {none, {}, docker::ErrIdentityChanged};
  }
  auto [o, err] = p->Verify(storeContext(s), docker::EncodeContainerCredential(*id));
  // Builds the container from the pinned identity, replaced by the provider's updated one when
  // that is present and decodes. An undecodable update is passed over and the pinned identity
  // stays.
  auto live = [&] {
    docker::Container c;
    c.Id = *id;
    if (o.Updated) {
      if (auto decoded = docker::DecodeContainerCredential(*o.Updated)) c.Id = *decoded;
    }
    c.Running = o.Active;
    return c;
  };
  // Auto-removal arrives as an error but leaves as a success with the flag set, so this must come
  // before the switch. Callers have to look at AutoRemove themselves before they stop or bury.
  if (Is(err, docker::ErrAutoRemove)) {
    docker::Container c = live();
    c.AutoRemove = true;
    return {o, c, Error()};
  }
  // The verdict decides before the error does: NotFound is reported as such whatever came with it,
  // while Identity and Unavailable keep a more exact error if there is one.
  switch (o.Verdict) {
    case extres::Verdict::NotFound:
      return {o, {}, docker::ErrContainerNotFound};
    case extres::Verdict::Identity:
      return {o, {}, err ? err : docker::ErrIdentityChanged};
    case extres::Verdict::Unavailable:
      return {o, {}, err ? err : docker::ErrDockerUnavailable};
    default:
      if (err) return {o, {}, err};
      return {o, live(), Error()};
  }
}

Error bindContainer(const Service& s, ContainerIntent& in) {
  const Identity* id = pinned(in);
  if (!id || id->Target) return Error();
  auto [o, live, err] = verifyContainer(s, in);
  // Without a pinned target, the engine that answers may not be the one that held the container,
  // so its absence proves nothing. A different error is returned here to keep callers from
  // recording the container as lost.
  if (Is(err, docker::ErrContainerNotFound)) {
    return Error("legacy container has no pinned Docker target; restore its original daemon to "
                 "migrate");
  }
  if (err) return err;
  if (!live.Id.Target) return Error();
  Identity bound = *id;
  bound.Target = live.Id.Target;
  const int64_t sid = subjectID(in);
  Error updated = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // An empty token means the intent is not journaled yet, as when beginStop binds before
    // beginIntent; there is then no entry to compare with.
    if (!in.Token.empty()) {
      if (Error e = checkIntent(state, in)) return e;
    }
    // Item, burial and journaled intent get the target in one update, so that they keep agreeing
    // on the identity. Rev is left as it is, and a stop under way therefore does not take the
    // binding for a changed lifespan.
    if (int i = state.Index(sid); i >= 0) {
      ledger::Item& item = state.Items[i];
      if (!item.Container || !docker::Same(*item.Container, bound)) return docker::ErrIdentityChanged;
      item.Container = bound;
    }
    if (int b = state.BurialIndex(sid); b >= 0) {
      ledger::Burial& burial = state.Burials[b];
      if (!burial.Container || !docker::Same(*burial.Container, bound)) {
        return docker::ErrIdentityChanged;
      }
      burial.Container = bound;
    }
    if (ContainerIntent* j = journaled(state, sid)) *pinned(*j) = bound;
    return Error();
  });
  // The caller's copy follows last, and only on success, to stay equal to its journal entry.
  if (!updated) *pinned(in) = bound;
  return updated;
}

}  // namespace yeld::lifecycle::containers
