// The silent installer: the setup program of the target release is downloaded into a fresh folder
// of its own in the data directory, proved against checksums.txt, checked again right before it
// runs, and run without any window over the installation folder. The pieces that guard a
// downloaded program between its download and its use live here too.
#include <filesystem>
#include <random>
#include <regex>

#include "errors/quote.h"
#include "update/apply.h"
#include "update/staged.h"
#include "update/version.h"

namespace yeld::update {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Gives a missing entry the same message on every platform.
Error missing(const std::string& path) { return Errorf("stat {}: no such file or directory", path); }

}  // namespace

// Passes only a real directory. A symbolic link is refused even when it leads to a directory, and
// the separate reparse flag catches an entry that is reported as a directory but redirects
// elsewhere.
Error rejectReparseDir(const std::string& path) {
  auto info = entryInfo(path);
  if (!info) return info.error();
  if (info->kind == EntryKind::kMissing) return missing(path);
  if (info->kind != EntryKind::kDir) return Errorf("refusing non-directory or symlink path {}", path);
  if (info->reparse) return Errorf("refusing reparse point directory {}", path);
  return Error();
}

// The counterpart for files: a missing entry, a directory, a link and a reparse point each end in
// an error.
Error rejectReparseFile(const std::string& path) {
  auto info = entryInfo(path);
  if (!info) return info.error();
  if (info->kind == EntryKind::kMissing) return missing(path);
  if (info->kind != EntryKind::kFile) return Errorf("refusing non-regular installer file {}", path);
  if (info->reparse) return Errorf("refusing reparse point file {}", path);
  return Error();
}

// Makes a directory that did not exist before and returns its path; the caller has to remove it. A
// name already in use is never accepted, since its contents would be someone else's. After eight
// taken names it gives up.
Result<std::string> createOwnedDir(const std::string& parent, const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string dir = Join(parent, prefix + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false without an error when the directory is already there, which
    // is how a taken name is told from a real failure.
    if (!stdfs::create_directory(stdfs::u8path(dir), ec)) {
      if (!ec) continue;  // the name was taken
      return Fail(Errorf("create {}: {}", dir, ec.message()));
    }
    // Narrows access to the owner before anything is written into the folder.
    stdfs::permissions(stdfs::u8path(dir), stdfs::perms::owner_all, ec);
    if (Error err = rejectReparseDir(dir)) {
      removeInstallerDir(dir);
      return Fail(err);
    }
    return dir;
  }
  return Fail(Errorf("create a new folder in {}: every name was taken", parent));
}

Result<std::string> createSafeInstallerDir(const std::string& parent) {
  // The parent is checked first, because a folder created below a link would end up wherever the
  // link leads.
  if (Error err = rejectReparseDir(parent)) return Fail(err);
  return createOwnedDir(parent, "update-installer-");
}

