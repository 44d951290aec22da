// The production back end: the service of the application assembly, the configuration folder
// and the programs beside the window.
#include "gui/open.h"

#include "app/instance.h"
#include "app/open.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "userdirs/userdirs.h"

namespace yeld::gui {

std::pair<std::string, std::string> companionExecutables(const std::string& folder) {
  const std::string daemon = app::platform::DaemonFileName();
  const std::string suffix = daemon.ends_with(".exe") ? ".exe" : "";
  return {pathutil::Join({folder, "yeld" + suffix}), pathutil::Join({folder, daemon})};
}

Result<std::unique_ptr<API>> Open(const procrun::Env& env) {
  auto service = app::Open(env);
  if (!service) return Fail(service.error());
  const userdirs::Dir config = userdirs::Config(env);
  if (config.err) return Fail(config.err);
  auto self = procrun::SelfExecutable();
  if (!self) return Fail(self.error());
  auto [yeld, yeldd] = companionExecutables(pathutil::Dir(*self));
  auto engine = std::make_shared<registration::Engine>(registration::Engine::For(*service));
  Dependencies deps;
  deps.Engine = engine;
  deps.Service = &engine->Svc;
  deps.ConfigDir = config.path;
  deps.Executable = yeld;
  deps.Daemon = yeldd;
  auto api = API::New(std::move(deps));
  if (!api) return Fail(api.error());
  (*api)->MarkConfigLoaded();
  return api;
}

}  // namespace yeld::gui
