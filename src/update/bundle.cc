// The application bundle channel: an installation inside a macOS bundle is updated by replacing
// the whole bundle with the one in the release's disk image, the old bundle moved aside and moved
// back on failure. Every step but the disk image's extraction is the same on every system; the
// extraction is a replaceable operation that fails where there is no macOS.
#include <filesystem>
#include <regex>

#include "errors/quote.h"
#include "update/apply.h"
#include "update/platform.h"
#include "update/staged.h"
#include "update/version.h"
#include "userdirs/text.h"

namespace yeld::update {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string contents(const std::string& bundle, std::initializer_list<std::string_view> parts) {
  std::string out = bundle;
  for (std::string_view p : parts) out = Join(out, p);
  return out;
}

// Whether resolved lies inside the resolved bundle root.
bool inside(const stdfs::path& root, const stdfs::path& resolved) {
  // Both paths must already be canonical, because this compares text and follows no links. With
  // root /A/Cairnbox.app, the path /A/Cairnbox.app/Contents/yeldd becomes Contents/yeldd and is
  // inside, while /A/data becomes ../data and is not. The root itself becomes "." and counts as
  // inside.
  const stdfs::path rel = resolved.lexically_relative(root);
  if (rel.empty()) return false;
  const std::string first = rel.begin()->string();
  return first != "..";
}

// Gives false both for a missing entry and for a failed lookup; the second case also sets err. A
// caller that gets false must look at err before it takes the path as free.
bool exists(const std::string& path, Error& err) {
  auto info = entryInfo(path);
  if (!info) {
    err = info.error();
    return false;
  }
  return info->kind != EntryKind::kMissing;
}

}  // namespace

// Returns a reference to one function shared by the whole process, so assigning to the result
// replaces the extraction for later installs.
DMGExtractor& macDMGExtractor() {
  static DMGExtractor extract = [](const Context&, Log*, const std::string&, const std::string&) {
    return Error("macOS disk image extraction is only supported on macOS");
  };
  return extract;
}

// The target keeps the parent folder but fixes the name, so an update can also rename:
// /Applications/Velmoria.app is replaced by /Applications/Cairnbox.app.
std::string appBundleTarget(const std::string& bundle) { return Join(Dir(bundle), "Cairnbox.app"); }

std::string appBundleCLI(const std::string& bundle) { return contents(bundle, {"Contents", "MacOS", "yeld"}); }

std::vector<std::string> macDMGAssetNames(std::string_view version, std::string_view os, std::string_view arch) {
  // An empty list means that no disk image suits the request, and the callers rely on that. Both
  // names say universal, so arch decides whether there is a list and not what is in it.
  if (os != "darwin" || (arch != "amd64" && arch != "arm64") || !Stable(version)) return {};
  const std::string v(TrimV(version));
  std::vector<std::string> out;
  for (std::string name : {fmt::format("Cairnbox-{}-darwin-universal.dmg", v), fmt::format("velmoria_{}_darwin_universal.dmg", v)}) {
    if (isValidMacDMGName(name)) out.push_back(name);
  }
  return out;
}

bool isValidMacDMGName(std::string_view name) {
  static const std::regex a(R"(^Cairnbox-[0-9]+\.[0-9]+\.[0-9]+-darwin-universal\.dmg$)");
  static const std::regex b(R"(^velmoria_[0-9]+\.[0-9]+\.[0-9]+_darwin_universal\.dmg$)");
  const std::string n(name);
  return std::regex_match(n, a) || std::regex_match(n, b);
}

Error checkTargetAvailable(const std::string& current, const std::string& target) {
  // Names that differ only in ASCII letter case count as the same bundle, since a case-insensitive
  // file system has one entry for both. The target is then the bundle being replaced, and its
  // existence is no conflict.
  if (userdirs::AsciiLower(current) == userdirs::AsciiLower(target)) return Error();
  Error err;
  if (exists(target, err)) return Errorf("refusing to overwrite existing {} while migrating {}", target, current);
  return err;
}

