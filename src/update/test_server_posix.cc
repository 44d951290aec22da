/*
 * Serves canned HTTP/1.1 replies on a loopback port, one request per connection. The constructor
 * starts a thread that accepts connections, and each connection gets a worker that does the TLS
 * handshake if needed and then calls answer. mu_ guards the handler and the list of requests,
 * which the test and the workers share. The waiting loops check stop_, so the destructor can join
 * all the threads.
 */
#include "update/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "errors/context.h"
#include "procrun/procrun.h"

namespace yeld::update::testing {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can have, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

std::string Seen::Header(const std::string& name) const {
  // The colon is part of the match, so "Content" does not find "Content-Length". "Range" becomes
  // "range:", and the line "RANGE: bytes=5-" then gives "bytes=5-".
  const std::string want = lower(name) + ":";
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    // answer cuts the headers off before the blank line, so the last one has no line end of its
    // own.
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    if (lower(line).starts_with(want)) {
      std::string v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    start = end + 2;
  }
  // A header that is missing and one that is empty look the same to the caller.
  return std::string();
}

// Failures are left in error_ with no thread started and port_ still 0, so a test has to look at
// error() before it uses base().
Server::Server(bool tls, const std::string& cert_dir) : tls_(tls) {
  // A client that stops reading a bounded body closes the connection while the server still
  // writes: that must end the write, not the whole test program.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    cert_ = cert_dir + "/cert.pem";
    const std::string key = cert_dir + "/key.pem";
    procrun::Command cmd;
    cmd.path = "/usr/bin/openssl";
    // -nodes leaves the key without a passphrase, so it loads unattended. The address is also
    // given as subjectAltName, where clients look when they connect to an IP address.
    cmd.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_, "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    cmd.timeout = std::chrono::seconds(60);
    const procrun::Output made = procrun::RealRunner().Run(Context(), cmd);
    if (made.error) {
      error_ = made.error.Message();
      return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks a free one, and getsockname reads it back. Since
  // listen comes before the constructor returns, a client may connect at once and wait in the
  // queue.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = "listen failed";
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

Server::~Server() {
  stop_ = true;
  // The accepting thread goes first because it alone adds to workers_. The TLS context is freed
  // only after the workers, which use it, have ended.
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  if (fd_ >= 0) close(fd_);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string Server::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void Server::handle(std::function<Reply(const Seen&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<Seen> Server::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void Server::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit bounds how long a stop can go unnoticed.
    if (poll(&p, 1, 20) <= 0) continue;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Finished workers stay in the list until the destructor joins them.
    workers_.emplace_back([this, client] {
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, client);
        // A client that rejects the certificate can end up here; its connection is closed and no
        // request is recorded.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          close(client);
          return;
        }
      }
      answer(client, ssl);
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      close(client);
    });
  }
}

void Server::answer(int fd, void* ssl_ptr) {
  SSL* ssl = static_cast<SSL*>(ssl_ptr);
  auto readSome = [&](char* buf, int n) { return ssl != nullptr ? SSL_read(ssl, buf, n) : static_cast<int>(read(fd, buf, static_cast<size_t>(n))); };
  auto writeAll = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const int n = ssl != nullptr ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                                   : static_cast<int>(write(fd, s.data() + off, s.size() - off));
      // A client that hung up just ends the write; the handler is not told.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  std::string in;
  char buf[4096];
  // Reads up to the blank line after the headers. A request body is not waited for or recorded.
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling for them
    // could wait for nothing.
    if (ssl == nullptr || SSL_pending(ssl) == 0) {
      if (poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
    }
    const int n = readSome(buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t line_end = in.find("\r\n");
  const std::string line = in.substr(0, line_end);
  Seen seen;
  seen.method = line.substr(0, line.find(' '));
  const size_t p1 = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position 4:
  // "/a".
  seen.path = line.substr(p1 + 1, line.find(' ', p1 + 1) - p1 - 1);
  seen.headers = in.substr(line_end + 2, in.find("\r\n\r\n") - line_end - 2);
  std::function<Reply(const Seen&)> handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is sent, so a test that has its answer also finds the request in
    // seen().
    seen_.push_back(seen);
    // The copy is called after the lock is released, so a slow handler does not block seen() or
    // other requests. Several workers may run the handler at the same time.
    handler = handler_;
  }
  Reply reply = handler ? handler(seen) : Reply{404, {}, "not found"};
  if (reply.stall) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // Without a length, the closing of the connection is what tells the client that the body has
  // ended.
  if (!reply.no_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  writeAll(out);
  writeAll(reply.body);
}

}  // namespace yeld::update::testing
