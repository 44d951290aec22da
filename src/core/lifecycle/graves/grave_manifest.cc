/*
 * Writes burial manifests, reads them back and checks what they claim. Writing goes through one
 * encoder that bounds the size; reading refuses anything but a small regular file holding one JSON
 * object with known keys. A manifest that was read is only well formed: the three validators judge
 * its fields, its name and its identities separately. The metadata check returns the identities in
 * the list that the identity check takes and normalises.
 */
#include "core/lifecycle/graves/grave_manifest.h"

#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

const char kInvalidMetadata[] = "invalid manifest version, ID, identities, time or reason";

// Goes through char8_t so that the bytes are taken as UTF-8 on each platform, not in Windows'
// narrow code page.
std::filesystem::path NativePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes the manifest object member by member: unknown keys are refused at every level except
// inside "children", whose entries are the child record's own business.
Error DecodeManifest(const jsonio::Value& json, burialManifest& out) {
  using jsonio::Schema;
  if (json.type() != jsonio::Type::kObject) {
    return jsonio::Decoder({.strict = true}).TypeError(json, "object");
  }
  static constexpr auto keys = jsonio::detail::FieldKeys<burialManifest>();
  constexpr std::size_t n = keys.size();
  for (const jsonio::Member& m : json.members()) {
    std::size_t index = jsonio::detail::FindField(keys, m.key);
    jsonio::Decoder strict({.strict = true});
    // An index equal to the number of keys means that no field has this name.
    if (index == n) return strict.UnknownField(m.key);
    if (keys[index] == "children") {
      jsonio::Decoder lenient({.strict = false});
      lenient.Push("children");
      if (Error err = jsonio::ReadValue(lenient, m.value, out.Children)) return err;
      continue;
    }
    strict.Push(keys[index]);
    // Members read before a failure stay in `out`; readBurialManifest hands them back as the
    // partial burial.
    if (Error err = jsonio::detail::ReadFieldAt(strict, m.value, out, index,
                                                std::make_index_sequence<n>{})) {
      return err;
    }
  }
  return Error();
}

constexpr std::string_view kBlanks = " \t\r\n";

// The position just after the first top-level object or array of text, or npos when the text
// does not start with one or it never closes.
std::size_t FirstValueEnd(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) {
    return std::string_view::npos;
  }
  // Brackets inside strings do not count: in {"a":"}"} x the brace at 6 is skipped and the one at
  // 8 closes the object, giving 9. The kinds of brackets are not matched, so [} ends at 2; the
  // caller has jsonio::Valid judge the piece.
  int depth = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Only the burial and the version are filled in. A version that needs more, such as a restore
// intent, gets it from the caller before the manifest is written.
burialManifest makeManifest(int64_t version, const ledger::Burial& burial) {
  burialManifest m;
  m.burial() = burial;
  m.Version = version;
  return m;
}

// The manifest lies beside the grave directory, not in it: a grave of /y/8-t-0a1b2c/a.txt gives
// /y/8-t-0a1b2c.json. It therefore does not count as an entry when the directory is checked for
// emptiness.
std::string manifestPath(const ledger::Burial& burial) {
  return pathutil::Dir(burial.Grave) + ".json";
}

namespace {

Result<std::string> encodeManifest(const burialManifest& manifest) {
  auto encoded = jsonio::MarshalExact(manifest);
  if (!encoded) return Fail(encoded.error());
  std::string bytes = std::move(*encoded);
  bytes += '\n';
  // Measured with the newline and against the bound the reader uses, so a manifest too long to be
  // read back is never written.
  if (bytes.size() > kMaxManifestBytes) {
    return Fail(Wrap(fs::ErrUnsafeToRecycle,
                     "too many registered entries in this directory for a burial manifest; spare "
                     "some entries or bury them separately"));
  }
  return bytes;
}

}  // namespace

