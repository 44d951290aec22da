/*
 * Makes a uniquely named folder and registers it to expire. MkTemp checks its arguments, asks
 * FindContext whether cwd lies in a project, and takes the base folder from ProjectTemp or,
 * outside one, from options.temp_dir or SystemTemp. The folder is created there under
 * TempBaseName's stem and RandomPart's ending. Registration comes last, so when it fails the new
 * folder has to be removed again.
 */
#include "mcp/mktemp.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "core/ledger/datadir.h"
#include "core/lifecycle/tracking/register.h"
#include "errors/quote.h"
#include "project/project.h"

namespace yeld::mcp {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kMaxMetadata = 4096;
// Exactly 32 characters, which divides 256 evenly, so b % 32 favours none of them. One letter case
// keeps names distinct on file systems that ignore case.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Twelve characters of 5 bits each, so 60 random bits; byte 33 gives index 1, 'b'.
Result<std::string> RandomPart() {
  std::array<uint8_t, 12> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string out;
  for (uint8_t b : bytes) out.push_back(kAlphabet[b % 32]);
  return out;
}

// The folder exists as a directory of its own, not through a link.
Error RealDirectory(const stdfs::path& p) {
  // symlink_status looks at the entry itself; status would follow a link and report its target.
  std::error_code ec;
  const auto st = stdfs::symlink_status(p, ec);
  if (ec) return Errorf("mktemp: {}: {}", Quote(p.string()), ec.message());
  if (st.type() != stdfs::file_type::directory) {
    return Errorf("mktemp: {} is not a plain directory", Quote(p.string()));
  }
  return Error();
}

Result<std::string> ProjectTemp(const std::string& root) {
  const stdfs::path yeld = stdfs::path(root) / ".yeld";
  const stdfs::path tmp = yeld / "tmp";
  if (Error err = RealDirectory(yeld)) return Fail(err);
  std::error_code ec;
  stdfs::create_directory(tmp, ec);
  if (ec) return Fail(Errorf("mktemp: create {}: {}", Quote(tmp.string()), ec.message()));
  // create_directory reports no error when tmp already exists, even as a link to a directory, so
  // the result is checked again.
  if (Error err = RealDirectory(tmp)) return Fail(err);
  return tmp.string();
}

Result<std::string> SystemTemp() {
  std::error_code ec;
  const stdfs::path p = stdfs::temp_directory_path(ec);
  if (ec) return Fail(Errorf("mktemp: system temporary directory: {}", ec.message()));
  return p.string();
}

}  // namespace

// Works byte by byte, so the length never grows and a multi-byte character becomes several
// hyphens. "../a b" turns into "..-a-b" and then "a-b"; "..." leaves nothing and gives "tmp".
std::string TempBaseName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    out.push_back(keep ? c : '-');
  }
  const size_t first = out.find_first_not_of(".-");
  out = first == std::string::npos ? std::string() : out.substr(first);
  return out.empty() ? "tmp" : out;
}

TempFolder MkTemp(const lifecycle::Service& s, Duration lifespan, const std::string& name,
                  const std::string& cwd, const std::string& session, const TempOptions& options) {
  TempFolder out;
  std::error_code ec;
  // status follows links, so cwd may itself be a link to a directory.
  const auto st = stdfs::status(cwd, ec);
  if (ec || !stdfs::exists(st)) {
    const std::string cause = ec ? ec.message() : "no such file or directory";
    out.err = Errorf("mktemp cwd must be an existing directory: stat {}: {}", cwd, cause);
    return out;
  }
  if (!stdfs::is_directory(st)) {
    out.err = Errorf("mktemp cwd {} is not a directory", Quote(cwd));
    return out;
  }
  if (name.size() > kMaxTempName) {
    out.err = Error("temporary directory name exceeds 128 bytes");
    return out;
  }
  if (session.size() > kMaxMetadata) {
    out.err = Errorf("session exceeds {} bytes", kMaxMetadata);
    return out;
  }

  project::Tools tools;
  if (options.env != nullptr) tools.env = options.env;
  auto found = project::FindContext(lifecycle::storeContext(s), cwd, tools);
  if (!found) {
    out.err = found.error();
    return out;
  }
  // Stays empty outside a project, and is then registered as such.
  std::string root;
  Result<std::string> base = Fail(Error("mktemp: no folder"));
  if (found->found) {
    root = found->Project.Root;
    // A planted .yeld that leads elsewhere is refused before anything is made through it.
    const stdfs::path planted = stdfs::path(root) / ".yeld";
    if (stdfs::exists(stdfs::symlink_status(planted, ec))) {
      if (Error err = RealDirectory(planted)) {
        out.err = err;
        return out;
      }
    }
    if (Error err = found->Project.Ensure()) {
      out.err = err;
      return out;
    }
    // Must follow Ensure: ProjectTemp creates only tmp and fails if .yeld is absent.
    base = ProjectTemp(root);
  } else {
    base = options.temp_dir ? options.temp_dir() : SystemTemp();
  }
  if (!base) {
    out.err = base.error();
    return out;
  }

  const std::string stem = TempBaseName(name);
  stdfs::path folder;
  for (int attempt = 0; folder.empty(); ++attempt) {
    auto part = RandomPart();
    if (!part) {
      out.err = part.error();
      return out;
    }
    const stdfs::path candidate = stdfs::path(*base) / (stem + "-" + *part);
    // False with ec clear means the name is already a directory, so another random ending is
    // tried; a real error stops at once. Attempts 0 to 8 make nine tries in all.
    if (stdfs::create_directory(candidate, ec)) {
      folder = candidate;
    } else if (ec || attempt >= 8) {
      out.err = Errorf("mktemp: create {}: {}", Quote(candidate.string()),
                       ec ? ec.message() : "the name is taken");
      return out;
    }
  }
  stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);

  lifecycle::AddOptions add;
  // The lifespan counts from the service's clock, read after the folder exists.
  add.ExpiresAt = lifecycle::now(s) + lifespan;
  add.Source = "mktemp";
  add.Project = root;
  add.Session = session;
  lifecycle::AddResults added = lifecycle::Add(s, {folder.string()}, add);
  const bool registered = !added.results.empty() && added.results[0].Error.empty() &&
                          added.results[0].Item.has_value();
  if (registered) {
    out.path = folder.string();
    out.item = added.results[0].Item;
    // An error can accompany a successful registration; the folder is kept and the error passed on
    // with the item.
    out.err = added.err;
    return out;
  }
  Error failure = added.err;
  // The folder's own error is more specific than the call's, so it wins, as an Error object if
  // there is one and otherwise as text.
  if (!added.results.empty() && !added.results[0].Error.empty()) {
    failure = added.results[0].Err ? added.results[0].Err : Error(added.results[0].Error);
  }
  if (!failure) failure = Error("mktemp: the folder was not registered");
  std::error_code removed;
  // remove deletes only an empty directory, so anything put there meanwhile survives. The path is
  // then returned with both errors, telling the caller what was left behind.
  stdfs::remove(folder, removed);
  if (removed) {
    out.path = folder.string();
    out.err = Join({failure, Errorf("remove {}: {}", Quote(folder.string()), removed.message())});
    return out;
  }
  out.err = failure;
  return out;
}

}  // namespace yeld::mcp
