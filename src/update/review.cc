/*
 * Decides whether an installation can be updated from within the program and, if not, why. The
 * installation's channel is found first; only "appbundle" and "other" are then examined for
 * blockers, which come as a reason code and a detail, both empty when nothing stands in the way.
 * Inspect and Review hand that pair on as data, while resolve turns it into an error whose text is
 * built from the same codes. Nothing is remembered between calls, so each answer reflects the disk
 * at that moment.
 */
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/fs/fs.h"
#include "update/apply.h"
#include "update/platform.h"
#include "update/version.h"
#include "userdirs/text.h"

namespace yeld::update {

namespace {

namespace stdfs = std::filesystem;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// The reason codes are those manualBlocker returns, and the meaning of detail depends on the code:
// a version, a list of names, a folder or an "os/arch" pair. An unknown code is returned as it is,
// so a new one still shows up in the message.
std::string BlockedText(std::string_view reason, std::string_view detail) {
  const std::string d(detail);
  if (reason == "dev") return "this is a development build (" + d + ")";
  if (reason == "files") return "the release programs are not all in this folder as plain files: " + d;
  if (reason == "write") return d + " cannot be written by the current user";
  if (reason == "bundle") {
    if (d.empty()) return "it is inside an app bundle; update the app from its disk image";
    return "it is inside an app bundle (" + d + "); update the app from its disk image";
  }
  if (reason == "platform") return "the release has no archive for " + d;
  return std::string(reason);
}

std::string BlockedError::Message() const {
  return "in-app update is not available for this installation: " + BlockedText(Reason, Detail) + "; see the release page";
}

// The GUI belongs to the set on Windows amd64 only. On Windows arm64 a running yeld-gui.exe is
// therefore not a known name and unusablePrograms reports it.
std::vector<std::string> programs(std::string_view os, std::string_view arch) {
  if (os == "windows") {
    std::vector<std::string> out{"yeld.exe", "yeldd.exe"};
    if (arch == "amd64") out.emplace_back("yeld-gui.exe");
    return out;
  }
  return {"yeld", "yeldd"};
}

std::vector<std::string> optionalPrograms(std::string_view os) {
  if (os == "windows") return {"cairnbox-shell.dll"};
  return {};
}

// An empty result means there is no archive for the platform. For example, 2.5.0 on linux/amd64
// gives velmoria_2.5.0_linux_amd64.tar.gz, and an arch of 386 gives the empty string.
std::string archiveName(std::string_view version, std::string_view os, std::string_view arch) {
  if (arch != "amd64" && arch != "arm64") return std::string();
  if (os != "windows" && os != "linux" && os != "darwin") return std::string();
  return "velmoria_" + std::string(TrimV(version)) + "_" + std::string(os) + "_" + std::string(arch) +
         (os == "windows" ? ".zip" : ".tar.gz");
}

// Collects the names that stand in the way of replacing the programs in exe's folder; empty means
// none. Links are not followed, so a symlink to a good program counts as unusable.
std::vector<std::string> unusablePrograms(const std::string& exe, std::string_view os, std::string_view arch) {
  const std::string folder = Dir(exe);
  std::vector<std::string> out;
  std::error_code ec;
  const auto wanted = programs(os, arch);
  for (const auto& name : wanted) {
    const auto st = stdfs::symlink_status(stdfs::u8path(Join(folder, name)), ec);
    if (ec || st.type() != stdfs::file_type::regular) out.push_back(name);
  }
  for (const auto& name : optionalPrograms(os)) {
    const auto st = stdfs::symlink_status(stdfs::u8path(Join(folder, name)), ec);
    // An absent optional program is fine. This test comes before the one on ec, because a missing
    // file may set ec as well.
    if (st.type() == stdfs::file_type::not_found) continue;
    if (ec || st.type() != stdfs::file_type::regular) out.push_back(name);
  }
  // The running program must itself be one of the set, compared without regard to ASCII case. A
  // copy named yeld-old is reported even when yeld and yeldd lie beside it, as an update would not
  // replace it.
  const std::string base = userdirs::AsciiLower(Base(exe));
  bool known = false;
  for (const auto& name : wanted) known = known || userdirs::AsciiLower(name) == base;
  if (!known) out.push_back(Base(exe));
  return out;
}

// Tries a real write instead of reading permission bits. The "x" mode refuses an existing file, so
// the probe cannot overwrite anything, and a probe that cannot be closed or removed counts as a
// failure too.
Error writable(const std::string& folder) {
  std::random_device rd;
  const std::string probe = Join(folder, ".velmoria-probe-" + std::to_string(rd()));
  std::FILE* f = std::fopen(probe.c_str(), "wbx");
  if (f == nullptr) return Errorf("open {}: {}", probe, std::strerror(errno));
  std::vector<Error> errs;
  if (std::fclose(f) != 0) errs.push_back(Errorf("close {}: {}", probe, std::strerror(errno)));
  if (std::remove(probe.c_str()) != 0) errs.push_back(Errorf("remove {}: {}", probe, std::strerror(errno)));
  return yeld::Join(errs);
}

// Returns the first blocker found. The order runs from plain string checks to reading the folder,
// and the write probe comes last, so it touches the disk only when all else allows an update.
std::pair<std::string, std::string> manualBlocker(const std::string& exe, std::string_view current, std::string_view os,
                                                  std::string_view arch) {
  if (!Stable(current)) return {"dev", std::string(current)};
  // Only whether the name is empty matters here, so any version would do.
  if (archiveName("0.0.0", os, arch).empty()) return {"platform", std::string(os) + "/" + std::string(arch)};
  std::string slashed = exe;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (slashed.find(".app/Contents/") != std::string::npos) return {"bundle", ""};
  if (auto unusable = unusablePrograms(exe, os, arch); !unusable.empty()) return {"files", joined(unusable)};
  if (writable(Dir(exe))) return {"write", Dir(exe)};
  return {"", ""};
}

// "other" is absent on purpose of the callers: Inspect judges it by its blockers, and Review
// reports it as not applicable when there is nothing newer.
bool CanApply(std::string_view channel) {
  for (std::string_view c : {"scoop", "manual", "script", "winget", "homebrew", "appbundle", "installer"}) {
    if (c == channel) return true;
  }
  return false;
}

ReviewResult Inspect(const std::string& exe, std::string_view current, const procrun::Env& env) {
  const Installation in = installation(exe, env);
  if (in.channel == "appbundle") {
    auto [reason, detail] = appBundleBlocker(in.exe, current, OS(), Arch());
    return {in.channel, reason.empty(), reason, detail};
  }
  if (in.channel == "other") {
    auto [reason, detail] = manualBlocker(in.exe, current, OS(), Arch());
    return {in.channel, reason.empty(), reason, detail};
  }
  return {in.channel, CanApply(in.channel), "", ""};
}

// Without a newer version the blockers are not looked for, so no probe file is written.
// "appbundle" and "other" then come back as not applicable with an empty reason, which here does
// not mean that an update is possible.
ReviewResult Review(const std::string& exe, std::string_view current, std::string_view latest, const procrun::Env& env) {
  if (Newer(current, latest)) return Inspect(exe, current, env);
  const Installation in = installation(exe, env);
  if (in.channel == "appbundle") return {in.channel, false, "", ""};
  return {in.channel, CanApply(in.channel), "", ""};
}

// Applies the same blockers as Inspect, but an unblocked "other" leaves here as "manual", the name
// the later steps get. Channels besides these two pass through as found.
Result<Resolved> resolve(const std::string& exe, std::string_view current, const procrun::Env& env) {
  const Installation in = installation(exe, env);
  if (in.channel == "appbundle") {
    auto [reason, detail] = appBundleBlocker(in.exe, current, OS(), Arch());
    if (!reason.empty()) return Fail(Error::Typed(BlockedError{reason, detail}));
    return Resolved{in.exe, "appbundle"};
  }
  if (in.channel == "other") {
    auto [reason, detail] = manualBlocker(in.exe, current, OS(), Arch());
    if (!reason.empty()) return Fail(Error::Typed(BlockedError{reason, detail}));
    return Resolved{in.exe, "manual"};
  }
  return Resolved{in.exe, in.channel};
}

}  // namespace yeld::update
