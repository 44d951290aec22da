/*
 * Turns override variables, environment bases and the platform's known folders into the paths the
 * program works with. A function with an override tries it first; without one, the platform
 * functions supply a base or a finished folder. Paths from overrides and bases pass through
 * DirectoryAbs, while those from KnownFolder are used as given. Failures travel in Dir.err, so a
 * caller tests err before it uses path. Nothing is cached between calls.
 */
#include "userdirs/userdirs.h"

#include "hashing/sha256.h"
#include "userdirs/paths.h"

namespace yeld::userdirs {
namespace {

constexpr std::string_view kProduct = "velmoria";

std::optional<std::string> Override(const Env& env, std::string_view name) {
  auto v = env.Lookup(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Dir FromResult(Result<std::string> r) {
  if (!r) return Dir{"", r.error()};
  return Dir{*r, {}};
}

// The loop joins names even when Home failed, so Screenshots has to test err before it builds on
// the path.
Dir UnderHome(const Env& env, std::initializer_list<std::string_view> names) {
  Dir home = Home(env);
  std::string path = home.path;
  for (auto n : names) path = JoinPath(path, n);
  return Dir{path, home.err};
}

}  // namespace

// Passes the path and each of its parents to CheckUnchanged, so one refused name at any depth
// refuses the whole path. For /a/b that means /a/b, /a and then /.
Result<std::string> DirectoryAbs(std::string_view path) {
  auto abs = AbsPath(path);
  if (!abs) return abs;
  // The spelling as given is checked, not the absolute form, which the platform may already
  // have normalised.
  std::string spelled = CleanPath(path);
  if (!IsAbsPath(spelled)) {
    auto cwd = AbsPath(".");
    if (!cwd) return cwd;
    spelled = JoinPath(*cwd, spelled);
  }
  for (std::string p = spelled;;) {
    if (Error e = CheckUnchanged(p)) return Fail(e);
    std::string parent = ParentPath(p);
    // The root is its own parent, and that equality is what ends the loop.
    if (parent == p) break;
    p = parent;
  }
  return CleanPath(*abs);
}

Dir DefaultData(const Env& env) {
  auto base = platform::DataBase(env);
  if (!base) return Dir{"", base.error()};
  auto abs = DirectoryAbs(*base);
  if (!abs) return Dir{"", abs.error()};
  return Dir{JoinPath(*abs, kProduct), {}};
}

Dir Data(const Env& env) {
  // An override is the data folder itself; kProduct is added only to the default.
  if (auto v = Override(env, "YELD_HOME")) return FromResult(DirectoryAbs(*v));
  return DefaultData(env);
}

Dir Config(const Env& env) {
  if (auto v = Override(env, "YELD_CONFIG_DIR")) return FromResult(DirectoryAbs(*v));
  auto base = platform::ConfigBase(env);
  if (!base) return Dir{"", base.error()};
  auto abs = DirectoryAbs(*base);
  if (!abs) return Dir{"", abs.error()};
  return Dir{JoinPath(*abs, kProduct), {}};
}

Dir Home(const Env& env) {
  if (auto v = Override(env, "YELD_USER_HOME")) return FromResult(DirectoryAbs(*v));
  auto base = platform::HomeBase(env);
  if (!base) return Dir{"", base.error()};
  return FromResult(DirectoryAbs(*base));
}

// Reads the base directly instead of calling Data, so YELD_HOME does not move this folder, and
// data folders chosen that way share one lock folder.
Dir RegistryLocks(const Env& env) {
  auto base = platform::DataBase(env);
  if (!base) return Dir{"", base.error()};
  return FromResult(DirectoryAbs(JoinPath(*base, kProduct, "registry-locks")));
}

Dir WinGetPackages(const Env& env) {
  auto base = platform::DataBase(env);
  if (!base) return Dir{"", base.error()};
  return FromResult(DirectoryAbs(JoinPath(*base, "Microsoft", "WinGet", "Packages")));
}

Dir Desktop(const Env& env) {
  if (Override(env, "YELD_USER_HOME")) return UnderHome(env, {"Desktop"});
  return FromResult(platform::KnownFolder(platform::Known::Desktop, env));
}

Dir Downloads(const Env& env) {
  if (Override(env, "YELD_USER_HOME")) return UnderHome(env, {"Downloads"});
  return FromResult(platform::KnownFolder(platform::Known::Downloads, env));
}

// Without a home override, an error or empty answer from KnownFolder is dropped and the next
// choice tried: screenshots, then pictures, then Pictures under the home. Only a failing home is
// reported.
Dir Screenshots(const Env& env) {
  if (!Override(env, "YELD_USER_HOME")) {
    auto shots = platform::KnownFolder(platform::Known::Screenshots, env);
    if (shots && !shots->empty()) return Dir{*shots, {}};
    auto pictures = platform::KnownFolder(platform::Known::Pictures, env);
    if (pictures && !pictures->empty()) return Dir{ScreenshotsUnderPictures(*pictures), {}};
  }
  Dir pictures = UnderHome(env, {"Pictures"});
  if (pictures.err) return pictures;
  return Dir{ScreenshotsUnderPictures(pictures.path), {}};
}

Dir Programs(const Env& env) {
  // Tested before YELD_USER_HOME, so the more specific override wins when both are set.
  if (auto v = Override(env, "YELD_START_MENU_DIR")) return FromResult(DirectoryAbs(*v));
  if (Override(env, "YELD_USER_HOME")) {
    Dir home = Home(env);
    return Dir{home.err ? "" : platform::ProgramsUnderHome(home.path), home.err};
  }
  return FromResult(platform::KnownFolder(platform::Known::Programs, env));
}

std::string ScreenshotsUnderPictures(std::string_view pictures) {
  std::string first = JoinPath(pictures, "Screenshots");
  std::string second = JoinPath(pictures, "屏幕截图");
  if (platform::IsDirectory(first)) return first;
  if (platform::IsDirectory(second)) return second;
  return first;
}

Result<std::string> ReceiptPath(const Env& env, std::string_view path, std::string_view folder,
                                std::string_view suffix) {
  auto abs = AbsPath(path);
  if (!abs) return abs;
  Dir data = Data(env);
  if (data.err) return Fail(data.err);
  std::string key = CleanPath(*abs);
  if (NamesIgnoreCase()) {
    for (auto& c : key) {
      // Only ASCII bytes are folded; the bytes of other UTF-8 letters stay as they are, so É and é
      // give different keys. A change to this folding would change the hash and lose receipts
      // stored under the old name.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return JoinPath(data.path, folder, hashing::Sha256Hex(key) + std::string(suffix));
}

}  // namespace yeld::userdirs
