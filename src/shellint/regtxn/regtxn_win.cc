/*
 * Changes keys below HKEY_CURRENT_USER so that a group of changes takes effect whole or not at
 * all. Do runs the caller's function on a WinTransaction, which passes the kernel transaction to
 * its opens and creates; keys obtained that way carry it, so the other operations need just the
 * key. Direct offers the same operations without a transaction. Do takes no lock itself: a caller
 * that must keep other processes out holds the result of Lock meanwhile. One table of system
 * calls, bound once, serves them, and its ktmError tells whether a transaction can be started.
 */
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "errors/context.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "core/fileio/fileio.h"
#include "pathutil/pathutil.h"
#include "shellint/regtxn/regtxn.h"
#include "userdirs/userdirs.h"

namespace yeld::regtxn {

// The header has its own numbers for these constants. They are handed to the Windows calls
// unchanged, and value types are compared with them, so a difference must stop the build.
static_assert(kRegSz == REG_SZ && kRegExpandSz == REG_EXPAND_SZ && kRegMultiSz == REG_MULTI_SZ);
static_assert(kKeyQueryValue == KEY_QUERY_VALUE && kKeySetValue == KEY_SET_VALUE &&
              kKeyCreateSubKey == KEY_CREATE_SUB_KEY && kKeyEnumerateSubKeys == KEY_ENUMERATE_SUB_KEYS &&
              kKeyNotify == KEY_NOTIFY && kDelete == DELETE && kReadControl == READ_CONTROL && kKeyRead == KEY_READ);

namespace {

using utf16::Narrow;
using utf16::Widen;

using CreateTransactionFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPGUID, DWORD, DWORD, DWORD, DWORD, LPWSTR);
using HandleFn = BOOL(WINAPI*)(HANDLE);
using OpenTransactedFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY, HANDLE, PVOID);
using CreateTransactedFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                                            const LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD, HANDLE, PVOID);
using NtDeleteKeyFn = LONG(NTAPI*)(HANDLE);
using StatusToErrorFn = ULONG(NTAPI*)(LONG);

// The calls, bound by name from the system folder at first use.
struct Bound {
  CreateTransactionFn createTransaction = nullptr;
  HandleFn commitTransaction = nullptr, rollbackTransaction = nullptr;
  OpenTransactedFn openTransacted = nullptr;
  CreateTransactedFn createTransacted = nullptr;
  NtDeleteKeyFn ntDeleteKey = nullptr;
  StatusToErrorFn statusToError = nullptr;
  // When this is empty, the five transaction pointers above are set and may be called unchecked.
  // The two ntdll pointers are not covered by it; Delete checks them itself.
  Error ktmError;  // why the transaction calls are missing
};

