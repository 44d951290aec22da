// Test material for bench/compare, made faster than the program itself could make it:
//
//   yeld_bench_fixture ledger <data dir> <work dir> <items> <burials> [--no-graves]
//       a data directory whose ledger tracks <items> paths under <work dir> (which need not
//       exist) and holds <burials> burials, written through the ledger; each grave is on disk
//       (a one-byte file in its own grave folder, its recorded identity the file's own) unless
//       --no-graves leaves the graveyard folder empty for commands that never open other graves
//   yeld_bench_fixture tree <dir> <files>
//       a folder of <files> one-byte files, 100 per subfolder
//   yeld_bench_fixture files <dir> <files>
//       <files> one-byte files f00000, f00001, ... directly in <dir>
//   yeld_bench_fixture named <files> <program> <argument>...
//       runs <program> with the arguments, an argument "{}" standing for the names of the first
//       <files> files of a flat folder: a shell's own expansion of a list of 10k names into a
//       command line costs more than some of the commands it starts, and would be timed as theirs
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "posixfs/posixfs.h"

namespace {

using namespace yeld;

Error makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", path, std::strerror(errno));
  }
  return Error();
}

Error makeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create {}: {}", path, std::strerror(errno));
  const bool written = ::write(fd, "x", 1) == 1;
  const int saved = errno;
  ::close(fd);
  if (!written) return Errorf("write {}: {}", path, std::strerror(saved));
  return Error();
}

Result<int> count(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return Fail(Errorf("not a count: {}", text));
  }
  return n;
}

Error tree(const std::string& root, int files, bool nested) {
  if (Error err = makeDir(root, 0755)) return err;
  std::string folder = root;
  for (int i = 0; i < files; ++i) {
    if (nested && i % 100 == 0) {
      folder = fmt::format("{}/d{:04}", root, i / 100);
      if (Error err = makeDir(folder, 0755)) return err;
    }
    const std::string name =
        nested ? fmt::format("{}/f{:02}", folder, i % 100) : fmt::format("{}/f{:05}", root, i);
    if (Error err = makeFile(name)) return err;
  }
  return Error();
}

Error ledgerDir(const std::string& home, const std::string& work, int items, int burials,
                bool graves_on_disk) {
  if (Error err = ledger::createDataDir(home)) return err;
  const std::string graveyard = home + "/graveyard";
  if (Error err = makeDir(graveyard, 0700)) return err;

  posixfs::FS native;
  auto volume = native.Identify(graveyard);
  if (!volume) return Wrap(volume.error(), "identify " + graveyard);
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());

  // The folders above the buried objects, as a burial records them: the objects of one folder
  // have one chain.
  std::vector<ledger::BurialParent> above;
  for (std::string folder = work + "/gone";;) {
    above.push_back(ledger::BurialParent{
        folder, fs::Identity{volume->Volume, volume->Serial,
                             fmt::format("fffffffd{:024x}", above.size() + 1)}});
    const size_t slash = folder.rfind('/');
    if (folder == "/" || slash == std::string::npos) break;
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
  }
  const ledger::ParentChain chain(std::move(above));

  std::vector<ledger::Burial> graves;
  graves.reserve(static_cast<size_t>(burials));
  for (int i = 1; i <= burials; ++i) {
    ledger::Burial b;
    b.ID = items + i;
    const std::string name = fmt::format("old{:06}.txt", i);
    const std::string folder = fmt::format("{}/{}-20260101T000000Z-{:06x}", graveyard, b.ID, i);
    b.Grave = folder + "/" + name;
    fs::Identity id{volume->Volume, volume->Serial, fmt::format("fffffffe{:024x}", i)};
    if (graves_on_disk) {
      if (Error err = makeDir(folder, 0700)) return err;
      if (Error err = makeFile(b.Grave)) return err;
      auto real = native.Identify(b.Grave);
      if (!real) return Wrap(real.error(), "identify " + b.Grave);
      id = *real;
    }
    b.Path = fmt::format("{}/gone/{}", work, name);
    b.Parents = chain;
    b.GraveID = id;
    b.Identity = id;
    b.LongNames = true;
    b.Size = 1;
    b.BuriedAt = now - std::chrono::hours(1);
    b.PurgeAt = now + std::chrono::hours(24 * 7) + std::chrono::seconds(i);
    b.Reason = "bury";
    b.Source = "cli";
    graves.push_back(std::move(b));
  }

  ledger::Store store;
  store.Home = home;
  return store.UpdateGraveyard([&](ledger::State& s) {
    if (!s.Items.empty() || !s.Burials.empty()) return Error("the data directory is not empty");
    for (int i = 1; i <= items; ++i) {
      ledger::Item item;
      item.ID = i;
      item.Rev = 1;
      item.Path = fmt::format("{}/d{:03}/f{:06}.log", work, i % 1000, i);
      // File IDs far above any inode this volume hands out, so no new file matches one.
      item.Identity = fs::Identity{volume->Volume, volume->Serial,
                                   fmt::format("ffffffff{:024x}", i)};
      item.CreatedAt = now;
      item.ExpiresAt = now + std::chrono::hours(1) + std::chrono::seconds(i);
      item.Source = "cli";
      s.Items.push_back(std::move(item));
    }
    s.Burials = std::move(graves);
    s.NextID = items + burials + 1;
    return Error();
  });
}

int usage() {
  std::fputs(
      "usage: yeld_bench_fixture ledger <data dir> <work dir> <items> <burials> [--no-graves]\n"
      "       yeld_bench_fixture tree <dir> <files>\n"
      "       yeld_bench_fixture files <dir> <files>\n"
      "       yeld_bench_fixture named <files> <program> <argument>...\n",
      stderr);
  return 2;
}

// Replaces this process by the program; returns only when it could not be started.
Error runNamed(int files, const std::vector<std::string>& command) {
  std::vector<std::string> args;
  for (const std::string& arg : command) {
    if (arg != "{}") {
      args.push_back(arg);
      continue;
    }
    for (int i = 0; i < files; ++i) args.push_back(fmt::format("f{:05}", i));
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return Errorf("run {}: {}", command[0], std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  Error err;
  if (args[0] == "ledger" && (args.size() == 5 || (args.size() == 6 && args[5] == "--no-graves"))) {
    auto items = count(args[3]);
    auto burials = count(args[4]);
    if (!items) err = items.error();
    else if (!burials) err = burials.error();
    else err = ledgerDir(args[1], args[2], *items, *burials, args.size() == 5);
  } else if ((args[0] == "tree" || args[0] == "files") && args.size() == 3) {
    auto files = count(args[2]);
    err = files ? tree(args[1], *files, args[0] == "tree") : files.error();
  } else if (args[0] == "named" && args.size() >= 3) {
    auto files = count(args[1]);
    err = files ? runNamed(*files, std::vector<std::string>(args.begin() + 2, args.end()))
                : files.error();
  } else {
    return usage();
  }
  if (err) {
    std::fprintf(stderr, "yeld_bench_fixture: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
