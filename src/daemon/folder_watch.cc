#include "daemon/folder_watch.h"

#include <memory>
#include <thread>

#include "daemon/watcher.h"
#include "textutil/textutil.h"
#include "watch/task.h"

namespace yeld::daemon {

namespace {

class watcherSource final : public watch::ChangeSource {
 public:
  explicit watcherSource(std::unique_ptr<Watcher> w) : w_(std::move(w)) {}
  Error Add(const std::string& dir) override { return w_->Add(dir); }
  Error Remove(const std::string& dir) override {
    Error err = w_->Remove(dir);
    return Is(err, ErrNotWatched) ? Error() : err;
  }
  Result<std::vector<watch::FolderChange>> Next(std::chrono::milliseconds timeout) override {
    auto events = w_->Next(timeout);
    if (!events) return Fail(events.error());
    std::vector<watch::FolderChange> out;
    out.reserve(events->size());
    for (const ChangeEvent& ev : *events) out.push_back({ev.dir, ev.name, ev.overflow});
    return out;
  }
  void Interrupt() override { w_->Interrupt(); }
  Error Close() override { return w_->Close(); }

 private:
  std::unique_ptr<Watcher> w_;
};

}  // namespace

std::function<void()> StartFolderWatch(const lifecycle::Service& service, Log& log) {
  // Errors name the children of watched folders, whose names are anybody's bytes: escaped, so
  // that no name starts a log line of its own.
  auto report = [&log](const Error& err) { log.Line("watch: " + textutil::EscapeMessage(err)); };
  auto watcher = NewWatcher();
  if (!watcher) {
    report(watcher.error());
    return [] {};
  }
  auto source = std::make_shared<watcherSource>(std::move(*watcher));
  auto [ctx, cancel] = Context::WithCancel(service.Store.Context());
  lifecycle::Service svc = service;
  svc.Store = svc.Store.WithContext(ctx);
  auto thread = std::make_shared<std::thread>([source, svc, ctx = ctx, report] {
    watch::TaskOptions options;
    options.home = svc.Store.Home;
    options.report = report;
    if (Error err = watch::Run(ctx, *source, watch::LedgerPolicies(svc), options)) report(err);
  });
  return [source, thread, cancel = cancel] {
    cancel();
    source->Interrupt();
    if (thread->joinable()) thread->join();
  };
}

}  // namespace yeld::daemon