template <class F>
F bind(HMODULE module, const char* name) {
  // A module that did not load gives null pointers, so a missing library and a missing function
  // are handled alike by the checks in bound().
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

const Bound& bound() {
  // A local static is set up once, even when several threads come here first. The libraries are
  // not freed, so the pointers stay valid.
  static const Bound b = [] {
    Bound out;
    // The flag limits the search to the system folder, so a file of the same name next to the
    // program or in the current folder is not loaded.
    HMODULE ktm = LoadLibraryExW(L"KtmW32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    out.createTransaction = bind<CreateTransactionFn>(ktm, "CreateTransaction");
    out.commitTransaction = bind<HandleFn>(ktm, "CommitTransaction");
    out.rollbackTransaction = bind<HandleFn>(ktm, "RollbackTransaction");
    out.openTransacted = bind<OpenTransactedFn>(advapi, "RegOpenKeyTransactedW");
    out.createTransacted = bind<CreateTransactedFn>(advapi, "RegCreateKeyTransactedW");
    out.ntDeleteKey = bind<NtDeleteKeyFn>(ntdll, "NtDeleteKey");
    out.statusToError = bind<StatusToErrorFn>(ntdll, "RtlNtStatusToDosError");
    if (!ktm) {
      out.ktmError = Wrapf(SystemErrorOf(GetLastError()), "KtmW32.dll");
    } else if (!out.createTransaction || !out.commitTransaction || !out.rollbackTransaction) {
      out.ktmError = Error("KtmW32.dll lacks the transaction functions");
    } else if (!out.openTransacted || !out.createTransacted) {
      out.ktmError = Error("advapi32.dll lacks the transacted registry functions");
    }
    return out;
  }();
  return b;
}

Error win32(LSTATUS rc) {
  // "Not found" is the one code that is tied to ErrKeyNotFound, so callers can tell an absent key
  // from a failed call.
  return SystemErrorOf(rc, rc == ERROR_FILE_NOT_FOUND ? ErrKeyNotFound : Error());
}

void closeKey(void* h) {
  if (h) RegCloseKey(static_cast<HKEY>(h));
}

HKEY hkey(const Key& k) { return static_cast<HKEY>(k.handle()); }

// A key opened as itself (REG_OPTION_OPEN_LINK) is a registry link when it holds the link value.
// Names below a link would be resolved through it, so a path through one is refused.
Error refuseLink(HKEY key, const std::string& path) {
  DWORD type = 0;
  // Asks for the type alone, without a buffer. An ordinary key lacks this value, the call fails
  // with "not found", and the key passes. The handle needs KEY_QUERY_VALUE, which is why walk and
  // OpenSub add it to the access they were asked for.
  const LSTATUS rc = RegQueryValueExW(key, L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr);
  if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && type == REG_LINK) {
    return Errorf("registry key {} is a link; it is not followed", path);
  }
  return Error();
}

// To be called just when bound().ktmError is empty, since the pointers are used unchecked; Do and
// Probe both look first. The lambdas may keep a reference to the table because it is static.
Ktm realKtm() {
  const Bound& b = bound();
  Ktm k;
  k.create = [&b]() -> Result<TxHandle> {
    HANDLE h = b.createTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    // CreateTransaction reports failure with INVALID_HANDLE_VALUE and not with null; both are
    // turned away here.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return Fail(SystemErrorOf(GetLastError()));
    return static_cast<TxHandle>(h);
  };
  k.commit = [&b](TxHandle h) { return b.commitTransaction(h) ? Error() : SystemErrorOf(GetLastError()); };
  k.rollback = [&b](TxHandle h) { return b.rollbackTransaction(h) ? Error() : SystemErrorOf(GetLastError()); };
  k.close = [](TxHandle h) { CloseHandle(h); };
  return k;
}

// The path's components; an empty one (two backslashes, a leading or trailing one) is refused,
// as the registry would read it as another key.
Result<std::vector<std::wstring>> components(const std::string& path) {
  std::vector<std::wstring> out;
  size_t at = 0;
  while (true) {
    const size_t end = path.find('\\', at);
    const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // "A\B" gives A and B. For "A\" the search goes on at position 2, the end of the text, finds
    // an empty part and is refused; an empty path is refused on the first round.
    if (part.empty()) return Fail(Errorf("registry path {} has an empty component", path));
    auto wide = utf16::WidenStrict(part);
    if (!wide) return Fail(Errorf("registry path {} is not valid UTF-8", path));
    out.push_back(std::move(*wide));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// The registry inside one kernel transaction, or the plain registry when tx is null.
class WinTransaction : public Transaction {
 public:
  // The handle is borrowed: DoWith closes it after the caller's function, so this object must not
  // be used beyond that call.
  explicit WinTransaction(HANDLE tx) : tx_(tx) {}

  Result<Key> Open(const std::string& path, std::uint32_t access) override { return walk(path, access, false, nullptr); }

  Result<Key> OpenSub(const Key& parent, const std::string& name, std::uint32_t access) override {
    auto wide = utf16::WidenStrict(name);
    // A name with a backslash would reach down several levels in one open, and the keys in between
    // would escape the link check.
    if (!wide || name.empty() || name.find('\\') != std::string::npos) {
      return Fail(Errorf("registry key name {} cannot be opened", name));
    }
    HKEY out = nullptr;
    if (LSTATUS rc = openOne(hkey(parent), *wide, access | KEY_QUERY_VALUE, &out)) return Fail(win32(rc));
    // The handle goes into the Key together with closeKey before the link check, so that the
    // refusal below does not leave it without an owner.
    Key key(out, fmt::format("{}\\{}", parent.path(), name), closeKey);
    if (Error err = refuseLink(out, key.path())) return Fail(err);
    return key;
  }

  Result<Key> Create(const std::string& path, std::uint32_t access, bool* created) override {
    return walk(path, access, true, created);
  }

  Error Delete(const Key& key) override {
    const Bound& b = bound();
    if (!b.ntDeleteKey) return Error("ntdll.dll lacks NtDeleteKey");
    // Deletes by handle and not by path: the key removed is the one that was opened and checked,
    // within the transaction it was opened in. The handle needs DELETE access, and the kernel
    // refuses a key that still has subkeys, so these have to go first.
    const LONG status = b.ntDeleteKey(hkey(key));
    if (status == 0) return Error();
    // Without the translation function the error is a general one; the NTSTATUS in the message
    // still tells the cause.
    const ULONG code = b.statusToError ? b.statusToError(status) : ERROR_GEN_FAILURE;
    return Wrapf(SystemErrorOf(code), "delete registry key {} (NTSTATUS 0x{:08x})", key.path(),
                 static_cast<uint32_t>(status));
  }

  Result<Value> Query(const Key& key, const std::string& name) override {
    const std::wstring wname = Widen(name);
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(hkey(key), wname.c_str(), nullptr, &type, nullptr, &size);
    // An absent value is a result, with exists left unset, and not an error. The same answer is
    // given below when the value disappears between the two calls.
    if (rc == ERROR_FILE_NOT_FOUND) return Value{};
    if (rc != ERROR_SUCCESS) return Fail(win32(rc));
    std::vector<BYTE> data;
    // The value may grow between the two calls: read again with the new size.
    for (int tries = 0; tries < 4; ++tries) {
      // The spare two bytes keep the buffer from being empty: with a null data pointer the call
      // would report a size and read nothing.
      data.resize(size + sizeof(wchar_t));
      DWORD got = size;
      rc = RegQueryValueExW(hkey(key), wname.c_str(), nullptr, &type, data.data(), &got);
      if (rc == ERROR_MORE_DATA) {
        size = got;
        continue;
      }
      if (rc == ERROR_FILE_NOT_FOUND) return Value{};
      if (rc != ERROR_SUCCESS) return Fail(win32(rc));
      size = got;
      break;
    }
    // Reached with an error when the value outgrew the buffer on all four tries; ERROR_MORE_DATA
    // is then returned.
    if (rc != ERROR_SUCCESS) return Fail(win32(rc));
    Value v;
    v.exists = true;
    v.type = type;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
      std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
      // Cuts at the first null: "abc" stored with its terminator is 8 bytes, 4 characters, and
      // gives "abc". Text stored without a terminator is taken whole. A REG_MULTI_SZ yields its
      // first string, and other types leave text empty, with type telling them apart.
      v.text = Narrow(text.substr(0, text.find(L'\0')));
    }
    return v;
  }

  Error SetString(const Key& key, const std::string& name, const std::string& data) override {
    const std::wstring wdata = Widen(data);
    const LSTATUS rc =
        RegSetValueExW(hkey(key), Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wdata.c_str()),
                       static_cast<DWORD>((wdata.size() + 1) * sizeof(wchar_t)));
    return rc == ERROR_SUCCESS ? Error() : Wrapf(win32(rc), "set registry value {}", name);
  }

  Error DeleteValue(const Key& key, const std::string& name) override {
    const LSTATUS rc = RegDeleteValueW(hkey(key), Widen(name).c_str());
    return rc == ERROR_SUCCESS ? Error() : Wrapf(win32(rc), "delete registry value {}", name);
  }

  Result<std::vector<std::string>> ValueNames(const Key& key) override { return names(key, false); }
  Result<std::vector<std::string>> SubkeyNames(const Key& key) override { return names(key, true); }

  Result<std::string> RandomMarker() override {
    // The 26 characters carry 5 bits apiece, 130 in all; 16 bytes would give 128, so 17 are drawn
    // and the last 6 bits are dropped.
    unsigned char bytes[17];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      return Fail(Error("random: BCryptGenRandom failed"));
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned bits = 0, acc = 0;
    for (unsigned char b : bytes) {
      // At most 4 bits are left over from the bytes before, so 12 bits are pending at the most and
      // the 16-bit mask loses none. The bytes ff 00 start with 11111, index 31, "7"; the next five
      // bits are 11100, index 28, "4"; then 00000, "A".
      acc = ((acc << 8) | b) & 0xffff;
      bits += 8;
      while (bits >= 5 && out.size() < 26) {
        bits -= 5;
        out.push_back(kAlphabet[(acc >> bits) & 31]);
      }
    }
    return out;
  }

 private:
  LSTATUS openOne(HKEY parent, const std::wstring& name, REGSAM access, HKEY* out) {
    // REG_OPTION_OPEN_LINK opens a link as itself. Without it the call would land at the link's
    // target, and refuseLink would find an ordinary key there.
    if (tx_) return bound().openTransacted(parent, name.c_str(), REG_OPTION_OPEN_LINK, access, out, tx_, nullptr);
    return RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, access, out);
  }

  LSTATUS createOne(HKEY parent, const std::wstring& name, REGSAM access, HKEY* out, DWORD* disposition) {
    if (tx_) {
      return bound().createTransacted(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, out,
                                      disposition, tx_, nullptr);
    }
    return RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, out,
                           disposition);
  }

  // One component at a time below HKEY_CURRENT_USER, none followed as a link; with create, the
  // missing ones are made.
  Result<Key> walk(const std::string& path, std::uint32_t access, bool create, bool* created) {
    auto parts = components(path);
    if (!parts) return Fail(parts.error());
    HKEY current = HKEY_CURRENT_USER;
    // Holds the key reached so far. The next component is opened before this is replaced, so the
    // parent's handle is still held during that call. HKEY_CURRENT_USER is predefined and is not
    // put in here, so it is not closed.
    Key held;
    std::string so_far;
    for (size_t i = 0; i < parts->size(); ++i) {
      const bool last = i + 1 == parts->size();
      // The caller's access applies to the last key alone. Those on the way get what the walk
      // needs: reading for the link check and, when creating, the right to add a subkey.
      const REGSAM want = (last ? access : (create ? KEY_CREATE_SUB_KEY : 0)) | KEY_QUERY_VALUE;
      HKEY next = nullptr;
      LSTATUS rc = openOne(current, (*parts)[i], want, &next);
      bool made = false;
      if (rc == ERROR_FILE_NOT_FOUND && create) {
        DWORD disposition = 0;
        rc = createOne(current, (*parts)[i], want, &next, &disposition);
        // Another process may have made the key since the open failed. The create call then opens
        // it, and the disposition keeps it from being reported as ours.
        made = disposition == REG_CREATED_NEW_KEY;
      }
      if (rc != ERROR_SUCCESS) return Fail(win32(rc));
      so_far = so_far.empty() ? Narrow((*parts)[i]) : fmt::format("{}\\{}", so_far, Narrow((*parts)[i]));
      held = Key(next, so_far, closeKey);
      current = next;
      // Checked before the next round, so with create no key is made below a link.
      if (Error err = refuseLink(next, so_far)) return Fail(err);
      // Written for the last component alone: parents made on the way are not reported, and on
      // failure the caller's variable stays as it was.
      if (last && created) *created = made;
    }
    return Key(held);
  }

  Result<std::vector<std::string>> names(const Key& key, bool subkeys) {
    DWORD count = 0, longest = 0;
    LSTATUS rc = subkeys ? RegQueryInfoKeyW(hkey(key), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr)
                         : RegQueryInfoKeyW(hkey(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                            &longest, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return Fail(win32(rc));
    std::vector<std::string> out;
    // The longest length reported leaves out the terminating null, which the enumeration calls
    // need room for.
    std::wstring buf(longest + 2, L'\0');
    for (DWORD i = 0;; ++i) {
      // The call overwrites len with the length it found, so it is set to the full buffer size
      // again on each round.
      DWORD len = static_cast<DWORD>(buf.size());
      rc = subkeys ? RegEnumKeyExW(hkey(key), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr)
                   : RegEnumValueW(hkey(key), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {
        // Something longer appeared meanwhile: grow and read the same index again.
        buf.resize(buf.size() * 2 + 256);
        // For index 0 this wraps to the largest DWORD and the loop's ++i brings it back to 0,
        // which is well defined for an unsigned type.
        --i;
        continue;
      }
      if (rc != ERROR_SUCCESS) return Fail(win32(rc));
      out.push_back(Narrow(std::wstring_view(buf.data(), len)));
    }
    return out;
  }

  HANDLE tx_;
};

// The lock folder's private security: the user's SID from the process token.
Result<std::wstring> userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Fail(SystemErrorOf(GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // If the size query gave 0, one byte still makes a valid buffer, and the second call supplies
  // the error to report.
  std::vector<BYTE> buf(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    // Saved first, since CloseHandle may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(token);
    return Fail(SystemErrorOf(code));
  }
  CloseHandle(token);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return Fail(SystemErrorOf(GetLastError()));
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// Both descriptors compared below go through this function, so they are spelled alike. The SDDL
// typed in by hand could differ in spelling from what the system prints for the same rights.
Result<std::wstring> render(PSECURITY_DESCRIPTOR sd) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &text, nullptr)) {
    return Fail(SystemErrorOf(GetLastError()));
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

Error protectLockDirectory(const std::string& dir) {
  auto sid = userSid();
  if (!sid) return Wrapf(sid.error(), "registry lock directory: current user");
  // P shuts out entries inherited from the parent folder. SYSTEM and the current user get full
  // access, passed on to files and folders inside, and the medium label bars processes of lower
  // integrity from reading and writing.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + *sid + L")S:(ML;OICI;NWNR;;;ME)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return Wrapf(SystemErrorOf(GetLastError()), "registry lock directory security");
  }
  struct Free {
    PSECURITY_DESCRIPTOR p;
    ~Free() { LocalFree(p); }
  } freed{sd};
  const std::wstring wdir = Widen(dir);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // The security applies just to a folder made by this call. One that exists keeps what it has and
  // is not repaired, which is why it is read back and compared below.
  if (!CreateDirectoryW(wdir.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Wrapf(SystemErrorOf(GetLastError()), "create {}", dir);
  }
  const DWORD attrs = GetFileAttributesW(wdir.c_str());
  // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, and a junction or symbolic
  // link counts as a directory; both are refused here.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error("registry lock directory must be an ordinary directory");
  }
  PSECURITY_DESCRIPTOR read = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                         nullptr, nullptr, &read);
  if (rc != ERROR_SUCCESS) return Wrapf(SystemErrorOf(rc), "read security of {}", dir);
  struct FreeRead {
    PSECURITY_DESCRIPTOR p;
    ~FreeRead() { LocalFree(p); }
  } freedRead{read};
  auto have = render(read);
  if (!have) return Wrapf(have.error(), "read security of {}", dir);
  auto want = render(sd);
  if (!want) return Wrapf(want.error(), "registry lock directory security");
  // The system may print the label list with its auto-inherited flag, "S:AI(ML;...", where the
  // wanted text has "S:(ML;...". That difference is ignored; another one, such as an extra entry
  // or a missing P, is refused.
  if (const size_t at = have->find(L"S:AI("); at != std::wstring::npos) have->replace(at, 5, L"S:(");
  if (*have != *want) return Error("registry lock directory permissions changed; restore its private ACL");
  return Error();
}

}  // namespace

