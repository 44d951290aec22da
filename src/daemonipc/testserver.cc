/*
 * Runs an accept loop on a thread of its own, taking one connection at a time. One frame is read
 * from each, stored, decoded and passed to the handler, whose bytes go back before the write side
 * closes. The stored frames are shared with callers under a mutex.
 */
#include "daemonipc/testserver.h"

#include <chrono>

namespace yeld::daemonipc {

TestServer::Handler TestServer::AcceptAll(bool quiet) {
  return [quiet](const std::string&, const Request* request) {
    Response response;
    if (request == nullptr) {
      response.Error = "bad request";
    } else if (request->Observations) {
      response.Accepted = static_cast<int64_t>(request->Observations->size());
      response.Quiet = quiet;
    } else {
      response.Output = "listing\n";
    }
    return EncodeResponse(response).value_or("");
  };
}

yeld::Result<std::unique_ptr<TestServer>> TestServer::Start(const std::string& home,
                                                            Handler handler) {
  auto listener = Listen(home);
  if (!listener) return Fail(listener.error());
  std::unique_ptr<TestServer> server(new TestServer());
  server->listener_ = std::move(*listener);
  server->handler_ = std::move(handler);
  // The thread starts last because serve() uses the listener and handler without a lock.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

TestServer::~TestServer() {
  // serve() returns only when Accept fails, so the close has to come before the join.
  listener_->Close();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> TestServer::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

void TestServer::serve() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return;
    (*conn)->SetDeadline(Context::Clock::now() + std::chrono::seconds(5));
    auto frame = readFrame(**conn, kMaxRequest);
    // A client that sends no readable frame gets no reply and leaves no record.
    if (!frame) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(*frame);
    }
    auto request = DecodeRequest(*frame);
    const std::string reply = handler_(*frame, request ? &*request : nullptr);
    (void)(*conn)->WriteAll(reply);
    (*conn)->CloseWrite();
  }
}

}  // namespace yeld::daemonipc
