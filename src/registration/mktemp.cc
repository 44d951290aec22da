// Temporary directories that carry a lifespan from the moment they exist: in the project's
// private .yeld/tmp folder inside a Git project, else in the system's temporary folder.
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/ledger/datadir.h"
#include "core/lifecycle/tracking/register.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"
#include "project/hostfs.h"
#include "registration/engine.h"
#include "registration/internal.h"

namespace yeld::registration {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kMaxTempName = 128;
constexpr size_t kMaxMetadata = 4096;

stdfs::path Native(const std::string& utf8) { return stdfs::u8path(utf8); }

// A folder the directory is made through must be a directory of its own, not a link planted to
// lead elsewhere.
Error PlainDirectory(const std::string& path) {
  auto kind = project::hostfs::Lstat(path);
  if (!kind) return kind.error();
  if (*kind != project::hostfs::Kind::Directory) {
    return Errorf("mktemp: {} is not a plain directory", Quote(path));
  }
  return Error();
}

// Makes the folder and its missing parents, then checks it is a plain directory.
Error MakeParent(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(Native(path), ec);
  if (ec) return Errorf("mkdir {}: {}", path, ec.message());
  return PlainDirectory(path);
}

Error ContextDone(const lifecycle::Service& s) {
  const Context ctx = lifecycle::storeContext(s);
  return ctx.Err();
}

}  // namespace

TempDir Engine::MkTemp(Duration lifespan, const std::string& name, const std::string& cwd,
                       const std::string& session) {
  TempDir out;
  auto abs = pathutil::Abs(cwd);
  if (!abs) {
    out.err = abs.error();
    return out;
  }
  auto kind = project::hostfs::Stat(*abs);
  if (!kind) {
    out.err = Wrap(kind.error(), "mktemp cwd must be an existing directory");
    return out;
  }
  if (*kind == project::hostfs::Kind::Missing) {
    out.err = Errorf("mktemp cwd must be an existing directory: stat {}: no such file or directory",
                     *abs);
    return out;
  }
  if (*kind != project::hostfs::Kind::Directory) {
    out.err = Errorf("mktemp cwd {} is not a directory", Quote(*abs));
    return out;
  }
  if (session.size() > kMaxMetadata) {
    out.err = Errorf("session exceeds {} bytes", kMaxMetadata);
    return out;
  }
  if (name.size() > kMaxTempName) {
    out.err = Error("temporary directory name exceeds 128 bytes");
    return out;
  }
  if ((out.err = ContextDone(Svc))) return out;
  const std::string prefix = CleanTempName(name) + "-";

  auto found = project::FindContext(Context(), *abs, Tools);
  if (!found) {
    out.err = found.error();
    return out;
  }
  std::string root;
  std::string parent;
  if (found->found) {
    if ((out.err = ContextDone(Svc))) return out;
    root = found->Project.Root;
    const std::string private_dir = pathutil::Join({root, ".yeld"});
    // A .yeld planted as a link would lead the directory elsewhere.
    auto planted = project::hostfs::Lstat(private_dir);
    if (!planted) {
      out.err = planted.error();
      return out;
    }
    if (*planted != project::hostfs::Kind::Missing) {
      if ((out.err = PlainDirectory(private_dir))) return out;
    }
    if (Error err = found->Project.Ensure()) {
      out.err = Wrapf(err, "prepare {}", private_dir);
      return out;
    }
    parent = pathutil::Join({private_dir, "tmp"});
  } else {
    auto temp = tempDir ? tempDir() : internal::SystemTemp();
    if (!temp) {
      out.err = temp.error();
      return out;
    }
    parent = *temp;
  }
  if ((out.err = ContextDone(Svc))) return out;
  if ((out.err = MakeParent(parent))) return out;

  std::string made;
  for (int attempt = 0; made.empty(); ++attempt) {
    auto part = internal::RandomPart();
    if (!part) {
      out.err = part.error();
      return out;
    }
    const std::string candidate = pathutil::Join({parent, prefix + *part});
    // Owner-only from the start: on a shared machine nobody else may look into, or plant
    // anything in, a scratch folder made in the system's temporary folder.
    auto fresh = project::hostfs::MakeNewDir(candidate);
    if (!fresh) {
      out.err = fresh.error();
      return out;
    }
    if (*fresh) {
      made = candidate;
    } else if (attempt >= 16) {
      out.err = Errorf("mkdir {}: the name is taken", candidate);
      return out;
    }
  }

  lifecycle::AddOptions add;
  add.ExpiresAt = now() + lifespan;
  add.Source = "mktemp";
  add.Project = root;
  add.Session = session;
  lifecycle::AddResults added = lifecycle::Add(Svc, {made}, add);
  Error failure;
  if (added.results.empty()) {
    failure = added.err ? added.err : Error("the directory was not registered");
  } else if (!added.results.front().Error.empty() || !added.results.front().Item) {
    const std::string& text = added.results.front().Error;
    failure = Error(text.empty() ? "the directory was not registered" : text);
  } else {
    out.Path = made;
    out.Item = added.results.front().Item;
    out.err = added.err;
    return out;
  }
  std::error_code removed;
  stdfs::remove(Native(made), removed);
  if (removed) {
    out.Path = made;
    out.err = Error(fmt::format("{}\nrollback temporary directory {}: {}", failure.Message(), made,
                                removed.message()),
                    {failure});
    return out;
  }
  out.err = failure;
  return out;
}

}  // namespace yeld::registration
