/*
 * Opens a file together with every folder above it, up to the drive root, so that none of them can
 * be renamed or deleted while the handles are held. OpenFileAncestry checks the volume, expands
 * the path and pins the chain from the root down; confirms then compares the last member with the
 * tracked identity and the path. Handles and identities are kept in chain order, which the checks
 * rely on: the front is the drive root, the back the file. A failed step releases what was pinned.
 */
#include <windows.h>

#include <algorithm>

#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

constexpr DWORD kSupportsOpenByFileID = 0x1000000;

class WindowsFileAncestry final : public fs::FileAncestry {
 public:
  explicit WindowsFileAncestry(std::string path) : path_(std::move(path)) {}
  ~WindowsFileAncestry() override { (void)Close(); }

  Error Close() override {
    handles_.clear();
    return Error();
  }
  std::vector<fs::Identity> Identities() const override { return ids_; }
  std::string Path() const override { return path_; }

  // Pins one member: no delete sharing, so nobody can rename or delete it while it is held.
  Error pin(const std::string& path, const std::string& volume, bool isFile) {
    if (Error err = Unchanged(path)) return err;
    auto h = OpenWithFlags(path, kListDirectory | kReadAttributes, 3, kFlagsOpen);
    if (!h) return h.error();
    // Kept before the checks, so the object stays pinned while it is examined; after a refusal the
    // caller's Close lets it go.
    handles_.push_back(std::move(*h));
    Handle handle = handles_.back().get();
    auto info = GetInfo(handle);
    if (!info) return info.error();
    bool directory = (info->attributes & kAttrDirectory) != 0;
    // Equal values mean the wrong kind: a folder where the file is due, or a file where a folder
    // is.
    if (directory == isFile || (info->attributes & (kAttrReparsePoint | kAttrDevice))) {
      return Wrapf(fs::ErrUnsafeToRecycle, "{} is a link, device or not of the expected kind",
                   path);
    }
    if (directory) {
      auto flags = QueryCaseSensitive(handle);
      if (!flags || *flags != 0) {
        return Wrapf(fs::ErrUnsafeToRecycle, "{} is case-sensitive or cannot say", path);
      }
    }
    auto id = IdentifyOpen(handle, volume);
    if (!id) return id.error();
    // The drive root is pinned first, so its serial is the reference for every later member.
    if (!ids_.empty() && id->Serial != ids_.front().Serial) {
      return Wrapf(fs::ErrUnsafeToRecycle, "{} is on another volume", path);
    }
    ids_.push_back(*id);
    return Error();
  }

  bool confirms(const fs::Identity& id) {
    if (ids_.empty() || !(ids_.back() == id)) return false;
    DWORD flags = 0;
    wchar_t name[32] = {};
    if (!GetVolumeInformationByHandleW(handles_.front().get(), nullptr, 0, nullptr, nullptr,
                                       &flags, name, 32)) {
      return false;
    }
    std::string format = Narrow(name);
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!(flags & kSupportsOpenByFileID) || (format != "NTFS" && format != "REFS")) return false;
    // Reopening by the final path shows that the name still leads to the pinned object; the
    // comparison with path_ then refuses a file reached under a different name.
    auto final = CheckedFinalPath(handles_.back().get(), OpenObject);
    if (!final) return false;
    auto same = FS().SameName(*final, path_);
    return same && *same;
  }

 private:
  std::string path_;
  std::vector<OwnedHandle> handles_;
  std::vector<fs::Identity> ids_;
};

}  // namespace

Result<std::unique_ptr<fs::FileAncestry>> FS::OpenFileAncestry(const std::string& path,
                                                               const fs::Identity& tracked) {
  fs::Identity id = tracked.Normalized();
  const std::string& volume = id.Volume;
  bool driveRoot = volume.size() == 3 && volume[1] == ':' && volume[2] == '\\';
  auto wideVolume = Wide(volume);
  if (!driveRoot || !wideVolume || GetDriveTypeW(wideVolume->c_str()) != DRIVE_FIXED) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not a local fixed drive", volume));
  }
  auto expanded = LongPath(path);
  if (!expanded || !expanded->Verified) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "cannot verify every name in {}", path));
  }
  std::vector<std::string> chain;
  // For "C:\a\f" this collects the file, "C:\a" and "C:\", and stops there because a root is its
  // own parent. The reversal below puts the root first, so each folder is held before anything
  // inside it is opened.
  for (std::string p = expanded->Path;; p = Parent(p)) {
    chain.push_back(p);
    if (Parent(p) == p) break;
  }
  std::reverse(chain.begin(), chain.end());
  auto ancestry = std::make_unique<WindowsFileAncestry>(expanded->Path);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (Error err = ancestry->pin(chain[i], volume, i + 1 == chain.size())) {
      (void)ancestry->Close();
      return Fail(err);
    }
  }
  if (!ancestry->confirms(id)) {
    (void)ancestry->Close();
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} could not be confirmed as the tracked file",
                      path));
  }
  return std::unique_ptr<fs::FileAncestry>(std::move(ancestry));
}

}  // namespace yeld::winfs
