// The notification switches are saved at once, without a preview: the five keys of
// [notifications] are set in config.toml keeping every other byte of it, through the integration
// engine, which writes the file only if it still reads as it did when the edit was made.
#include <fmt/format.h>

#include "gui/api.h"
#include "integrate/settings/settings.h"
#include "integrate/toml/toml.h"

namespace yeld::gui {

namespace {
constexpr int64_t kMaxMilestoneMB = 1048576;
}

Result<NotificationSettings> API::UpdateNotifications(const NotificationSettings& settings) {
  if (settings.SpaceMilestoneMB < 1 || settings.SpaceMilestoneMB > kMaxMilestoneMB) {
    return Fail(Errorf("notifications.space_milestone_mb must be between 1 and {}",
                       kMaxMilestoneMB));
  }
  std::lock_guard lock(mu_);
  const std::string path = configPath();
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  integrate::Read r = integrate::PlanConfigValue(path, "notifications", "enabled", b(settings.Enabled));
  if (r.err) return Fail(r.err);
  std::string text = r.change.Action == "unchanged"
                         ? (r.change.existed ? r.change.orig : std::string(config::Template()))
                         : r.change.data;
  const std::pair<const char*, std::string> rest[] = {
      {"upcoming_digest", b(settings.UpcomingDigest)},
      {"attention_alerts", b(settings.AttentionAlerts)},
      {"space_milestones", b(settings.SpaceMilestones)},
      {"space_milestone_mb", fmt::format("{}", settings.SpaceMilestoneMB)},
  };
  for (const auto& [key, value] : rest) {
    auto edited = integrate::SetConfigValue(text, "notifications", key, value);
    if (!edited) return Fail(edited.error());
    text = std::move(*edited);
  }
  if (config::Loaded checked = config::Parse(text, path); checked.err) return Fail(checked.err);
  const bool same = r.change.existed && text == r.change.orig;
  if (!same) {
    integrate::SetIntegrationData(r.change, std::move(text));
    if (Error err = integrate::Apply({r.change})) return Fail(err);
  }
  ConfigRead now = readConfig();
  if (now.err) return Fail(now.err);
  const config::Notifications& n = now.config.Notifications;
  return NotificationSettings{n.Enabled, n.UpcomingDigest, n.AttentionAlerts, n.SpaceMilestones,
                              n.SpaceMilestoneMB};
}

}  // namespace yeld::gui
