#include <windows.h>
#include <aclapi.h>

#include <optional>

#include "errors/quote.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

namespace {

constexpr std::uint32_t kRelaxAccess = 0x60180;   // WRITE_DAC, READ_CONTROL, write+read attributes
constexpr std::uint32_t kRelaxFallback = 0x180;   // write and read attributes
constexpr std::uint32_t kGrantedAccess = 0x130189;  // FILE_GENERIC_READ, DELETE, write attributes

// One verified folder of the plan's AllowHardlinksIn.
struct AllowedRoot {
  std::string path;
  std::uint64_t serial = 0;
  std::string fileID;
};

struct PurgeContext {
  const fs::PurgePlan& plan;
  std::vector<AllowedRoot> roots;
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "<text> (<cause>): unsafe to recycle", wrapping both.
Error unsafeWith(const std::string& text, const Error& cause) {
  return Error(fmt::format("{} ({}): {}", text, cause.Message(), fs::ErrUnsafeToRecycle.Message()),
               {cause, fs::ErrUnsafeToRecycle});
}

bool sameName(const std::string& a, const std::string& b) {
  auto same = FS().SameName(a, b);
  return same && *same;
}

Result<AllowedRoot> identifyAllowedRoot(const std::string& path) {
  auto h = OpenObject(LongPathForm(path));
  if (!h) return Fail(h.error());
  auto info = GetInfo(h->get());
  if (!info) return Fail(info.error());
  if (!(info->attributes & kAttrDirectory) || (info->attributes & kAttrReparsePoint)) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "{} is not a real directory", path));
  }
  auto id = QueryID(h->get());
  if (!id) return Fail(id.error());
  return AllowedRoot{path, id->serial, HexID(id->id)};
}

Result<std::vector<AllowedRoot>> normalizeAllowedDirs(const std::vector<std::string>& paths) {
  std::vector<AllowedRoot> roots;
  for (const std::string& p : paths) {
    auto real = CanonicalWith(LongPathForm(p), OpenObject);
    if (!real) return Fail(Wrapf(fs::ErrUnsafeToRecycle, "verify allowed grave dir {}", Quote(p)));
    auto root = identifyAllowedRoot(Clean(*real));
    if (!root) {
      return Fail(unsafeWith(fmt::format("identify allowed grave dir {}", Quote(p)), root.error()));
    }
    roots.push_back(std::move(*root));
  }
  return roots;
}

bool sameDirectoryIdentity(const std::string& path, const AllowedRoot& root) {
  auto found = identifyAllowedRoot(Clean(path));
  return found && found->serial == root.serial && equalFoldASCII(found->fileID, root.fileID);
}

std::vector<std::string> splitElements(const std::string& path) {
  std::vector<std::string> out;
  std::string root = VolumeRoot(path);
  std::string_view rest = path;
  if (rest.starts_with(root)) rest.remove_prefix(root.size());
  out.push_back(root);
  for (std::size_t start = 0; start < rest.size();) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) out.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `path` lies in one of the roots: the folder that names the root in it must be, at
// this moment, the very folder that was verified, not merely one of the same name.
bool pathInsideAnyRoot(const std::string& path, const std::vector<AllowedRoot>& roots) {
  std::string clean = Clean(path);
  std::vector<std::string> elements = splitElements(clean);
  for (const AllowedRoot& root : roots) {
    if (sameName(clean, root.path)) {
      if (sameDirectoryIdentity(clean, root)) return true;
      continue;
    }
    std::vector<std::string> rootElements = splitElements(Clean(root.path));
    if (elements.size() <= rootElements.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; prefix && i < rootElements.size(); ++i) {
      prefix = sameName(elements[i], rootElements[i]);
    }
    if (!prefix) continue;
    std::string spelled = elements[0];
    for (std::size_t i = 1; i < rootElements.size(); ++i) spelled = Join(spelled, elements[i]);
    if (sameName(spelled, root.path) && sameDirectoryIdentity(spelled, root)) return true;
  }
  return false;
}

Error verifyLinkIdentity(const std::string& path, const fs::Identity& id) {
  auto h = OpenObject(LongPathForm(path));
  if (!h) return unsafeWith(fmt::format("cannot open hard link {}", Quote(path)), h.error());
  auto got = QueryID(h->get());
  if (!got) {
    return unsafeWith(fmt::format("cannot query hard link identity {}", Quote(path)), got.error());
  }
  if (got->serial != id.Serial || !equalFoldASCII(HexID(got->id), id.FileID)) {
    return Wrapf(fs::ErrUnsafeToRecycle, "hard link {} identity mismatch", Quote(path));
  }
  return Error();
}

