#include "daemonipc/server.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemonipc/conn.h"

namespace yeld::daemonipc {

namespace {

struct admission {
  std::vector<ledger::Observation> rows;
  std::promise<Error> result;
};

// The admission queue. Shared with the committing task, which may outlive the server by the
// moment it takes to see that nothing is pending.
struct admissionQueue {
  Handler commit;
  std::mutex mu;
  std::vector<std::shared_ptr<admission>> pending;
  bool running = false;
};

void commitJobs(const Handler& commit, std::vector<std::shared_ptr<admission>>& jobs) {
  std::vector<ledger::Observation> all;
  for (const auto& job : jobs) all.insert(all.end(), job->rows.begin(), job->rows.end());
  Error err = commit(all);
  if (err && jobs.size() > 1) {
    // One bad request must not fail those that came with it.
    for (const auto& job : jobs) job->result.set_value(commit(job->rows));
    return;
  }
  for (const auto& job : jobs) job->result.set_value(err);
}

void commitLoop(const std::shared_ptr<admissionQueue>& q) {
  for (;;) {
    std::vector<std::shared_ptr<admission>> jobs;
    {
      std::lock_guard lock(q->mu);
      if (q->pending.empty()) {
        q->running = false;
        return;
      }
      jobs.swap(q->pending);
    }
    commitJobs(q->commit, jobs);
  }
}

Error admit(const std::shared_ptr<admissionQueue>& q, std::vector<ledger::Observation> rows) {
  auto job = std::make_shared<admission>();
  job->rows = std::move(rows);
  std::future<Error> result = job->result.get_future();
  bool inline_commit = false;
  {
    std::lock_guard lock(q->mu);
    q->pending.push_back(job);
    if (!q->running) {
      q->running = true;
      try {
        std::thread([q] { commitLoop(q); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had for now (the user's process limit): this connection's own task
        // commits, as the committing task would.
        inline_commit = true;
      }
    }
  }
  if (inline_commit) commitLoop(q);
  return result.get();
}

std::string reply(const Response& response) { return EncodeResponse(response).value_or(""); }

std::string refusal(std::string_view message) {
  Response r;
  r.Error = std::string(message);
  return reply(r);
}

struct server {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<admissionQueue> queue = std::make_shared<admissionQueue>();
  QuietTest quiet;
  ServeOptions options;
  std::mutex mu;
  std::condition_variable idle;
  std::size_t active = 0;
  std::thread accepting;

  // A server dropped without its stop callback called still stops cleanly.
  ~server() {
    if (!accepting.joinable()) return;
    listener->Close();
    accepting.join();
  }

  std::string answer(const Result<std::string>& frame) {
    if (!frame) return refusal(kInvalidRequest);
    auto request = DecodeRequest(*frame);
    if (!request || request->Version != kProtocolVersion) return refusal(kInvalidRequest);
    const std::size_t n = request->Observations ? request->Observations->size() : 0;
    if (request->List && n == 0 && options.list) {
      auto out = options.list(*request->List);
      Response r;
      if (out) {
        r.Output = std::move(*out);
      } else {
        r.Error = out.error().Message();
      }
      return reply(r);
    }
    if (request->List || n == 0 || n > kMaxObservations) return refusal(kInvalidRequest);
    Response r;
    if (Error err = admit(queue, std::move(*request->Observations))) {
      r.Error = err.Message();
      return reply(r);
    }
    r.Accepted = static_cast<int64_t>(n);
    r.Quiet = quiet ? quiet() : false;
    return reply(r);
  }

  void serveOne(std::unique_ptr<Conn> conn) {
    conn->SetDeadline(Context::Clock::now() + options.deadline);
    auto frame = readFrame(*conn, options.max_request);
    // The deadline covers the reply too: a client cut off by it is hung up on unanswered.
    if (!frame && Is(frame.error(), ErrDeadlineExceeded)) return;
    const std::string out = answer(frame);
    // A client that has gone, or let the deadline pass, misses its reply; what was committed
    // stays committed.
    if (!conn->WriteAll(out)) conn->CloseWrite();
  }

  void acceptLoop() {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) break;
      {
        std::lock_guard lock(mu);
        if (active >= options.max_connections) {
          (*conn)->SetDeadline(Context::Clock::now() + std::chrono::milliseconds(50));
          (void)(*conn)->WriteAll(refusal(kBusy));
          continue;
        }
        ++active;
      }
      // Owned by the connection's task once it runs, else by the refusal below.
      Conn* c = conn->release();
      try {
        std::thread([this, c] {
          serveOne(std::unique_ptr<Conn>(c));
          std::lock_guard lock(mu);
          if (--active == 0) idle.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // No thread for this client (the user's process limit): it is refused as one beyond the
        // limit is, and the server goes on.
        std::unique_ptr<Conn> refused(c);
        refused->SetDeadline(Context::Clock::now() + std::chrono::milliseconds(50));
        (void)refused->WriteAll(refusal(kBusy));
        std::lock_guard lock(mu);
        if (--active == 0) idle.notify_all();
      }
    }
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return active == 0; });
  }
};

}  // namespace

Result<std::function<Error()>> Serve(const std::string& home, Handler handler, QuietTest quiet,
                                     ServeOptions options) {
  if (!handler) return Fail(Error("resident IPC server needs an observation handler"));
  auto listener = Listen(home);
  if (!listener) return Fail(listener.error());
  auto s = std::make_shared<server>();
  s->listener = std::move(*listener);
  s->queue->commit = std::move(handler);
  s->quiet = std::move(quiet);
  s->options = std::move(options);
  try {
    s->accepting = std::thread([raw = s.get()] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("resident IPC server: {}", e.what()));
  }
  return std::function<Error()>([s]() -> Error {
    if (!s->accepting.joinable()) return Error();
    s->listener->Close();
    s->accepting.join();
    return Error();
  });
}

}  // namespace yeld::daemonipc
