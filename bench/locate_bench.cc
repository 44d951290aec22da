// Locating one moved file by its identity in a project of 100k files, against `find -inum` over
// the same tree. Prints the medians and yeld's time over find's.
//   yeld_locate_bench [files]   (100000 by default)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "posixfs/posixfs.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  const char* tmp = std::getenv("YELD_BENCH_DIR");
  stdfs::path root = stdfs::path(tmp ? tmp : "/tmp") / fmt::format("yeld-locate-bench-{}", ::getpid());
  stdfs::create_directories(root);
  // 100 files a folder, folders 10 to a parent: a project as deep as a real one.
  for (long i = 0; i < files; ++i) {
    const long folder = i / 100;
    // Formatted, as g++ 12's -O3 misreads these concatenations as overlapping copies.
    stdfs::path dir = root / fmt::format("d{}", folder / 10) / fmt::format("e{}", folder % 10);
    if (i % 100 == 0) stdfs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{}.txt", i)) << "x";
  }
  const stdfs::path recorded = root / "d0" / "e0" / "f0.txt";
  yeld::posixfs::FS fs;
  auto id = fs.Identify(recorded.string());
  if (!id) {
    std::fprintf(stderr, "identify: %s\n", id.error().Message().c_str());
    return 1;
  }
  // Moved to the folder the search reaches last is not knowable; the deepest last folder will do.
  const long last = (files - 1) / 100;
  const stdfs::path moved =
      root / ("d" + std::to_string(last / 10)) / ("e" + std::to_string(last % 10)) / "moved.txt";
  stdfs::rename(recorded, moved);
  struct stat st {};
  ::lstat(moved.c_str(), &st);

  std::vector<double> ours, find;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    auto found = fs.LocateNear(*id, {root.string(), recorded.string()});
    auto t1 = Clock::now();
    if (!found || *found != moved.string()) {
      std::fprintf(stderr, "locate: %s\n", found ? found->c_str() : found.error().Message().c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    const std::string cmd = "find '" + root.string() + "' -xdev -inum " + std::to_string(st.st_ino) +
                            " -print -quit > /dev/null";
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    t1 = Clock::now();
    find.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  stdfs::remove_all(root);
  const double a = median(ours), b = median(find);
  std::printf("locate one moved file among %ld files: yeld %.1f ms, find -inum %.1f ms, ratio %.2f\n",
              files, a, b, a / b);
  return 0;
}
