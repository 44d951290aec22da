#include "shellint/winrt/winrt.h"

#include <fmt/format.h>

namespace yeld::winrt {

Error winrtError(std::uint64_t raw, std::string_view op) {
  const auto code = static_cast<std::uint32_t>(raw & 0xffffffffu);
  if (static_cast<std::int32_t>(code) >= 0) return Error();
  return Errorf("{}: HRESULT 0x{:08x}", op, code);
}

std::pair<runtimeObject, Error> runtimeObject::query(const Guid& iid) const {
  runtimeObject got;
  const std::uint64_t hr = call(0, &iid, got.out());
  Error err = winrtError(hr, "query WinRT interface");
  if (err) return {runtimeObject(), err};
  return {got, Error()};
}

std::string decodeUnits(const char16_t* units, std::size_t length) {
  std::string out;
  out.reserve(length);
  auto put = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  };
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t u = units[i];
    if (u == 0) break;
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < length && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      put(0x10000 + ((u - 0xd800) << 10) + (static_cast<std::uint32_t>(units[i + 1]) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u < 0xe000) {
      put(0xfffd);  // a lone surrogate
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace yeld::winrt
