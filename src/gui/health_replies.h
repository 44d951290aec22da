// The records of the health view (is the safety net running?), its repairs and the recovery view
// (stuck graves, folders whose labels could not be written), with their JSON forms: keys in the
// order the page reads them, members marked omitted left out when empty, lists always sent.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/repair/repair.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::gui {

// A folder policy whose folder check fails (or, inside a repair, any policy: `Reason` empty).
struct MissingWatchDir {
  int64_t ID = 0;
  std::string Path;
  std::string Reason;
};

// One shape serves every kind of issue, and the kind decides which optional members are filled. A
// full disk limit fills UsedBytes and LimitBytes, low space fills FreeBytes, and a stopped tray
// fills none of them. Unfilled members stay at their defaults and drop out of the JSON.
struct HealthIssue {
  std::string ID;
  std::string Severity;  // "error" or "warning"
  // What the page passes back to ask for the repair. It can differ from ID: a "vault_warning"
  // carries "open_vault_dir".
  std::string ActionID;
  // False does not mean that there is no action: a vault issue has an ActionID that opens the
  // folder, yet leaves the cure to the user.
  bool CanAutoRepair = false;
  std::string ReasonCode;
  std::string Detail;
  std::string Path;
  std::vector<std::string> Paths;
  std::vector<MissingWatchDir> MissingWatches;
  // Signed, while the probe counts in uint64_t. A value of 0 is left out of the JSON, so the page
  // cannot tell it from a figure that was not given.
  int64_t FreeBytes = 0;
  int64_t UsedBytes = 0;
  int64_t LimitBytes = 0;
};

struct HealthSummary {
  bool Healthy = false;
  bool DaemonRunning = false;
  bool AutostartEnabled = false;
  bool TraySupported = false;
  bool TrayRunning = false;
  std::string VaultPath;
  std::vector<HealthIssue> Issues;
  // The braces zero the time, so a summary that was not filled in is sent as
  // "0001-01-01T00:00:00Z".
  Time CheckedAt{};
};

// A single repair that fails is answered as an error of the call, without this record.
// "repair_all" does return the record and puts its failures in Error, so there Repaired can be
// false while Changed is true.
struct HealthRepairResult {
  std::string ActionID;
  bool Repaired = false;
  // False together with Repaired true means that nothing needed doing, as when the daemon was
  // already running.
  bool Changed = false;
  std::vector<std::string> RemovedPaths;
  // For "open_vault_dir" this is the folder that was opened.
  std::string Message;
  // Inside this struct the name Error means this string and hides the error class of the enclosing
  // namespace.
  std::string Error;
  // Taken after the repair, so the page can redraw from this reply without asking for a new
  // summary.
  HealthSummary Health;
};

// A tracked file or folder directly inside a folder whose labels could not be written.
struct AffectedItem {
  int64_t ID = 0;
  std::string Path;
  std::string Name;
  std::string Source;
  int64_t WatchID = 0;
};

struct PermissionConflict {
  std::string Directory;
  std::string Error;
  int64_t FailureCount = 0;
  bool HasOwnedLabel = false;
  bool CanDismiss = false;
  std::vector<AffectedItem> Items;
};

struct DismissResult {
  std::string Directory;
  std::vector<int64_t> CancelledIDs;
  std::vector<std::string> CancelledPaths;
  bool RemovedTarget = false;
};

struct RecoveryDiagnostics {
  std::vector<lifecycle::GraveDiagnostic> Graves;
  std::vector<PermissionConflict> ExplorerConflicts;
  std::string Error;
};

}  // namespace yeld::gui

namespace yeld::jsonio {

// The strings are the keys the page reads and are independent of the member names, so a member can
// be renamed without changing the reply.
template <>
struct Schema<gui::MissingWatchDir> {
  using T = gui::MissingWatchDir;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("reason", &T::Reason, kOmitEmpty),
  };
};

