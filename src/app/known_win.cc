/*
 * Finds the user's folders through the Windows shell and supplies the file-system object and path
 * canonicalisation used there. KnownFolders walks a fixed table of folder IDs and asks Resolve for
 * each path. A folder the shell cannot give is left out of the result.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "app/open.h"
#include "errors/utf16.h"
#include "winfs/winfs.h"

namespace yeld::app {

namespace {

// Declared here: older SDK headers lack the two newest folders.
constexpr GUID kScreenshots = {0xb7bede81, 0xdf94, 0x4682, {0xa7, 0xd8, 0x57, 0xa5, 0x26, 0x20, 0xb8, 0x6f}};
constexpr GUID kOneDrive = {0xa52bba46, 0xe9e1, 0x435f, {0xb3, 0xd9, 0x28, 0xda, 0xa6, 0x48, 0xc0, 0xf6}};

// Returns an empty string on failure, which KnownFolders takes as a folder to skip. The null token
// asks for the current user's folder.
std::string Resolve(const GUID& id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::string out;
  if (SUCCEEDED(hr) && raw != nullptr) out = utf16::Narrow(raw);
  // The shell allocates the path, and the caller has to free it with CoTaskMemFree whether or not
  // the call succeeded.
  if (raw != nullptr) CoTaskMemFree(raw);
  return out;
}

}  // namespace

// The environment is ignored here: the shell decides, so variables that move folders have no
// effect on this list.
std::vector<std::pair<KnownFolder, std::string>> KnownFolders(const procrun::Env&) {
  const std::pair<KnownFolder, GUID> table[] = {
      {KnownFolder::kProfile, FOLDERID_Profile},
      {KnownFolder::kDesktop, FOLDERID_Desktop},
      {KnownFolder::kDocuments, FOLDERID_Documents},
      {KnownFolder::kDownloads, FOLDERID_Downloads},
      {KnownFolder::kPictures, FOLDERID_Pictures},
      {KnownFolder::kScreenshots, kScreenshots},
      {KnownFolder::kVideos, FOLDERID_Videos},
      {KnownFolder::kMusic, FOLDERID_Music},
      {KnownFolder::kRoamingAppData, FOLDERID_RoamingAppData},
      {KnownFolder::kLocalAppData, FOLDERID_LocalAppData},
      {KnownFolder::kPublic, FOLDERID_Public},
      {KnownFolder::kOneDrive, kOneDrive},
  };
  std::vector<std::pair<KnownFolder, std::string>> out;
  for (const auto& [which, id] : table) {
    std::string path = Resolve(id);
    if (!path.empty()) out.emplace_back(which, path);
  }
  return out;
}

fs::FS& PlatformFS() {
  static winfs::FS fs;
  return fs;
}

Result<std::string> Canonical(const std::string& path) { return winfs::Canonical(path); }

std::vector<Result<std::string>> CanonicalAll(const std::vector<std::string>& paths) {
  // Failures are stored as results too, so entry i of the output belongs to paths[i].
  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(winfs::Canonical(path));
  return out;
}

}  // namespace yeld::app
