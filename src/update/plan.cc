/*
 * Decides whether a newer release can be applied, builds the command that applies it, and carries
 * progress between processes in a small JSON file. newPlan fixes the channel, folder and origin
 * once, and the Plan methods derive commands and paths from those values. Tracker writes the
 * progress file through EncodeProgress, and ReadProgress parses it, possibly in another process.
 * The two sides share the file name and the JSON keys, so a key must change in both together.
 */
#include <charconv>
#include <filesystem>

#include "core/fileio/fileio.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "update/apply.h"
#include "update/version.h"
#include "userdirs/text.h"

namespace yeld::update {

Result<Plan> newPlan(std::string_view channel, const std::string& exe, std::string_view current, std::string_view latest) {
  if (!CanApply(channel)) return Fail(Errorf("in-app update is not supported for channel {}", channel));
  if (!Newer(current, latest)) {
    return Fail(Error("no newer stable release; run yeld update --check to refresh release information"));
  }
  return Plan{std::string(TrimV(latest)), std::string(channel), Dir(exe), DetectSource(exe), wingetPackageID(exe)};
}

std::vector<std::string> Plan::argv(const std::string& script) const {
  if (channel == "winget") {
    // A plan without a stored id works one out again from the yeld.exe path in its folder.
    return {"winget", "upgrade", "--id", wingetID.empty() ? wingetPackageID(Join(dir, "yeld.exe")) : wingetID,
            "--exact", "--silent", "--accept-source-agreements", "--accept-package-agreements"};
  }
  if (channel == "homebrew") return {"brew", "upgrade", "--cask", "velmoria"};
  if (channel == "scoop") return {"scoop", "update", "velmoria"};
  std::vector<std::string> out;
  // The suffix alone picks the interpreter: a name ending in ".sh" runs under bash, and any other
  // name goes to PowerShell with its own spelling of the same options.
  if (script.ends_with(".sh")) {
    out = {"bash", script, "--version", version, "--install-dir", dir};
    if (origin == "mirror") out.insert(out.end(), {"--mirror", "cn"});
    return out;
  }
  out = {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script,
         "-Version", version, "-InstallDir", dir};
  if (origin == "mirror") out.insert(out.end(), {"-Mirror", "cn"});
  return out;
}

std::string Plan::installedExe(const std::string& exe) const {
  // Replaces the last folder with "current": a dir of /s/apps/velmoria/1.2.0 and a program yeld
  // give /s/apps/velmoria/current/yeld, a path that does not contain the old version.
  if (channel == "scoop") return Join(Join(Dir(dir), "current"), Base(exe));
  if (channel == "homebrew") {
    // For a dir of /opt/homebrew/Caskroom/velmoria/1.2.0, two_up is /opt/homebrew/Caskroom, and
    // the result is /opt/homebrew/bin/yeld. Any other layout keeps exe as it is.
    const std::string two_up = Dir(Dir(dir));
    if (userdirs::AsciiLower(Base(two_up)) == "caskroom") return Join(Join(Dir(two_up), "bin"), Base(exe));
    return exe;
  }
  if (channel == "appbundle") {
    if (auto bundle = appBundleRoot(exe)) return appBundleCLI(*bundle);
    return exe;
  }
  return exe;
}

// Differs from installedExe only for an app bundle: success leads to the program in the target
// bundle, failure to the one in the bundle that exe belongs to.
std::string Plan::finishExe(const std::string& exe, bool succeeded) const {
  if (channel == "appbundle") {
    if (auto bundle = appBundleRoot(exe)) return appBundleCLI(succeeded ? appBundleTarget(*bundle) : *bundle);
  }
  return installedExe(exe);
}

std::string EncodeProgress(const Progress& p) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("phase");
  w.String(p.Phase);
  if (p.Done != 0) {
    w.Key("done");
    w.Int(p.Done);
  }
  if (p.Total != 0) {
    w.Key("total");
    w.Int(p.Total);
  }
  if (!p.Error.empty()) {
    w.Key("error");
    w.String(p.Error);
  }
  w.EndObject();
  return w.Take() + "\n";
}

std::pair<Progress, Error> ReadProgress(const std::string& home) {
  auto data = fileio::ReadSharedIfPresent(Join(home, kProgressFile), 1 << 20);
  if (!data) return {Progress{}, data.error()};
  // No file means no progress has been recorded, which is not an error.
  if (!*data) return {Progress{}, Error()};
  auto doc = jsonio::Parse(**data);
  if (!doc) return {Progress{}, doc.error()};
  Progress p;
  for (const auto& m : doc->members()) {
    if (m.key == "phase" && m.value.type() == jsonio::Type::kString) p.Phase = m.value.AsString();
    if (m.key == "error" && m.value.type() == jsonio::Type::kString) p.Error = m.value.AsString();
    if ((m.key == "done" || m.key == "total") && m.value.type() == jsonio::Type::kNumber) {
      // Another process wrote the file: a count that is not a whole 64-bit number is a damaged
      // record, never a reason to stop the reader.
      const std::string_view raw = m.value.raw();
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      // Both tests are needed: a number too large for 64 bits sets ec, while "1.5" parses as 1 and
      // is caught because end stops at the dot.
      if (ec != std::errc() || end != raw.data() + raw.size()) {
        return {Progress{}, Errorf("read update progress: {} {} is not a whole number of bytes", m.key, raw)};
      }
      (m.key == "done" ? p.Done : p.Total) = v;
    }
  }
  return {p, Error()};
}

// An empty home_ turns reporting off. The result of the write is dropped, so a progress file that
// cannot be written does not fail the update.
void Tracker::set(const std::string& phase, std::int64_t done, std::int64_t total, const std::string& error) {
  if (home_.empty()) return;
  (void)fileio::WriteDurably(Join(home_, kProgressFile), EncodeProgress(Progress{phase, done, total, error}));
}

// Limits the file to one write per 250 ms, since downloads may report far more often. The final
// report passes regardless, so the file does not stay short of the full size. The lock covers only
// this decision, not the write.
void Tracker::bytes(std::int64_t done, std::int64_t total) {
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // A total of zero or less never counts as complete, so such reports stay under the time limit.
    const bool complete = total >= 1 && done >= total;
    if (now - last_ < std::chrono::milliseconds(250) && !complete) return;
    last_ = now;
  }
  set("downloading", done, total);
}

}  // namespace yeld::update
