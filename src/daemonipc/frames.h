// The frames of the resident daemon's pipe: one JSON request per connection, followed by a line
// feed, answered by one JSON response. The hook and the list command speak the client side; the
// daemon's server reads the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/observation.h"
#include "errors/error.h"

namespace yeld::daemonipc {

inline constexpr int64_t kProtocolVersion = 1;
// The most a reply may have: to an observation batch, and to a list request.
inline constexpr std::size_t kMaxBatchReply = 64u << 10;
inline constexpr std::size_t kMaxListReply = 64u << 20;
// The most a request may have, as the server reads it.
inline constexpr std::size_t kMaxRequest = 2u << 20;

struct ListRequest {
  std::string Language;
  bool JSON = false;
  int64_t StableWindow = 0;  // nanoseconds

  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct Request {
  int64_t Version = kProtocolVersion;
  // Null in a list request.
  std::optional<std::vector<ledger::Observation>> Observations;
  // Left out in an observation batch.
  std::optional<ListRequest> List;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  int64_t Version = kProtocolVersion;
  int64_t Accepted = 0;
  std::string Error;
  bool Quiet = false;
  std::string Output;  // the listing's bytes (Base64 on the wire)

  friend bool operator==(const Response&, const Response&) = default;
};

// One request as written: its JSON and a line feed.
yeld::Result<std::string> EncodeRequest(const Request& request);
yeld::Result<Request> DecodeRequest(std::string_view frame);
yeld::Result<std::string> EncodeResponse(const Response& response);
yeld::Result<Response> DecodeResponse(std::string_view frame);

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; anything else fails.
yeld::Result<std::string> Base64Decode(std::string_view text);

// The name of the Unix socket the daemon serves in the data directory on Linux, from the path
// taken exactly as given: "velmoria-resident-" and the 64 lower-case hexadecimal digits of its
// SHA-256. The Windows pipe, whose names are machine-wide, carries the user's SID and hashes the
// folder as the instance mutex does (conn_win.cc).
std::string PipeName(std::string_view home);

}  // namespace yeld::daemonipc
