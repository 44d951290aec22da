// A small server that speaks the resident pipe's frames, for tests until the daemon serves them:
// it answers each request through the handler and remembers what it was sent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemonipc/conn.h"
#include "daemonipc/frames.h"

namespace yeld::daemonipc {

class TestServer {
 public:
  // The reply's bytes for one request frame (already decoded when it decodes).
  using Handler = std::function<std::string(const std::string& frame, const Request* request)>;

  // A handler that accepts every observation, quiet as given.
  static Handler AcceptAll(bool quiet);

  ~TestServer();
  // Serves the data directory's pipe until the server is destroyed.
  static yeld::Result<std::unique_ptr<TestServer>> Start(const std::string& home, Handler handler);

  // Every request frame received so far.
  std::vector<std::string> Frames() const;

 private:
  TestServer() = default;
  void serve();

  std::unique_ptr<Listener> listener_;
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace yeld::daemonipc
