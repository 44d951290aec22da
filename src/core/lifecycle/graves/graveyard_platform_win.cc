#include <windows.h>
#include <bcrypt.h>

#include "core/lifecycle/graves/internal.h"
#include "errors/syserror.h"

namespace yeld::lifecycle::internal::graves {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return Fail(Errorf("read random bytes: NTSTATUS {:#x}", static_cast<unsigned long>(status)));
  return out;
}

bool notExist(const Error& err) {
  if (Is(err, fs::ErrNotFound)) return true;
  std::int64_t code = SystemCode(err);
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Ownership of the folders is a matter of ACLs on Windows, which this layer does not judge; the
// owner marker still keeps one data directory out of another's root.
Error checkKeyedRootFolders(const std::string&, const std::string&) { return Error(); }

}  // namespace yeld::lifecycle::internal::graves

namespace yeld::lifecycle::internal {

bool windowsNameRules() { return true; }

}  // namespace yeld::lifecycle::internal
