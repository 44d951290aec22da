// Writes the embedded payload tree out for the plugin tests: every file as embedded under
// <out>/raw, and under <out>/installed the plugin modules as the installer writes them (bridge
// templates spliced, inline settings filled in for the given executable and guard), with the
// bridge-based modules' settings files beside them.
//   yeld_payloads_extract <out> <absolute yeld> <guard: 0|1>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "integrate/payloads/payloads.h"

namespace {

namespace fs = std::filesystem;
using namespace yeld::payloads;

bool Write(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "write %s failed\n", file.string().c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <out> <absolute yeld> <guard: 0|1>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const std::string exe = argv[2];
  const bool guard = std::string_view(argv[3]) == "1";
  bool ok = true;
  for (const File& f : Files()) ok &= Write(out / "raw" / f.path, f.bytes);

  const fs::path installed = out / "installed";
  for (std::string_view path : {kClinePath, kKiloCodePath, kHermesPluginPath}) {
    auto settings = InlineSettings(exe, guard, path.ends_with(".py"));
    auto tmpl = Read(path);
    if (!settings || !tmpl) return 1;
    ok &= Write(installed / path, FillSettings(*tmpl, *settings));
  }
  auto runtime = RuntimeSettings(exe, guard);
  if (!runtime) return 1;
  struct Bridge {
    std::string_view path;
    std::string_view settings;
  };
  for (const Bridge& b : {Bridge{kOpenCodePath, "plugins/opencode/velmoria/opencode.json"},
                          Bridge{kPiPath, "plugins/pi/velmoria/pi.json"},
                          Bridge{kPiPath, "plugins/pi/velmoria/omp.json"},
                          Bridge{kOpenClawPath, "plugins/openclaw/runtime.json"}}) {
    auto spliced = PluginTemplate(b.path);
    if (!spliced) return 1;
    ok &= Write(installed / b.path, *spliced);
    ok &= Write(installed / b.settings, *runtime);
  }
  // The DeepSeek observer takes its executable from the harness's row configuration.
  auto observer = PluginTemplate(kDeepSeekObserverPath);
  if (!observer) return 1;
  ok &= Write(installed / kDeepSeekObserverPath, *observer);
  for (std::string_view path : {kOpenClawPackagePath, kOpenClawManifestPath, kHermesManifestPath}) {
    ok &= Write(installed / path, *Read(path));
  }
  return ok ? 0 : 1;
}
