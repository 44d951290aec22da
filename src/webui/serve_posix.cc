// A test server for the page's browser tests: it serves the embedded page on a loopback port and
// answers the page's calls with the real back end over the data directory its environment
// names, as the window would. The test's browser gets `window.yeld` from GET /bootstrap.js (the
// window's own bootstrap over a message handler that posts to /call). Messages for the
// desktop's services (clipboard, browser, quit, drop) are kept and listed by GET /services.
//
//   yeld_webui_serve [--page <page>]   prints "listening <port>" and serves until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/window.h"
#include "gui/bind.h"
#include "gui/open.h"
#include "jsonio/codec.h"
#include "procrun/env.h"
#include "webui/webui.h"

namespace {

// Tested before each read, so a head can run past it by up to one receive buffer.
constexpr size_t kMaxHead = 64 * 1024;
// Compared with the declared length before the rest of the body is read, so an oversized request
// is refused early.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

std::mutex services_mu;
std::vector<std::string> services;

// The window's message handler, posting each message to /call; a refusal rejects with its text.
constexpr std::string_view kShim = R"JS(window.webkit = {messageHandlers: {yeld: {
  postMessage: (text) => fetch("/call", {method: "POST", body: text}).then((r) =>
    r.text().then((t) => { if (!r.ok) throw new Error(t); return t; })),
}}};
)JS";

// A send may take only part of the data, so the sent prefix is dropped and the rest tried again.
// MSG_NOSIGNAL turns a closed connection into a false result instead of a signal.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Announces the close because serve handles one request per connection. A status other than 200 or
// 404 gets the reason of a 400. Send failures are ignored: the connection is closed next either
// way.
void respond(int fd, int status, std::string_view type, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  sendAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                          status, reason, type, body.size()));
  sendAll(fd, body);
}

// Lowers ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One request on the connection: GET of a page file or a test path, or POST /call.
void serve(int fd, const yeld::gui::Bindings& bindings, const std::string& bootstrap) {
  // The limit is per read, not per request: a client that stays silent for ten seconds makes recv
  // fail, and serve returns without an answer.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[16384];
  size_t head_end = std::string::npos;
  // The whole text is searched after every read because the blank line can be split between two of
  // them.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead) return respond(fd, 400, "text/plain", "request head too large");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  const std::string head = in.substr(0, head_end);
  std::string body = in.substr(head_end + 4);
  const size_t sp1 = head.find(' ');
  // Example: "GET /main.js?x=1 HTTP/1.1" has its spaces at 3 and 16, which gives the path
  // "/main.js" once the query is cut. With no space at all, sp1 + 1 wraps to 0 and this search
  // fails too, so the check below catches both cases.
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    return respond(fd, 400, "text/plain", "bad request line");
  }
  const std::string method = head.substr(0, sp1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  size_t length = 0;
  const std::string lhead = lower(head);
  if (const size_t at = lhead.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break included; strtoull skips the blanks before
    // the number. Without the header the length stays 0 and the body is empty.
    length = std::strtoull(lhead.c_str() + at + 17, nullptr, 10);
  }
  if (length > kMaxBody) return respond(fd, 400, "text/plain", "request body too large");
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  body.resize(length);

  if (method == "POST" && path == "/call") {
    auto message = yeld::jsonio::Parse(body);
    if (!message || message->type() != yeld::jsonio::Type::kObject) {
      return respond(fd, 400, "text/plain", "message from the page is not a JSON object");
    }
    std::string kind, object, name, args_json = "[]";
    // Unknown keys are skipped, and a kind, object or method that is not a string stays empty. The
    // arguments go to the bindings as raw JSON text.
    for (const auto& m : message->members()) {
      const bool text = m.value.type() == yeld::jsonio::Type::kString;
      if (m.key == "kind" && text) kind = m.value.AsString();
      if (m.key == "object" && text) object = m.value.AsString();
      if (m.key == "method" && text) name = m.value.AsString();
      if (m.key == "args") args_json = std::string(m.value.raw());
    }
    // A message without a kind lands here too. The null answer lets the page's promise resolve.
    if (kind != "call") {
      std::lock_guard lock(services_mu);
      services.push_back(body);
      return respond(fd, 200, "application/json", "null");
    }
    auto reply = bindings.Call(object, name, args_json);
    if (!reply) return respond(fd, 400, "text/plain", reply.error().Message());
    return respond(fd, 200, "application/json", *reply);
  }
  if (method != "GET") return respond(fd, 400, "text/plain", "only GET and POST /call");
  if (path == "/bootstrap.js") return respond(fd, 200, "text/javascript", bootstrap);
  if (path == "/services") {
    std::lock_guard lock(services_mu);
    std::string list = "[";
    // Each kept body was parsed as a JSON object, so joining them with commas gives an array.
    // Listing does not clear them.
    for (size_t i = 0; i < services.size(); ++i) list += (i ? "," : "") + services[i];
    return respond(fd, 200, "application/json", list + "]");
  }
  const yeld::webui::File* file = yeld::webui::Find(path);
  if (file == nullptr) return respond(fd, 404, "text/plain", "not found");
  respond(fd, 200, yeld::webui::ContentType(file->path), file->data);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string page;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--page" && i + 1 < argc) {
      page = argv[++i];
    } else {
      std::fprintf(stderr, "usage: yeld_webui_serve [--page <page>]\n");
      return 2;
    }
  }
  auto api = yeld::gui::Open(yeld::procrun::ProcessEnv());
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 1;
  }
  (void)(*api)->SetInitialPage(yeld::gui::NormalizePage(page));
  const yeld::gui::Bindings bindings(**api);
  // Shared by reference with the connection threads; it stays valid because the accept loop never
  // ends.
  const std::string bootstrap =
      std::string(kShim) + yeld::desktop::BootstrapScript(bindings.Objects());

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is still 0 from the initialisation, so the system picks a free one and getsockname
  // reads it back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening %d\n", ntohs(addr.sin_port));
  // On a pipe stdout is buffered, so without the flush the reader would wait for the port in vain.
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, &bindings, &bootstrap] {
      serve(fd, bindings, bootstrap);
      ::close(fd);
    }).detach();
  }
}
