/*
 * Rewrites a path, short names and wrong case included, with the names the file system stores.
 * LongPath makes the path absolute, notes the object's identity, has the path expanded and then
 * checks that the result still identifies the same object. The expansion opens one component at a
 * time, relative to the handle of the folder before it, and moves that handle down as it goes.
 * Where a component cannot be opened, the next is opened by its full path instead.
 */
#include <windows.h>

#include <cstring>
#include <optional>

#include "errors/quote.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

constexpr std::uint32_t kTraverseAccess = kReadAttributes | kTraverse;  // 0xA0
constexpr std::uint32_t kFileNormalizedNameInformation = 48;
// Four bytes for the length and 65536 for the name, which is 32768 wide characters.
constexpr std::size_t kNameBufferSize = 65540;

// Runs Unchanged on the path and each folder above it. Dir returning its own argument marks the
// top and ends the loop.
Error unchangedPrefixes(const std::string& path) {
  for (std::string p = path;; p = Dir(p)) {
    if (Error err = Unchanged(p)) return err;
    if (Dir(p) == p) return Error();
  }
}

// The component's stored name. `buf` is reused for every component of one expansion.
Result<std::string> normalizedComponent(Handle h, std::vector<std::uint8_t>& buf) {
  std::uint32_t st = NtQueryInformation(h, buf.data(), static_cast<std::uint32_t>(buf.size()),
                                        kFileNormalizedNameInformation);
  if (st == kStatusInvalidInfoClass || st == kStatusNotSupported ||
      st == kStatusInvalidParameter || st == kStatusNotImplemented) {
    // The file system lacks the query: take the name from the final path instead.
    auto* wbuf = reinterpret_cast<wchar_t*>(buf.data() + 4);
    DWORD capacity = static_cast<DWORD>((buf.size() - 4) / sizeof(wchar_t));
    DWORD n = GetFinalPathNameByHandleW(h, wbuf, capacity, VOLUME_NAME_NONE);
    if (n == 0) return Fail(LastError());
    // On success n leaves out the closing NUL and is below the capacity; a larger value is the
    // size that would have been needed.
    if (n >= capacity) return Fail(SysError(kErrFilenameTooLong));
    return Base(Narrow(std::wstring_view(wbuf, n)));
  }
  if (!NtSuccess(st)) return Fail(StatusError(st));
  std::uint32_t length = 0;
  std::memcpy(&length, buf.data(), 4);
  // The length counts bytes, so it must be even and fit behind its own four bytes: 22 means 11
  // characters.
  if (length == 0 || length % 2 != 0 || length > buf.size() - 4) {
    return Fail(SysError(kErrInvalidData));
  }
  return Base(Narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(buf.data() + 4),
                                       length / sizeof(wchar_t))));
}

// Keeps a failed open apart from a failed call, since expandLongPathParts may carry on after the
// first but not after the second.
struct ComponentOpen {
  OwnedHandle handle;
  Error openError;
};

Result<ComponentOpen> openLongPathComponent(Handle parent, const std::string& full,
                                            const std::string& component,
                                            std::uint32_t access) {
  ComponentOpen out;
  if (parent != nullptr) {
    auto name = Wide(component);
    if (!name) return Fail(name.error());
    RelativeOpen how;
    how.access = access;
    how.share = kShareAll;
    how.disposition = 1;        // FILE_OPEN
    how.options = 0x204000;     // FILE_OPEN_REPARSE_POINT, FILE_OPEN_FOR_BACKUP_INTENT
    how.objAttributes = 0x40;   // OBJ_CASE_INSENSITIVE
    auto h = OpenRelative(parent, *name, how);
    if (h) out.handle = std::move(*h);
    else out.openError = h.error();
    return out;
  }
  auto h = OpenWithFlags(LongPathForm(full), access, kShareAll, kFlagsOpen);
  if (h) out.handle = std::move(*h);
  else out.openError = h.error();
  return out;
}

// After a link, the following components are looked up in its target.
Error followLongPathParent(OwnedHandle& parent, const std::string& soFar) {
  auto info = GetInfo(parent.get());
  if (!info) return info.error();
  if (!(info->attributes & kAttrReparsePoint)) return Error();
  parent.reset();
  auto h = OpenWithFlags(LongPathForm(soFar), kTraverseAccess, kShareAll, kFlagsFollowing);
  if (!h) return h.error();
  parent = std::move(*h);
  return Error();
}

