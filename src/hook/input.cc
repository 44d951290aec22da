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
  // Read straight into the text, which grows with the payload (a host's event is mostly a few
  // hundred bytes), rather than through a buffer on the stack that a hook's start pays pages for.
  // One byte past the limit is enough to tell that the payload is too large.
  std::string data;
  std::size_t filled = 0;
  while (filled <= kMaxInput) {
    if (filled == data.size()) {
      data.resize(std::min(std::max<std::size_t>(2 * filled, 4096), kMaxInput + 1));
    }
    auto n = reader(data.data() + filled, data.size() - filled);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      data.resize(filled);
      return data;
    }
    filled += *n;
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