std::pair<std::string, std::string> appBundleBlocker(const std::string& exe, std::string_view current,
                                                     std::string_view os, std::string_view arch) {
  // The first test that fails decides the answer, a kind and a detail; both are empty when nothing
  // blocks the update.
  if (!Stable(current)) return {"dev", std::string(current)};
  // The fixed version 0.0.0 passes the Stable test, so an empty list here comes from the system or
  // the processor.
  if (macDMGAssetNames("0.0.0", os, arch).empty()) return {"platform", fmt::format("{}/{}", os, arch)};
  auto bundle = appBundleRoot(exe);
  if (!bundle) return {"bundle", ""};
  if (rejectReparseDir(Dir(*bundle)) || rejectReparseDir(*bundle)) return {"bundle", *bundle};
  if (Error err = checkTargetAvailable(*bundle, appBundleTarget(*bundle))) return {"bundle", err.Message()};
  if (writable(Dir(*bundle))) return {"write", Dir(*bundle)};
  return {"", ""};
}

Result<std::pair<std::string, std::string>> selectMacDMG(std::string_view sums, const std::vector<std::string>& names) {
  Error last;
  for (const auto& name : names) {
    auto digest = checksumFor(sums, name);
    if (digest) return std::pair<std::string, std::string>{name, *digest};
    last = digest.error();
  }
  return Fail(last ? last : Error("no macOS disk image names"));
}

Error validateAppBundleDaemon(const std::string& bundle) {
  const std::string daemon = contents(bundle, {"Contents", "MacOS", "yeldd"});
  auto info = entryInfo(daemon);
  if (!info) return Wrap(info.error(), "incomplete app bundle (Contents/MacOS/yeldd)");
  if (info->kind == EntryKind::kMissing) {
    return Errorf("incomplete app bundle (Contents/MacOS/yeldd): stat {}: no such file or directory", daemon);
  }
  if (info->kind == EntryKind::kFile && !info->reparse) return Error();
  if (info->kind != EntryKind::kLink) return Error("unexpected non-regular daemon entry in app bundle");
  std::error_code ec;
  // Both sides are resolved before the comparison. If a parent folder of the bundle is a link, as
  // /var is on macOS, an unresolved root would make a target inside the bundle look outside.
  const stdfs::path root = stdfs::canonical(stdfs::u8path(bundle), ec);
  if (ec) return Errorf("resolve {}: {}", bundle, ec.message());
  const stdfs::path target = stdfs::canonical(stdfs::u8path(daemon), ec);
  if (ec) return Errorf("broken daemon symlink in app bundle: {}", ec.message());
  if (!inside(root, target)) return Errorf("refusing daemon symlink escaping app bundle: {}", target.string());
  return rejectReparseFile(target.string());
}

Error validateAppBundleSymlinks(const std::string& bundle) {
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(stdfs::u8path(bundle), ec);
  if (ec) return Errorf("resolve {}: {}", bundle, ec.message());
  // By default the iterator does not descend into linked directories, so a link is checked as an
  // entry and the walk stays in the bundle. A failed construction or increment is reported after
  // the loop.
  for (stdfs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_symlink(ec)) continue;
    std::error_code rec;
    const stdfs::path resolved = stdfs::canonical(it->path(), rec);
    if (rec) return Errorf("broken symlink in app bundle ({}): {}", it->path().string(), rec.message());
    if (!inside(root, resolved)) {
      return Errorf("refusing symlink escaping app bundle ({} -> {})", it->path().string(), resolved.string());
    }
  }
  if (ec) return Errorf("walk {}: {}", bundle, ec.message());
  return Error();
}

Error validateAppBundle(const std::string& bundle) {
  if (Error err = rejectReparseDir(bundle)) return Wrap(err, "invalid app bundle");
  const std::pair<std::string_view, std::string> files[] = {
      {"Contents/Info.plist", contents(bundle, {"Contents", "Info.plist"})},
      {"Contents/MacOS/yeld", contents(bundle, {"Contents", "MacOS", "yeld"})},
      {"Contents/MacOS/yeld-gui", contents(bundle, {"Contents", "MacOS", "yeld-gui"})},
  };
  for (const auto& [rel, path] : files) {
    if (Error err = rejectReparseFile(path)) return Wrapf(err, "incomplete app bundle ({})", rel);
  }
  // The daemon goes before the general link walk, so a daemon link that leads outside gets the
  // message that names the daemon.
  if (Error err = validateAppBundleDaemon(bundle)) return err;
  return validateAppBundleSymlinks(bundle);
}

