// Reading the payload, decoding it through the dialect and writing the fallback.
#include <algorithm>
#include <exception>

#include "hook/hook.h"

namespace yeld::hook {

const Error ErrEventSkipped("hook event skipped");

namespace {

Error tooLarge() { return Errorf("hook input exceeds {} bytes", kMaxInput); }

}  // namespace

yeld::Result<std::string> ReadInput(const Reader& reader) {
  std::string data;
  char buffer[65536];
  // One byte past the limit is enough to tell that the payload is too large.
  while (data.size() <= kMaxInput) {
    const std::size_t room = std::min(sizeof buffer, kMaxInput + 1 - data.size());
    auto n = reader(buffer, room);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buffer, *n);
  }
  return Fail(tooLarge());
}

yeld::Result<Event> Decode(const Adapter& adapter, std::string_view payload,
                           const Invocation& inv) {
  if (payload.size() > kMaxInput) return Fail(tooLarge());
  if (payload.size() >= 3 && payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  return adapter.Decode(payload, inv);
}

void WriteFallback(const Adapter& adapter, Output& out, const Event& event) {
  try {
    const std::string bytes = adapter.Fallback(event);
    if (!bytes.empty()) (void)out.Write(bytes);
  } catch (...) {
    // The fallback is the last word; nothing is left to tell.
  }
}

}  // namespace yeld::hook
