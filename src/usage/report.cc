// The --usage-report mode, apart from the observation so that a program that only observes does
// not bring the HTTP client along.
#include "config/config.h"
#include "usage/usage.h"
#include "userdirs/userdirs.h"

namespace yeld::usage {

void RunUsageReport(const ReportOptions& options) {
  const procrun::Env& env = options.env != nullptr ? *options.env : procrun::ProcessEnv();
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  Gate gate = UsageLanguage(env);
  if (!gate.allowed) return;
  userdirs::Dir data = userdirs::Data(env);
  if (data.err) return;
  config::Loaded loaded = config::Load(env);
  const std::string endpoint = loaded.Config.Telemetry.Endpoint;
  // Only a verified connection carries the report.
  if (loaded.err || !endpoint.starts_with("https://")) return;
  const std::string id = claimUsage(data.path, options.reservation, clock.Now());
  if (id.empty()) return;
  Report report{BuildArch(), options.channel, id, gate.language, BuildOS(), ReportVersion(options.version)};
  const Sender& sender = options.sender != nullptr ? *options.sender : PlatformSender();
  (void)sender.Send(Post{endpoint, ReportBody(report), options.ca_file});
}

}  // namespace yeld::usage
