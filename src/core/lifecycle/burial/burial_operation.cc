// Burial operations: one deletion batch, whose record every burial of the batch carries, so the
// last deletion of a session or project can be found (view/last_burial.cc) and undone.
#include <algorithm>
#include <array>

#include "core/ledger/datadir.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/model/references.h"
#include "core/pathcheck/pathcheck.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

Result<std::string> operationID() {
  std::array<uint8_t, 26> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string id;
  for (uint8_t b : bytes) id.push_back(kBase32[b % 32]);
  return id;
}

}  // namespace

::yeld::Result<Service> Service::BeginBurial(const std::string& session,
                                             const std::string& project) const {
  if (Error err = ValidateMetadata("session", session)) return Fail(err);
  std::string root = project;
  if (!root.empty()) {
    auto long_path = referencePath(*this, root);
    if (!long_path) return Fail(long_path.error());
    root = *long_path;
  }
  auto id = operationID();
  if (!id) return Fail(id.error());
  Service copy = *this;
  copy.op.burialOperation = std::make_shared<const ledger::BurialOperation>(
      ledger::BurialOperation{*id, now(*this), session, root});
  return copy;
}

Result<Service> internal::withBurialOperation(const Service& s) {
  if (s.op.burialOperation) return s;
  return s.BeginBurial("", "");
}

}  // namespace yeld::lifecycle
