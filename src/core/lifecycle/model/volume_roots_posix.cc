#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <unordered_map>

#include "core/lifecycle/model/volume_roots.h"
#include "pathutil/pathutil.h"
#include "pathutil/posix.h"

namespace yeld::lifecycle::internal {

namespace {

using pathutil::posix::Base;
using pathutil::posix::Dir;

bool systemPlace(const std::string& path, bool follow, volumeRoots::Place& out) {
  struct statx sx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return false;
  out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.hasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
  out.mount = sx.stx_mnt_id;
  return true;
}

// The mount table writes a space, tab, newline and backslash in a name as \ooo.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                        (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<std::set<std::string>> systemMountNames() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::nullopt;
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    // ID, parent ID, major:minor, root, mount point, ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = line.find(' ', at);
    const std::size_t length = end == std::string::npos ? end : end - at;
    const std::string mount = unescapeMountField(std::string_view(line).substr(at, length));
    names.insert(Base(mount));
  }
  if (in.bad()) return std::nullopt;
  return names;
}

// Whether Clean leaves the absolute path as it is, and it is not the root.
bool cleanAbsolute(std::string_view path) {
  return path.size() >= 2 && pathutil::posix::IsClean(path);
}

// A mount point as a volume root: "/" when there is none, and ending in a separator.
std::string rootText(std::string mount) {
  if (mount.empty() || mount[0] != '/') return "/";
  if (!mount.ends_with('/')) mount.push_back('/');
  return mount;
}

// Comparing mounts as well as devices makes a bind mount a volume of its own, as the system's
// own resolution does.
bool sameVolume(const volumeRoots::Place& a, const volumeRoots::Place& b) {
  if (a.dev != b.dev) return false;
  return !(a.hasMount && b.hasMount) || a.mount == b.mount;
}

}  // namespace

volumeRoots::volumeRoots() : volumeRoots(Probe{}) {}

volumeRoots::volumeRoots(Probe probe) : probe_(std::move(probe)) {
  if (!probe_.place) probe_.place = systemPlace;
  if (!probe_.mountNames) probe_.mountNames = systemMountNames;
}

const std::optional<volumeRoots::Place>& volumeRoots::own(const std::string& path) {
  Folder& f = folders_[path];
  if (!f.own && path != "/") {
    // The walk to a path passes its folder: where the folder cannot be examined, no name in it
    // can (the items of a folder that is gone, asked about one after another, cost no look).
    const std::size_t slash = path.rfind('/');
    auto parent = slash == std::string::npos
                      ? folders_.end()
                      : folders_.find(path.substr(0, slash == 0 ? 1 : slash));
    if (parent != folders_.end() && parent->second.own && !*parent->second.own) f.own.emplace();
  }
  if (!f.own) {
    Place p;
    f.own = probe_.place(path, false, p) ? std::optional<Place>(p) : std::nullopt;
  }
  return *f.own;
}

const std::optional<volumeRoots::Place>& volumeRoots::followed(const std::string& path) {
  Folder& f = folders_[path];
  // What cannot be found without following a last link cannot be found by following it: the
  // walk to the last name is the same, and a last name that is absent is absent either way.
  if (!f.followed && f.own && !*f.own) f.followed.emplace();
  if (!f.followed) {
    Place p;
    f.followed = probe_.place(path, true, p) ? std::optional<Place>(p) : std::nullopt;
  }
  return *f.followed;
}

// The highest ancestor of an existing path, whose place is `here`, on the same volume.
std::string volumeRoots::climbFrom(const std::string& path, const Place& here) {
  if (path == "/") return path;
  const std::string parent = Dir(path);
  const std::optional<Place>& up = followed(parent);
  if (!up || !sameVolume(*up, here)) return path;
  return climb(parent);
}

std::string volumeRoots::climb(const std::string& path) {
  Folder& f = folders_[path];
  if (!f.climbed) {
    const std::optional<Place> here = followed(path);
    f.climbed = here ? climbFrom(path, *here) : path;
  }
  return *f.climbed;
}

