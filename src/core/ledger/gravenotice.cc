#include "core/ledger/gravenotice.h"

#include <optional>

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

namespace {

// The index's text as the exact writer gives it for its records, put together without them: it
// is written again with every snapshot, and the records would copy every buried path first.
// Nothing when a text is not valid UTF-8, which the exact writer refuses.
std::optional<std::string> graveNoticeText(const State& state) {
  const std::string_view generation =
      state.Graveyard ? std::string_view(state.Graveyard->Generation) : std::string_view();
  if (!jsonio::ValidUTF8(generation)) return std::nullopt;
  std::string out;
  out.reserve(48 + generation.size() + state.Burials.size() * 64);
  out += "{\"generation\":";
  jsonio::AppendString(out, generation);
  out += ",\"paths\":[";
  for (size_t i = 0; i < state.Burials.size(); ++i) {
    const Burial& b = state.Burials[i];
    const std::string path = pathutil::Clean(b.Path);
    if (!jsonio::ValidUTF8(path)) return std::nullopt;
    if (i > 0) out += ',';
    out += "{\"path\":";
    jsonio::AppendString(out, path);
    if (b.IsDir) out += ",\"directory\":true";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

void writeGraveNoticeIndex(const Store& s, const State& state) {
  const std::string name(kGraveNoticeFile);
  auto dir = dataDir::Open(s.Home);
  if (!dir) return;
  if (state.Burials.empty() && !dir->Stat(name)) return;
  auto lock = fileio::TryLockFileAt(dir->Folder(), std::string(kGraveNoticeLock), true);
  if (!lock || !lock->acquired) return;
  auto bytes = graveNoticeText(state);
  if (bytes) {
    auto current = dir->Read(name);
    if (!current || *current != *bytes) {
      const std::string tmp = name + ".tmp";
      auto file = dir->Create(tmp, fileio::OpenMode::kCreateTruncate);
      if (file && !file->WriteAll(*bytes)) {
        (void)fileio::ReplaceDurably(dir->Folder(), tmp, name, std::move(*file));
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