Error verifyHandleHardlinksWithin(Handle h, const fs::Identity& id, std::uint32_t links,
                                  const std::vector<AllowedRoot>& roots) {
  auto final = CheckedFinalPath(h, OpenObject);
  if (!final) return unsafeWith("resolve hard-linked object", final.error());
  auto names = HardlinkNames(*final);
  if (!names) return unsafeWith("cannot verify hard links", names.error());
  if (names->size() < links) {
    return Wrapf(fs::ErrUnsafeToRecycle, "incomplete hard-link list ({} < {})", names->size(),
                 links);
  }
  for (const std::string& name : *names) {
    auto resolved = CanonicalWith(LongPathForm(name), OpenObject);
    if (!resolved) {
      return Error(fmt::format("cannot resolve hard link {}: {}", Quote(name),
                               resolved.error().Message()),
                   {resolved.error(), fs::ErrUnsafeToRecycle});
    }
    if (Error err = verifyLinkIdentity(*resolved, id)) return err;
    if (!pathInsideAnyRoot(*resolved, roots)) {
      return Wrapf(fs::ErrUnsafeToRecycle, "hard link exists outside graveyard ({})", *resolved);
    }
  }
  return Error();
}

Result<fs::Inspection> inspectPurgeHandle(Handle h, const std::string& volume,
                                          const std::vector<AllowedRoot>& roots) {
  if (roots.empty()) return InspectHandle(h, volume);
  auto inspected = InspectHandleAllowHardlinks(h, volume);
  if (!inspected) return Fail(inspected.error());
  if (!(inspected->Mode & fs::ModeDir) && inspected->Links > 1) {
    if (Error err = verifyHandleHardlinksWithin(h, inspected->Identity, inspected->Links, roots)) {
      return Fail(err);
    }
  }
  return fs::Inspection{inspected->Identity, inspected->Mode};
}

Error grantCurrentUserDeleteHandle(Handle h) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError();
  OwnedHandle tokenOwner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size > 0 ? size : 1);
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return LastError();
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd);
  if (r != ERROR_SUCCESS) return SysError(r);
  struct Freed {
    HLOCAL p;
    ~Freed() {
      if (p != nullptr) LocalFree(p);
    }
  } sdOwner{sd};
  if (dacl == nullptr) return SysError(kErrObjectNotFound);

  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = kGrantedAccess;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL merged = nullptr;
  r = SetEntriesInAclW(1, &entry, dacl, &merged);
  if (r != ERROR_SUCCESS) return SysError(r);
  Freed mergedOwner{merged};
  r = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged,
                      nullptr);
  if (r != ERROR_SUCCESS) return SysError(r);
  return Error();
}

bool clearReadOnlyHandle(Handle h, std::uint32_t attributes) {
  FILE_BASIC_INFO info{};
  info.FileAttributes = attributes & ~kAttrReadOnly;
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof(info)) != 0;
}

Result<std::uint32_t> verifyRelaxHandle(Handle h, const fs::Identity& grave,
                                        const PurgeContext& ctx) {
  auto inspected = InspectHandleAllowHardlinks(h, grave.Volume);
  if (!inspected || inspected->Identity.Serial != grave.Serial ||
      (inspected->Mode & (fs::ModeSymlink | fs::ModeIrregular))) {
    return Fail(fs::ErrUnsafeToRecycle);
  }
  auto info = GetInfo(h);
  if (!info) return Fail(info.error());
  if (info->attributes & kAttrReparsePoint) return Fail(fs::ErrUnsafeToRecycle);
  auto final = CheckedFinalPath(h, OpenObject);
  if (!final || !pathInsideAnyRoot(*final, ctx.roots)) return Fail(fs::ErrUnsafeToRecycle);
  if (!(info->attributes & kAttrDirectory) && info->links > 1) {
    if (Error err = verifyHandleHardlinksWithin(h, inspected->Identity, info->links, ctx.roots)) {
      return Fail(err);
    }
  }
  if (Error err = ctx.plan.WithObject(inspected->Identity.FileID, false, nullptr)) {
    return Fail(err);
  }
  return info->attributes;
}

