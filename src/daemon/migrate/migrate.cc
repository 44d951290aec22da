#include "daemon/migrate/migrate.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifecycle/tracking/register.h"
#include "integrate/settings/settings.h"
#include "registration/engine.h"

namespace yeld::daemon {

Error SwitchAutoOff(const lifecycle::Service& service, const procrun::Env& env) {
  auto path = config::Path(env);
  if (!path) return path.error();
  std::error_code ec;
  // The path is UTF-8, which Windows's narrow file names are not.
  const std::filesystem::path file(std::u8string(path->begin(), path->end()));
  if (!std::filesystem::exists(file, ec)) return Error();
  config::Loaded loaded = config::Load(env);
  if (loaded.err) return loaded.err;
  if (loaded.Config.Proposals.Mode == "off") return Error();
  // The mode as written, which the defaults fill in when the key is absent.
  const std::string previous = loaded.Config.Proposals.Mode;
  integrate::Read plan = integrate::PlanProposalsModeConfig(*path, "off");
  if (plan.err) return plan.err;
  // The backup goes to the data directory's integration-backups folder, which the tick prunes
  // after 30 days, so nothing of the migration has to be tracked by the ledger.
  integrate::Read base = integrate::ReadDataBackupBase(service.Store.Home, *path);
  if (base.err) return base.err;
  plan.change.backup = std::make_shared<integrate::Change>(std::move(base.change));
  if (Error err = integrate::Apply({plan.change})) return err;
  Error recorded = service.Store.Record({ledger::Event{
      lifecycle::now(service), "settings", 0, *path,
      fmt::format("automatic registration is now off by default (was {}); turn it on in Settings "
                  "or with [proposals] mode",
                  previous)}});
  return recorded;
}

Error SpareDependencies(const lifecycle::Service& service) {
  auto hot = service.Store.ReadHot();
  if (!hot) return hot.error();
  std::vector<std::string> refs;
  for (const ledger::Item& item : hot->Items) {
    if (item.Source == "watch" || item.Project.empty()) continue;
    if (item.Source != "rule" && item.Source != "session" && item.Source != "proposal") continue;
    if (registration::NeverAutomatic(item.Project, item.Path).empty()) continue;
    refs.push_back(fmt::format("#{}", item.ID));
  }
  if (refs.empty()) return Error();
  lifecycle::ItemResults canceled = lifecycle::Cancel(service, refs);
  std::vector<Error> errs = {canceled.err};
  for (const auto& r : canceled.results) {
    if (!r.Error.empty()) errs.push_back(Errorf("{}: {}", r.Ref, r.Error));
  }
  return Join(std::move(errs));
}

}  // namespace yeld::daemon