// Empties the folder and then removes it, as remove takes only empty directories. It does not
// descend, so a subfolder with contents stays, and the folder with it. Links are removed
// themselves, not their targets. Errors are dropped, since this is clean-up after a result that is
// already settled.
void removeInstallerDir(const std::string& dir) {
  std::error_code ec;
  for (stdfs::directory_iterator it(stdfs::u8path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    stdfs::remove(it->path(), ignored);
  }
  std::error_code ignored;
  stdfs::remove(stdfs::u8path(dir), ignored);
}

// Downloads base + name into folder and returns the path once the digest matches. The comparison
// is plain text, so digest must be spelled the way Digest() spells it. tracker may be null.
Result<std::string> downloadAndVerifyStaged(const Context& ctx, const Sources& sources, const std::string& base,
                                            const std::string& name, const std::string& folder,
                                            const std::string& digest, Tracker* tracker) {
  auto file = StagedFile::Create(folder, name);
  if (!file) return Fail(file.error());
  // The steps sit in a lambda so that every early return passes the one Remove below, and a failed
  // or mismatching download does not stay on disk.
  auto out = [&]() -> Result<std::string> {
    Error err = downloadToWriter(
        ctx, sources, base + name, kAssetLimit, [&](std::string_view data) { return file->Write(data); },
        [&](std::int64_t done, std::int64_t total) {
          if (tracker != nullptr) tracker->bytes(done, total);
        });
    if (err) return Fail(Wrapf(err, "download {}", name));
    if (tracker != nullptr) tracker->phase("verifying");
    auto got = file->Digest();
    if (!got) return Fail(got.error());
    if (*got != digest) return Fail(Errorf("SHA-256 mismatch for {}; refusing to install", name));
    if (Error close = file->Close()) return Fail(close);
    return Join(folder, name);
  }();
  if (!out) (void)file->Remove();
  return out;
}

Result<std::string> downloadAndVerifyInstaller(const Context& ctx, const Sources& sources, const std::string& base,
                                               const std::string& name, const std::string& folder,
                                               const std::string& digest, Tracker* tracker) {
  // The whole name has to match, and between the fixed parts only digits and dots are allowed. No
  // path separator can therefore reach the address or the file path built from it.
  // "Cairnbox-Setup-2.5.0-windows-amd64.exe" passes; a version like 2.5.0-rc.1 does not.
  static const std::regex pattern(R"(^Cairnbox-Setup-[0-9]+\.[0-9]+\.[0-9]+-windows-amd64\.exe$)");
  if (!std::regex_match(name, pattern)) return Fail(Errorf("refusing unexpected installer filename {}", Quote(name)));
  return downloadAndVerifyStaged(ctx, sources, base, name, folder, digest, tracker);
}

// Repeats the proof on what lies on disk now, as time has passed since the download. The link
// checks use path while the digest is read through folder and name, so path must be that name
// inside that folder.
Error verifyStagedInstaller(const std::string& folder, const std::string& path, const std::string& digest,
                            const std::string& name) {
  if (Error err = rejectReparseDir(folder)) return err;
  if (Error err = rejectReparseFile(path)) return err;
  auto file = StagedFile::Open(folder, name);
  if (!file) return file.error();
  auto got = file->Digest();
  // Closed before the digest is judged, so the file is closed on each way out. A digest error or
  // mismatch is reported ahead of a failed close.
  Error close = file->Close();
  if (!got) return got.error();
  if (*got != digest) return Errorf("SHA-256 mismatch for {}; refusing to install", name);
  return close;
}

std::vector<std::string> installerArgs(const Plan& plan, const std::string& setup) {
  std::vector<std::string> out{setup, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS"};
  // Without a known folder the switch is left out and the setup program chooses the place.
  if (!plan.dir.empty()) out.push_back("/DIR=" + plan.dir);
  return out;
}

// Runs the whole update: checksums, download, wait, stop, run, verify. A platform or version
// without an installer is refused before a folder is made or anything is fetched.
Result<std::string> installInstallerFor(const Context& parent, const Plan& plan, const Session& s, std::string_view os,
                                        std::string_view arch) {
  const std::string name = installerAssetName(plan.version, os, arch);
  if (name.empty()) return Fail(Errorf("no Windows installer for {}/{} ({})", os, arch, plan.version));
  // The ten minutes cover everything below, including the run of the setup program.
  auto [ctx, cancel] = Context::WithTimeout(parent, 600s);
  auto folder = createSafeInstallerDir(Dir(s.log->path()));
  if (!folder) {
    cancel();
    return Fail(folder.error());
  }
  // Each failure inside returns from the lambda only, so the folder is removed and the context
  // cancelled afterwards in every case.
  auto out = [&]() -> Result<std::string> {
    s.tracker->phase("downloading");
    auto sums = checksumsFor(ctx, s.sources, [&](const std::string& line) { s.log->Write(line + "\n"); }, plan.origin);
    if (!sums) return Fail(sums.error());
    auto digest = checksumFor(sums->bytes, name);
    if (!digest) return Fail(digest.error());
    // The setup program comes from sums->base, the place that supplied the checksums, so both
    // belong to the same source.
    auto setup = downloadAndVerifyInstaller(ctx, s.sources, sums->base, name, *folder, *digest, s.tracker);
    if (!setup) return Fail(setup.error());
    s.log->Write(fmt::format("SHA-256 verified: {}\n", name));
    s.tracker->phase("ready");
    // The wait may last, with the verified file lying on disk meanwhile; that is why it is checked
    // again below.
    if (s.hooks.Wait) {
      if (Error err = s.hooks.Wait()) return Fail(err);
    }
    if (Error err = verifyBeforeInstall(ctx, plan, s.exe, s.current, s.log, s.run)) return Fail(err);
    if (Error err = s.stop()) return Fail(err);
    // Comes after the wait and the stop, so that only a phase change and a log line lie between
    // this check and the run.
    if (Error err = verifyStagedInstaller(*folder, *setup, *digest, name)) return Fail(err);
    s.tracker->phase("installing");
    s.log->Write(fmt::format("Updating {} from {} to {}\n", plan.channel, s.current, plan.version));
    std::string output;
    Error run_err = s.run(ctx, &output, installerArgs(plan, *setup));
    // Logged before run_err is looked at, so that the output of a failed run is kept too.
    s.log->Write(output);
    if (run_err) return Fail(Wrapf(run_err, "run {} update", plan.channel));
    // A setup program that ends without an error is not enough; the result is what verify finds at
    // s.exe.
    return verify(ctx, plan, s.exe, s.current, s.log, s.run);
  }();
  removeInstallerDir(*folder);
  cancel();
  return out;
}

}  // namespace yeld::update
