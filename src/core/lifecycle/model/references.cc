/*
 * Resolves a written reference, either a number with an optional # or a path, to an item or a
 * burial in a ledger state. An ID is tried first; a path goes through referencePath, which insists
 * on verified names, before the state is searched. findBurial also has the store load the
 * graveyard into the state before searching it, and missingBurial builds the typed error for a
 * burial that was not found.
 */
#include "core/lifecycle/model/references.h"

#include <charconv>

#include <fmt/format.h>

#include "core/lifecycle/model/service.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

// Accepts one #, one sign and then digits only: "#-12" gives -12, while "12a", "#" and a number
// beyond 64 bits give nothing. The hash flag is set even when no number results.
std::optional<int64_t> idReference(std::string_view reference, bool* hash) {
  bool had = !reference.empty() && reference.front() == '#';
  if (had) reference.remove_prefix(1);
  if (hash) *hash = had;
  std::string_view digits = reference;
  bool negative = false;
  // The plus is dropped because from_chars does not accept one.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative value still fits.
  std::string text = negative ? fmt::format("-{}", digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::string> referencePath(const Service& s, std::string_view reference) {
  if (Error err = pathutil::KernelAgrees(reference)) return Fail(err);
  auto long_path = s.FS->LongPath(std::string(reference));
  if (!long_path) {
    return Fail(Wrapf(long_path.error(), "resolve reference {}; use an ID if its alias is unavailable",
                      reference));
  }
  if (!long_path->Verified) return Fail(Errorf("cannot verify every name in {}; use an ID", reference));
  return long_path->Path;
}

Result<Found> find(const Service& s, const ledger::State& state, std::string_view reference) {
  bool hash = false;
  if (auto id = idReference(reference, &hash)) {
    for (std::size_t i = 0; i < state.Items.size(); ++i) {
      if (state.Items[i].ID == *id) return Found{static_cast<int>(i), state.Items[i].Path};
    }
    // A # rules out a path, so an unknown ID ends here with -1. A bare number goes on, since a
    // file may be named "12".
    if (hash) return Found{-1, std::string(reference)};
  }
  auto long_path = referencePath(s, reference);
  if (!long_path) return Fail(long_path.error());
  std::string cleaned = pathutil::Clean(*long_path);
  auto identity = s.FS->Identify(*long_path);
  if (!identity) {
    // Only a missing object may be looked up by its recorded path; with other failures it is
    // unknown what is there.
    if (!Is(identity.error(), fs::ErrNotFound)) {
      return Fail(Wrapf(identity.error(), "identify {}", *long_path));
    }
    auto index = state.FindPath(*long_path);
    if (!index) return Fail(index.error());
    return Found{*index, cleaned};
  }
  // An object that exists is matched by identity alone, so a record of a different object at the
  // same path is not returned.
  return Found{state.FindIdentity(*identity), cleaned};
}

Result<int> findBurial(const Service& s, ledger::State& state, std::string_view reference) {
  auto id = ledger::BurialReferenceID(reference);
  // An ID, or a reference the ledger cannot parse, goes to the store and the ledger as written,
  // without path resolution.
  if (!id || *id) {
    if (Error err = s.Store.LoadGraveyardForReference(state, reference)) return Fail(err);
    return state.FindBurial(reference);
  }
  auto long_path = referencePath(s, reference);
  if (!long_path) return Fail(long_path.error());
  if (Error err = s.Store.LoadGraveyardForReference(state, *long_path)) return Fail(err);
  return state.FindBurial(*long_path);
}

Error missingBurial(std::string_view reference) {
  std::string_view rest = reference;
  if (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  ReferenceError ref;
  ref.Ref = std::string(reference);
  std::optional<int64_t> id;
  // idReference would strip a second #, so "##7" is kept from counting as ID 7 and is reported as
  // a path.
  if (!rest.starts_with('#')) id = idReference(rest);
  if (id) {
    ref.Kind = std::string(kRefBurialID);
    ref.cause = Errorf("burial {} was not found; for a filename use ./{} or an absolute path", *id,
                       rest);
  } else {
    ref.Kind = std::string(kRefBurialPath);
    ref.cause = Errorf("{} is not in the graveyard; if an alias cannot be resolved, use an ID",
                       reference);
  }
  return Error::Typed(std::move(ref));
}

}  // namespace yeld::lifecycle
