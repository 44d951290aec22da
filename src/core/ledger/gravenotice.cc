#include "core/ledger/gravenotice.h"

#include <algorithm>
#include <string_view>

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
  // The text MarshalExact gives the index, its paths written in chunks by a few threads: a large
  // graveyard's index is made while store.json is written, and should not take longer.
  jsonio::Writer head(jsonio::WriteOptions{.exact = true});
  head.BeginObject();
  head.Key("generation");
  head.String(state.Graveyard ? state.Graveyard->Generation : std::string());
  if (head.error()) return Fail(head.error());
  const auto& burials = state.Burials;
  const writtenChunks paths =
      writeInChunks(burials.size(), 1024, 4, [&](jsonio::Writer& w, size_t i) {
        jsonio::WriteValue(w, graveNoticePath{pathutil::Clean(burials[i].Path), burials[i].IsDir});
      });
  for (const Error& err : paths.errors) {
    if (err) return Fail(err);
  }
  std::string out = head.Take();
  out += ",\"paths\":[";
  appendChunkElements(out, paths.texts, 2);
  out += "]}";
  return out;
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
    // The text names its snapshot's generation first: a file that begins otherwise differs, and
    // is not read whole to find that out.
    constexpr size_t kHead = 64;
    auto head = dir->Read(name, static_cast<int64_t>(std::min(kHead, bytes->size())));
    const bool same_head = head && std::string_view(*bytes).starts_with(*head) &&
                           head->size() == std::min(kHead, bytes->size());
    Result<std::string> current = Fail(Error("begins otherwise"));
    if (same_head) current = dir->Read(name);
    if (!current || *current != *bytes) {
      const std::string tmp = name + ".tmp";
      auto file = dir->Create(tmp, fileio::OpenMode::kCreateTruncate);
      // Derived data: neither file is flushed, and a crash that loses the new text costs
      // notices until the next rewrite or session start rebuilds it.
      if (file && !file->WriteAll(*bytes)) {
        // The text it replaces is freed away from this thread, as store.json's is: a rename
        // over it would wait for the file system to give its blocks back.
        replacedFile replaced = replacedFile::Hold(s.PathOf(name));
        (void)fileio::Replace(dir->Folder(), tmp, name, std::move(*file));
        std::move(replaced).LetGoLater();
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