// The system's answer for a folder: its nearest existing ancestor, climbed.
std::string volumeRoots::folderMount(const std::string& path) {
  Folder& f = folders_[path];
  if (!f.mount) {
    const std::optional<Place> here = own(path);
    if (here) {
      f.mount = climbFrom(path, *here);
    } else {
      f.mount = path == "/" ? path : folderMount(Dir(path));
    }
  }
  return *f.mount;
}

bool volumeRoots::mayBeMount(const std::string& name) {
  if (!namesRead_) {
    if (auto names = probe_.mountNames()) names_.emplace(names->begin(), names->end());
    namesRead_ = true;
  }
  return !names_ || names_->count(name) > 0;
}

std::string volumeRoots::mountPoint(const std::string& path) {
  if (path == "/") return folderMount(path);
  const std::string dir = Dir(path);
  // A last name that is no mount point lies where its folder leads, whether it exists or not;
  // that is the folder's own volume unless the folder is a link to another volume.
  const std::optional<Place>& folderOwn = own(dir);
  const std::optional<Place>& folderFollowed = followed(dir);
  const bool apart = folderOwn.has_value() != folderFollowed.has_value() ||
                     (folderOwn && !sameVolume(*folderOwn, *folderFollowed));
  if (apart || mayBeMount(Base(path))) {
    Place here;
    if (probe_.place(path, false, here)) return climbFrom(path, here);
  }
  std::string mount = folderMount(dir);
  if (!apart) answered_.try_emplace(dir, mount);
  return mount;
}

std::vector<std::string> volumeRoots::ofEach(const std::vector<std::string>& paths) {
  return answerEach(std::vector<std::string_view>(paths.begin(), paths.end()), false);
}

std::vector<std::string> volumeRoots::ofEach(const std::vector<std::string_view>& paths) {
  return answerEach(paths, false);
}

std::vector<std::string> volumeRoots::ofEachAbsolute(const std::vector<std::string_view>& paths) {
  return answerEach(paths, true);
}

