/*
 * Supplies the Windows side of the grave code: random bytes for grave names, the test for a
 * missing path, the comparison of volumes, and the check that closes keyed graveyard folders to
 * other users. That check takes the user's SIDs from the process token, walks from the keyed root
 * up to .velmoria, refuses what is not the user's own real folder, and rewrites the DACL where it
 * is not yet restricted. Unlike a pure check, it therefore changes folders on disk.
 */
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <vector>

#include "core/lifecycle/graves/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal::graves {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A null algorithm handle is allowed only together with the system-preferred flag. prepareGrave
  // asks for 3 bytes, which become six hex digits.
  NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Failing NTSTATUS values have the top bit set and so are negative; the cast prints them in
  // their usual hex form.
  if (status < 0) return Fail(Errorf("read random bytes: NTSTATUS {:#x}", static_cast<unsigned long>(status)));
  return out;
}

bool notExist(const Error& err) {
  if (Is(err, fs::ErrNotFound)) return true;
  std::int64_t code = SystemCode(err);
  // Windows reports a missing last name and a missing parent folder with different codes; both
  // mean the path is not there. Other failures, such as denied access, do not count as missing.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

namespace {

// The SID of the process token's user, or of the owner it gives new objects (the
// Administrators group in an elevated process), in a buffer the caller keeps.
PSID TokenSid(TOKEN_INFORMATION_CLASS which, std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  // This call is expected to fail and only reports the size needed. The SID returned below points
  // into the buffer, so the caller must neither resize nor drop it while using the SID.
  GetTokenInformation(token, which, nullptr, 0, &size);
  buffer.resize(size);
  const BOOL ok = GetTokenInformation(token, which, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return nullptr;
  if (which == TokenOwner) return reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

// A protected DACL whose one entry gives the user everything: nobody else may list, read or
// write what is buried there, whatever the volume's root allows.
bool OwnerOnly(const ACL* dacl, SECURITY_DESCRIPTOR_CONTROL control, PSID user) {
  // A null DACL lets everyone in, and an unprotected one can take on entries from its parent, so
  // neither counts as restricted.
  if (dacl == nullptr || !(control & SE_DACL_PROTECTED)) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // A deny entry only takes access away, so it cannot open the folder to others.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Entry kinds not understood here count as open, which makes the caller write a fresh DACL.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    if (!EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user)) return false;
  }
  return true;
}

Error Restrict(const std::wstring& wide, PSID user) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user, &text)) return Error("user SID");
  // D:P is a protected DACL; its one entry allows (A) full access (FA) to the user and is
  // inherited by files and folders below (OICI), so graves made later are covered too.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(text) + L")";
  LocalFree(text);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return Error("owner-only security descriptor");
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // The DACL points into sd, so sd may be freed only after the call that applies it.
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION |
                                             PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Errorf("Windows error {}", rc);
  return Error();
}

}  // namespace

// From the keyed root up to .velmoria on the graveyard's volume: every folder that exists must be
// the user's own, and is given (or keeps) a protected DACL for the user alone; folders made
// before carry the volume root's inherited entries, which often let every user read them.
Error checkKeyedRootFolders(const std::string& volume_root, const std::string& root) {
  const std::string velmoria = pathutil::Join({volume_root, ".velmoria"});
  // A root outside .velmoria, such as the data directory's own graveyard, is left alone. The guard
  // also ensures that the walk upwards meets .velmoria and ends there.
  if (!pathcheck::SamePath(root, velmoria) && !pathcheck::IsInside(root, velmoria)) return Error();
  // Each SID lives in its own buffer, and both must last for the whole walk.
  std::vector<unsigned char> user_buffer, owner_buffer;
  PSID user = TokenSid(TokenUser, user_buffer);
  PSID default_owner = TokenSid(TokenOwner, owner_buffer);
  if (user == nullptr) return Wrapf(fs::ErrUnsafeToRecycle, "the current user is unknown");
  // For V:\.velmoria\graveyard\0123456789ab this visits that folder, then graveyard, then
  // .velmoria.
  for (std::string dir = root;; dir = pathutil::Dir(dir)) {
    const std::wstring wide = utf16::Widen(dir);
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      // A missing folder is no error, but the walk goes on, since the folders above it may exist.
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
        return Errorf("inspect {}: Windows error {}", dir, code);
      }
    } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // A junction or directory link has the directory attribute too, yet would lead the graves
      // elsewhere, so it is refused like a file.
      return Wrapf(fs::ErrUnsafeToRecycle, "graveyard folder {} is not a real directory", dir);
    } else {
      PSID owner = nullptr;
      PACL dacl = nullptr;
      PSECURITY_DESCRIPTOR sd = nullptr;
      const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &sd);
      if (rc != ERROR_SUCCESS) return Errorf("read the security of {}: Windows error {}", dir, rc);
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorControl(sd, &control, &revision);
      // An elevated process may give new folders to the Administrators group instead of the user,
      // so the token's default owner is accepted as well.
      const bool mine = owner != nullptr && (EqualSid(owner, user) ||
                                             (default_owner != nullptr && EqualSid(owner, default_owner)));
      // Owner and DACL both point into sd, so both answers are worked out before it is freed.
      const bool restricted = OwnerOnly(dacl, control, user);
      LocalFree(sd);
      // Ownership is settled first, so the DACL of another user's folder is never touched.
      if (!mine) {
        return Wrapf(fs::ErrUnsafeToRecycle,
                     "graveyard folder {} belongs to another user and is not used", dir);
      }
      if (!restricted) {
        if (Error err = Restrict(wide, user)) {
          return Wrapf(fs::ErrUnsafeToRecycle,
                       "graveyard folder {} is open to other users and cannot be closed to them "
                       "({}); it is not used",
                       dir, err.Message());
        }
      }
    }
    if (dir.size() <= velmoria.size()) break;
  }
  return Error();
}

// Only the serial counts; the recorded volume text is ignored, so a volume that returns under
// another drive letter still matches.
bool sameVolume(const fs::Identity& now, const fs::Identity& recorded) {
  return now.Serial == recorded.Serial;
}

}  // namespace yeld::lifecycle::internal::graves

namespace yeld::lifecycle::internal {

bool windowsNameRules() { return true; }

}  // namespace yeld::lifecycle::internal
