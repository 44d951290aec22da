/*
 * On Linux a call through this interface ends in ErrNoRegistry and has no other effect: Lock takes
 * no lock, and Do returns without running the function passed to it.
 */
#include "shellint/regtxn/regtxn.h"

namespace yeld::regtxn {

namespace {

// Linux has no registry: every operation says so.
class None : public Transaction {
 public:
  Result<Key> Open(const std::string&, std::uint32_t) override { return Fail(ErrNoRegistry); }
  Result<Key> OpenSub(const Key&, const std::string&, std::uint32_t) override { return Fail(ErrNoRegistry); }
  Result<Key> Create(const std::string&, std::uint32_t, bool*) override { return Fail(ErrNoRegistry); }
  Error Delete(const Key&) override { return ErrNoRegistry; }
  // Fails instead of returning an empty Value, so a caller cannot take Linux for a registry that
  // merely lacks the value.
  Result<Value> Query(const Key&, const std::string&) override { return Fail(ErrNoRegistry); }
  Error SetString(const Key&, const std::string&, const std::string&) override { return ErrNoRegistry; }
  Error DeleteValue(const Key&, const std::string&) override { return ErrNoRegistry; }
  Result<std::vector<std::string>> ValueNames(const Key&) override { return Fail(ErrNoRegistry); }
  Result<std::vector<std::string>> SubkeyNames(const Key&) override { return Fail(ErrNoRegistry); }
  Result<std::string> RandomMarker() override { return Fail(ErrNoRegistry); }
};

}  // namespace

Result<std::function<void()>> Lock(std::string_view, const procrun::Env*) { return Fail(ErrNoRegistry); }
Error Do(const std::function<Error(Transaction&)>&) { return ErrNoRegistry; }
// An object and not null, so a caller can use it as on Windows and meets the error at its first
// operation.
std::unique_ptr<Transaction> Direct() { return std::make_unique<None>(); }
Error Probe() { return ErrNoRegistry; }

}  // namespace yeld::regtxn
