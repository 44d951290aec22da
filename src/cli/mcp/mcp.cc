/*
 * Connects the MCP server to the process's standard streams. The command opens the service without
 * a guard, gives the server a callback that configures a service on request, readies the streams
 * and then serves through StreamTransport until Serve returns. The guard is made at most once and
 * is shared by later guarded requests.
 */
#include "cli/mcp/mcp.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "app/open.h"
#include "cli/cmdutil/cmdutil.h"
#include "mcp/tools.h"

namespace yeld::cli::mcp {

namespace server = ::yeld::mcp;

// No value means the input ended with no byte pending, while an empty line comes back as a Line
// with empty text. A last line that lacks its line feed is still delivered.
Result<std::optional<server::Line>> StreamTransport::ReadLine() {
  server::Line line;
  bool any = false;
  for (;;) {
    const int c = std::getc(in_);
    if (c == EOF) {
      if (std::ferror(in_)) {
        // The code is saved at once, since later calls may change errno.
        const int code = errno;
        if (WaitReadable(in_, code)) {
          // The stream's error mark stays set until cleared, and a later plain end of input would
          // then look like a failure.
          std::clearerr(in_);
          continue;
        }
        return Fail(Errorf("read standard input: {}", std::strerror(code)));
      }
      break;
    }
    any = true;
    if (c == '\n') break;
    // The rest of an overlong line is read and dropped, so the next call starts at a message
    // boundary.
    if (line.overflow) continue;
    if (line.text.size() >= server::kMaxMessage) {
      line.overflow = true;
      line.text.clear();
      line.text.shrink_to_fit();
      continue;
    }
    line.text.push_back(static_cast<char>(c));
  }
  if (!any) return std::optional<server::Line>();
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return std::optional<server::Line>(std::move(line));
}

Error StreamTransport::Write(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  if (Error err = WriteStream(out_, line)) return Wrap(err, "write standard output");
  return Error();
}

namespace {

Error Run(const std::string& version, const std::function<void()>& observe, Command& cmd) {
  const IO& io = cmd.io();
  // The data directory and the configuration are checked before the first message, the guard
  // is made at the first call of a tool that changes anything: until then nothing reads the
  // user's folders or the password database.
  auto service = app::OpenWithoutGuard(*io.env);
  if (!service) return service.error();
  *service = service->WithContext(io.ctx);
  const procrun::Env* env = io.env;
  server::Options options;
  options.ctx = io.ctx;
  options.observe_usage = observe;
  // The closure may be copied, so the guard sits behind a shared pointer: all copies see the one
  // that the first guarded call makes.
  auto guard = std::make_shared<std::optional<guard::Guard>>();
  options.configure = [env, guard](const lifecycle::Service& s,
                                   bool guarded) -> Result<lifecycle::Service> {
    app::ConfiguredService configured = app::Configured(s, *env);
    if (!configured.service) return Fail(configured.err);
    if (!guarded) return std::move(*configured.service);
    if (!*guard) *guard = app::Guard(s.Store.Home, *env);
    configured.service->Guard = **guard;
    return std::move(*configured.service);
  };
  server::ToolOptions tools;
  tools.env = env;
  auto mcp = server::NewServer(*service, version, std::move(options), std::move(tools));
  // The streams must be ready before the transport moves its first byte.
  PrepareStreams();
  StreamTransport transport(stdin, stdout);
  return mcp->Serve(transport);
}

}  // namespace

std::unique_ptr<Command> NewCmd(std::string version, std::function<void()> observe) {
  auto c = std::make_unique<Command>("mcp");
  c->args = ArgRule::None();
  c->short_text = "Serve Cairnbox tools over MCP stdio";
  c->run = [version, observe = std::move(observe)](Command& cmd, const std::vector<std::string>&) {
    return Run(version, observe, cmd);
  };
  return c;
}

}  // namespace yeld::cli::mcp