Error writeGraveManifest(const std::string& path, const burialManifest& manifest) {
  auto bytes = encodeManifest(manifest);
  // Encoding comes first, so a manifest that is too large fails before the disk is touched.
  if (!bytes) return bytes.error();
  return manifestWriteError(path, fileio::WriteDurably(path, *bytes));
}

Error manifestWriteError(const std::string& path, const Error& err) {
  return Wrapf(err, "write grave manifest {}", path);
}

Result<std::string> encodeGraveManifest(const burialManifest& manifest) {
  return encodeManifest(manifest);
}

// `partial` is set only when the JSON parsed but a member was refused; every other outcome leaves
// it as it was.
Result<burialManifest> readBurialManifest(const std::string& path,
                                          std::optional<ledger::Burial>* partial) {
  const Error notRegular("manifest is not a regular JSON file of at most 1 MiB");
  std::error_code ec;
  auto status = std::filesystem::symlink_status(NativePath(path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      // Carries fs::ErrNotFound so that a caller can tell a missing manifest from one that cannot
      // be looked at.
      return Fail(Error(fmt::format("stat {}: {}", path, ec.message()), {fs::ErrNotFound}));
    }
    return Fail(Errorf("stat {}: {}", path, ec.message()));
  }
  // The status is the link's own, so a symbolic link is refused even when it leads to a regular
  // file.
  if (status.type() != std::filesystem::file_type::regular) return Fail(notRegular);
  auto size = std::filesystem::file_size(NativePath(path), ec);
  if (ec || size > kMaxManifestBytes) return Fail(notRegular);

  // The file may have grown between the look and the read: the read stops past the bound.
  auto bytes = fileio::ReadShared(path, static_cast<std::int64_t>(kMaxManifestBytes));
  if (!bytes) return Fail(bytes.error());

  // A second value after the first, or stray text, is refused; white space is not.
  std::string_view text = *bytes;
  std::size_t end = FirstValueEnd(text);
  // The special message needs a valid first value with something after it. Text broken in any
  // other way goes on to the parser, whose error says more.
  if (end != std::string_view::npos &&
      text.find_first_not_of(kBlanks, end) != std::string_view::npos &&
      jsonio::Valid(text.substr(0, end))) {
    return Fail(Error("manifest must contain exactly one JSON object"));
  }
  auto parsed = jsonio::Parse(text);
  if (!parsed) return Fail(parsed.error());

  burialManifest manifest;
  if (Error err = DecodeManifest(*parsed, manifest)) {
    if (partial) *partial = manifest.burial();
    return Fail(err);
  }
  return manifest;
}

// Reads the ID before the first dash: "12-t-ab" and "12" give 12, while "12x-t", "-5" and a number
// too large for int64_t give 0. Zero means no ID, and validateManifestMetadata accepts no manifest
// under it.
int64_t manifestNameID(std::string_view name) {
  std::size_t dash = name.find('-');
  std::string_view digits = name.substr(0, dash);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return id;
}

