/*
 * Sends one request to the resident daemon and reads one reply, each a single line, over a
 * connection of its own. Submit and List build the request and check what is particular to their
 * reply; exchange between them dials, writes, reads through readFrame and checks version and
 * server error. Only a failed dial yields ErrUnavailable, which is how callers tell a daemon out
 * of reach from one that failed.
 */
#include "daemonipc/client.h"

#include <chrono>
#include <memory>

#include "daemonipc/conn.h"
#include "daemonipc/frames.h"

namespace yeld::daemonipc {

constinit const Error::Sentinel kErrUnavailable("velmoria resident IPC unavailable");
const Error ErrUnavailable(kErrUnavailable);

// Reads up to and including the first line feed, or to the end of the stream. The limit counts the
// line feed: with a limit of 10, a line of 9 bytes and its feed passes, one of 10 does not.
yeld::Result<std::string> readFrame(Conn& conn, std::size_t limit) {
  std::string data;
  char buffer[16 << 10];
  for (;;) {
    auto n = conn.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Only the bytes just read can hold the line feed: what came before had none.
    const std::size_t from = data.size();
    data.append(buffer, *n);
    const std::size_t nl = data.find('\n', from);
    if (nl != std::string::npos) {
      data.resize(nl + 1);
      break;
    }
    // Checked after each read too, so that a peer that never sends a line feed cannot make data
    // grow without end.
    if (data.size() > limit) return Fail(Errorf("reply exceeds {} bytes", limit));
  }
  if (data.size() > limit) return Fail(Errorf("reply exceeds {} bytes", limit));
  return data;
}

namespace {

yeld::Result<Response> exchange(const Context& ctx, const std::string& home,
                                const Request& request, std::chrono::milliseconds default_wait,
                                std::size_t limit) {
  Context bounded = ctx;
  Context::CancelFunc cancel;
  // Without a deadline of the caller's, the dial gets default_wait, and the exchange after it gets
  // default_wait afresh.
  if (!ctx.Deadline()) std::tie(bounded, cancel) = Context::WithTimeout(ctx, default_wait);
  auto conn = dial(bounded, home);
  if (cancel) cancel();
  if (!conn) {
    // Both errors are kept as causes, so Is matches ErrUnavailable as well as the dial's own
    // reason.
    return Fail(Error(ErrUnavailable.Message() + ": " + conn.error().Message(),
                      {ErrUnavailable, conn.error()}));
  }
  (*conn)->SetDeadline(ctx.Deadline().value_or(Context::Clock::now() + default_wait));
  auto frame = EncodeRequest(request);
  if (!frame) return Fail(Wrap(frame.error(), "resident IPC request"));
  if (Error err = (*conn)->WriteAll(*frame)) return Fail(Wrap(err, "resident IPC request"));
  auto reply = readFrame(**conn, limit);
  if (!reply) return Fail(Wrap(reply.error(), "resident IPC response"));
  auto response = DecodeResponse(*reply);
  if (!response) return Fail(Wrap(response.error(), "resident IPC response"));
  // Comes before the other fields are used, as another version may give them another meaning.
  if (response->Version != kProtocolVersion) {
    return Fail(Errorf("resident IPC protocol version {}", response->Version));
  }
  if (!response->Error.empty()) return Fail(Error(response->Error));
  return response;
}

}  // namespace

yeld::Result<SubmitResult> Submit(const Context& ctx, const std::string& home,
                                  const std::vector<ledger::Observation>& observations) {
  if (observations.empty()) return SubmitResult{};
  Request request;
  request.Observations = observations;
  auto response = exchange(ctx, home, request, std::chrono::milliseconds(250), kMaxBatchReply);
  if (!response) return Fail(response.error());
  // All or nothing: 2 accepted of 3 is an error, though the daemon reported none itself.
  if (response->Accepted != static_cast<int64_t>(observations.size())) {
    return Fail(Errorf("resident IPC accepted {} of {} observations", response->Accepted,
                       observations.size()));
  }
  return SubmitResult{response->Quiet};
}

yeld::Result<std::string> List(const Context& ctx, const std::string& home,
                               const std::string& language, bool json, Duration stable_window) {
  Request request;
  request.List = ListRequest{
      language, json,
      std::chrono::duration_cast<std::chrono::nanoseconds>(stable_window).count()};
  auto response = exchange(ctx, home, request, std::chrono::seconds(2), kMaxListReply);
  if (!response) return Fail(response.error());
  // A listing without output counts as a failure, so callers never get an empty string as success.
  if (response->Output.empty()) return Fail(Error("resident IPC list reply is empty"));
  return std::move(response->Output);
}

}  // namespace yeld::daemonipc
