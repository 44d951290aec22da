// The --usage-report mode against a local HTTPS server whose self-signed certificate the test
// trusts: exactly one POST with the report's body, nothing when the reservation or the opt-outs
// say no, no redirect followed and no request over a connection that cannot be verified.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "jsonio/timefmt.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"
#include "usage/usage.h"

namespace yeld::usage {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One recorded request. headers excludes the request line, and its last header has no line break
// after it.
struct request {
  std::string line, headers, body;
};

// One TLS connection at a time on 127.0.0.1; every request is recorded and answered with the
// status line and headers the test chose for its path.
class httpsServer {
 public:
  // Makes a fresh key and certificate, then listens. A failure is kept in error() and no thread is
  // started, so each test checks error() first.
  explicit httpsServer(const testing::TempDir& dir) {
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    procrun::Command cmd;
    cmd.path = "/usr/bin/openssl";
    // The address is also given as a subject alternative name, since the client checks the
    // certificate against the IP in the URL.
    cmd.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_, "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    cmd.timeout = 60s;
    const procrun::Output made = procrun::RealRunner().Run(Context(), cmd);
    if (made.error) {
      error_ = made.err;
      return;
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back; tests
    // running in parallel do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      error_ = "listen failed";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the socket and the TLS context set up above.
    thread_ = std::thread([this] { serve(); });
  }
  ~httpsServer() {
    // The thread is joined before anything is closed, as it may still be using the socket, the
    // context or the held connections.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int held : held_) close(held);
    if (fd_ >= 0) close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  const std::string& error() const { return error_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& cert() const { return cert_; }
  // The answer to every request, status line and headers, without the blank line.
  void answer(std::string head) {
    std::lock_guard lock(mu_);
    answer_ = std::move(head);
  }
  // Connections are accepted and then left without an answer, not even a TLS handshake.
  void stall() { stall_ = true; }
  // Returns a copy made under the lock, so a test can inspect it while the server keeps running.
  std::vector<request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so that a stop request is noticed even when nobody
      // connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (stall_) {
        // Kept open until the destructor: closing it would give the client an immediate error
        // instead of silence.
        held_.push_back(client);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      // A request is read only after a completed handshake, so a client that refuses the
      // certificate leaves nothing recorded.
      if (SSL_accept(ssl) == 1) handle(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(client);
    }
  }
  // Reads one request, records it and sends the chosen answer. A connection that ends before the
  // blank line after the headers is not recorded.
  void handle(SSL* ssl) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos, want = 0;
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string lower;
        // Header names are case-insensitive, so the length is looked up in a lower-case copy while
        // the recorded text keeps its case.
        for (char c : in.substr(0, head_end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t cl = lower.find("content-length:");
        // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
        // line break.
        if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 15));
      }
      // The 4 covers the blank line's bytes: with the headers ending at 100 and a body of 20, 124
      // bytes are needed.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    if (head_end == std::string::npos) return;
    const size_t line_end = in.find("\r\n");
    std::string head;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({in.substr(0, line_end), in.substr(line_end + 2, head_end - line_end - 2),
                           in.substr(head_end + 4)});
      head = answer_;
    }
    // The chosen head gets an empty body, and the connection is closed since each one serves a
    // single request.
    const std::string out = head + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  std::string cert_, error_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Set by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> stop_{false}, stall_{false};
  std::vector<int> held_;
  std::thread thread_;
  std::mutex mu_;
  std::string answer_ = "HTTP/1.1 204 No Content";
  std::vector<request> requests_;
};

// Stands still at the given time, so the timestamp a run writes can be predicted exactly.
class fixedClock : public Clock {
 public:
  explicit fixedClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }

 private:
  Time t_;
};

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAttempt = "2026-03-01T10:00:00.5Z";

// A complete setting for one run: folders, server, environment and clock. The order of the members
// matters: the server needs the temporary folder when it is built, and it is stopped before that
// folder goes away.
struct reportHome {
  testing::TempDir tmp;
  httpsServer server{tmp};
  std::string data = (tmp / "data").string(), config = (tmp / "config").string();
  procrun::MapEnv env;
  // Two seconds after the attempt, so the old and the new timestamp can be told apart.
  fixedClock clock{*jsonio::ParseTime(kAttempt) + 2s};

  reportHome() {
    stdfs::create_directories(data);
    stdfs::create_directories(config);
    // The run sees only this map, so the variables of the machine running the tests have no
    // influence.
    env.Set("YELD_HOME", data);
    env.Set("YELD_CONFIG_DIR", config);
    env.Set("YELD_LANG", "en");
    // The file contains the server's URL, so it can be written only once the port is known.
    configure("");
    testing::WriteFileBytes(stdfs::path(data) / "usage.json", pending());
  }
  // The usage file as it is before a run, with the reservation still open. Tests compare against
  // this exact text to show that nothing was claimed.
  std::string pending() const {
    return R"({"ID":")" + std::string(kID) + R"(","Attempt":")" + std::string(kAttempt) + R"(","Pending":true})";
  }
  // more is placed after the endpoint, so its lines belong to the [telemetry] table.
  void configure(const std::string& more) const {
    testing::WriteFileBytes(stdfs::path(config) / "config.toml",
                            "[telemetry]\nendpoint = \"" + server.url("/api/velmoria/ping") + "\"\n" + more);
  }
  std::string usage() const { return testing::ReadFileBytes(stdfs::path(data) / "usage.json"); }
  // By default the reservation matches the pending attempt and the server's certificate is
  // trusted; a test changes only what it is about.
  void run(const std::string& reservation = std::string(kAttempt), bool trusted = true) const {
    ReportOptions options;
    options.reservation = reservation;
    options.env = &env;
    options.clock = &clock;
    options.version = "2.4.0";
    if (trusted) options.ca_file = server.cert();
    RunUsageReport(options);
  }
};

