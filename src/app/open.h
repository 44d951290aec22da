// The one place where the lifecycle service is assembled: every program that works on the ledger
// opens it here, with the data directory, the configuration, the guard built from the user's
// known folders and the after-change callback that keeps Explorer folder labels in step.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/guard/guard.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::app {

// The assembled service, or the error of finding the data directory or loading the
// configuration. Creates nothing and does not touch the ledger.
Result<lifecycle::Service> Open(const procrun::Env& env);
// The same without its guard, for a caller that puts Guard(...) in before any work: the guard
// reads the user's folders and the password database, which a server needs only at its first
// call.
Result<lifecycle::Service> OpenWithoutGuard(const procrun::Env& env);

// The service's options as the configuration sets them.
lifecycle::Service::Options OptionsFrom(const config::Config& cfg);

// A copy of the service with its configuration-derived settings read again; the guard, the
// providers and the callbacks stay. On failure the service is absent.
struct ConfiguredService {
  std::optional<lifecycle::Service> service;
  config::Config config;
  Error err;
};
ConfiguredService Configured(const lifecycle::Service& service, const procrun::Env& env);

// The guard for a data directory: the user's known folders and user folders protected (the
// Downloads, Desktop and Screenshots folders still open to folder watches), the system and data
// locations and the configuration folder, the data directory's reports folder exempt,
// canonical forms added.
guard::Guard Guard(const std::string& data_dir, const procrun::Env& env);

// The known folders the guard protects, as the platform gives them for the current user.
enum class KnownFolder {
  kProfile, kDesktop, kDocuments, kDownloads, kPictures, kScreenshots, kVideos, kMusic,
  kRoamingAppData, kLocalAppData, kPublic, kOneDrive,
};
// Each known folder that resolves, in the order above.
std::vector<std::pair<KnownFolder, std::string>> KnownFolders(const procrun::Env& env);

// The platform's file-system contract (one per process) and its canonical-path operation.
fs::FS& PlatformFS();
Result<std::string> Canonical(const std::string& path);
// Canonical of each of the paths, in their order.
std::vector<Result<std::string>> CanonicalAll(const std::vector<std::string>& paths);

// ---- Explorer folder labels.

// The Explorer label synchronisation (enabled, in Git, everywhere, folders, language); absent
// where there are no Explorer labels.
using ExplorerSyncFunc = std::function<Error(const lifecycle::Service&, bool enabled, bool in_git,
                                             bool everywhere,
                                             const std::vector<std::string>& folders,
                                             const std::string& language)>;
ExplorerSyncFunc& ExplorerSync();

// The after-change callback: synchronises the labels and records the stamp; failures go to
// explorer.log.
void syncCurrentExplorer(const lifecycle::Service& service);
// The same with the configuration and language read through env.
void syncExplorer(const lifecycle::Service& service, const procrun::Env& env);
// "<size of store.json> <its modification time in ns> <language>"; empty when store.json cannot
// be examined.
std::string explorerStamp(const std::string& data_dir, const std::string& language);
void writeExplorerStamp(const std::string& data_dir, const std::string& stamp);
// Appends one dated line to explorer.log (turned over above 512 KiB), or to standard error
// when the log cannot be opened.
void logExplorerError(const std::string& data_dir, const Error& err);

}  // namespace yeld::app
