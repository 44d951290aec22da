#include "core/lifecycle/model/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/fs/kept_helpers.h"
#include "core/lifecycle/model/volume_roots.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

constinit const Error::Sentinel kErrSweepRunning("another sweep is running, try again");
const Error ErrSweepRunning(kErrSweepRunning);
constinit const Error::Sentinel kErrProposalChanged("提议已变化，请重新查看");
const Error ErrProposalChanged(kErrProposalChanged);
constinit const Error::Sentinel kErrProposalBusy("another proposal decision is in progress");
const Error ErrProposalBusy(kErrProposalBusy);
constinit const Error::Sentinel kErrLifespanChanged(
    "lifespan changed before burial; left in place");
const Error ErrLifespanChanged(kErrLifespanChanged);
constinit const Error::Sentinel kErrRuleNowProtects(
    "a rule now protects it (or something inside it)");
const Error ErrRuleNowProtects(kErrRuleNowProtects);
constinit const Error::Sentinel kErrInspectOutsideLock(
    "continue burial directory inspection outside the ledger lock");
const Error errInspectOutsideLock(kErrInspectOutsideLock);
constinit const Error::Sentinel kErrOwnerSnapshotRefresh(
    "owner snapshot needs an outside-lock refresh");
const Error errOwnerSnapshotRefresh(kErrOwnerSnapshotRefresh);
constinit const Error::Sentinel kErrUnidentifiableEntries(
    "this filesystem cannot identify all directory entries while other lifespans are active; "
    "restore or move the active objects to a filesystem with persistent identities first");
const Error errUnidentifiableEntries(kErrUnidentifiableEntries);
constinit const Error::Sentinel kErrWatchObservationUnchanged("watch observation unchanged");
const Error errWatchObservationUnchanged(kErrWatchObservationUnchanged);
constinit const Error::Sentinel kErrVolumeLifespanChanged(
    "docker volume lifespan changed during archival");
const Error errVolumeLifespanChanged(kErrVolumeLifespanChanged);
const Error& errRegistrationTargetChanged() {
  static const Error err(
      "registration target changed during inspection: " + fs::ErrUnsafeToRecycle.Message(),
      {fs::ErrUnsafeToRecycle});
  return err;
}

namespace {

// The value of each lowercase hexadecimal digit; every other byte has the bit above the digits.
constexpr std::array<uint8_t, 256> kHexDigits = [] {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0x10;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}();

}  // namespace

std::optional<Inventory::Key> Inventory::keyOf(std::string_view file_id) {
  if (file_id.size() != 32) return std::nullopt;
  // Asked of every tracked item, twice, when a folder is buried: the digits are read without a
  // branch each, and a byte that is none spoils the whole.
  uint8_t spoilt = 0;
  auto half = [&](std::size_t from) {
    uint64_t v = 0;
    for (std::size_t i = from; i < from + 16; ++i) {
      const uint8_t digit = kHexDigits[static_cast<unsigned char>(file_id[i])];
      spoilt |= digit;
      v = v << 4 | (digit & 0x0f);
    }
    return v;
  };
  Key key;
  key.high = half(0);
  key.low = half(16);
  if (spoilt & 0x10) return std::nullopt;
  return key;
}

void Inventory::insert(std::string_view file_id) {
  if (auto key = keyOf(file_id)) {
    if (sorted_ && !keys_.empty() && !(keys_.back() < *key)) sorted_ = false;
    keys_.push_back(*key);
  } else {
    other_.emplace(file_id);
  }
}

void Inventory::settle() const {
  if (sorted_) return;
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  sorted_ = true;
}

std::size_t Inventory::count(std::string_view file_id) const {
  auto key = keyOf(file_id);
  if (!key) return other_.count(file_id);
  settle();
  return std::binary_search(keys_.begin(), keys_.end(), *key) ? 1 : 0;
}

void lifespanSnapshot::close() {
  if (changes) {
#if defined(_WIN32)
    // The watch holds a handle of the folder itself, which what follows may move or remove.
    (void)changes->Close();
    changes.reset();
#else
    // Closing a watch of many folders waits until the system has let go of every folder's mark
    // (10-20 ms for a thousand folders): a kept helper closes it while the burial goes on to its
    // last writes. Nothing reads a watch once it is closed here, and an open one stands in the
    // way of nothing.
    fs::ReleaseWithKeptHelpers(
        [watch = std::shared_ptr<fs::DirectoryChanges>(std::move(changes))] {
          (void)watch->Close();
        });
#endif
    inventory.reset();
    bytes.reset();
  }
}

Service Service::WithContext(const Context& ctx) const {
  Service copy = *this;
  copy.Store = Store.WithContext(ctx);
  return copy;
}

std::string Service::Proposals() const {
  return options.ProposalMode.empty() ? "off" : options.ProposalMode;
}

Time now(const Service& s) {
  if (s.Now) return s.Now();
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Duration retention(const Service& s) {
  if (s.options.Retention > Duration::zero()) return s.options.Retention;
  return std::chrono::hours(24 * 7);
}

Duration watchStableWindow(const Service& s) {
  if (s.options.WatchStableWindow > Duration::zero()) return s.options.WatchStableWindow;
  return std::chrono::seconds(600);
}

bool recycleMode(const Service& s) { return s.options.Mode == "recycle"; }

Context storeContext(const Service& s) { return s.Store.Context(); }

void notifyChange(const Service& s) {
  if (!s.AfterChange) return;
  if (storeContext(s).Err()) return;
  s.AfterChange(s);
}

Service withVolumeRoots(const Service& s) {
  Service copy = s;
  if (copy.op.volumes) return copy;
  copy.op.volumes = std::make_shared<internal::volumeRoots>();
  if (!copy.Guard.VolumeRootOf) {
    copy.Guard.VolumeRootOf = [volumes = copy.op.volumes](std::string_view path) {
      return volumes->of(path);
    };
  }
  return copy;
}

std::string volumeRootOf(const Service& s, std::string_view path) {
  return s.op.volumes ? s.op.volumes->of(path) : pathutil::VolumeRoot(path);
}

std::pair<Service, std::function<void()>> trackChanges(const Service& s) {
  auto flag = std::make_shared<bool>(false);
  Service copy = withVolumeRoots(s);
  copy.Store = s.Store.WithChangeFlag(flag.get());
  auto finish = [copy, flag]() {
    if (*flag) notifyChange(copy);
  };
  return {copy, finish};
}

Service withoutCancel(const Service& s) {
  // No component reads values from the context, so a context that never ends is the caller's
  // context without its cancellation.
  Service copy = s;
  copy.Store = s.Store.WithContext(Context::Background());
  return copy;
}

Error afterStep(const Service& s, std::string_view step) {
  if (!s.hooks.afterBurialStep) return Error();
  return s.hooks.afterBurialStep(step);
}

}  // namespace yeld::lifecycle
