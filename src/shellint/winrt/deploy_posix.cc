#include "shellint/winrt/deploy.h"

namespace yeld::winrt {

namespace {

// Linux has no package manager of this kind: nothing is installed, and nothing can be.
class absentSparseBackend : public SparseBackend {
 public:
  Result<std::vector<SparsePackageInfo>> Find(const std::string&, const std::string&) override { return {}; }
  Result<SparsePackageInfo> Register(const std::string&, const std::string&) override {
    return Fail(Error("the Windows 11 menu package is a Windows interface"));
  }
  Error Remove(const std::string&) override { return Error(); }
};

}  // namespace

std::shared_ptr<SparseBackend> platformSparseBackend() { return std::make_shared<absentSparseBackend>(); }

}  // namespace yeld::winrt