Error checkSwapPreconditions(const std::string& current, const std::string& target, const std::string& fresh) {
  // The target was tested before the wait in installAppBundleFor. The test is repeated here, right
  // before the moves, since the folders can change meanwhile.
  for (const std::string& dir : {Dir(current), current, fresh}) {
    if (Error err = rejectReparseDir(dir)) return err;
  }
  return checkTargetAvailable(current, target);
}

std::pair<std::string, Error> swapAppBundle(const std::string& current, const std::string& target,
                                            const std::string& fresh, const std::string& old) {
  // The pair tells where the old bundle is. An empty path with an error means its own place; a
  // path without an error means success, with the old bundle in backup; a path with an error means
  // that putting it back failed.
  if (Error err = checkSwapPreconditions(current, target, fresh)) return {"", err};
  const std::string backup = Join(old, Base(current));
  // The old bundle has to leave first: when the name stays the same, current and target are one
  // path, and a move that does not replace would fail on it.
  if (Error err = MoveNoReplace(current, backup)) return {"", Wrap(err, "move current app bundle aside")};
  Error install = MoveNoReplace(fresh, target);
  if (!install) return {backup, Error()};
  if (Error back = MoveNoReplace(backup, current)) {
    return {backup, Error(fmt::format("install new app bundle: {}; rollback failed (backup kept at {}): {}",
                                      install.Message(), backup, back.Message()),
                          {install, back})};
  }
  return {"", Error(fmt::format("install new app bundle: {}; the previous version was put back", install.Message()),
                    {install})};
}

std::pair<bool, Error> rollbackAppBundle(const std::string& current, const std::string& target, const std::string& fresh,
                                         const std::string& backup, const Error& cause) {
  std::vector<Error> failed;
  Error err;
  // The new bundle first goes back into staging, because target can be the very path that the old
  // one needs. A failure here does not stop the second move; both errors are collected.
  if (exists(target, err)) {
    if (Error moved = MoveNoReplace(target, fresh)) failed.push_back(moved);
  } else if (err) {
    failed.push_back(err);
  }
  if (Error moved = MoveNoReplace(backup, current)) failed.push_back(moved);
  if (!failed.empty()) {
    Error joined = yeld::Join(failed);
    return {true, Error(fmt::format("{}; the previous app bundle could not be put back and is in {}: {}", cause.Message(),
                                    backup, joined.Message()),
                        {cause, joined})};
  }
  return {false, Error(fmt::format("{}; the previous version was put back", cause.Message()), {cause})};
}

Result<BundleTx> prepareBundleTx(const std::string& parent) {
  if (Error err = rejectReparseDir(parent)) return Fail(err);
  auto made = createOwnedDir(parent, std::string(kSwapPrefix));
  if (!made) return Fail(made.error());
  // The fresh path is only named here: its parent folder is created below, and the bundle itself
  // is left to the extraction. One root holds it all, so a single removal clears it.
  BundleTx tx{*made, Join(Join(*made, "new"), "Cairnbox.app"), Join(*made, "old")};
  std::error_code ec;
  for (const std::string& dir : {Join(*made, "new"), tx.old}) {
    if (!stdfs::create_directory(stdfs::u8path(dir), ec) || ec) {
      Error err = Errorf("create {}: {}", dir, ec ? ec.message() : std::string("it exists"));
      (void)removeOwnedDir(*made);
      return Fail(err);
    }
  }
  return tx;
}

Error removeOwnedDir(const std::string& folder) {
  Error err;
  if (!exists(folder, err)) return err;
  if (Error not_dir = rejectReparseDir(folder)) return not_dir;
  // remove_all removes links themselves and never what they point to.
  std::error_code ec;
  stdfs::remove_all(stdfs::u8path(folder), ec);
  if (ec) return Errorf("remove {}: {}", folder, ec.message());
  return Error();
}