Result<fs::LongPathResult> expandLongPathParts(const std::string& root,
                                               const std::vector<std::string>& components,
                                               OwnedHandle& parent) {
  std::string soFar = root;
  bool verified = true;
  std::vector<std::uint8_t> buf(kNameBufferSize);
  std::size_t last = components.size();
  // Finds the last real component, so that the empty piece after a trailing separator does not
  // count as one.
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!components[i].empty()) last = i;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& component = components[i];
    if (component.empty()) continue;
    // Traverse access is asked for only where something is still to be looked up inside; on a file
    // the same bit means execute.
    bool more = i < last;
    soFar = Join(soFar, component);
    auto opened = openLongPathComponent(parent.get(), soFar, component,
                                        more ? kTraverseAccess : kReadAttributes);
    if (!opened) return Fail(opened.error());
    std::uint32_t code = CodeOf(opened->openError);
    if (opened->openError && (code == kErrFileNotFound || code == kErrPathNotFound)) {
      // Nothing below a missing component can exist, so the remainder is added as written and
      // verified keeps its value.
      std::string rest = soFar;
      for (std::size_t j = i + 1; j < components.size(); ++j) rest = Join(rest, components[j]);
      return fs::LongPathResult{rest, verified};
    }
    // Dropped even when the open failed; otherwise the next component would be looked up in the
    // wrong folder.
    parent.reset();
    Error failure = opened->openError;
    if (!failure) {
      parent = std::move(opened->handle);
      auto name = normalizedComponent(parent.get(), buf);
      // Replaces only the last component: C:\PROGRA~1 may become C:\Program Files.
      if (name) soFar = Join(Dir(soFar), *name);
      else failure = name.error();
    }
    if (failure) {
      // A name with a tilde may be a short name, so it cannot pass unexpanded. Other names stay as
      // written and the result is marked unverified.
      if (component.find('~') != std::string::npos) {
        return Fail(Wrapf(failure, "cannot expand possible short-name component {}; use its long name",
                          soFar));
      }
      verified = false;
    }
    if (parent && more) {
      if (Error err = followLongPathParent(parent, soFar)) return Fail(err);
    }
  }
  return fs::LongPathResult{Clean(soFar), verified};
}

Result<fs::LongPathResult> expandLongPath(const std::string& path) {
  std::string root = VolumeRoot(path);
  std::string_view rest = path;
  if (rest.starts_with(root)) rest.remove_prefix(root.size());
  std::vector<std::string> components;
  // Splits at each backslash: "a\b\" gives "a", "b" and an empty piece, which the expansion skips.
  for (std::size_t start = 0;;) {
    std::size_t end = rest.find('\\', start);
    components.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto h = OpenWithFlags(root, kTraverseAccess, kShareAll, kFlagsFollowing);
  if (!h) return Fail(h.error());
  OwnedHandle parent = std::move(*h);
  return expandLongPathParts(root, components, parent);
}

}  // namespace

Result<fs::LongPathResult> FS::LongPath(const std::string& path) {
  auto abs = AbsPath(path);
  // The cause is put in as text, so callers can match only ErrUnsafeToRecycle.
  if (!abs) return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{}", abs.error().Message()));
  std::optional<fs::Identity> before;
  if (auto id = Identify(Clean(*abs))) {
    // Stays empty for a missing object, which is allowed and skips the comparison below. Other
    // failures end the call with their own error.
    before = *id;
  } else if (!Is(id.error(), fs::ErrNotFound)) {
    return Fail(id.error());
  }
  auto expanded = expandLongPath(*abs);
  if (!expanded) return Fail(expanded.error());
  if (Error err = unchangedPrefixes(expanded->Path)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{}", err.Message()));
  }
  // Names can change during the expansion, so the new path must still lead to the object noted
  // before it.
  if (before) {
    auto after = Identify(expanded->Path);
    if (!after || !(*after == *before)) {
      return Fail(Wrapf(fs::ErrUnsafeToRecycle, "expanded path {} no longer identifies {}; use an ID",
                        Quote(expanded->Path), Quote(path)));
    }
  }
  // Judged by the caller's own text, as the expanded path may have lost its trailing separator; it
  // is put back below.
  if (RequiresDirectory(path)) {
    auto h = OpenObject(LongPathForm(expanded->Path));
    if (h) {
      auto info = GetInfo(h->get());
      if (!info) return Fail(info.error());
      if (!(info->attributes & kAttrDirectory)) {
        return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not a directory", path));
      }
    } else {
      // A path that does not exist yet may still ask for a folder.
      std::uint32_t code = CodeOf(h.error());
      if (code != kErrFileNotFound && code != kErrPathNotFound) return Fail(h.error());
    }
    if (!expanded->Path.ends_with('\\')) expanded->Path += '\\';
  }
  return *expanded;
}

}  // namespace yeld::winfs