Result<std::vector<fs::Identity>> validateManifestMetadata(int64_t name_id,
                                                           const burialManifest& m) {
  const Error invalid(kInvalidMetadata);
  bool versionOK = false;
  // Each version must carry the fields that define it, and an unknown version falls through to the
  // refusal.
  switch (m.Version) {
    case kManifestBurial:
      versionOK = !m.Resurrect;
      break;
    case kManifestResurrect:
      versionOK = m.Resurrect.has_value();
      break;
    case kManifestWatchCheck:
      versionOK = !m.Resurrect && m.WatchCheck && m.Source == "watch";
      break;
    case kManifestIdentityMismatch:
      versionOK = !m.Resurrect && !m.IdentityMismatch.empty();
      break;
    default:
      break;
  }
  if (!versionOK) return Fail(invalid);
  // The watch fields belong to one version alone; in any other they refuse the manifest.
  if (m.Version != kManifestWatchCheck && (m.WatchCheck || !m.WatchError.empty())) {
    return Fail(invalid);
  }
  if (!m.VolumePhase.empty()) return Fail(invalid);
  if (m.ID <= 0 || m.ID != name_id) return Fail(invalid);
  if (!m.Identity || !m.GraveID) return Fail(invalid);
  // A purge time equal to the burial time is refused as well.
  if (IsZero(m.BuriedAt) || m.PurgeAt <= m.BuriedAt) return Fail(invalid);
  if (m.Size != 0 || (m.Reason != "bury" && m.Reason != "expired")) return Fail(invalid);

  // Children and contained IDs are allowed only for a directory, each ID once and never the
  // burial's own. Contained IDs must also be among the children: with children 4 and 5, a list of
  // 4 passes, while 6 or a second 4 is refused.
  std::set<int64_t> childIDs;
  for (const auto& child : m.Children) {
    if (!m.IsDir || child.ID <= 0 || child.ID == m.ID || childIDs.count(child.ID) ||
        !child.Identity) {
      return Fail(Error("invalid contained identity snapshot"));
    }
    childIDs.insert(child.ID);
  }
  std::set<int64_t> contained;
  for (int64_t id : m.Contains) {
    if (!m.IsDir || id <= 0 || id == m.ID || contained.count(id) || !childIDs.count(id)) {
      return Fail(Error("invalid contained lifespan IDs"));
    }
    contained.insert(id);
  }

  // The checks above make these dereferences valid. The order is the object, its grave, then the
  // children as the manifest lists them.
  std::vector<fs::Identity> ids{*m.Identity, *m.GraveID};
  for (const auto& child : m.Children) ids.push_back(*child.Identity);
  return ids;
}

Error validateManifestName(std::string_view name, const ledger::Burial& burial) {
  // Burial 12 needs the name "12-", its time text, "-" and exactly six hex digits. The ID is
  // compared as printed, so a name with leading zeros fails here though manifestNameID reads it.
  std::string prefix = fmt::format("{}-{}-", burial.ID, graveTimeText(burial.BuriedAt));
  bool nameOK = name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix;
  for (std::size_t i = prefix.size(); nameOK && i < name.size(); ++i) {
    nameOK = IsHexDigit(name[i]);
  }
  if (!nameOK) return Error("manifest name does not match its burial ID and time");

  const Error paths("manifest paths do not match its grave name");
  if (!pathutil::IsAbs(burial.Path) || !pathutil::IsAbs(burial.Grave)) return paths;
  std::string graveDir = pathutil::Dir(burial.Grave);
  // The name comes without ".json", so it must equal the name of the grave directory beside the
  // manifest.
  if (!pathcheck::SamePath(pathutil::Base(graveDir), name)) return paths;
  // A buried object keeps its own name inside the grave.
  if (!pathcheck::SamePath(pathutil::Base(burial.Grave), pathutil::Base(burial.Path))) {
    return paths;
  }
  return Error();
}

// Normalises the identities in place, so the caller goes on with the normalised ones; after a
// refusal the list may be changed in part.
Error validateManifestIdentities(std::vector<fs::Identity>& identities,
                                 const ledger::Burial& burial) {
  auto grave = pathutil::Abs(burial.Grave);
  if (!grave) return grave.error();
  const std::string graveRoot = pathutil::VolumeRoot(*grave);
  const Error invalid("invalid manifest object identity");
  for (fs::Identity& id : identities) {
    id = id.Normalized();
    // The length is measured after normalising, so it is the normalised form that must have 32 hex
    // digits.
    if (id.FileID.size() != 32) return invalid;
    for (char c : id.FileID) {
      if (!IsHexDigit(c)) return invalid;
    }
    if (!pathutil::IsAbs(id.Volume)) return invalid;
    auto volume = pathutil::Abs(id.Volume);
    if (!volume) return invalid;
    // Only the volume roots are compared: every object must be on the same volume as the grave.
    if (!pathcheck::SamePath(pathutil::VolumeRoot(*volume), graveRoot)) return invalid;
  }
  return Error();
}

}  // namespace yeld::lifecycle::internal
