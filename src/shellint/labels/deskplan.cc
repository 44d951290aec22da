/*
 * Plans the change of one folder's desktop.ini from bytes and attributes handed in, and parses the
 * security descriptor and backup streams that go with the file. planFolder sends the text through
 * decode, unmerge and merge, with the receipt carrying the state from before the first block, and
 * then derives attributes and changed names. planChangesNothing compares such a plan with the
 * state it was made from. The descriptor functions share one header parser, and transferStreams
 * does its input and output through callbacks. No state is kept between calls.
 */
#include "shellint/labels/deskplan.h"

#include <cstring>

#include <fmt/format.h>

#include "hashing/sha256.h"
#include "shellint/labels/deskini.h"

namespace yeld::shellint::labels::ini {

namespace {

// Nothing else in the identity is compared, so a difference elsewhere in it does not make the
// folder another one.
bool sameFolder(const fs::Identity& a, const fs::Identity& b) { return a.Serial == b.Serial && a.FileID == b.FileID; }

// The marker as it stands in a file the system wrote: UTF-16 LE.
bool holdsMarker(std::string_view bytes) {
  // encode puts a byte-order mark in front; with it left on, the search could not match a marker
  // in the middle of the file.
  const std::string wide = encode(kMarker).substr(2);
  return bytes.find(wide) != std::string_view::npos;
}

// Accepts a single path component. Old names are read from file text, so entries such as ".." or
// "a\b" are dropped rather than reported as items of the folder.
bool localName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

// Reading byte by byte needs no alignment, and the casts keep the top byte's shift from
// overflowing a signed int.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

constinit const Error::Sentinel kMalformedSentinel(
    "desktop.ini has a malformed security descriptor; leaving file unchanged");
const Error kMalformed(kMalformedSentinel);

// An offset of 0 means the list is absent, whether its control bit is clear or the stored offset
// is itself 0.
struct Descriptor {
  uint16_t control = 0;
  uint32_t sacl = 0, dacl = 0;
};

Result<Descriptor> header(std::string_view sd) {
  if (sd.size() < 20) return Fail(kMalformed);
  const auto* p = reinterpret_cast<const unsigned char*>(sd.data());
  if (p[0] != 1) return Fail(kMalformed);
  Descriptor d;
  d.control = le16(p + 2);
  if ((d.control & 0x8000) == 0) return Fail(kMalformed);  // not self-relative
  if (d.control & 0x10) d.sacl = le32(p + 12);
  if (d.control & 0x4) d.dacl = le32(p + 16);
  if (d.sacl != 0 && (d.sacl < 20 || sd.size() - d.sacl < 8)) return Fail(kMalformed);
  if (d.dacl != 0 && (d.dacl < 20 || sd.size() - d.dacl < 8)) return Fail(kMalformed);
  return d;
}

}  // namespace

// The result lists new and changed names first, then those that are gone, each group in byte
// order. Old a=1, b=2, d=5 against new a=1, b=3, c=4 gives b, c, d.
std::vector<std::string> changedNames(const std::map<std::string, std::string>& labels, std::string_view oldLines) {
  std::map<std::string, std::string, std::less<>> old;
  while (!oldLines.empty()) {
    size_t end = oldLines.find("\r\n");
    std::string_view line = oldLines.substr(0, end);
    // A last line without CR LF takes the whole rest, which also ends the loop.
    oldLines.remove_prefix(end == std::string_view::npos ? oldLines.size() : end + 2);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The cut is at the first equals sign, so "a.txt=x=y" is the label "x=y" of a.txt.
    std::string_view name = line.substr(0, eq);
    if (localName(name)) old.emplace(std::string(name), std::string(line.substr(eq + 1)));
  }
  std::vector<std::string> out;
  for (const auto& [name, text] : labels) {
    auto it = old.find(name);
    if (it == old.end() || it->second != text) out.push_back(name);
  }
  for (const auto& [name, text] : old) {
    if (!labels.count(name)) out.push_back(name);
  }
  return out;
}

// Any error from decode, unmerge or merge ends the planning without a plan.
Result<FolderPlan> planFolder(const fs::Identity& dir, uint32_t dirAttrs, const FileState& before,
                              const std::map<std::string, std::string>& labels) {
  auto text = decode(before.exists ? std::string_view(before.data) : std::string_view());
  if (!text) return Fail(text.error());
  auto out = unmerge(*text);
  if (!out) return Fail(out.error());
  Receipt receipt;
  // An existing block's receipt is carried on unchanged, because the file now holds labels and
  // must not be recorded as the original. Only a file without a block has its present bytes and
  // attributes taken.
  if (out->receipt) {
    if (!sameFolder(out->receipt->directory, dir)) return Fail(Error("explorer receipt belongs to another directory"));
    receipt = *out->receipt;
  } else {
    receipt.directory = dir;
    receipt.existed = before.exists;
    if (before.exists) receipt.original = before.data;
    receipt.fileAttrs = before.exists ? before.attrs : 0;
    receipt.dirAttrs = dirAttrs;
  }
  // Empty when there was no block, so every label then counts as changed.
  const std::string oldLines = receipt.lines;
  auto merged = merge(out->text, labels, receipt);
  if (!merged) return Fail(merged.error());
  FolderPlan plan;
  plan.after = std::move(merged->bytes);
  plan.remove = merged->remove;
  plan.names = changedNames(labels, oldLines);
  // A file removed is one the system created; if it has since gained attributes of its own
  // (read-only, encryption, compression) it is emptied rather than deleted.
  const uint32_t plain = receipt.fileAttrs | kAttrHidden | kAttrSystem | kAttrArchive | kAttrNormal;
  // For a file the system created (receipt attributes 0), 0x26 is hidden, system and archive and
  // allows removal; 0x27 adds read-only, so the file is emptied instead.
  if (plan.remove && before.exists && (before.attrs & ~plain) != 0) {
    plan.remove = false;
    plan.after.clear();
  }
  plan.fileAttrs = before.attrs | kAttrHidden | kAttrSystem;
  plan.folderAttrs = dirAttrs | kAttrReadOnly;
  // The bytes to be written decide, which covers removal, emptying and restoring alike. Only the
  // bits set for labels go back to the receipt's values and other present bits stay: a file at
  // 0x26 with 0x20 in the receipt returns to 0x20.
  if (!holdsMarker(plan.after)) {
    const uint32_t shown = kAttrHidden | kAttrSystem;
    plan.fileAttrs = (before.attrs & ~shown) | (receipt.fileAttrs & shown);
    plan.folderAttrs = (dirAttrs & ~kAttrReadOnly) | (receipt.dirAttrs & kAttrReadOnly);
  }
  return plan;
}

bool planChangesNothing(const FolderPlan& plan, const FileState& before, uint32_t dirAttrs) {
  // Without a file there was no block, so the folder's attributes are already those of the plan
  // and need no comparison.
  if (plan.remove) return !before.exists;
  return before.exists && plan.after == before.data && plan.fileAttrs == before.attrs && plan.folderAttrs == dirAttrs;
}

Result<SecurityParts> securityParts(std::string_view sd) {
  auto d = header(sd);
  if (!d) return Fail(d.error());
  SecurityParts parts;
  parts.hasDacl = d->dacl != 0;
  parts.hasSacl = d->sacl != 0;
  // Read from the control word on its own, so it can be set even when hasDacl is false.
  parts.daclProtected = (d->control & 0x1000) != 0;
  return parts;
}

Error checkVisibleSecurity(std::string_view sd) {
  auto d = header(sd);
  if (!d) return d.error();
  if (d->sacl == 0) return Error();
  const auto* acl = reinterpret_cast<const unsigned char*>(sd.data()) + d->sacl;
  const size_t room = sd.size() - d->sacl;
  const size_t size = le16(acl + 2);
  const unsigned count = le16(acl + 4);
  if (size < 8 || size > room) return kMalformed;
  // The entries start after the list's 8-byte header. The position never passes size, as each
  // entry must fit in what is left, so the subtractions below cannot wrap.
  size_t at = 8;
  for (unsigned i = 0; i < count; ++i) {
    if (size - at < 4) return kMalformed;
    const unsigned type = acl[at];
    const size_t aceSize = le16(acl + at + 2);
    if (aceSize < 4 || aceSize > size - at) return kMalformed;
    // 0x11 is the integrity label. The first entry of another type ends the check, with its number
    // in decimal: 0x12 is reported as 18.
    if (type != 0x11) {
      return Errorf(
          "desktop.ini has unsupported visible security ACE type {} (resource attribute or scope policy); leaving "
          "file unchanged",
          type);
    }
    at += aceSize;
  }
  return Error();
}

// Bytes go to write in the order they were read, so the copy is the same sequence of headers,
// names and contents. On an error no snapshot is returned, though write may already have received
// earlier parts.
Result<StreamSnapshot> transferStreams(const StreamRead& read, const StreamWrite& write) {
  const Error eof("unexpected EOF");
  // Reads exactly n bytes; false when the source ended before the first byte.
  const auto exact = [&](char* buf, size_t n, bool* none) -> Error {
    size_t got = 0;
    while (got < n) {
      auto r = read(buf + got, n - got);
      if (!r) return r.error();
      if (*r == 0) {
        if (none && got == 0) {
          *none = true;
          return Error();
        }
        return eof;
      }
      got += *r;
    }
    return Error();
  };
  StreamSnapshot out;
  std::vector<char> buf(64 << 10);
  for (;;) {
    char head[20];
    bool none = false;
    if (Error err = exact(head, sizeof head, &none)) return Fail(err);
    if (none) return out;
    const auto* h = reinterpret_cast<const unsigned char*>(head);
    StreamKey key;
    key.id = le32(h);
    StreamState state;
    state.attributes = le32(h + 4);
    const uint64_t size = uint64_t(le32(h + 8)) | uint64_t(le32(h + 12)) << 32;
    const uint32_t nameSize = le32(h + 16);
    // Checked before the name is allocated. An odd length cannot be UTF-16, and the cap on size
    // keeps it positive when stored as a signed 64-bit value.
    if (nameSize > 65536 || nameSize % 2 != 0 || size > (uint64_t(1) << 62)) {
      return Fail(Error("desktop.ini has a malformed backup stream header"));
    }
    std::string name(nameSize, '\0');
    if (Error err = exact(name.data(), nameSize, nullptr)) return Fail(err);
    if (write) {
      if (Error err = write(std::string_view(head, sizeof head))) return Fail(err);
      if (Error err = write(name)) return Fail(err);
    }
    for (size_t i = 0; i + 1 < name.size(); i += 2) {
      // The name's UTF-16 bytes as the header gives them: only equality matters.
      key.name.push_back(name[i]);
      key.name.push_back(name[i + 1]);
    }
    hashing::Sha256 digest;
    uint64_t left = size;
    // A sparse block's content begins with its 8-byte offset. It goes into the key so that several
    // blocks of one file stay distinct, and it still counts towards the hash and size.
    if (key.id == kStreamSparseBlock && left >= 8) {
      char off[8];
      if (Error err = exact(off, 8, nullptr)) return Fail(err);
      int64_t v = 0;
      std::memcpy(&v, off, 8);
      key.offset = v;
      digest.Update(std::string_view(off, 8));
      if (write) {
        if (Error err = write(std::string_view(off, 8))) return Fail(err);
      }
      left -= 8;
    }
    while (left > 0) {
      // Content passes through in pieces of at most 64 KiB: 150000 bytes go as 65536, 65536 and
      // 18928.
      const size_t n = left < buf.size() ? size_t(left) : buf.size();
      if (Error err = exact(buf.data(), n, nullptr)) return Fail(err);
      const std::string_view chunk(buf.data(), n);
      digest.Update(chunk);
      if (write) {
        if (Error err = write(chunk)) return Fail(err);
      }
      left -= n;
    }
    state.size = static_cast<int64_t>(size);
    state.hash = digest.Finish();
    // Two streams with the same id, name and offset could not both be held in the map, so the walk
    // fails rather than lose one.
    if (!out.emplace(std::move(key), state).second) return Fail(Error("desktop.ini has ambiguous backup streams"));
  }
}

}  // namespace yeld::shellint::labels::ini
