// Applying one update: the review of whether this installation can be updated from inside the
// program (and why not), the plan and its progress record, the install paths of each channel,
// and the driver that runs one apply from start to end under update-apply.lock, proves the
// result with the installed program's --version and records the outcome.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"
#include "update/channel.h"
#include "update/download.h"
#include "update/swap.h"

namespace yeld::update {

inline constexpr std::string_view kApplyLock = "update-apply.lock";
inline constexpr std::string_view kApplyFile = "update-apply.json";
inline constexpr std::string_view kProgressFile = "update-progress.json";

// Why an in-app update is not available here.
struct BlockedError {
  std::string Reason, Detail;
  std::string Message() const;
};
std::string BlockedText(std::string_view reason, std::string_view detail);

std::vector<std::string> programs(std::string_view os, std::string_view arch);
std::vector<std::string> optionalPrograms(std::string_view os);
// Empty when the system has no release archive.
std::string archiveName(std::string_view version, std::string_view os, std::string_view arch);

struct ReviewResult {
  std::string channel;
  bool can_apply = false;
  std::string reason, detail;
};
ReviewResult Review(const std::string& exe, std::string_view current, std::string_view latest, const procrun::Env& env);
ReviewResult Inspect(const std::string& exe, std::string_view current, const procrun::Env& env);
struct Resolved {
  std::string exe, channel;
};
Result<Resolved> resolve(const std::string& exe, std::string_view current, const procrun::Env& env);
std::pair<std::string, std::string> manualBlocker(const std::string& exe, std::string_view current, std::string_view os,
                                                  std::string_view arch);
std::vector<std::string> unusablePrograms(const std::string& exe, std::string_view os, std::string_view arch);
Error writable(const std::string& folder);

bool CanApply(std::string_view channel);

struct Plan {
  std::string version, channel, dir, origin, wingetID;
  std::vector<std::string> argv(const std::string& script) const;
  std::string installedExe(const std::string& exe) const;
  std::string finishExe(const std::string& exe, bool succeeded) const;
};
Result<Plan> newPlan(std::string_view channel, const std::string& exe, std::string_view current, std::string_view latest);

struct Progress {
  std::string Phase;
  std::int64_t Done = 0, Total = 0;
  std::string Error;
};
std::string EncodeProgress(const Progress& p);
std::pair<Progress, yeld::Error> ReadProgress(const std::string& home);

class Tracker {
 public:
  explicit Tracker(std::string home) : home_(std::move(home)) {}
  void set(const std::string& phase, std::int64_t done = 0, std::int64_t total = 0, const std::string& error = "");
  void phase(const std::string& name) { set(name); }
  void bytes(std::int64_t done, std::int64_t total);

 private:
  std::string home_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

struct ApplyResult {
  std::string TargetVersion, LogPath;
};

struct LastApply {
  ApplyResult result;
  Time At{};
  std::string Version;
  bool Success = false;
  std::string Error;
};
std::string EncodeLastApply(const LastApply& last);
Result<std::optional<LastApply>> ReadLastApply(const std::string& home);

struct ApplyHooks {
  std::function<Error(const std::string& target, const std::string& log_path)> Acknowledge;
  std::function<Error()> Wait;
  std::function<Error()> Stop;
  std::function<Error(const std::string& exe)> Restart;
  std::function<Error(const std::string& exe)> Relaunch;
  std::function<Error(const std::vector<std::string>& paths)> Retire;
};

// The update log: created new, owner only; every step writes its lines here.
class Log {
 public:
  static Result<std::unique_ptr<Log>> Create(const std::string& home);
  ~Log();
  const std::string& path() const { return path_; }
  void Write(std::string_view text);
  Error Close();

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
};

using SourcesFactory = std::function<Sources(std::string_view version)>;

struct Session {
  std::string exe, current;
  ApplyResult result;
  Log* log = nullptr;
  ApplyHooks hooks;
  CommandRunner run;
  Sources sources;
  Tracker* tracker = nullptr;
  // Tests stop the swap between its renames.
  std::function<void(int)> swap_step;

