// The Windows 11 menu's sparse package as this system keeps it: the platform facts that choose
// the menu's form, the staging folder "win11-shell" in the data directory (the manifest rendered
// from its built-in template, three logos and the receipt of the registered package), and the
// per-user value that sets the language of the menu's labels.
#pragma once

#include <string>
#include <utility>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::shellint::sparse {

// Windows 11: a major version above 10, or 10 with a build (its low 16 bits) of 22000 or more.
bool isWindows11Version(unsigned major, unsigned build);
bool IsWindows11();
// AllowDevelopmentWithoutDevLicense under HKLM's AppModelUnlock is the integer 1.
bool DeveloperModeEnabled();
// cairnbox-shell.dll beside the executable, and whether it is there as a regular file (links
// followed). An empty executable gives "" and false.
std::pair<std::string, bool> ShellExtPath(const std::string& executable);

inline constexpr std::string_view kSparseDirName = "win11-shell";
inline constexpr std::string_view kShellExtName = "cairnbox-shell.dll";
std::string SparseDir(const std::string& dataDir);

// "2.4.0" → "2.4.0.0"; texts that are not three 16-bit numbers (after an optional "v" and
// before a "-" or "+"), or 0.0.0, → "0.0.0.1".
std::string SparsePackageVersion(std::string_view version);
// The manifest's processor architecture for a build architecture name: "386" → "x86",
// "arm64" → "arm64", anything else → "x64".
std::string manifestArch(std::string_view buildArch);
// "amd64", "386" or "arm64": what this build is.
std::string currentArch();

std::string renderSparseManifest(std::string_view version, std::string_view buildArch);
// The logos in the fixed order staging and clean-up walk, and the PNG bytes of one.
const std::vector<std::string>& logoNames();
std::string logoPNG(std::string_view name);
// The manifest and the logos written in dir (created with its parents): the manifest's path and
// the SHA-256 of its bytes in hexadecimal.
Result<std::pair<std::string, std::string>> stageSparseAssets(const std::string& dir, std::string_view version,
                                                              std::string_view buildArch);

struct SparseReceipt {
  std::string PackageName, PackageFullName, PackageFamilyName, ExternalLocation, Version, Arch, ManifestSHA256;
  bool operator==(const SparseReceipt&) const = default;
};
// Not found without an error when there is no receipt.json; found with an error when its text
// does not decode.
struct ReadReceipt {
  SparseReceipt receipt;
  bool found = false;
  Error err;
};
ReadReceipt readSparseReceipt(const std::string& dir);
Error writeSparseReceipt(const std::string& dir, const SparseReceipt& receipt);
// Removes what staging wrote and then the folder, only a plain folder named win11-shell; a
// folder still holding entries of someone else's stays, without an error.
Error cleanupSparseDir(const std::string& dir);

// The menu's language value "Language" under HKCU\Software\Cairnbox\Shell (the test root's
// CairnboxShell with YELD_TEST_REGISTRY_ROOT set), written and read without lock or transaction.
bool validShellLanguage(std::string_view language);
Error WriteShellLanguage(std::string_view language, const procrun::Env* env = nullptr);
// "" when none is stored.
Result<std::string> ReadShellLanguage(const procrun::Env* env = nullptr);
Error DeleteShellLanguage(const procrun::Env* env = nullptr);
// A stored value follows the configured language; with none stored nothing is written.
Error SyncShellLanguage(std::string_view language, const procrun::Env* env = nullptr);

}  // namespace yeld::shellint::sparse
