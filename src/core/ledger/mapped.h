// A ledger file read in place, for a reader that only looks at its text once: on Linux the file's
// pages are mapped rather than copied into fresh memory, which costs more than reading them.
// One implementation per target (mapped_posix.cc, mapped_win.cc).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fileio/fileio.h"
#include "core/ledger/datadir.h"
#include "core/ledger/store.h"
#include "errors/error.h"

namespace yeld::ledger {

class mappedText {
 public:
  mappedText() = default;
  explicit mappedText(std::string copy) : copy_(std::move(copy)) {}
  mappedText(mappedText&& other) noexcept { *this = std::move(other); }
  mappedText& operator=(mappedText&& other) noexcept;
  mappedText(const mappedText&) = delete;
  mappedText& operator=(const mappedText&) = delete;
  ~mappedText() { release(); }

  std::string_view Text() const {
    return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
  }

 private:
  friend Result<mappedText> mapData(const Store& s, std::string_view name);

  friend std::optional<mappedText> mapHeld(const Store& s, std::string_view name);
  friend bool stillHeld(const mappedText& text, const Store& s, std::string_view name);
  friend struct heldFacts;
  void release();
  // The mapping of the data directory's `name` held unchanged, else nullopt, with an error of
  // the data directory itself in *folder_err.
  // Without `populate` its pages are faulted in by whoever reads them, where they read them.
  static std::optional<mappedText> inPlace(const Store& s, std::string_view name, bool populate,
                                           Error* folder_err);

  void* map_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  std::string copy_;
};

// The text of the data directory's file `name`, with readData's refusals and errors: mapped
// where the file can be held unchanged while it is read, else read as readData reads it.
Result<mappedText> mapData(const Store& s, std::string_view name);

// Whether files are mapped in place here at all (else mapData always reads a copy).
bool mapsHeld();

// The file `name` mapped and held unchanged as mapData maps it, or nullopt wherever mapData would
// do anything else (read a copy, refuse, fail): for a read made ahead of its need, which must
// not touch a file that is not the plain regular file mapData maps. Its pages are not read in
// at once: the threads that check it in parts fault in each their own.
std::optional<mappedText> mapHeld(const Store& s, std::string_view name);

// Whether the data directory's `name` is still the file `text` maps and holds, unchanged since it
// was mapped: its text is then what a mapData of `name` would give now.
bool stillHeld(const mappedText& text, const Store& s, std::string_view name);

// A place in a held file's text found by reading all of it (the items array of store.json,
// found by checking every item), remembered between processes for as long as the file is
// provably the same bytes: kept in the user's private runtime folder, never in the data
// directory, and keyed by the file's device, inode, size and modification and change times.
// Since the file's times are coarse, a file changed too shortly before the place was found is
// not remembered: a rewrite of the same size in the same tick could not be told from it.
struct heldSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The place remembered for the file `text` maps and holds, when what is remembered is sound and
// still speaks of that very file; nullopt for a copy, or when nothing, or anything off, is there.
std::optional<heldSpan> recallSpan(const mappedText& text, const Store& s, std::string_view name);

// Remembers `span` for the file `text` maps and holds, while it is held; where that cannot be
// done, or would not be sound, nothing is remembered, and that is no error.
void rememberSpan(const mappedText& text, const Store& s, std::string_view name, heldSpan span);

// The digest of the safety index found to be the one of the snapshot whose file's hash is
// `snapshot_hash` (as indexDigest gives it), remembered between processes as the places found in
// held files are: in the user's private runtime folder, one per data directory, the last one
// found. Named by the hash of the snapshot's bytes, it holds for that snapshot wherever it lies;
// nullopt when nothing is remembered for it, or anything off is there.
std::optional<std::string> recallIndexDigest(const Store& s, std::string_view snapshot_hash);
// Remembers `digest` for the snapshot whose file's hash is `snapshot_hash`, in place of what was
// remembered; where that cannot be done nothing is, and that is no error.
void rememberIndexDigest(const Store& s, std::string_view snapshot_hash, std::string_view digest);

// The data directory's file `name` renamed to `to` (a name that does not exist) and opened for
// writing, its length set to `size`, when its bytes may be written over where they lie without
// anyone seeing them change: a regular file of this user that only the user may read or write,
// that has no other name and that begins with `head`, and that no one else has open. The last is
// known from a write lease, which is granted only while no other handle on the file exists and
// which any other open then breaks: it is held, and an open by anyone else waits (or fails, when
// it would not wait), until the handle is closed. nullopt wherever any of that cannot be shown,
// the file then still being under its own name, unchanged (or, should it not go back there,
// removed); and always where the system grants no such lease.
std::optional<fileio::File> takeUnshared(const dataDir& dir, const std::string& name,
                                         const std::string& to, std::string_view head,
                                         int64_t size);

}  // namespace yeld::ledger
