// One member edit of a host's configuration file, planned and applied through the integration
// engine (read, edit keeping every other byte, compare again, back up, write, flush, rename),
// beside reading and rewriting the same file with cp and sync. Files of 1 MiB in JSON with
// comments and in YAML, each laid out and on one line as programs write it; the ratio is printed
// per format.
//
//   yeld_integrate_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integrate/engine/engine.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The size is tested before each append, so the text runs slightly past `size` and no entry is cut
// short.
std::string jsonc(size_t size) {
  std::string s = "// generated settings\n{\n";
  for (int i = 0; s.size() < size; ++i) {
    s += fmt::format("  // note {}\n  \"key{}\": {{\"on\": true, \"list\": [1, 2, 3], \"name\": \"value {}\"}},\n", i, i, i);
  }
  return s + "  \"last\": 0,\n}\n";
}

// Every key brings its own comma, so the closing "last" member needs none:
// {"key0":0,"key1":1,"last":0}.
std::string oneLine(size_t size) {
  std::string s = "{";
  for (int i = 0; s.size() < size; ++i) s += fmt::format("\"key{}\":{},", i, i);
  return s + "\"last\":0}";
}

// The long flow mapping is the value of one root key, so the root itself stays a block mapping.
std::string yamlFlow(size_t size) {
  std::string s = "settings: {";
  for (int i = 0; s.size() < size; ++i) s += fmt::format("key{}: {}, ", i, i);
  return s + "last: 0}\n";
}

std::string yaml(size_t size) {
  std::string s = "# generated settings\n";
  for (int i = 0; s.size() < size; ++i) {
    s += fmt::format("key{}:  # note {}\n  on: true\n  list: [1, 2, 3]\n  name: value {}\n", i, i, i);
  }
  return s + "last: 0\n";
}

// Opening with "wb" truncates, which matters because both formats of one extension share a file
// name: the second starts from its own text.
void write(const stdfs::path& p, const std::string& bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper middle
// value: {1, 2, 3, 4} yields 3. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns -1 when the program is not on the PATH, 1 when the runner reports an error, otherwise 0.
int run(const char* program, const std::vector<std::string>& args) {
  auto path = procrun::LookPath(program, procrun::ProcessEnv());
  if (!path) return -1;
  procrun::Command cmd;
  cmd.path = *path;
  cmd.args = args;
  procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
  return out.error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, so at least one round runs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("yeld-integrate-bench-{}", ::getpid());
  stdfs::remove_all(base);
  stdfs::create_directories(base);
  struct Format {
    const char* label;
    const char* name;
    const char* ext;
    std::string text;
  } formats[] = {{"jsonc", "jsonc", "json", jsonc(1 << 20)},
                 {"jsonc, one line", "jsonc", "json", oneLine(1 << 20)},
                 {"yaml", "yaml", "yaml", yaml(1 << 20)},
                 {"yaml, one line", "yaml", "yaml", yamlFlow(1 << 20)}};
  int failed = 0;
  for (const Format& f : formats) {
    const stdfs::path file = base / fmt::format("settings.{}", f.ext);
    const stdfs::path copy = base / fmt::format("copy.{}", f.ext);
    // Written once per format, not per round: round 0 adds the member, and later rounds replace
    // its value. The round number inside makes each edit differ from what the file already holds.
    write(file, f.text);
    std::vector<double> ours, peer, planned;
    for (int r = 0; r < rounds; ++r) {
      // Backups beside the file are removed between rounds so every round makes the first one.
      stdfs::remove(file.string() + ".bak");
      auto t0 = Clock::now();
      integrate::Read plan = integrate::PlanConfigEdits(
          integrate::Scope{}, file.string(), f.name,
          {{{"velmoria"}, fmt::format(R"({{"command":"yeld","round":{}}})", r)}});
      auto tp = Clock::now();
      // A failed plan supplies the error itself, and Apply is then not called.
      Error err = plan.err ? plan.err : integrate::Apply({plan.change});
      auto t1 = Clock::now();
      // Recorded before the error check, so this list can be one longer than `ours`, but never
      // empty when `ours` has a sample.
      planned.push_back(std::chrono::duration<double, std::milli>(tp - t0).count());
      if (err) {
        std::fprintf(stderr, "%s: %s\n", f.label, err.Message().c_str());
        ++failed;
        break;
      }
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      auto t2 = Clock::now();
      // The peer's time includes the PATH lookups and the start of two processes. It copies the
      // file as the engine has just left it.
      int rc = run("cp", {"--", file.string(), copy.string()});
      if (rc == 0) rc = run("sync", {"--", copy.string()});
      auto t3 = Clock::now();
      if (rc != 0) {
        std::fprintf(stderr, "cp or sync failed\n");
        ++failed;
        break;
      }
      peer.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    // A failure in the first round leaves a list without samples, which median cannot take. After
    // a later failure the finished rounds are still printed, though the exit status is 1.
    if (ours.empty() || peer.empty()) continue;
    // A ratio above 1 means the engine was slower: 6 ms against 4 ms prints 1.50x.
    const double a = median(ours), b = median(peer);
    std::printf("%-15s 1 MiB, one member: engine %.2f ms (planning %.2f ms), cp+sync %.2f ms, "
                "ratio %.2fx\n",
                f.label, a, median(planned), b, a / b);
  }
  stdfs::remove_all(base);
  return failed ? 1 : 0;
}