TEST(UsageReportTest, OneReservationSendsOnePost) {
  reportHome h;
  ASSERT_EQ(h.server.error(), "");
  h.run();
  h.run();  // the same reservation again, as a second process would
  const auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "POST /api/velmoria/ping HTTP/1.1");
  // Compares the whole body, so an added, missing or reordered field fails the test.
  EXPECT_EQ(requests[0].body, R"({"arch":")" + BuildArch() + R"(","channel":"direct","install_id":")" + std::string(kID) +
                                  R"(","language":"en","os":"linux","version":"2.4.0"})");
  EXPECT_NE(requests[0].headers.find("Content-Type: application/json\r\n"), std::string::npos) << requests[0].headers;
  const size_t agent = requests[0].headers.find("User-Agent:");
  if (agent != std::string::npos) {
    // 13 characters are "User-Agent:" and the line break, so a header that is present must have an
    // empty value.
    EXPECT_EQ(requests[0].headers.substr(agent, 13), "User-Agent:\r\n") << "no client identification";
  }
  // The claim replaces the attempt with the clock's time and clears Pending, which leaves the
  // second run nothing to send.
  EXPECT_EQ(h.usage(), R"({"ID":")" + std::string(kID) + R"(","Attempt":")" + jsonio::FormatTime(h.clock.Now()) +
                           R"(","Pending":false})");
}

TEST(UsageReportTest, NothingIsSentWhenTheReservationOrAnOptOutSaysNo) {
  // env names the variable to set and is empty when none is needed; any non-empty toml selects the
  // configuration with telemetry switched off.
  const struct {
    std::string what, reservation, env, toml;
  } cases[] = {
      {"a reservation one digit off", "2026-03-01T10:00:00.6Z", "", ""},
      {"YELD_TELEMETRY=0", std::string(kAttempt), "YELD_TELEMETRY", ""},
      {"DO_NOT_TRACK=1", std::string(kAttempt), "DO_NOT_TRACK", ""},
      {"a CI machine", std::string(kAttempt), "GITHUB_ACTIONS", ""},
      {"telemetry off", std::string(kAttempt), "", "[ui]\n"},
  };
  for (const auto& c : cases) {
    reportHome h;
    ASSERT_EQ(h.server.error(), "");
    // Each variable has its own value that opts out: 0 turns telemetry off, while the other two
    // are switched on.
    if (c.env == "YELD_TELEMETRY") h.env.Set(c.env, "0");
    if (c.env == "DO_NOT_TRACK") h.env.Set(c.env, "1");
    if (c.env == "GITHUB_ACTIONS") h.env.Set(c.env, "true");
    if (!c.toml.empty()) h.configure("enabled = false\n");
    h.run(c.reservation);
    EXPECT_EQ(h.server.requests().size(), 0u) << c.what;
    // The file must be unchanged as well: a run that may not send does not use up the reservation.
    EXPECT_EQ(h.usage(), h.pending()) << c.what;
  }
}

TEST(UsageReportTest, ARedirectIsTheFinalAnswer) {
  reportHome h;
  ASSERT_EQ(h.server.error(), "");
  // 307 asks for the same POST at the new address, so a client that followed it would show up as a
  // second request.
  h.server.answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + h.server.url("/elsewhere"));
  h.run();
  const auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "POST /api/velmoria/ping HTTP/1.1");
}

TEST(UsageReportTest, AServerThatDoesNotAnswerIsGivenUpOn) {
  reportHome h;
  ASSERT_EQ(h.server.error(), "");
  h.server.stall();
  const auto start = std::chrono::steady_clock::now();
  h.run();
  // The request's limit is 3 seconds; a generous bound keeps a loaded machine from failing this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The claim stays used up although the request timed out, so the report is not tried again.
  EXPECT_EQ(h.usage(), R"({"ID":")" + std::string(kID) + R"(","Attempt":")" + jsonio::FormatTime(h.clock.Now()) +
                           R"(","Pending":false})");
}

TEST(UsageReportTest, AnUnverifiedServerGetsNoReport) {
  reportHome h;
  ASSERT_EQ(h.server.error(), "");
  // Without the test's certificate as a trusted one, the self-signed server cannot be verified and
  // the handshake fails.
  h.run(std::string(kAttempt), /*trusted=*/false);
  EXPECT_EQ(h.server.requests().size(), 0u);
  EXPECT_NE(h.usage(), h.pending()) << "the claim comes before the request";

  reportHome plain;
  plain.configure("");
  // Overwrites the configuration with a plain http address. The run ends before claiming, so
  // unlike above the usage file stays as it was.
  testing::WriteFileBytes(stdfs::path(plain.config) / "config.toml",
                          "[telemetry]\nendpoint = \"http://127.0.0.1:1/api/velmoria/ping\"\n");
  plain.run();
  EXPECT_EQ(plain.usage(), plain.pending()) << "an address without TLS is not used";
}

}  // namespace
}  // namespace yeld::usage
