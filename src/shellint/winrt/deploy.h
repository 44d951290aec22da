// The Windows 11 menu's sparse package registered, found and removed for the current user
// through the runtime's package manager, behind a small interface: the real backend, and an
// inert one for isolated test registries that never reaches the package manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::winrt {

struct SparsePackageInfo {
  std::string Name, Publisher, FullName, FamilyName, InstalledPath, ExternalLocation;
};

class SparseBackend {
 public:
  virtual ~SparseBackend() = default;
  // The current user's packages of that identity name and publisher.
  virtual Result<std::vector<SparsePackageInfo>> Find(const std::string& name, const std::string& publisher) = 0;
  // The manifest at manifestPath registered with externalLocation as the folder of its files;
  // the package as found afterwards (empty when none is found).
  virtual Result<SparsePackageInfo> Register(const std::string& manifestPath, const std::string& externalLocation) = 0;
  virtual Error Remove(const std::string& fullName) = 0;
};

inline constexpr std::string_view kSparseName = "Cairnbox.ShellExtension";
inline constexpr std::string_view kSparsePublisher = "CN=Cairnbox";

// Finds nothing, removes nothing and refuses to register.
class isolatedSparseBackend : public SparseBackend {
 public:
  Result<std::vector<SparsePackageInfo>> Find(const std::string&, const std::string&) override { return {}; }
  Result<SparsePackageInfo> Register(const std::string&, const std::string&) override;
  Error Remove(const std::string&) override { return Error(); }
};

// The inert backend when YELD_TEST_REGISTRY_ROOT is present in env (even empty; the process's
// environment when env is null), the package manager's otherwise.
std::shared_ptr<SparseBackend> defaultSparseBackend(const procrun::Env* env = nullptr);
// The package manager's backend (on a system without one, every call fails and Find finds none).
std::shared_ptr<SparseBackend> platformSparseBackend();

// ---- The steps of the runtime backend that need no runtime, shared with its tests.

// \\?\UNC\server\share becomes \\server\share, \\?\C:\dir becomes C:\dir; other paths stay.
std::string stripExtendedPathPrefix(std::string_view path);
// The file URI of a path: made absolute by abs (its error returned), separators turned into
// slashes, a network path's host after "file://", a local path after "file:///", and the path
// percent-encoded as URI paths are.
Result<std::string> filePathToURI(std::string_view path,
                                  const std::function<Result<std::string>(const std::string&)>& abs);

// The error of a failed deployment: the extended code when it is a failure, else the
// operation's error code, else a failing GetResults code; with the result's trimmed text
// "<label>: 0x<code>: <text>", without it "<label>: HRESULT 0x<code>".
Error formatDeploymentError(std::string_view label, std::uint32_t asyncErrorCode, std::uint64_t getResultsRaw,
                            bool haveResult, std::string_view errorText, std::uint32_t extendedErrorCode);

// An operation's status polled until it leaves 0 (started): read at once, then every interval;
// past the deadline after a read that still shows it running, cancel is called and the wait fails
// with "<label>: timed out after 30s". A failing read is "<label> status: HRESULT ...".
struct Poll {
  std::function<std::pair<int, std::uint64_t>()> status;  // status and the read's raw result
  std::function<void()> cancel;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
inline constexpr std::chrono::seconds kDeploymentTimeout{30};
inline constexpr std::chrono::milliseconds kPollInterval{15};
Result<int> pollAsyncStatus(const Poll& poll, std::string_view label);

}  // namespace yeld::winrt