template <>
struct Schema<gui::HealthIssue> {
  using T = gui::HealthIssue;
  // The order of entries is the order in the reply, and the tests compare issues as raw text, so
  // moving a line breaks them. With nothing optional set, four keys remain: id, severity, actionId
  // and canAutoRepair.
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("severity", &T::Severity),
      Field("actionId", &T::ActionID, kOmitEmpty),
      Field("canAutoRepair", &T::CanAutoRepair),
      Field("reasonCode", &T::ReasonCode, kOmitEmpty),
      Field("detail", &T::Detail, kOmitEmpty),
      Field("path", &T::Path, kOmitEmpty),
      Field("paths", &T::Paths, kOmitEmpty),
      Field("missingWatches", &T::MissingWatches, kOmitEmpty),
      Field("freeBytes", &T::FreeBytes, kOmitZero),
      Field("usedBytes", &T::UsedBytes, kOmitZero),
      Field("limitBytes", &T::LimitBytes, kOmitZero),
  };
};

template <>
struct Schema<gui::HealthSummary> {
  using T = gui::HealthSummary;
  // No entry has an omit mark, so a healthy system still sends "issues":[] and its false flags.
  static constexpr auto fields = std::tuple{
      Field("healthy", &T::Healthy),
      Field("daemonRunning", &T::DaemonRunning),
      Field("autostartEnabled", &T::AutostartEnabled),
      Field("traySupported", &T::TraySupported),
      Field("trayRunning", &T::TrayRunning),
      Field("vaultPath", &T::VaultPath),
      Field("issues", &T::Issues),
      Field("checkedAt", &T::CheckedAt),
  };
};

template <>
struct Schema<gui::HealthRepairResult> {
  using T = gui::HealthRepairResult;
  static constexpr auto fields = std::tuple{
      Field("actionId", &T::ActionID),
      Field("repaired", &T::Repaired),
      Field("changed", &T::Changed),
      Field("removedPaths", &T::RemovedPaths, kOmitEmpty),
      Field("message", &T::Message, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
      Field("health", &T::Health),
  };
};

template <>
struct Schema<gui::AffectedItem> {
  using T = gui::AffectedItem;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("name", &T::Name),
      Field("source", &T::Source, kOmitEmpty),
      Field("watchId", &T::WatchID, kOmitZero),
  };
};

template <>
struct Schema<gui::PermissionConflict> {
  using T = gui::PermissionConflict;
  // Both flags are sent even when false, so the page need not treat a missing key as a no.
  static constexpr auto fields = std::tuple{
      Field("directory", &T::Directory),
      Field("error", &T::Error),
      Field("failureCount", &T::FailureCount),
      Field("hasOwnedLabel", &T::HasOwnedLabel),
      Field("canDismiss", &T::CanDismiss),
      Field("items", &T::Items),
  };
};

template <>
struct Schema<gui::DismissResult> {
  using T = gui::DismissResult;
  static constexpr auto fields = std::tuple{
      Field("directory", &T::Directory),
      Field("cancelledIds", &T::CancelledIDs),
      Field("cancelledPaths", &T::CancelledPaths),
      Field("removedTarget", &T::RemovedTarget),
  };
};

// The record belongs to the lifecycle code; its JSON form is given here. C++ wants a
// specialization declared before the first use that would instantiate it, so code that marshals
// graves must include this header first.
template <>
struct Schema<lifecycle::GraveDiagnostic> {
  using T = lifecycle::GraveDiagnostic;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("grave", &T::Grave, kOmitEmpty),
      Field("manifest", &T::Manifest, kOmitEmpty),
      Field("isDir", &T::IsDir),
      Field("size", &T::Size),
      Field("status", &T::Status),
      Field("kind", &T::Kind),
      Field("error", &T::Error, kOmitEmpty),
      Field("hardlinkFiles", &T::HardlinkFiles, kOmitZero),
      Field("externalLinks", &T::ExternalLinks, kOmitZero),
      Field("externalSamples", &T::ExternalSamples, kOmitEmpty),
      Field("peerBurialIds", &T::PeerBurialIDs, kOmitEmpty),
      Field("peerPaths", &T::PeerPaths, kOmitEmpty),
      Field("canForcePurge", &T::CanForcePurge),
      Field("canResurrect", &T::CanResurrect),
  };
};

template <>
struct Schema<gui::RecoveryDiagnostics> {
  using T = gui::RecoveryDiagnostics;
  static constexpr auto fields = std::tuple{
      Field("graves", &T::Graves),
      Field("explorerConflicts", &T::ExplorerConflicts),
      Field("error", &T::Error, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
