// The in-place replacement of an installation no package manager owns.
#include <algorithm>
#include <regex>

#include "update/apply.h"
#include "update/extract.h"
#include "update/platform.h"
#include "update/version.h"

namespace yeld::update {

namespace {

using namespace std::chrono_literals;

// Puts the names in brackets with single spaces between them, so "a" and "b" give "[a b]" and an
// empty list gives "[]".
std::string listed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

// The checksum list comes first, so a list without an entry for name ends the call before the
// archive is downloaded. The bytes are returned only once verifySum accepts them, which means
// installManual never extracts an archive whose digest did not match.
Result<std::string> fetchArchive(const Context& ctx, const Plan&, const Session& s, const std::string& name) {
  s.tracker->phase("downloading");
  auto sums = checksums(ctx, s.sources, [&](const std::string& line) { s.log->Write(line + "\n"); });
  if (!sums) return Fail(sums.error());
  auto digest = checksumFor(sums->bytes, name);
  if (!digest) return Fail(digest.error());
  auto bytes = get(ctx, s.sources, sums->base, name, kAssetLimit,
                   [&](std::int64_t done, std::int64_t total) { s.tracker->bytes(done, total); });
  if (!bytes) return Fail(bytes.error());
  s.tracker->phase("verifying");
  if (Error err = verifySum(*bytes, *digest, name)) return Fail(err);
  s.log->Write(fmt::format("SHA-256 verified: {}\n", name));
  return bytes;
}

}  // namespace

// The script stops each DllHost.exe process whose command line holds one of the two ids, ignoring
// case. Its errors are swallowed, and it sleeps 350 ms only if it tried to stop something, so the
// usual run with no match adds no delay.
std::vector<std::string> surrogateReleaseArgv() {
  // The surrogates of the two menu classes carry their application ids on their command lines.
  static constexpr std::string_view script =
      "$markers = @('/Processid:{6E8C4D21-7B3A-4F91-9A52-C3A5D2900001}', "
      "'/Processid:{6E8C4D21-7B3A-4F91-9A52-C3A5D2900002}'); "
      "$stopped = $false; "
      "try { "
      "Get-CimInstance -ClassName Win32_Process -Filter \"Name = 'DllHost.exe'\" -ErrorAction SilentlyContinue | "
      "ForEach-Object { "
      "$line = [string]$_.CommandLine; "
      "foreach ($m in $markers) { "
      "if ($line.IndexOf($m, [System.StringComparison]::OrdinalIgnoreCase) -ge 0) { "
      "Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue; $stopped = $true; break "
      "} } } "
      "} catch { } "
      "if ($stopped) { Start-Sleep -Milliseconds 350 }";
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", std::string(script)};
}

// Best effort: a failed, timed-out or absent runner is only logged, and the installation goes on.
// The 10 seconds also end early if the parent context does.
void releaseShellSurrogate(const Context& parent, const CommandRunner& run, Log* log) {
  auto [ctx, cancel] = Context::WithTimeout(parent, 10s);
  Error err = run ? run(ctx, nullptr, surrogateReleaseArgv()) : Error("no command runner");
  cancel();
  if (err && log != nullptr) log->Write(fmt::format("Skipping Cairnbox COM surrogate release: {}\n", err.Message()));
}

Result<std::string> installManual(const Context& parent, const Plan& plan, const Session& s) {
  auto [ctx, cancel] = Context::WithTimeout(parent, 600s);
  const std::string os = OS(), arch = Arch();
  const auto required = programs(os, arch);
  const auto optional = optionalPrograms(os);
  const std::string name = archiveName(plan.version, os, arch);
  auto archive = fetchArchive(ctx, plan, s, name);
  if (!archive) {
    cancel();
    return Fail(archive.error());
  }
  // The swap is prepared only after the archive has been verified, so a failed download returns
  // without one to clean up.
  auto made = newSwap(Dir(s.exe), required);
  if (!made) {
    cancel();
    return Fail(Wrap(made.error(), "prepare update folder"));
  }
  Swap& swap = *made;
  swap.before_step = s.swap_step;
  // The steps run inside a lambda so that each early return still passes through the lock, retire
  // and cancel calls below it.
  auto out = [&]() -> Result<std::string> {
    auto names = extractReleasePrograms(*archive, name, required, optional, swap.staged);
    if (!names) return Fail(names.error());
    archive->clear();
    // clear() alone keeps the buffer allocated; this asks for the memory back before a wait that
    // may be long.
    archive->shrink_to_fit();
    swap.names = *names;
    s.tracker->phase("ready");
    if (s.hooks.Wait) {
      if (Error err = s.hooks.Wait()) return Fail(err);
    }
    // Runs after the wait, so it judges the installation as it is now and not as it was when the
    // download began.
    if (Error err = verifyBeforeInstall(ctx, plan, s.exe, s.current, s.log, s.run)) return Fail(err);
    // Reached only once extraction and the pre-install check have passed, so a refusal up to here
    // leaves s.stop uncalled.
    if (Error err = s.stop()) return Fail(err);
    if (std::find(swap.names.begin(), swap.names.end(), "cairnbox-shell.dll") != swap.names.end()) {
      releaseShellSurrogate(ctx, s.run, s.log);
    }
    s.log->Write(fmt::format("Updating the programs in {} from {} to {}: {}\n", swap.dir, s.current, plan.version,
                             listed(swap.names)));
    s.tracker->phase("installing");
    // From here on a failure goes through swap.abort, and the error it returns is what the caller
    // sees. Failures before this line return directly because commit has not started.
    if (Error err = swap.commit()) return Fail(swap.abort(err));
    auto v = verify(ctx, plan, s.exe, s.current, s.log, s.run);
    if (!v) return Fail(swap.abort(v.error()));
    // The new programs have already been verified, so a failure here is logged and the update
    // still counts as done.
    if (Error err = swap.finish()) s.log->Write(fmt::format("Recording the finished swap failed: {}\n", err.Message()));
    return v;
  }();
  if (swap.lock) swap.lock();
  s.retire(swap);
  cancel();
  return out;
}

// An empty string means there is no installer for this version and platform. Version 1.2.3 on
// windows and amd64 gives "Cairnbox-Setup-1.2.3-windows-amd64.exe".
std::string installerAssetName(std::string_view version, std::string_view os, std::string_view arch) {
  if (os != "windows" || arch != "amd64" || !Stable(version)) return std::string();
  const std::string name = "Cairnbox-Setup-" + std::string(TrimV(version)) + "-windows-amd64.exe";
  static const std::regex pattern(R"(^Cairnbox-Setup-[0-9]+\.[0-9]+\.[0-9]+-windows-amd64\.exe$)");
  return std::regex_match(name, pattern) ? name : std::string();
}

}  // namespace yeld::update
