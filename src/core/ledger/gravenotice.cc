#include "core/ledger/gravenotice.h"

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
  graveNoticeIndex index;
  index.Generation = state.Graveyard ? state.Graveyard->Generation : std::string();
  index.Paths.SetPresent();
  index.Paths.reserve(state.Burials.size());
  for (const Burial& b : state.Burials) {
    index.Paths.push_back(graveNoticePath{pathutil::Clean(b.Path), b.IsDir});
  }
  return jsonio::MarshalExact(index);
}

void writeGraveNoticeIndex(const Store& s, const State& state, Result<std::string>* text) {
  const std::string name(kGraveNoticeFile);
  auto dir = dataDir::Open(s.Home);
  if (!dir) return;
  if (state.Burials.empty() && !dir->Stat(name)) return;
  auto lock = fileio::TryLockFileAt(dir->Folder(), std::string(kGraveNoticeLock), true);
  if (!lock || !lock->acquired) return;
  auto bytes = text ? std::move(*text) : graveNoticeText(state);
  if (bytes) {
    auto current = dir->Read(name);
    if (!current || *current != *bytes) {
      const std::string tmp = name + ".tmp";
      auto file = dir->Create(tmp, fileio::OpenMode::kCreateTruncate);
      // Derived data: neither file is flushed, and a crash that loses the new text costs
      // notices until the next rewrite or session start rebuilds it.
      if (file && !file->WriteAll(*bytes)) {
        (void)fileio::Replace(dir->Folder(), tmp, name, std::move(*file));
      }
    }
  }
  lock->release();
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