// Makes one verified grave entry deletable: clears its read-only attribute and grants the
// current user delete access.
Error relaxInternalGraveEntryAccess(const std::string& path, const fs::Identity& grave,
                                    const PurgeContext& ctx) {
  std::string target = LongPathForm(path);
  bool writeDac = true;
  auto h = OpenWithFlags(target, kRelaxAccess, kShareAll, kFlagsOpen);
  if (!h && CodeOf(h.error()) == kErrAccessDenied) {
    writeDac = false;
    h = OpenWithFlags(target, kRelaxFallback, kShareAll, kFlagsOpen);
  }
  if (!h) return h.error();
  auto attributes = verifyRelaxHandle(h->get(), grave, ctx);
  if (!attributes) return attributes.error();
  bool cleared = false;
  if (*attributes & kAttrReadOnly) cleared = clearReadOnlyHandle(h->get(), *attributes);
  if (writeDac) {
    Error err = grantCurrentUserDeleteHandle(h->get());
    if (err && !cleared) return err;
    return Error();
  }
  if (cleared) return Error();
  return SysError(kErrAccessDenied);
}

Result<std::unique_ptr<CommitFile>> openPurgeCommitFile(const std::string& path,
                                                        const fs::Identity& grave, bool graveRoot,
                                                        const PurgeContext& ctx) {
  auto file = OpenCommitFile(path, kAccessDelete);
  if (file || CodeOf(file.error()) != kErrAccessDenied || graveRoot || ctx.roots.empty()) {
    return file;
  }
  Error relaxed = relaxInternalGraveEntryAccess(path, grave, ctx);
  if (!relaxed) return OpenCommitFile(path, kAccessDelete);
  if (Is(relaxed, fs::ErrUnsafeToRecycle)) return Fail(relaxed);
  return file;
}

Error purgeEntry(const std::string& path, const fs::Identity& grave,
                 const std::optional<fs::Identity>& expected, const PurgeContext& ctx);

Error purgeChildren(Handle folder, const std::string& path, const fs::Identity& grave,
                    const PurgeContext& ctx) {
  auto info = GetInfo(folder);
  if (!info) return info.error();
  if (info->attributes & kAttrReparsePoint) {
    return Wrapf(fs::ErrUnsafeToRecycle, "{} is a directory reparse point", path);
  }
  for (bool restart = true;; restart = false) {
    std::vector<std::string> names;
    auto more = ReadDirectoryNames(folder, restart, names);
    if (!more) return more.error();
    for (const std::string& name : names) {
      if (name.find("\xEF\xBF\xBD") != std::string::npos) {
        return Wrapf(fs::ErrUnsafeToRecycle, "{} holds a name that cannot be read back exactly",
                     path);
      }
      if (Error err = purgeEntry(Join(path, name), grave, std::nullopt, ctx)) return err;
    }
    if (!*more) return Error();
  }
}

Error purgeEntry(const std::string& path, const fs::Identity& grave,
                 const std::optional<fs::Identity>& expected, const PurgeContext& ctx) {
  bool graveRoot = expected && *expected == grave;
  auto file = openPurgeCommitFile(path, grave, graveRoot, ctx);
  if (!file) return file.error();
  auto inspected = inspectPurgeHandle((*file)->Handle(), grave.Volume, ctx.roots);
  if (!inspected) return inspected.error();
  if (inspected->Identity.Serial != grave.Serial || (expected && !(inspected->Identity == *expected)) ||
      (graveRoot && !(inspected->Mode & fs::ModeDir))) {
    return Wrapf(fs::ErrUnsafeToRecycle, "changed or protected grave entry {}", path);
  }
  const std::string& id = inspected->Identity.FileID;
  if (Error err = ctx.plan.WithObject(id, false, nullptr)) return err;
  if (graveRoot) {
    if (Error err = purgeEntry(Join(path, ctx.plan.Name), grave, ctx.plan.Object, ctx)) return err;
  } else if (inspected->Mode & fs::ModeDir) {
    if (Error err = purgeChildren((*file)->Handle(), path, grave, ctx)) return err;
  }
  CommitFile& open = **file;
  return ctx.plan.WithObject(id, false, [&open] { return DeleteCommitFile(open); });
}

}  // namespace

Error FS::PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) {
  PurgeContext ctx{plan, {}};
  if (!plan.AllowHardlinksIn.empty()) {
    auto roots = normalizeAllowedDirs(plan.AllowHardlinksIn);
    if (!roots) return roots.error();
    ctx.roots = std::move(*roots);
  }
  return purgeEntry(path, id, id, ctx);
}

}  // namespace yeld::winfs
