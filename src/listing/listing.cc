#include "listing/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/lifespan/lifespan.h"
#include "errors/quote.h"
#include "i18n/format.h"
#include "i18n/localizer.h"
#include "jsonio/codec.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"

namespace yeld::listing {

namespace {

using namespace std::chrono_literals;

void AppendInt(std::string& out, int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// "2006-01-02 15:04" in local time; a year outside 0-9999 as fmt's {:04d} writes it.
void AppendLocalMinute(std::string& out, Time t) {
  const Civil c = Location::Local().CivilOf(t);
  if (c.year < 0 || c.year > 9999) {
    out += fmt::format("{:04d}", c.year);
  } else {
    const char year[4] = {static_cast<char>('0' + c.year / 1000),
                          static_cast<char>('0' + c.year / 100 % 10),
                          static_cast<char>('0' + c.year / 10 % 10),
                          static_cast<char>('0' + c.year % 10)};
    out.append(year, 4);
  }
  auto two = [&](char before, int v) {
    const char part[3] = {before, static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    out.append(part, 3);
  };
  two('-', c.month);
  two('-', c.day);
  two(' ', c.hour);
  two(':', c.minute);
}

// Appends text as textutil::Escape writes it; most names need no escape and are copied as they are.
void AppendEscaped(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
  if (plain) {
    out.append(text);
  } else {
    out += textutil::Escape(text);
  }
}

// The width of a cell as the English table counts it: one per code point, and one per byte that
// does not begin a valid one.
size_t Runes(std::string_view text) {
  // ASCII, eight bytes at a time, is one per byte.
  size_t i = 0;
  while (i + 8 <= text.size()) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  size_t n = i;
  for (; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 1;
    DecodeRune(text, i, &len);
    i += len;
  }
  return n;
}

// The English table laid out in one pass over its cells: every line has the same cells, so each
// column but the last is as wide as its widest cell and two spaces, as the table writer makes
// it, without that writer's general bookkeeping of a cell per line and column.
class EnglishTable {
 public:
  static constexpr size_t kColumns = 5;
  static constexpr size_t kPadding = 2;

  // Room for the cells of `lines` lines whose paths and notes take about `variable` bytes: a
  // text that doubled as it grew would copy itself and touch twice its memory.
  EnglishTable(size_t lines, size_t variable) {
    ends_.reserve(lines * kColumns);
    text_.reserve(variable + lines * 48);
  }

  // The text a cell is appended to; End closes it.
  std::string& text() { return text_; }
  void End() {
    const size_t begin = ends_.empty() ? 0 : ends_.back();
    const size_t column = ends_.size() % kColumns;
    if (column + 1 < kColumns) {
      const size_t width = Runes(std::string_view(text_).substr(begin));
      widths_[column] = std::max(widths_[column], width);
    }
    ends_.push_back(text_.size());
  }

  void WriteTo(std::string* out) const {
    out->reserve(out->size() + text_.size() + ends_.size() / kColumns * (kColumns - 1) * kPadding);
    size_t begin = 0;
    for (size_t k = 0; k < ends_.size(); ++k) {
      const std::string_view cell = std::string_view(text_).substr(begin, ends_[k] - begin);
      out->append(cell);
      const size_t column = k % kColumns;
      if (column + 1 < kColumns) {
        out->append(widths_[column] + kPadding - Runes(cell), ' ');
      } else {
        out->push_back('\n');
      }
      begin = ends_[k];
    }
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
  size_t widths_[kColumns] = {};
};

std::string NoteCell(const i18n::Localizer& loc, const ledger::Item& item, Time reference,
                     Duration stable_window) {
  std::string cell = item.Note;
  if (item.Stuck()) {
    cell = loc.Text("cli.list.stopped",
                    {{"Attempts", item.Attempts}, {"Error", item.LastError}, {"ID", item.ID}});
  } else if (!item.LastError.empty()) {
    cell = loc.Text("cli.list.retry", {{"Attempts", item.Attempts}, {"Error", item.LastError}});
  }
  auto status = WatchStatus(item, reference, stable_window);
  if (!status) return cell;
  if (item.LastError.rfind("folder child is still active", 0) == 0) {
    cell = i18n::Sprintf(loc.Text("cli.list.retry_count"), item.Attempts);
  }
  return cell + "; " +
         loc.Text("cli.list.quiet", {{"QuietFor", status->QuietFor},
                                     {"StableWindow", status->StableWindow},
                                     {"NextCheck", LocalRFC3339(status->NextCheck)}});
}

}  // namespace

void LocalMinutes::Append(std::string& out, Time t) {
  const int64_t secs = UnixSeconds(t);
  const int64_t minute = secs / 60 - (secs % 60 < 0 ? 1 : 0);
  if (known_ && minute == minute_) {
    if (!checked_) {
      const Location& local = Location::Local();
      steady_ = local.CivilOf(FromUnix(minute * 60)).offset_seconds ==
                local.CivilOf(FromUnix(minute * 60 + 59)).offset_seconds;
      checked_ = true;
    }
    if (steady_) {
      out += text_;
      return;
    }
  } else {
    known_ = true;
    checked_ = false;
    minute_ = minute;
  }
  text_.clear();
  AppendLocalMinute(text_, t);
  out += text_;
}

std::string DurationText(Duration d) {
  if (d == Duration::zero()) return "0s";
  std::string sign = d < Duration::zero() ? "-" : "";
  auto ns = d < Duration::zero() ? -d.count() : d.count();
  if (ns < 1'000'000'000) {
    // Below a second the largest unit that fits: ns, µs or ms.
    auto unit = [&](int64_t per, const char* name) {
      std::string text = fmt::format("{}", static_cast<double>(ns) / static_cast<double>(per));
      return sign + text + name;
    };
    if (ns < 1000) return sign + fmt::format("{}ns", ns);
    if (ns < 1'000'000) return unit(1000, "µs");
    return unit(1'000'000, "ms");
  }
  const int64_t hours = ns / 3'600'000'000'000;
  ns %= 3'600'000'000'000;
  const int64_t minutes = ns / 60'000'000'000;
  ns %= 60'000'000'000;
  std::string seconds = fmt::format("{}", ns / 1'000'000'000);
  if (int64_t frac = ns % 1'000'000'000; frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  std::string out = sign;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  return out + seconds + "s";
}

std::optional<Stability> WatchStatus(const ledger::Item& item, Time now, Duration stable_window) {
  if (item.Source != "watch" || !item.Kind.empty() || item.IsDir || !item.Watch ||
      IsZero(item.Watch->StableSince)) {
    return std::nullopt;
  }
  const Duration window = stable_window > Duration::zero() ? stable_window : Duration(600s);
  Stability s;
  s.StableWindow = DurationText(window);
  s.StableAt = item.Watch->StableSince + window;
  Duration quiet = s.StableAt - now;
  if (quiet < Duration::zero()) quiet = Duration::zero();
  const auto secs = std::chrono::ceil<std::chrono::seconds>(quiet);
  s.QuietFor = DurationText(secs);
  s.NextCheck = std::max(item.ExpiresAt, item.NextAttempt);
  if (s.NextCheck < now) s.NextCheck = now;
  return s;
}

Error Write(std::string* out, const std::vector<ledger::Item>& items, Time reference,
            const std::string& language, bool json, Duration stable_window) {
  if (json) {
    // Each row written as a Row is, without copying the items into rows.
    jsonio::Writer w;
    w.BeginArray();
    for (const auto& item : items) {
      w.BeginObject();
      jsonio::WriteFields(w, item);
      if (auto stability = WatchStatus(item, reference, stable_window)) {
        w.Key("stability");
        jsonio::WriteValue(w, *stability);
      }
      w.EndObject();
    }
    w.EndArray();
    if (w.error()) return w.error();
    out->append(texttable::IndentJSON(w.Take()));
    out->push_back('\n');
    return Error();
  }
  const i18n::Localizer loc = i18n::NewLocalizer(language);
  if (items.empty()) {
    out->append(loc.Text("cli.list.empty"));
    out->push_back('\n');
    return Error();
  }
  const std::string header = loc.Text("cli.list.header");
  if (language == "en" && std::count(header.begin(), header.end(), '\t') ==
                              static_cast<std::ptrdiff_t>(EnglishTable::kColumns - 1) &&
      header.find('\n') == std::string::npos) {
    size_t variable = header.size();
    for (const auto& item : items) variable += item.Path.size() + item.Note.size();
    EnglishTable table(items.size() + 1, variable);
    std::string& cell = table.text();
    for (size_t at = 0;; ++at) {
      const size_t tab = header.find('\t', at);
      cell.append(header, at, tab == std::string::npos ? std::string::npos : tab - at);
      table.End();
      if (tab == std::string::npos) break;
      at = tab;
    }
    LocalMinutes minutes;
    for (const auto& item : items) {
      cell += '#';
      AppendInt(cell, item.ID);
      table.End();
      minutes.Append(cell, item.ExpiresAt);
      table.End();
      cell += lifespan::FormatRemaining(item.ExpiresAt - reference);
      table.End();
      AppendEscaped(cell, item.Path);
      table.End();
      AppendEscaped(cell, NoteCell(loc, item, reference, stable_window));
      table.End();
    }
    table.WriteTo(out);
    return Error();
  }
  auto table = texttable::New(out, language);
  table->Write(header + "\n");
  std::string line;
  LocalMinutes minutes;
  for (const auto& item : items) {
    line.clear();
    line += '#';
    AppendInt(line, item.ID);
    line += '\t';
    minutes.Append(line, item.ExpiresAt);
    line += '\t';
    line += lifespan::FormatRemaining(item.ExpiresAt - reference);
    line += '\t';
    AppendEscaped(line, item.Path);
    line += '\t';
    AppendEscaped(line, NoteCell(loc, item, reference, stable_window));
    line += '\n';
    table->Write(line);
  }
  return table->Flush();
}

}  // namespace yeld::listing
