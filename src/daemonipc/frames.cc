/*
 * Turns requests and responses into the JSON frames that cross the resident pipe, and back. The
 * Schema specialisations name the fields that jsonio reads and writes; a response passes through
 * wireResponse on the way, so that its output travels as Base64 text. Decoding checks only the
 * frame's form: the server itself compares the version and chooses between a listing and a batch.
 */
#include "daemonipc/frames.h"

#include <array>

#include "core/ledger/observation_schema.h"
#include "hashing/sha256.h"
#include "jsonio/codec.h"

namespace yeld::daemonipc {

// The wire form of a response keeps the listing as Base64 text.
struct wireResponse {
  // EncodeResponse and DecodeResponse fill their structs by position, so this order must match
  // Response: Version and Accepted share a type and would swap without a compile error.
  int64_t Version = 0;
  int64_t Accepted = 0;
  std::string Error;
  bool Quiet = false;
  std::string Output;
};

}  // namespace yeld::daemonipc

namespace yeld::jsonio {

template <>
struct Schema<daemonipc::ListRequest> {
  using T = daemonipc::ListRequest;
  static constexpr auto fields = std::tuple{Field("Language", &T::Language),
                                            Field("JSON", &T::JSON),
                                            Field("StableWindow", &T::StableWindow)};
};

template <>
struct Schema<daemonipc::Request> {
  using T = daemonipc::Request;
  static constexpr auto fields =
      std::tuple{Field("Version", &T::Version), Field("Observations", &T::Observations),
                 Field("List", &T::List, kOmitEmpty)};
};

template <>
struct Schema<daemonipc::wireResponse> {
  using T = daemonipc::wireResponse;
  static constexpr auto fields =
      std::tuple{Field("Version", &T::Version), Field("Accepted", &T::Accepted),
                 Field("Error", &T::Error), Field("Quiet", &T::Quiet, kOmitEmpty),
                 Field("Output", &T::Output, kOmitEmpty)};
};

}  // namespace yeld::jsonio

namespace yeld::daemonipc {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' included, so Base64Decode must deal with padding
// first.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from being sign-extended over its neighbours. "Man"
    // becomes 0x4D616E, split into 19, 22, 5 and 46: "TWFu".
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left, with zeros in place of the missing ones: "M" gives "TQ==", "Ma"
  // gives "TWE=".
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

yeld::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error("base64: length is not a multiple of 4"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> s{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' reaches
      // sextet and is refused as an illegal character.
      if (c == '=' && last && k >= 2) {
        ++pad;
        s[k] = 0;
        continue;
      }
      if (pad > 0) return Fail(Error("base64: data after padding"));
      s[k] = sextet(c);
      if (s[k] < 0) return Fail(Errorf("base64: illegal character at {}", i + k));
    }
    const uint32_t v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    out += static_cast<char>((v >> 16) & 0xFF);
    // Each '=' drops one byte: "TQ==" yields 0x4D alone.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// The JSON must hold no raw line feed of its own, because readFrame stops at the first.
yeld::Result<std::string> EncodeRequest(const Request& request) {
  auto json = jsonio::Marshal(request);
  if (!json) return Fail(json.error());
  *json += '\n';
  return json;
}

yeld::Result<Request> DecodeRequest(std::string_view frame) {
  Request request;
  // Clears the default of kProtocolVersion, so that a frame naming no version can't pass for a
  // current one.
  request.Version = 0;
  if (Error err = jsonio::Unmarshal(frame, request)) return Fail(err);
  return request;
}

yeld::Result<std::string> EncodeResponse(const Response& response) {
  wireResponse wire{response.Version, response.Accepted, response.Error, response.Quiet,
                    Base64Encode(response.Output)};
  auto json = jsonio::Marshal(wire);
  if (!json) return Fail(json.error());
  *json += '\n';
  return json;
}

yeld::Result<Response> DecodeResponse(std::string_view frame) {
  wireResponse wire;
  if (Error err = jsonio::Unmarshal(frame, wire)) return Fail(err);
  auto output = Base64Decode(wire.Output);
  if (!output) return Fail(Wrap(output.error(), "Output"));
  return Response{wire.Version, wire.Accepted, std::move(wire.Error), wire.Quiet,
                  std::move(*output)};
}

// Hashing keeps the name at 82 characters without slashes, however long the path. "/a" and "/a/"
// give different names, so both ends must spell the folder alike.
std::string PipeName(std::string_view home) {
  return "velmoria-resident-" + hashing::Sha256Hex(home);
}

}  // namespace yeld::daemonipc
