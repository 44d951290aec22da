// The sparse package through the runtime's package manager. Every pointer and string handle is
// given back before the operation that obtained it returns; each operation runs in its own
// withWinRT.
#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "errors/utf16.h"
#include "shellint/winrt/deploy.h"
#include "shellint/winrt/ids.h"

namespace yeld::winrt {

namespace {

// Releases what it holds when it goes, last obtained first.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) it->release();
  }
  const runtimeObject& keep(runtimeObject o) {
    objects_.push_back(o);
    return objects_.back();
  }

 private:
  std::vector<runtimeObject> objects_;
};

Result<std::string> absolute(const std::string& path) {
  const std::wstring wide = utf16::Widen(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(Errorf("absolute path of {}: error {}", path, GetLastError()));
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (n == 0) return Fail(Errorf("absolute path of {}: error {}", path, GetLastError()));
  out.resize(n);
  return utf16::Narrow(out);
}

std::pair<runtimeObject, Error> newWinRTFileURI(const std::string& path) {
  auto text = filePathToURI(path, absolute);
  if (!text) return {runtimeObject(), text.error()};
  auto [factory, err] = activate(ids::kUriClass, &ids::kIUriRuntimeClassFactory);
  if (err) return {runtimeObject(), err};
  runtimeObject uri;
  err = withHString(*text, [&](HString h) { return winrtError(factory.call(ids::kCreateUri, h, uri.out()), "create WinRT Uri"); });
  factory.release();
  if (err) return {runtimeObject(), err};
  return {uri, Error()};
}

std::pair<runtimeObject, Error> buildRegisterOptions(const std::string& externalLocation) {
  auto [instance, err] = activate(ids::kRegisterOptionsClass, nullptr);
  if (err) return {runtimeObject(), err};
  auto [options, qerr] = instance.query(ids::kIRegisterPackageOptions);
  instance.release();
  if (qerr) return {runtimeObject(), qerr};
  auto [uri, uerr] = newWinRTFileURI(externalLocation);
  if (uerr) {
    options.release();
    return {runtimeObject(), uerr};
  }
  const struct {
    unsigned position;
    const char* name;
    std::uintptr_t value;
  } setters[] = {
      {ids::kPutExternalLocationUri, "put_ExternalLocationUri", reinterpret_cast<std::uintptr_t>(uri.get())},
      {ids::kPutDeveloperMode, "put_DeveloperMode", 1},
      {ids::kPutForceAppShutdown, "put_ForceAppShutdown", 1},
      {ids::kPutForceUpdateFromAnyVersion, "put_ForceUpdateFromAnyVersion", 1},
  };
  for (const auto& s : setters) {
    if (Error e = winrtError(options.call(s.position, s.value), s.name)) {
      uri.release();
      options.release();
      return {runtimeObject(), e};
    }
  }
  uri.release();
  return {options, Error()};
}

std::string readHStringSlot(const runtimeObject& o, unsigned position) {
  HString h = nullptr;
  if (winrtError(o.call(position, &h), "read")) return std::string();
  return takeHString(h);
}

Error awaitDeployment(const runtimeObject& operation, std::string_view label) {
  auto [info, err] = operation.query(ids::kIAsyncInfo);
  if (err) return err;
  runtimeObject result;
  struct Done {
    runtimeObject& result;
    runtimeObject& info;
    ~Done() {
      result.release();
      info.call(ids::kAsyncClose);
      info.release();
    }
  } done{result, info};
  Poll poll;
  poll.status = [&info]() -> std::pair<int, std::uint64_t> {
    std::int32_t status = 0;
    const std::uint64_t raw = info.call(ids::kAsyncStatus, &status);
    return {status, raw};
  };
  poll.cancel = [&info] { info.call(ids::kAsyncCancel); };
  poll.now = [] { return std::chrono::steady_clock::now(); };
  poll.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto status = pollAsyncStatus(poll, label);
  if (!status) return status.error();
  if (*status == 2) return Errorf("{}: canceled", label);
  const std::uint64_t raw = operation.call(ids::kGetResults, result.out());
  if (*status == 1 && !winrtError(raw, "GetResults")) return Error();
  std::int32_t code = 0;
  info.call(ids::kAsyncErrorCode, &code);
  std::string text;
  std::int32_t extended = 0;
  if (result) {
    text = readHStringSlot(result, ids::kResultErrorText);
    if (winrtError(result.call(ids::kResultExtendedErrorCode, &extended), "ExtendedErrorCode")) extended = 0;
  }
  return formatDeploymentError(label, static_cast<std::uint32_t>(code), raw, static_cast<bool>(result), text,
                               static_cast<std::uint32_t>(extended));
}

Error winrtRegisterSparse(const std::string& manifestPath, const std::string& externalLocation) {
  Held held;
  auto [manager, err] = activate(ids::kPackageManagerClass, nullptr);
  if (err) return err;
  held.keep(manager);
  auto [pm9, qerr] = manager.query(ids::kIPackageManager9);
  if (qerr) return qerr;
  held.keep(pm9);
  auto [options, oerr] = buildRegisterOptions(externalLocation);
  if (oerr) return oerr;
  held.keep(options);
  auto [uri, uerr] = newWinRTFileURI(manifestPath);
  if (uerr) return uerr;
  held.keep(uri);
  runtimeObject operation;
  if (Error e = winrtError(pm9.call(ids::kRegisterPackageByUriAsync, uri.get(), options.get(), operation.out()),
                           "RegisterPackageByUriAsync")) {
    return e;
  }
  held.keep(operation);
  return awaitDeployment(operation, "register sparse package");
}

Error winrtRemovePackage(const std::string& fullName) {
  Held held;
  auto [manager, err] = activate(ids::kPackageManagerClass, nullptr);
  if (err) return err;
  held.keep(manager);
  auto [pm, qerr] = manager.query(ids::kIPackageManager);
  if (qerr) return qerr;
  held.keep(pm);
  runtimeObject operation;
  if (Error e = withHString(fullName, [&](HString name) {
        return winrtError(pm.call(ids::kRemovePackageAsync, name, operation.out()), "RemovePackageAsync");
      })) {
    return e;
  }
  held.keep(operation);
  return awaitDeployment(operation, "remove sparse package");
}

Result<SparsePackageInfo> readCurrentPackage(const runtimeObject& iterator) {
  runtimeObject package;
  if (Error e = winrtError(iterator.call(ids::kCurrent, package.out()), "packages Current")) return Fail(e);
  Held held;
  held.keep(package);
  runtimeObject id;
  if (Error e = winrtError(package.call(ids::kPackageId, id.out()), "package Id")) return Fail(e);
  held.keep(id);
  SparsePackageInfo info;
  info.Name = readHStringSlot(id, ids::kIdName);
  info.Publisher = readHStringSlot(id, ids::kIdPublisher);
  info.FullName = readHStringSlot(id, ids::kIdFullName);
  info.FamilyName = readHStringSlot(id, ids::kIdFamilyName);
  auto [p8, qerr] = package.query(ids::kIPackage8);
  if (!qerr) {
    held.keep(p8);
    info.InstalledPath = readHStringSlot(p8, ids::kInstalledPath);
    info.ExternalLocation = readHStringSlot(p8, ids::kEffectiveExternalPath);
    if (info.ExternalLocation.empty()) info.ExternalLocation = readHStringSlot(p8, ids::kUserExternalPath);
  }
  return info;
}

Result<std::vector<SparsePackageInfo>> collectPackages(const runtimeObject& list) {
  runtimeObject iterator;
  if (Error e = winrtError(list.call(ids::kFirst, iterator.out()), "packages First")) return Fail(e);
  Held held;
  held.keep(iterator);
  std::vector<SparsePackageInfo> out;
  for (;;) {
    std::uint8_t has = 0;
    if (Error e = winrtError(iterator.call(ids::kHasCurrent, &has), "packages HasCurrent")) return Fail(e);
    if (has == 0) break;
    auto info = readCurrentPackage(iterator);
    if (!info) return Fail(info.error());
    out.push_back(std::move(*info));
    std::uint8_t more = 0;
    if (Error e = winrtError(iterator.call(ids::kMoveNext, &more), "packages MoveNext")) return Fail(e);
    if (more == 0) break;
  }
  return out;
}

Result<std::vector<SparsePackageInfo>> winrtFindPackages(const std::string& name, const std::string& publisher) {
  Held held;
  auto [manager, err] = activate(ids::kPackageManagerClass, nullptr);
  if (err) return Fail(err);
  held.keep(manager);
  auto [pm, qerr] = manager.query(ids::kIPackageManager);
  if (qerr) return Fail(qerr);
  held.keep(pm);
  runtimeObject list;
  Error e = withHString(name, [&](HString n) {
    return withHString(publisher, [&](HString p) {
      return winrtError(pm.call(ids::kFindPackagesForUser, static_cast<void*>(nullptr), n, p, list.out()),
                        "FindPackagesForUser");
    });
  });
  if (e) return Fail(e);
  if (!list) return std::vector<SparsePackageInfo>();
  held.keep(list);
  return collectPackages(list);
}

class winrtSparseBackend : public SparseBackend {
 public:
  Result<std::vector<SparsePackageInfo>> Find(const std::string& name, const std::string& publisher) override {
    std::vector<SparsePackageInfo> out;
    Error err = withWinRT([&]() -> Error {
      auto found = winrtFindPackages(name, publisher);
      if (!found) return found.error();
      out = std::move(*found);
      return Error();
    });
    if (err) return Fail(err);
    return out;
  }
  Result<SparsePackageInfo> Register(const std::string& manifestPath, const std::string& externalLocation) override {
    SparsePackageInfo out;
    Error err = withWinRT([&]() -> Error {
      if (Error e = winrtRegisterSparse(manifestPath, externalLocation)) return e;
      auto found = winrtFindPackages(std::string(kSparseName), std::string(kSparsePublisher));
      if (!found) return found.error();
      if (!found->empty()) out = found->front();
      return Error();
    });
    if (err) return Fail(err);
    return out;
  }
  Error Remove(const std::string& fullName) override {
    if (fullName.empty()) return Error();
    return withWinRT([&] { return winrtRemovePackage(fullName); });
  }
};

}  // namespace

std::shared_ptr<SparseBackend> platformSparseBackend() { return std::make_shared<winrtSparseBackend>(); }

}  // namespace yeld::winrt
