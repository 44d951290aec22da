// On Linux a path is shown through the file manager's org.freedesktop.FileManager1 interface on
// the session bus, which opens the folder with the object selected; where no file manager offers
// it, the folder is opened with xdg-open. Each attempt is bounded in time.
#include <chrono>

#include <fmt/format.h>

#include "core/fs/fs.h"
#include "gui/reveal.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"

namespace yeld::gui {

namespace {

constexpr std::chrono::seconds kLimit{10};

Error run(std::string_view program, std::vector<std::string> args) {
  const procrun::Env& env = procrun::ProcessEnv();
  auto path = procrun::LookPath(program, env);
  if (!path) return path.error();
  procrun::Command cmd{.path = *path, .args = std::move(args), .env = env.Entries()};
  cmd.timeout = kLimit;
  procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
  return out.error;
}

}  // namespace

Error RevealPath(const std::string& path) {
  Error viaBus = run("gdbus", {"call", "--session", "--timeout", "5", "--dest",
                               "org.freedesktop.FileManager1", "--object-path",
                               "/org/freedesktop/FileManager1", "--method",
                               "org.freedesktop.FileManager1.ShowItems",
                               fmt::format("['{}']", FileURI(path)), ""});
  if (!viaBus) return Error();
  Error viaOpen = run("xdg-open", {pathutil::Dir(path)});
  if (!viaOpen) return Error();
  return Errorf("open folder of {}: {}", path, viaOpen.Message());
}

Error OpenSettingsURI(std::string_view) {
  return Wrap(fs::ErrUnsupported, "developer settings");
}

}  // namespace yeld::gui
