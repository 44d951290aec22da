#include "integrate/payloads/payloads.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/quote.h"

namespace yeld::payloads {
namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t next = text.find(from, at);
    if (next == std::string_view::npos) break;
    out.append(text.substr(at, next - at));
    out.append(to);
    at = next + from.size();
  }
  out.append(text.substr(at));
  return out;
}

Result<std::string> JsonString(std::string_view text) {
  try {
    return nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error(fmt::format("{} is not valid UTF-8", Quote(text))));
  }
}

Result<std::string> SettingsObject(std::string_view executable, std::string_view flag_name,
                                   bool flag) {
  auto exe = JsonString(executable);
  if (!exe) return std::unexpected(exe.error());
  std::string out = "{\"executable\":";
  out.append(*exe);
  out.append(",\"");
  out.append(flag_name);
  out.append("\":");
  out.append(flag ? "true" : "false");
  out.push_back('}');
  return out;
}

}  // namespace

const File* Find(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string_view> Read(std::string_view path) {
  if (const File* f = Find(path)) return f->bytes;
  return std::unexpected(Error(fmt::format("payload {} is not embedded", Quote(path))));
}

std::string_view SkillMarkdown() { return Find(kSkillPath)->bytes; }
std::string_view InstructionText() { return Find(kInstructionsPath)->bytes; }

namespace {

uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
  be32(png, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  png.append(body);
  be32(png, crc32(body));
}

// Three stones stacked on a transparent ground, in the grey-blue of the window's accent.
std::string drawIcon() {
  constexpr int kSize = 64;
  struct Stone {
    double cx, cy, rx, ry;
  } stones[] = {{32, 50, 22, 9}, {32, 33, 16, 8}, {32, 18, 10, 6.5}};
  std::string raw;
  for (int y = 0; y < kSize; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < kSize; ++x) {
      int alpha = 0, shade = 0;
      for (const Stone& s : stones) {
        const double dx = (x + 0.5 - s.cx) / s.rx, dy = (y + 0.5 - s.cy) / s.ry;
        const double d = dx * dx + dy * dy;
        if (d <= 1.0) {
          alpha = 255;
          shade = static_cast<int>(40 * (1.0 - d)) - (dy < -0.3 ? 0 : 18);
        }
      }
      raw.push_back(static_cast<char>(std::clamp(84 + shade, 0, 255)));
      raw.push_back(static_cast<char>(std::clamp(104 + shade, 0, 255)));
      raw.push_back(static_cast<char>(std::clamp(128 + shade, 0, 255)));
      raw.push_back(static_cast<char>(alpha));
    }
  }
  // zlib with stored deflate blocks: no compressor needed, and a few kB either way.
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size();) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, at, n);
    at += n;
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  be32(header, kSize);
  be32(header, kSize);
  header.append("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

std::string_view MiniMaxIcon() {
  static const std::string icon = drawIcon();
  return icon;
}

Result<std::string> PluginTemplate(std::string_view path) {
  auto tmpl = Read(path);
  if (!tmpl) return std::unexpected(tmpl.error());
  auto bridge = Read(kBridgePath);
  if (!bridge) return std::unexpected(bridge.error());
  return ReplaceAll(ReplaceAll(*tmpl, kBridgeMarker, *bridge), "export function ", "function ");
}

Result<std::string> InlineSettings(std::string_view executable, bool guard, bool python) {
  auto text = SettingsObject(executable, "guard", guard);
  if (!text || !python) return text;
  auto quoted = JsonString(*text);
  if (!quoted) return quoted;
  return ReplaceAll(ReplaceAll(ReplaceAll(*quoted, "<", "\\u003c"), ">", "\\u003e"), "&",
                    "\\u0026");
}

std::string FillSettings(std::string_view tmpl, std::string_view settings) {
  return ReplaceAll(tmpl, kSettingsMarker, settings);
}

Result<std::string> RuntimeSettings(std::string_view executable, bool guard_rm) {
  auto text = SettingsObject(executable, "guardRM", guard_rm);
  if (text) text->push_back('\n');
  return text;
}

}  // namespace yeld::payloads
