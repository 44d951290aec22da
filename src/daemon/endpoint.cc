#include "daemon/endpoint.h"

#include "daemonipc/server.h"
#include "errors/quote.h"
#include "listing/listing.h"

namespace yeld::daemon {

Result<std::string> PrintList(const lifecycle::Service& service, const std::string& language,
                              bool json, Duration stable_window) {
  if (language != "en" && language != "ja" && language != "zh-CN" && language != "zh-TW") {
    return Fail(Error("unsupported language " + Quote(language)));
  }
  auto state = service.Store.ReadActiveView();
  if (!state) return Fail(state.error());
  std::string out;
  if (Error err = listing::Write(&out, state->Items, lifecycle::now(service), language, json,
                                 stable_window)) {
    return Fail(err);
  }
  return out;
}

Result<std::function<Error()>> ServeHookEndpoint(const lifecycle::Service& service, Log& log,
                                                 const procrun::Env& env) {
  if (env.Get("YELD_TEST_NO_RESIDENT_IPC") == "1") return std::function<Error()>();
  // The store as the resident holds it, with its replay cache, so that the quiet test sees the
  // daemon's last replay.
  const ledger::Store store = service.Store;
  daemonipc::ServeOptions options;
  options.list = [service](const daemonipc::ListRequest& r) {
    return PrintList(service, r.Language, r.JSON, std::chrono::nanoseconds(r.StableWindow));
  };
  auto stop = daemonipc::Serve(
      store.Home,
      [store](const std::vector<ledger::Observation>& rows) { return store.AcceptObservations(rows); },
      [store] { return store.NoticesQuiet(); }, std::move(options));
  if (!stop) {
    log.Line("hook endpoint unavailable, hooks register directly: " + stop.error().Message());
    return std::function<Error()>();
  }
  return std::move(*stop);
}

}  // namespace yeld::daemon