std::vector<std::string> volumeRoots::answerEach(const std::vector<std::string_view>& paths,
                                                 bool absolute) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  {
    // The names of the mount points are read once, under the lock, and then only read.
    std::lock_guard lock(mu_);
    (void)mayBeMount(std::string());
  }
  // A path that is not clean and absolute as it stands: as of answers it, made absolute first
  // when asked to (Abs leaves a clean absolute path without NUL as it is). Such texts come
  // between the others again and again (each item's volume, "/", after its path), so the last
  // one's answer is kept for its repeats.
  std::optional<std::string_view> lastGeneral;
  std::optional<std::string> lastGeneralAnswer;
  auto general = [&](std::string_view path) {
    if (lastGeneral && *lastGeneral == path) {
      if (lastGeneralAnswer) out.push_back(*lastGeneralAnswer);
      return;
    }
    lastGeneral = path;
    lastGeneralAnswer.reset();
    if (!absolute) {
      lastGeneralAnswer = of(path);
    } else if (auto abs = pathutil::Abs(path)) {
      lastGeneralAnswer = of(*abs);
    }
    if (lastGeneralAnswer) out.push_back(*lastGeneralAnswer);
  };
  // The folders of this call, each once, and for each path the folder it lies in (kGeneral for
  // a path answered as `of` answers it). Paths of many folders come interleaved (the items of a
  // thousand folders in the order they were registered), so every folder is remembered, not
  // only the last one, and the answers shared behind them are looked up together.
  constexpr std::uint32_t kGeneral = UINT32_MAX;
  std::unordered_map<std::string_view, std::uint32_t> known;
  std::vector<std::string_view> dirs;
  std::vector<std::uint32_t> folderOf(paths.size(), kGeneral);
  std::uint32_t last = kGeneral;
  std::string_view lastDir;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    if (path.size() < 2 || path[0] != '/') continue;
    // The path is clean exactly when its folder is (and is not the root spelt twice) and its
    // last name is a plain one: the folder's text is examined once, the name every time.
    const size_t slash = path.rfind('/');
    const std::string_view dir = path.substr(0, slash == 0 ? 1 : slash);
    const std::string_view name = path.substr(slash + 1);
    if (slash == 1 || name.empty() || name == "." || name == ".." ||
        name.find('\0') != std::string_view::npos) {
      continue;
    }
    if (last == kGeneral || dir != lastDir) {
      auto [it, added] = known.try_emplace(dir, static_cast<std::uint32_t>(dirs.size()));
      if (added) dirs.push_back(dir);
      last = it->second;
      lastDir = dir;
    }
    folderOf[i] = last;
  }
  std::vector<folderAnswer> answers(dirs.size());
  std::vector<std::string_view> plain;
  std::vector<std::uint32_t> plainAt;
  for (std::uint32_t k = 0; k < dirs.size(); ++k) {
    if (pathutil::posix::IsClean(dirs[k]) && dirs[k].find('\0') == std::string_view::npos) {
      plain.push_back(dirs[k]);
      plainAt.push_back(k);
    }
  }
  {
    std::vector<folderAnswer> found;
    answerFolders(plain, found);
    for (size_t j = 0; j < plain.size(); ++j) answers[plainAt[j]] = std::move(found[j]);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    if (folderOf[i] == kGeneral || !answers[folderOf[i]].plain) {
      general(path);
      continue;
    }
    const folderAnswer& answer = answers[folderOf[i]];
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const bool look = answer.apart || !names_ || names_->count(name) > 0;
    if (look) {
      std::lock_guard lock(mu_);
      Place here;
      const std::string whole(path);
      if (probe_.place(whole, false, here)) {
        out.push_back(rootText(climbFrom(whole, here)));
        continue;
      }
    }
    out.push_back(answer.root);
  }
  return out;
}

void volumeRoots::answerFolders(const std::vector<std::string_view>& dirs,
                                std::vector<folderAnswer>& answers) {
  answers.assign(dirs.size(), folderAnswer{});
  // The folders are answered a few dozen at a time, each part's answers shared as soon as they
  // are had: threads that meet the same folders in another order then look at fewer of them
  // twice, and the lock is still taken only twice per part.
  constexpr size_t kPerPart = 64;
  for (size_t begin = 0; begin < dirs.size(); begin += kPerPart) {
    answerPart(dirs, answers, begin, std::min(dirs.size(), begin + kPerPart));
  }
}

