// A small HTTP and HTTPS server on 127.0.0.1 for the updater's tests: each request is recorded
// and answered by the test's handler. The HTTPS form makes a self-signed certificate for
// 127.0.0.1 that the test trusts through http::Options::ca_file.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yeld::update::testing {

struct Seen {
  std::string method, path, headers;
  std::string Header(const std::string& name) const;  // first header of that name, ignoring case
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool no_length = false;  // send no Content-Length and close after the body
  bool stall = false;      // send nothing and hold the connection until the server stops
};

class Server {
 public:
  // tls: serve HTTPS with a certificate made in cert_dir.
  explicit Server(bool tls = false, const std::string& cert_dir = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& error() const { return error_; }
  std::string base() const;  // "http://127.0.0.1:PORT" or "https://..."
  const std::string& cert() const { return cert_; }
  void handle(std::function<Reply(const Seen&)> handler);
  std::vector<Seen> seen();

 private:
  void serve();
  void answer(int fd, void* ssl);

  bool tls_;
  std::string cert_, error_;
  void* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::function<Reply(const Seen&)> handler_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
};

}  // namespace yeld::update::testing
