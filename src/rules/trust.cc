/*
 * Decides whether a rules file may take effect by comparing the SHA-256 of its current bytes with
 * a digest kept in a JSON trust file, and adds or removes those records. Check resolves the path,
 * reads and hashes the rules and looks up the record; if the file is gone, it searches for a
 * record left behind. Trust and Untrust read, change and rewrite the trust file under one lock
 * file, because overlapping changes could otherwise lose a record. Errors travel beside the state,
 * so a caller must test the error before relying on the status.
 */
#include "rules/trust.h"

#include <map>

#include "config/platform_file.h"
#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "hashing/sha256.h"
#include "jsonio/value.h"
#include "project/hostfs.h"
#include "rules/rules.h"
#include "userdirs/paths.h"
#include "userdirs/text.h"

namespace yeld::rules {
namespace {

namespace hostfs = project::hostfs;

struct Record {
  std::string sha256;
  std::string trusted_at;
};

// The defaults stand for a trust file that does not exist yet. The map keeps names sorted, so
// rewriting unchanged records gives the same order.
struct TrustFile {
  int64_t version = 2;
  std::map<std::string, Record> trusted;
};

bool NotExist(const Error& e) { return Is(e, fs::ErrNotFound); }

// Gives the name a record is filed under, so that different spellings of one path share a record.
// It fails for a missing file; RevocationPath covers that case.
Result<std::string> RulePath(std::string_view path) {
  auto abs = userdirs::AbsPath(path);
  if (!abs) return abs;
  return hostfs::RealPath(*abs);
}

// Names a file that may be gone by resolving its folder and putting the last name back. If /link
// leads to /real, a deleted /link/.yeldrules becomes /real/.yeldrules, the name its record was
// stored under. When the folder cannot be resolved either, the absolute path has to do.
Result<std::string> RevocationPath(std::string_view path) {
  auto real = RulePath(path);
  if (real) return real;
  if (!NotExist(real.error())) return real;
  auto abs = userdirs::AbsPath(path);
  if (!abs) return abs;
  auto parent = hostfs::Resolve(userdirs::ParentPath(*abs));
  if (!parent) return *abs;
  return userdirs::JoinPath(*parent, userdirs::BaseName(*abs));
}

// A missing file gives an empty version 2 store, which lets the first Trust work. Damaged content
// is an error instead, so callers stop before WriteTrust could replace it with an almost empty
// file.
Result<TrustFile> ReadTrust(const std::string& path) {
  TrustFile file;
  auto data = config::ReadRegularFile(path, kMaxFileBytes);
  if (!data) return Fail(data.error());
  if (!data->has_value()) return file;
  auto corrupt = [&](std::string why) { return Fail(Errorf("{} is corrupt: {}", path, why)); };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(**data);
  } catch (const nlohmann::json::exception&) {
    // Said as every other JSON file's fault is: where and what, without the parser's own tag.
    auto checked = jsonio::Parse(**data);
    return corrupt(checked ? std::string("invalid JSON") : checked.error().Message());
  }
  if (!j.is_object()) return corrupt("not a JSON object");
  // A file without a version member is in the first format, so the default of 2 must not survive
  // past this point.
  file.version = 1;
  if (auto v = j.find("version"); v != j.end() && !v->is_null()) {
    if (!v->is_number_integer()) return corrupt("version is not an integer");
    file.version = v->get<int64_t>();
  }
  if (auto t = j.find("trusted"); t != j.end() && !t->is_null()) {
    if (!t->is_object()) return corrupt("trusted is not an object");
    for (const auto& [name, rec] : t->items()) {
      if (!rec.is_object()) return corrupt("record " + Quote(name) + " is not an object");
      Record r;
      // A missing or non-string digest stays empty and equals no real SHA-256, so Check reports
      // the rules as changed, not trusted.
      if (auto s = rec.find("sha256"); s != rec.end() && s->is_string()) r.sha256 = *s;
      if (auto s = rec.find("trustedAt"); s != rec.end() && s->is_string()) r.trusted_at = *s;
      file.trusted[name] = r;
    }
  }
  // Version 1 records are dropped, but the number is kept so that Check can warn about it. The
  // next write stores version 2.
  if (file.version == 1) {
    file.trusted.clear();
  } else if (file.version != 2) {
    return Fail(Errorf("unsupported trust store version {}; review rules with yeld trust", file.version));
  }
  return file;
}

Error WriteTrust(const std::string& path, const TrustFile& file) {
  if (Error e = hostfs::MakeDirs(userdirs::ParentPath(path))) return e;
  nlohmann::ordered_json j;
  j["version"] = 2;
  j["trusted"] = nlohmann::ordered_json::object();
  for (const auto& [name, rec] : file.trusted) {
    j["trusted"][name] = {{"sha256", rec.sha256}, {"trustedAt", rec.trusted_at}};
  }
  // Flushed before it replaces the old file, so a crash never leaves a torn trust file.
  std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  Error e = fileio::WriteDurably(path, text);
  // An error of this kind counts as written, so Trust and Untrust go on to report the change as
  // made.
  if (e && fileio::IsCommitUnconfirmed(e)) return {};
  return Wrapf(e, "write {}", path);
}

// The folder is made first because the lock file lives in it. op's return type must be a Result,
// so that a failure to lock can be returned in the same form as op's own failures.
template <class F>
auto Locked(const std::string& path, F&& op) -> decltype(op()) {
  using R = decltype(op());
  if (Error e = hostfs::MakeDirs(userdirs::ParentPath(path))) return R(Fail(e));
  auto release = fileio::LockFile(path + ".lock", true);
  if (!release) return R(Fail(release.error()));
  auto result = op();
  (*release)();
  return result;
}

// The trust file is JSON, whose member names are UTF-8: a path with other bytes would be stored
// with U+FFFD in their place and never be found again.
bool Utf8Path(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    size_t n = 0;
    // A bad byte decodes to U+FFFD with width 1, while a genuine U+FFFD in the path takes three
    // bytes, so the width tells them apart.
    if (DecodeRune(path, i, &n) == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

bool EnvOverride(const procrun::Env& env) {
  std::string v = env.Get("YELD_TRUST_PROJECT_RULES");
  return v == "1" || userdirs::AsciiLower(v) == "true";
}

// Tells a file without a record (absent) from one whose record outlived it (missing-trusted). The
// second must stand out, because it pauses registration.
Checked MissingState(const TrustStore& store, const std::string& q) {
  Checked out{FileState{q, "absent"}, {}};
  auto file = ReadTrust(store.Path);
  if (!file) {
    out.err = file.error();
    return out;
  }
  auto rev = RevocationPath(q);
  if (!rev) {
    out.err = rev.error();
    return out;
  }
  out.State.Path = *rev;
  for (const auto& [name, rec] : file->trusted) {
    if (name == *rev) {
      out.State.Status = "missing-trusted";
      return out;
    }
    // Catches a name that differs as text but means the same entry. A failure here is reported,
    // since answering absent could hide a remaining record.
    auto same = hostfs::SameDirectoryEntry(name, *rev);
    if (!same) {
      out.err = same.error();
      return out;
    }
    if (*same) {
      out.State.Status = "missing-trusted";
      return out;
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json FileStateJSON(const FileState& state) {
  nlohmann::ordered_json j;
  j["path"] = state.Path;
  j["status"] = state.Status;
  if (!state.SHA256.empty()) j["sha256"] = state.SHA256;
  if (!state.Warning.empty()) j["warning"] = state.Warning;
  return j;
}

// On an error Status stays empty unless the file was missing, while Path and, once the content was
// read, SHA256 are still filled in.
Checked TrustStore::Check(std::string_view rules_path) const {
  std::string p(rules_path);
  auto real = RulePath(p);
  if (!real) {
    if (NotExist(real.error())) return MissingState(*this, p);
    return Checked{FileState{p}, real.error()};
  }
  Checked out{FileState{*real}, {}};
  auto content = ReadFile(*real);
  if (!content) {
    out.err = content.error();
    return out;
  }
  // The file can vanish between resolving and reading; the answer is then the same as if it had
  // been missing from the start.
  if (!content->has_value()) return MissingState(*this, *real);
  // The hashed bytes stay in the state, so Trust parses exactly what the digest covers and not a
  // second reading.
  out.State.content = std::move(**content);
  out.State.SHA256 = hashing::Sha256Hex(out.State.content);
  // Tested before the trust file is read, so the override works even when that file is corrupt. A
  // missing rules file has already been handled above.
  if (EnvOverride(*env)) {
    out.State.Status = "env-override";
    return out;
  }
  auto file = ReadTrust(Path);
  if (!file) {
    out.err = file.error();
    return out;
  }
  // The version 1 records were cleared, so the lookup below ends in untrusted; the warning says
  // why.
  if (file->version == 1)
    out.State.Warning = "trust store format was upgraded; review the rules and run yeld trust again";
  auto rec = file->trusted.find(out.State.Path);
  if (rec == file->trusted.end()) {
    out.State.Status = "untrusted";
  } else {
    out.State.Status = rec->second.sha256 == out.State.SHA256 ? "trusted" : "changed";
  }
  return out;
}

// Check runs again inside the lock, because the rules or the records may have changed since the
// caller looked. Nothing is written until each test has passed, and a refusal comes back in
// state.err with the state found so far.
Checked TrustStore::Trust(std::string_view rules_path, std::string_view reviewed_digest) const {
  std::string p(rules_path);
  auto run = [&]() -> Result<Checked> {
    Checked state = Check(p);
    if (state.err) return state;
    if (state.State.Status == "absent" || state.State.Status == "missing-trusted") {
      state.err = Errorf("{} does not exist", p);
      return state;
    }
    if (!reviewed_digest.empty() && reviewed_digest != state.State.SHA256) {
      state.err = Errorf("{} changed after it was shown for review; nothing was trusted, run yeld trust again", p);
      return state;
    }
    if (auto parsed = Parse(state.State.content, p); !parsed) {
      state.err = parsed.error();
      return state;
    }
    if (!Utf8Path(state.State.Path)) {
      state.err = Errorf("{}: the trust file records only UTF-8 paths; nothing was trusted", p);
      return state;
    }
    // Under the environment override Check never opens the trust file, so a corrupt one is first
    // noticed here.
    auto file = ReadTrust(Path);
    if (!file) {
      state.err = file.error();
      return state;
    }
    // Trusting a path again overwrites its record; the other records are carried over.
    file->trusted[state.State.Path] = Record{state.State.SHA256, LocalRFC3339(clock->Now(), /*fraction=*/true)};
    if (Error e = WriteTrust(Path, *file)) {
      state.err = e;
      return state;
    }
    state.State.Status = "trusted";
    state.State.Warning.clear();
    return state;
  };
  auto result = Locked(Path, run);
  if (!result) return Checked{FileState{p}, result.error()};
  return *result;
}

// The file's identity is taken when it exists, but a missing file is no error, since its record
// may still need removing.
Result<bool> TrustStore::Untrust(std::string_view rules_path) const {
  auto r = RevocationPath(rules_path);
  if (!r) return Fail(r.error());
  std::optional<hostfs::FileKey> id;
  if (auto got = hostfs::IdentifyFollowing(*r)) {
    id = *got;
  } else if (!NotExist(got.error())) {
    return Fail(got.error());
  }
  return Locked(Path, [&]() -> Result<bool> {
    auto file = ReadTrust(Path);
    if (!file) return Fail(file.error());
    bool removed = false;
    // The loop does not stop at the first hit, because several names may lead to one file. erase
    // already returns the next position, so only a kept record advances the iterator.
    for (auto it = file->trusted.begin(); it != file->trusted.end();) {
      const std::string& k = it->first;
      bool drop = k == *r;
      if (!drop) {
        auto rev = RevocationPath(k);
        drop = rev && *rev == *r;
      }
      if (!drop) {
        auto kid = hostfs::IdentifyFollowing(k);
        if (id) {
          // Both numbers must agree, as a file number is unique only within its volume.
          drop = kid && kid->Serial == id->Serial && kid->FileID == id->FileID;
        } else if (!kid && NotExist(kid.error())) {
          // With both files gone there is no identity to compare, so their directory entries are
          // compared. If just one exists, the record stays.
          auto same = hostfs::SameDirectoryEntry(*r, k);
          if (!same) return Fail(same.error());
          drop = *same;
        }
      }
      if (drop) {
        it = file->trusted.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    if (Error e = WriteTrust(Path, *file)) return Fail(e);
    return removed;
  });
}

Error TrustStore::Inspect() const {
  auto file = ReadTrust(Path);
  return file ? Error() : file.error();
}

std::string PauseDiagnostic(std::string_view root, const Error& err, const FileState& state) {
  std::string file = state.Path.empty() ? userdirs::JoinPath(root, ".yeldrules") : state.Path;
  int line = 0;
  std::string kind;
  if (const ParseError* pe = As<ParseError>(err)) {
    line = pe->Line;
    kind = pe->Kind;
  } else {
    kind = (state.Status == "changed" || state.Status == "missing-trusted") ? state.Status : "read";
  }
  return fmt::format("Cairnbox: project {}; file {}; line {}; {}; automatic registration paused.",
                     Quote(root), Quote(file), line, kind);
}

}  // namespace yeld::rules
