#include "core/ledger/gravenotice.h"

#include <utility>

#include "core/ledger/internal.h"
#include "pathutil/pathutil.h"

namespace yeld::ledger {

namespace {

struct graveNoticePath {
  std::string Path;
  bool Directory = false;
};

struct graveNoticeIndex {
  std::string Generation;
  jsonio::List<graveNoticePath> Paths;
};

}  // namespace
}  // namespace yeld::ledger

namespace yeld::jsonio {
template <>
struct Schema<ledger::graveNoticePath> {
  using T = ledger::graveNoticePath;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("directory", &T::Directory, kOmitEmpty),
  };
};
template <>
struct Schema<ledger::graveNoticeIndex> {
  using T = ledger::graveNoticeIndex;
  static constexpr auto fields = std::tuple{
      Field("generation", &T::Generation),
      Field("paths", &T::Paths),
  };
};
}  // namespace yeld::jsonio

namespace yeld::ledger {

bool BurialPathMatches(std::string_view buried, bool is_dir, std::string_view path) {
  const std::string b = pathutil::Clean(buried);
  const std::string p = pathutil::Clean(path);
  if (b == p) return true;
  if (!is_dir) return false;
  std::string prefix = b;
  if (prefix.empty() || !pathutil::IsSeparator(prefix.back())) prefix.push_back(pathutil::Separator());
  return p.starts_with(prefix);
}

bool Store::MightHaveBurial(std::string_view path) const {
  auto bytes = readData(*this, kGraveNoticeFile);
  if (!bytes) return false;
  graveNoticeIndex index;
  if (jsonio::Unmarshal(*bytes, index)) return false;
  for (const graveNoticePath& p : index.Paths) {
    if (BurialPathMatches(p.Path, p.Directory, path)) return true;
  }
  return false;
}

Result<std::string> graveNoticeText(const State& state) {
  return graveNoticeText(state.Burials,
                         state.Graveyard ? state.Graveyard->Generation : std::string());
}

Result<std::string> graveNoticeText(const std::vector<Burial>& burials,
                                    const std::string& generation) {
  graveNoticeIndex index;
  index.Generation = generation;
  index.Paths.SetPresent();
  index.Paths.reserve(burials.size());
  for (const Burial& b : burials) {
    index.Paths.push_back(graveNoticePath{pathutil::Clean(b.Path), b.IsDir});
  }
  return jsonio::MarshalExact(index);
}

void writeGraveNoticeIndex(const Store& s, const State& state, Result<std::string>* text) {
  pendingNotice notice = pendingNotice::Prepare(
      s, state.Burials, text ? std::move(*text) : graveNoticeText(state));
  notice.PutInPlace();
}

namespace {

const std::string kNoticeWritten = std::string(kGraveNoticeFile) + ".tmp";

}  // namespace

pendingNotice pendingNotice::Prepare(const Store& s, const std::vector<Burial>& burials,
                                     Result<std::string> text) {
  pendingNotice out;
  const std::string name(kGraveNoticeFile);
  auto dir = dataDir::Open(s.Home);
  if (!dir) return out;
  if (burials.empty() && !dir->Stat(name)) return out;
  auto lock = fileio::TryLockFileAt(dir->Folder(), std::string(kGraveNoticeLock), true);
  if (!lock || !lock->acquired) return out;
  out.unlock_ = std::move(lock->release);
  if (!text) return out;
  auto current = dir->Read(name);
  if (current && *current == *text) return out;
  auto file = dir->Create(kNoticeWritten, fileio::OpenMode::kCreateTruncate);
  // Derived data: neither file is flushed, and a crash that loses the new text costs notices
  // until the next rewrite or session start rebuilds it.
  if (!file) return out;
  if (file->WriteAll(*text)) {
    (void)file->Close();
    (void)dir->Remove(kNoticeWritten);
    return out;
  }
  out.written_.emplace(std::move(*file));
  out.dir_.emplace(std::move(*dir));
  return out;
}

void pendingNotice::PutInPlace() {
  if (written_) {
    (void)fileio::Replace(dir_->Folder(), kNoticeWritten, std::string(kGraveNoticeFile),
                          std::move(*written_));
    written_.reset();
  }
  Abandon();
}

void pendingNotice::Abandon() {
  if (written_) {
    (void)written_->Close();
    written_.reset();
    (void)dir_->Remove(kNoticeWritten);
  }
  if (unlock_) std::exchange(unlock_, nullptr)();
}

void Store::RefreshGraveNoticeIndex() const {
  (void)WithLock(kStoreLock, false, [&]() -> Error {
    auto l = loadHot(*this);
    if (!l) return Error();
    State& state = l->state;
    auto bytes = readData(*this, kGraveNoticeFile);
    graveNoticeIndex index;
    if (bytes && !jsonio::Unmarshal(*bytes, index) && state.Graveyard &&
        index.Generation == state.Graveyard->Generation) {
      return Error();
    }
    if (loadGraveyard(*this, state)) return Error();
    writeGraveNoticeIndex(*this, state);
    return Error();
  });
}

}  // namespace yeld::ledger