void volumeRoots::answerPart(const std::vector<std::string_view>& dirs,
                             std::vector<folderAnswer>& answers, size_t begin, size_t end) {
  // What is known of each folder, and whether its answer is had; the looks the others need are
  // taken outside the lock, so that the threads asking about the folders of many paths look at
  // them side by side. What is already known is not looked at again, nor a folder in a folder
  // that could not be examined (as own and followed have it).
  struct pending {
    std::optional<std::optional<Place>> own, followed;
    bool done = false;
  };
  std::vector<pending> looks(end - begin);
  {
    std::shared_lock lock(mu_);
    for (size_t k = begin; k < end; ++k) {
      const std::string_view folder = dirs[k];
      pending& p = looks[k - begin];
      if (auto it = folderAnswers_.find(folder); it != folderAnswers_.end()) {
        answers[k] = it->second;
        p.done = true;
        continue;
      }
      if (auto it = folders_.find(folder); it != folders_.end()) {
        p.own = it->second.own;
        p.followed = it->second.followed;
      }
      const std::size_t slash = folder.rfind('/');
      if (!p.own && folder != "/" && slash != std::string::npos) {
        auto parent = folders_.find(folder.substr(0, slash == 0 ? 1 : slash));
        if (parent != folders_.end() && parent->second.own && !*parent->second.own) {
          // A folder in one that could not be examined cannot be either, nor lead elsewhere:
          // its names have the answer of the folder's own folder, once that is known.
          if (parent->second.mount) {
            answers[k] = folderAnswer{true, false, rootText(*parent->second.mount)};
            p.done = true;
            continue;
          }
          p.own.emplace();
        }
      }
    }
  }
  // The own places looked at here, of these folders and of the folders holding those that
  // could not be examined: a folder in one that cannot be examined needs no look either, as
  // own() has it, before the answers are shared.
  std::unordered_map<std::string, std::optional<Place>, textHash, std::equal_to<>> seen;
  auto ownLook = [&](const std::string& path) -> const std::optional<Place>& {
    auto it = seen.find(path);
    if (it != seen.end()) return it->second;
    Place place;
    std::optional<Place> found;
    if (probe_.place(path, false, place)) found = place;
    return seen.emplace(path, found).first->second;
  };
  bool left = false;
  for (size_t k = begin; k < end; ++k) {
    pending& p = looks[k - begin];
    if (p.done) continue;
    left = true;
    const std::string folder(dirs[k]);
    const std::size_t slash = folder.rfind('/');
    const std::string parent =
        folder == "/" || slash == std::string::npos ? std::string() : folder.substr(0, slash == 0 ? 1 : slash);
    if (!p.own) {
      auto up = parent.empty() ? seen.end() : seen.find(parent);
      if (up != seen.end() && !up->second) {
        p.own.emplace();
      } else {
        p.own = ownLook(folder);
        if (!*p.own && !parent.empty()) (void)ownLook(parent);
      }
    }
    if (!p.followed && !*p.own) p.followed.emplace();
    if (!p.followed) {
      Place place;
      p.followed = probe_.place(folder, true, place) ? std::optional<Place>(place) : std::nullopt;
    }
  }
  if (!left) return;
  std::lock_guard lock(mu_);
  // Everything looked at is known before any folder is answered: an answer climbs through the
  // others.
  for (auto& [path, place] : seen) {
    Folder& f = folders_[path];
    if (!f.own) f.own = place;
  }
  for (size_t k = begin; k < end; ++k) {
    const pending& p = looks[k - begin];
    if (p.done) continue;
    Folder& f = folders_[std::string(dirs[k])];
    if (!f.own) f.own = *p.own;
    if (!f.followed) f.followed = *p.followed;
  }
  for (size_t k = begin; k < end; ++k) {
    pending& p = looks[k - begin];
    if (p.done) continue;
    if (auto it = folderAnswers_.find(dirs[k]); it != folderAnswers_.end()) {
      answers[k] = it->second;
      continue;
    }
    const std::string folder(dirs[k]);
    Folder& f = folders_[folder];
    folderAnswer& answer = answers[k];
    answer.plain = true;
    const std::optional<Place>& folderOwn = *f.own;
    const std::optional<Place>& folderFollowed = *f.followed;
    answer.apart = folderOwn.has_value() != folderFollowed.has_value() ||
                   (folderOwn && !sameVolume(*folderOwn, *folderFollowed));
    answer.root = rootText(folderMount(folder));
    folderAnswers_.try_emplace(folder, answer);
  }
}

std::string volumeRoots::of(std::string_view path) {
  if (!pathutil::posix::IsAbs(path)) return pathutil::VolumeRoot(path);
  if (cleanAbsolute(path)) {
    const size_t slash = path.rfind('/');
    const std::string_view dir = path.substr(0, slash == 0 ? 1 : slash);
    std::shared_lock lock(mu_);
    // The mount names, once read, are only read.
    if (namesRead_ && names_ && names_->count(path.substr(slash + 1)) == 0) {
      if (auto it = answered_.find(dir); it != answered_.end()) return rootText(it->second);
    }
  }
  const std::string abs = pathutil::posix::Clean(path);
  std::string mount;
  {
    std::lock_guard lock(mu_);
    mount = mountPoint(abs);
  }
  return rootText(std::move(mount));
}

}  // namespace yeld::lifecycle::internal