Result<std::function<void()>> Lock(std::string_view name, const procrun::Env* env) {
  const procrun::Env& e = env ? *env : procrun::ProcessEnv();
  userdirs::Dir dir = userdirs::RegistryLocks(e);
  if (dir.err) return Fail(dir.err);
  const std::string parent = pathutil::Dir(dir.path);
  // Makes one level with default security; the folder above must exist already. Just the lock
  // folder inside is private.
  if (!CreateDirectoryW(Widen(parent).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(Wrapf(SystemErrorOf(GetLastError()), "create {}", parent));
  }
  if (Error err = protectLockDirectory(dir.path)) return Fail(err);
  const std::string path = pathutil::Join({dir.path, LockName(name)});
  // The deadline covers the wait for the file, so a holder that does not let go delays the caller
  // by ten seconds at the most.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto release = fileio::LockFileContext(ctx, path, true);
  cancel();
  if (!release) {
    // The prefix tells a wait that ran out from a failure to open or lock the file.
    if (Is(release.error(), ErrDeadlineExceeded)) return Fail(Wrapf(release.error(), "registry installation lock"));
    return Fail(release.error());
  }
  // The lock is held until the caller runs this function.
  return std::function<void()>(*release);
}

Error Do(const std::function<Error(Transaction&)>& fn) {
  const Bound& b = bound();
  // The outer text comes first: "create registry transaction: load KTM: KtmW32.dll lacks the
  // transaction functions". fn is not run in this case, so nothing falls back to changes outside a
  // transaction.
  if (b.ktmError) return Wrapf(Wrapf(b.ktmError, "load KTM"), "create registry transaction");
  return DoWith(realKtm(), [&](TxHandle h) {
    // Lives as long as the call to fn, so fn must not keep a reference to it.
    WinTransaction tx(h);
    return fn(tx);
  });
}

std::unique_ptr<Transaction> Direct() { return std::make_unique<WinTransaction>(nullptr); }

Error Probe() {
  const Bound& b = bound();
  Ktm ktm;
  // Left empty when the calls are missing; ProbeWith then returns the load error without using it.
  if (!b.ktmError) ktm = realKtm();
  // Wine has the transaction calls but no transacted registry: a key is opened for reading inside
  // the empty transaction, so such a system is not reported as working.
  return ProbeWith(b.ktmError, ktm, [&b](TxHandle h) {
    HKEY key = nullptr;
    const LSTATUS rc = b.openTransacted(HKEY_CURRENT_USER, L"Software", 0, KEY_QUERY_VALUE, &key, h, nullptr);
    if (rc != ERROR_SUCCESS) return Wrapf(SystemErrorOf(rc), "open a registry key in a transaction");
    // Closed before the callback returns, so no key of the transaction is open when ProbeWith
    // rolls it back.
    RegCloseKey(key);
    return Error();
  });
}

}  // namespace yeld::regtxn