  Error stop() const;
  void retire(const Swap& swap) const;
};

// The COM surrogate processes (DllHost.exe) that hold the shell extension's two menu classes are
// stopped through the runner, within 10 seconds, before the extension's file is replaced; a
// failure is only logged. The command line of that stop.
std::vector<std::string> surrogateReleaseArgv();
void releaseShellSurrogate(const Context& ctx, const CommandRunner& run, Log* log);

// Whether an in-app update would run now, and to which version.
Result<std::string> Target(const std::string& home, const std::string& exe, std::string_view current,
                           const procrun::Env& env);
struct ApplyOptions {
  CommandRunner runner;     // runCommand when unset
  SourcesFactory sources;   // releaseSources when unset
  const procrun::Env* env = nullptr;
  std::function<void(int)> swap_step;
};
std::pair<LastApply, Error> Apply(const Context& ctx, const std::string& home, const std::string& exe,
                                  std::string_view current, std::string_view target, const ApplyHooks& hooks,
                                  const ApplyOptions& options = {});

// The steps the install paths share.
Result<std::string> installedVersion(const Context& ctx, const std::string& exe, Log* log, const CommandRunner& run);
Error verifyBeforeInstall(const Context& ctx, const Plan& plan, const std::string& exe, std::string_view current,
                          Log* log, const CommandRunner& run);
Result<std::string> verify(const Context& ctx, const Plan& plan, const std::string& exe, std::string_view current,
                           Log* log, const CommandRunner& run);

// The install script (channel "script"): "install.sh" for an installation the shell script made,
// else "install.ps1"; the addresses tried in order; the fetch and the stored copy; and the whole
// step, which gives no path for any other channel.
std::string scriptName(const std::string& exe);
std::vector<std::string> scriptURLs(const Plan& plan, const Sources& sources, std::string_view name);
Result<std::string> fetchScript(const Context& ctx, const Sources& sources, const std::string& address);
Result<std::string> writeScript(const std::string& folder, std::string_view name, std::string_view bytes);
Result<std::string> downloadScript(const Context& ctx, const Plan& plan, const Session& s);

// The install paths.
Result<std::string> installManual(const Context& ctx, const Plan& plan, const Session& s);
std::string installerAssetName(std::string_view version, std::string_view os, std::string_view arch);
std::vector<std::string> installerArgs(const Plan& plan, const std::string& setup);
// A downloaded program's guards: the folder it lies in and the file itself must be what they
// seem (no link, no reparse point), the folder is new and the file is created in it exclusively,
// and its digest is taken again from the file right before it runs.
Error rejectReparseDir(const std::string& path);
Error rejectReparseFile(const std::string& path);
Result<std::string> createSafeInstallerDir(const std::string& parent);
// A new owner-only folder in parent whose name is prefix and a random number.
Result<std::string> createOwnedDir(const std::string& parent, const std::string& prefix);
void removeInstallerDir(const std::string& dir);
Result<std::string> downloadAndVerifyStaged(const Context& ctx, const Sources& sources, const std::string& base,
                                            const std::string& name, const std::string& folder,
                                            const std::string& digest, Tracker* tracker);
Result<std::string> downloadAndVerifyInstaller(const Context& ctx, const Sources& sources, const std::string& base,
                                               const std::string& name, const std::string& folder,
                                               const std::string& digest, Tracker* tracker);
Error verifyStagedInstaller(const std::string& folder, const std::string& path, const std::string& digest,
                            const std::string& name);
Result<std::string> installInstallerFor(const Context& ctx, const Plan& plan, const Session& s, std::string_view os,
                                        std::string_view arch);
std::string appBundleTarget(const std::string& bundle);
std::string appBundleCLI(const std::string& bundle);
std::vector<std::string> macDMGAssetNames(std::string_view version, std::string_view os, std::string_view arch);
bool isValidMacDMGName(std::string_view name);
std::pair<std::string, std::string> appBundleBlocker(const std::string& exe, std::string_view current,
                                                     std::string_view os, std::string_view arch);
// The disk image's extraction: (context, log, disk image, the path where the new bundle must
// appear). Replaceable; where there is no macOS it always fails.
using DMGExtractor = std::function<Error(const Context&, Log*, const std::string& dmg, const std::string& dest)>;
DMGExtractor& macDMGExtractor();
// The first name listed exactly once in checksums.txt, with its digest.
Result<std::pair<std::string, std::string>> selectMacDMG(std::string_view sums, const std::vector<std::string>& names);
Error validateAppBundle(const std::string& bundle);
Error validateAppBundleDaemon(const std::string& bundle);
Error validateAppBundleSymlinks(const std::string& bundle);
Error checkTargetAvailable(const std::string& current, const std::string& target);
Error checkSwapPreconditions(const std::string& current, const std::string& target, const std::string& fresh);
// The backup path when the previous bundle is in the old folder, and the failure.
std::pair<std::string, Error> swapAppBundle(const std::string& current, const std::string& target,
                                            const std::string& fresh, const std::string& old);
// Whether the backup stays where it is, and the failure to report.
std::pair<bool, Error> rollbackAppBundle(const std::string& current, const std::string& target, const std::string& fresh,
                                         const std::string& backup, const Error& cause);
struct BundleTx {
  std::string root, fresh, old;
};
Result<BundleTx> prepareBundleTx(const std::string& parent);
Error removeOwnedDir(const std::string& folder);
Result<std::string> installAppBundleFor(const Context& ctx, const Plan& plan, const Session& s, std::string_view os,
                                        std::string_view arch);

}  // namespace yeld::update
