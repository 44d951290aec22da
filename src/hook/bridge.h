// The bridge protocol, version 1: the request that the system's own plugins send for hosts
// without a hook mechanism of their own, and its dialect.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hook/hook.h"
#include "jsonio/codec.h"

namespace yeld::hook {

struct BridgeRequest {
  std::int64_t Version = 0;
  std::string Agent, Event, HostEvent, Tool, Session, Cwd, Source, Command, Shell;
  bool Local = false;
  std::optional<bool> Success;
  std::vector<std::string> Paths;
  bool ContextDelivery = false;
  std::string SkipReason;
};

// Refuses a request of another version, for another host than the invocation's, of an event
// outside the six, or of another event than the invocation names.
Error validateBridgeRequest(std::string_view host, std::string_view event, const BridgeRequest& req);

// Acts only on what the plugin asserts: a pre-tool event without a confirmed local directory or
// shell is handed on with a skip reason, every other unconfirmed event is refused. Answers
// {"version":1,...} with the result's fields by event; the fallback is {"version":1}.
class BridgeAdapter : public Adapter {
 public:
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override;
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override;
  std::string Fallback(const Event& event) const override;
};

// The hosts reached over the bridge: cline, hermes, kilocode, omp, openclaw, opencode, pi.
std::vector<Agent> BridgeAgents();

}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::BridgeRequest> {
  using T = hook::BridgeRequest;
  static constexpr auto fields = std::tuple{
      Field("version", &T::Version),     Field("agent", &T::Agent),
      Field("event", &T::Event),         Field("host_event", &T::HostEvent),
      Field("tool", &T::Tool),           Field("session", &T::Session),
      Field("cwd", &T::Cwd),             Field("source", &T::Source),
      Field("command", &T::Command),     Field("shell", &T::Shell),
      Field("local", &T::Local),         Field("success", &T::Success),
      Field("paths", &T::Paths),         Field("context_delivery", &T::ContextDelivery),
      Field("skip_reason", &T::SkipReason)};
};
}  // namespace yeld::jsonio