Result<std::string> installAppBundleFor(const Context& parent, const Plan& plan, const Session& s, std::string_view os,
                                        std::string_view arch) {
  const auto names = macDMGAssetNames(plan.version, os, arch);
  if (names.empty()) return Fail(Errorf("no macOS app bundle for {}/{} ({})", os, arch, plan.version));
  auto bundle = appBundleRoot(s.exe);
  if (!bundle) return Fail(Error::Typed(BlockedError{"bundle", ""}));
  // One limit of 600 seconds covers the steps that take ctx: checksums, download, extraction and
  // both version checks.
  auto [ctx, cancel] = Context::WithTimeout(parent, 600s);
  auto folder = createSafeInstallerDir(Dir(s.log->path()));
  if (!folder) {
    cancel();
    return Fail(folder.error());
  }
  bool backup_stays = false;
  std::string staging;
  // The steps run in a lambda that is called at once, so a return inside it still reaches the
  // cleanup below. Through staging and backup_stays it tells that cleanup what may be deleted.
  auto out = [&]() -> Result<std::string> {
    // The disk image: the first name checksums.txt lists once.
    s.tracker->phase("downloading");
    auto sums = checksumsFor(ctx, s.sources, [&](const std::string& line) { s.log->Write(line + "\n"); }, plan.origin);
    if (!sums) return Fail(sums.error());
    auto chosen = selectMacDMG(sums->bytes, names);
    if (!chosen) return Fail(chosen.error());
    const auto& [name, digest] = *chosen;
    if (!isValidMacDMGName(name)) return Fail(Errorf("refusing unexpected macOS disk image filename {}", Quote(name)));
    auto dmg = downloadAndVerifyStaged(ctx, s.sources, sums->base, name, *folder, digest, s.tracker);
    if (!dmg) return Fail(dmg.error());
    s.log->Write(fmt::format("SHA-256 verified: {}\n", name));

    // The new bundle, staged beside the current one.
    auto tx = prepareBundleTx(Dir(*bundle));
    if (!tx) return Fail(Wrap(tx.error(), "prepare app bundle staging"));
    staging = tx->root;
    if (Error err = verifyStagedInstaller(*folder, *dmg, digest, name)) return Fail(err);
    if (Error err = macDMGExtractor()(ctx, s.log, *dmg, tx->fresh)) return Fail(Wrapf(err, "extract {}", name));
    if (Error err = validateAppBundle(tx->fresh)) return Fail(err);
    const std::string target = appBundleTarget(*bundle);
    if (Error err = checkTargetAvailable(*bundle, target)) return Fail(err);

    // The commit.
    s.tracker->phase("ready");
    if (s.hooks.Wait) {
      if (Error err = s.hooks.Wait()) return Fail(err);
    }
    // Read after the wait, since the installation can have been updated in the meantime. A
    // different version ends the update here, before the program is stopped or anything is moved.
    auto before = installedVersion(ctx, appBundleCLI(*bundle), s.log, s.run);
    if (!before) return Fail(before.error());
    if (!SameVersion(*before, s.current)) {
      return Fail(Errorf("installed version changed from {} to {}; open the installed version and try again", s.current,
                         *before));
    }
    // The stop comes after the checks of the new bundle, so a bad image does not interrupt a
    // running program.
    if (Error err = s.stop()) return Fail(err);
    s.tracker->phase("installing");
    s.log->Write(fmt::format("Updating {} to {} ({} -> {})\n", *bundle, target, s.current, plan.version));
    auto [backup, swap_err] = swapAppBundle(*bundle, target, tx->fresh, tx->old);
    if (swap_err) {
      backup_stays = !backup.empty();
      return Fail(swap_err);
    }
    auto after = installedVersion(ctx, appBundleCLI(target), s.log, s.run);
    Error bad = after ? Error() : after.error();
    // Accepts a version that is above the current one and not below the planned one. From 2.4.0 to
    // 2.5.0, 2.3.0 and 2.4.0 fail the first test, 2.4.5 fails the second, and 2.5.0 and 2.6.0
    // pass.
    if (after && (!Newer(s.current, *after) || Newer(*after, plan.version))) {
      bad = Errorf("expected installed version {} or newer, got {}", plan.version, Quote(*after));
    }
    if (bad) {
      auto [stays, err] = rollbackAppBundle(*bundle, target, tx->fresh, backup, bad);
      backup_stays = stays;
      return Fail(err);
    }
    return *after;
  }();
  // On success the staging folder holds the old bundle, so this removal is what deletes it. After
  // a failed rollback the old bundle can still be in there, and the folder has to stay.
  if (!staging.empty() && !backup_stays) (void)removeOwnedDir(staging);
  removeInstallerDir(*folder);
  cancel();
  return out;
}

}  // namespace yeld::update
