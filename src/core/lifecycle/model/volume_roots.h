// The volume roots of the paths one operation looks at. Graveyard roots, checks that a path lies
// in the graveyard and every grave ask for the volume root of a path, and the system's answer
// costs one look per folder up to the root; an operation asks that of the same few volumes for
// every record. Here each distinct folder is examined once per operation (a copy of the service
// shares its operation's answers), and a path's own last name only when it may be a mount point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace yeld::lifecycle::internal {

class volumeRoots {
 public:
  // Where an object lies: its device and, where the kernel reports it, its mount.
  struct Place {
    std::uint64_t dev = 0;
    std::uint64_t mount = 0;
    bool hasMount = false;
  };
  // What is read of the system. Unset members are the running system's.
  struct Probe {
    // The place of a cleaned absolute path, following a last link or not; false when it
    // cannot be examined.
    std::function<bool(const std::string& path, bool follow, Place& out)> place;
    // The last names of all mount points; nullopt when the system does not tell.
    std::function<std::optional<std::set<std::string>>()> mountNames;
  };

  volumeRoots();
  explicit volumeRoots(Probe probe);

  // pathutil::VolumeRoot(path).
  std::string of(std::string_view path);
  // of(path) for each of the paths: the paths of one folder, wherever they stand in the list,
  // are answered from one look at the folder (and its text checked once), and a path's own last
  // name is looked at only where of would look at it. Several threads may ask at once.
  std::vector<std::string> ofEach(const std::vector<std::string>& paths);
  std::vector<std::string> ofEach(const std::vector<std::string_view>& paths);
  // ofEach of the paths pathutil::Abs accepts, each as Abs makes it absolute (a path already
  // absolute and clean as it stands); the paths it refuses are left out.
  std::vector<std::string> ofEachAbsolute(const std::vector<std::string_view>& paths);

 private:
  // What is known of one folder, each part looked up when first needed.
  struct Folder {
    std::optional<std::optional<Place>> own;       // its place, a last link not followed
    std::optional<std::optional<Place>> followed;  // its place, a last link followed
    std::optional<std::string> mount;    // the mount point holding it or its nearest ancestor
    std::optional<std::string> climbed;  // its highest ancestor on its own volume
  };
  // What answerEach finds of a folder: whether its text is clean, absolute and without NUL,
  // whether it leads to another volume than its own place says, and the answer for its names.
  struct folderAnswer {
    bool plain = false;
    bool apart = true;
    std::string root;
  };
  // ofEach, or with `absolute` ofEachAbsolute.
  std::vector<std::string> answerEach(const std::vector<std::string_view>& paths, bool absolute);
  // The answers for folders whose texts are plain (answers[k] for dirs[k]), found by any thread
  // once and shared. The lock is taken twice for a few dozen folders, not for each folder:
  // threads asking about the same thousand folders at once spent most of their time asleep on it.
  void answerFolders(const std::vector<std::string_view>& dirs, std::vector<folderAnswer>& answers);
  // answerFolders for dirs[begin] ... dirs[end - 1].
  void answerPart(const std::vector<std::string_view>& dirs, std::vector<folderAnswer>& answers,
                  std::size_t begin, std::size_t end);
  const std::optional<Place>& own(const std::string& path);
  const std::optional<Place>& followed(const std::string& path);
  std::string climbFrom(const std::string& path, const Place& here);
  std::string climb(const std::string& path);
  std::string folderMount(const std::string& path);
  bool mayBeMount(const std::string& name);
  std::string mountPoint(const std::string& path);

  // The answer for the names of a folder that links nowhere else, other than names that may
  // be mount points: the folder's own mount, once found. Read under a shared lock, so that the
  // threads of one operation asking about many paths of few folders do not wait on each other.
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Probe probe_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Folder, textHash, std::equal_to<>> folders_;
  std::unordered_map<std::string, std::string, textHash, std::equal_to<>> answered_;
  std::unordered_map<std::string, folderAnswer, textHash, std::equal_to<>> folderAnswers_;
  bool namesRead_ = false;
  std::optional<std::set<std::string, std::less<>>> names_;
};

}  // namespace yeld::lifecycle::internal
