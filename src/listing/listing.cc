#include "listing/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/fs/parallel.h"
#include "core/lifespan/lifespan.h"
#include "errors/quote.h"
#include "i18n/format.h"
#include "i18n/localizer.h"
#include "jsonio/codec.h"
#include "jsonio/timefmt.h"
#include "jsonio/writer.h"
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

// The English table: every line has the same cells, so each column but the last is as wide as
// its widest cell and two spaces, as the table writer makes it. A first pass measures the
// columns, a second writes the lines straight into the output, so no text but the output is built.
constexpr size_t kColumns = 5;
constexpr size_t kPadding = 2;

void AppendPadded(std::string& out, std::string_view cell, size_t width) {
  out.append(cell);
  out.append(width + kPadding - texttable::Runes(cell), ' ');
}

std::string NoteCell(const i18n::Localizer& loc, const ledger::Item& item, Time reference,
                     Duration stable_window) {
  std::string cell = item.Note;
  if (item.Stuck()) {
    cell = loc.Text("cli.list.stopped",
                    {{"Attempts", item.Attempts}, {"Error", item.LastError}, {"ID", item.ID}});
  } else if (!item.LastError.empty()) {
    cell = loc.Text("cli.list.retry", {{"Attempts", item.Attempts}, {"Error", item.LastError}});
  }
  auto status = ledger::WatchStatus(item, reference, stable_window);
  if (!status) return cell;
  if (item.LastError.rfind("folder child is still active", 0) == 0) {
    cell = i18n::Sprintf(loc.Text("cli.list.retry_count"), item.Attempts);
  }
  return cell + "; " +
         loc.Text("cli.list.quiet", {{"QuietFor", lifespan::LifespanText(status->Quiet)},
                                     {"StableWindow", lifespan::LifespanText(status->Window)},
                                     {"NextCheck", LocalRFC3339(status->NextCheck)}});
}

// Appends the note cell, escaped; most items have a note of their own and nothing more.
void AppendNote(std::string& out, const i18n::Localizer& loc, const ledger::Item& item,
                Time reference, Duration stable_window) {
  if (!item.Stuck() && item.LastError.empty() && !ledger::WatchStatus(item, reference, stable_window)) {
    textutil::AppendEscaped(out, item.Note);
  } else {
    textutil::AppendEscaped(out, NoteCell(loc, item, reference, stable_window));
  }
}

// The JSON row of an item is laid out by hand for the items nearly every listing holds: a file or
// folder with none of the records a ledger keeps out of line (a container, a volume, an outside
// credential, watch timing, which also gives the only rows with a stability). The generic writer
// spends about twice the work on such a row, and a long listing is little else. The layout follows
// the item's field table, which these checks hold it to: a field added, moved, renamed or given
// another rule for being left out stops the build here until the layout follows.
struct LaidOutField {
  std::string_view key;
  unsigned flags;
};
constexpr std::array<LaidOutField, 21> kItemLayout{{
    {"kind", jsonio::kOmitEmpty},      {"container", jsonio::kOmitEmpty},
    {"volume", jsonio::kOmitEmpty},    {"id", jsonio::kAlways},
    {"rev", jsonio::kAlways},          {"external", jsonio::kOmitEmpty},
    {"path", jsonio::kAlways},         {"isDir", jsonio::kAlways},
    {"identity", jsonio::kOmitEmpty},  {"createdAt", jsonio::kAlways},
    {"expiresAt", jsonio::kAlways},    {"force", jsonio::kOmitEmpty},
    {"note", jsonio::kOmitEmpty},      {"source", jsonio::kOmitEmpty},
    {"project", jsonio::kOmitEmpty},   {"session", jsonio::kOmitEmpty},
    {"watchId", jsonio::kOmitEmpty},   {"watch", jsonio::kOmitEmpty},
    {"attempts", jsonio::kOmitEmpty},  {"nextAttempt", jsonio::kOmitZero},
    {"lastError", jsonio::kOmitEmpty},
}};
constexpr std::array<LaidOutField, 3> kIdentityLayout{{
    {"volume", jsonio::kAlways},
    {"serial", jsonio::kAlways},
    {"fileId", jsonio::kAlways},
}};

template <class T, size_t N, size_t... I>
constexpr bool FollowsTable(const std::array<LaidOutField, N>& layout, std::index_sequence<I...>) {
  constexpr const auto& fields = jsonio::Schema<T>::fields;
  return std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> == N &&
         ((std::get<I>(fields).key == layout[I].key &&
           std::get<I>(fields).flags == layout[I].flags) &&
          ...);
}
static_assert(FollowsTable<ledger::Item>(kItemLayout, std::make_index_sequence<21>()),
              "the hand-made JSON row no longer follows the item's field table");
static_assert(FollowsTable<fs::Identity>(kIdentityLayout, std::make_index_sequence<3>()),
              "the hand-made JSON row no longer follows the identity's field table");
static_assert(std::is_same_v<decltype(ledger::Item::ID), int64_t> &&
              std::is_same_v<decltype(ledger::Item::Rev), int64_t> &&
              std::is_same_v<decltype(ledger::Item::WatchID), int64_t> &&
              std::is_same_v<decltype(ledger::Item::Attempts), int64_t> &&
              std::is_same_v<decltype(fs::Identity::Serial), uint64_t>);

// Appends the row of such an item, as the writer lays out a member of an array one level deep:
// "{", each field on a line of its own four spaces in, "}" two spaces in. False, with nothing
// appended, for any other item.
bool AppendPlainRow(std::string& out, const ledger::Item& item) {
  if (!item.Kind.empty() || item.Container || item.Volume || item.External || item.Watch) {
    return false;
  }
  auto number = [&](std::string_view key, auto v) {
    out.append(key);
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  auto text = [&](std::string_view key, std::string_view v) {
    out.append(key);
    jsonio::AppendString(out, v);
  };
  auto time = [&](std::string_view key, Time t) {
    out.append(key);
    out.push_back('"');
    jsonio::AppendTime(out, t);
    out.push_back('"');
  };
  number("{\n    \"id\": ", item.ID);
  number(",\n    \"rev\": ", item.Rev);
  text(",\n    \"path\": ", item.Path);
  out.append(item.IsDir ? ",\n    \"isDir\": true" : ",\n    \"isDir\": false");
  if (item.Identity) {
    text(",\n    \"identity\": {\n      \"volume\": ", item.Identity->Volume);
    number(",\n      \"serial\": ", item.Identity->Serial);
    text(",\n      \"fileId\": ", item.Identity->FileID);
    out.append("\n    }");
  }
  time(",\n    \"createdAt\": ", item.CreatedAt);
  time(",\n    \"expiresAt\": ", item.ExpiresAt);
  if (item.Force) out.append(",\n    \"force\": true");
  if (!item.Note.empty()) text(",\n    \"note\": ", item.Note);
  if (!item.Source.empty()) text(",\n    \"source\": ", item.Source);
  if (!item.Project.empty()) text(",\n    \"project\": ", item.Project);
  if (!item.Session.empty()) text(",\n    \"session\": ", item.Session);
  if (item.WatchID != 0) number(",\n    \"watchId\": ", item.WatchID);
  if (item.Attempts != 0) number(",\n    \"attempts\": ", item.Attempts);
  if (!IsZero(item.NextAttempt)) time(",\n    \"nextAttempt\": ", item.NextAttempt);
  if (!item.LastError.empty()) text(",\n    \"lastError\": ", item.LastError);
  out.append("\n  }");
  return true;
}

// Writes blocks 0 ... blocks - 1 on up to `threads` writers and hands them out in their order. The
// writers take the blocks in order, each into one of `slots` buffers used again and again
// (write(b, text) fills text, empty at first, with block b); a writer that finishes the next
// block due hands out every finished block in order (hand_out(b, text)), and a block waits for its
// buffer only until the block that held it has gone out. Each buffer is made by the writer that
// first fills it, so that its pages are faulted in by the writers side by side. The first error of
// writing or handing out ends it; a writer that throws stops the others.
Error writeInOrder(size_t blocks, size_t threads, size_t slots,
                   const std::function<Error(size_t, std::string&)>& write,
                   const std::function<Error(size_t, std::string&)>& hand_out) {
  std::vector<std::string> texts(slots);
  std::vector<Error> errors(slots);
  std::mutex mu;
  std::condition_variable freed;
  std::vector<char> written(blocks, 0);
  size_t handed = 0;  // the blocks handed out, all before the first not yet handed out
  bool handing = false;
  bool stopped = false;
  Error failed;
  std::atomic<size_t> next{0};
  fs::EachBounded(threads, threads, [&](size_t) {
    for (size_t b = next.fetch_add(1); b < blocks; b = next.fetch_add(1)) {
      {
        std::unique_lock lock(mu);
        freed.wait(lock, [&] { return stopped || b < handed + slots; });
        if (stopped) return;
      }
      auto stop_all = [&] {
        std::lock_guard lock(mu);
        stopped = true;
        freed.notify_all();
      };
      try {
        // The block is written into a text of the writer's own: the buffers' texts lie side by
        // side, and a writer appending to one of them would write the line its neighbours' sizes
        // share with every row, and the writers would take that line from each other all along.
        const size_t slot = b % slots;
        std::string text = std::move(texts[slot]);
        text.clear();
        errors[slot] = write(b, text);
        texts[slot] = std::move(text);
      } catch (...) {
        stop_all();
        throw;
      }
      std::unique_lock lock(mu);
      written[b] = 1;
      if (handing) continue;
      handing = true;
      while (!stopped && handed < blocks && written[handed]) {
        lock.unlock();
        Error err;
        try {
          const size_t slot = handed % slots;
          err = errors[slot] ? errors[slot] : hand_out(handed, texts[slot]);
        } catch (...) {
          stop_all();
          throw;
        }
        lock.lock();
        if (err) {
          failed = err;
          stopped = true;
        } else {
          ++handed;
        }
        freed.notify_all();
      }
      handing = false;
    }
  });
  return failed;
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

Error Write(std::string* out, const std::vector<ledger::Item>& items, Time reference,
            const std::string& language, bool json, Duration stable_window,
            const std::function<Error(std::string_view)>& emit) {
  if (json) {
    if (items.empty()) {
      out->append("[]\n");
      return Error();
    }
    // Each row written as a Row is, without copying the items into rows (AppendPlainRow, or the
    // writer for the others). Long listings are written in blocks of rows on a few threads
    // (writeInOrder), each block as an array of its own laid out as the whole one would be; the
    // blocks go out in their order, each a piece of whole lines, so that with `emit` the whole
    // text is never held at once.
    constexpr size_t kRowsPerBlock = 2048;
    constexpr size_t kThreads = 8;
    constexpr size_t kSlotsPerThread = 2;
    constexpr size_t kRoomPerRow = 512;
    const size_t blocks = fs::PartsOf(items.size(), kRowsPerBlock);
    const size_t threads = std::min(blocks, kThreads);
    const size_t slots = std::min(blocks, kThreads * kSlotsPerThread);
    auto write_block = [&](size_t b, std::string& text) -> Error {
      const size_t first = b * kRowsPerBlock;
      const size_t last = std::min(items.size(), first + kRowsPerBlock);
      text.reserve((last - first) * kRoomPerRow);
      text.push_back('[');
      // The other rows as the writer makes them, standing one level deep.
      std::string scratch;
      for (size_t i = first; i < last; ++i) {
        text.append(i > first ? ",\n  " : "\n  ");
        const ledger::Item& item = items[i];
        if (AppendPlainRow(text, item)) continue;
        jsonio::Writer w(jsonio::WriteOptions{.indent = 1}, std::move(scratch));
        w.BeginObject();
        jsonio::WriteFields(w, item);
        if (auto stability = ledger::WatchStatus(item, reference, stable_window)) {
          w.Key("stability");
          jsonio::WriteValue(w, *stability);
        }
        w.EndObject();
        if (Error err = w.error()) return err;
        text.append(w.str());
        scratch = w.Take();
      }
      text.append("\n]");
      return Error();
    };
    auto hand_out = [&](size_t b, std::string& text) -> Error {
      // A block's text is "[\n", its rows and "\n]": the first block keeps its opening, a block
      // before another ends its last row with the comma and line end that follow it, the last
      // keeps its closing and ends the line.
      if (b + 1 < blocks) {
        text.replace(text.size() - 2, 2, ",\n");
      } else {
        text.push_back('\n');
      }
      const std::string_view piece = std::string_view(text).substr(b > 0 ? 2 : 0);
      if (!emit) {
        out->append(piece);
        return Error();
      }
      if (!out->empty()) {
        if (Error err = emit(*out)) return err;
        out->clear();
      }
      return emit(piece);
    };
    return writeInOrder(blocks, threads, slots, write_block, hand_out);
  }
  const i18n::Localizer loc = i18n::NewLocalizer(language);
  if (items.empty()) {
    out->append(loc.Text("cli.list.empty"));
    out->push_back('\n');
    return Error();
  }
  const std::string header = loc.Text("cli.list.header");
  if (language == "en" && std::count(header.begin(), header.end(), '\t') ==
                              static_cast<std::ptrdiff_t>(kColumns - 1) &&
      header.find('\n') == std::string::npos) {
    std::string_view head[kColumns];
    size_t widths[kColumns] = {};
    for (size_t column = 0, at = 0; column < kColumns; ++column) {
      const size_t tab = header.find('\t', at);
      head[column] = std::string_view(header).substr(
          at, tab == std::string::npos ? std::string::npos : tab - at);
      widths[column] = texttable::Runes(head[column]);
      at = tab + 1;
    }
    // Long listings are measured and written in blocks of lines on a few threads; the blocks go
    // out in their order (writeInOrder).
    constexpr size_t kBlock = 8192;
    constexpr size_t kThreads = 8;
    constexpr size_t kSlotsPerThread = 2;
    const size_t blocks = (items.size() + kBlock - 1) / kBlock;
    const size_t threads = blocks >= 2 ? std::min(blocks, kThreads) : 1;
    auto block_items = [&](size_t b) {
      return std::span(items).subspan(b * kBlock, std::min(kBlock, items.size() - b * kBlock));
    };
    struct Measure {
      size_t widths[kColumns] = {};
      size_t variable = 0;
    };
    std::vector<Measure> measures(blocks);
    fs::EachBounded(blocks, threads, [&](size_t b) {
      // Measured in a record of the block's own, kept once the block is done: the blocks'
      // records share lines, which writers widening them item by item would take from each
      // other.
      Measure m;
      std::string cell;
      auto widen = [&](size_t column) {
        m.widths[column] = std::max(m.widths[column], texttable::Runes(cell));
      };
      LocalMinutes minutes;
      for (const auto& item : block_items(b)) {
        cell.clear();
        cell += '#';
        AppendInt(cell, item.ID);
        widen(0);
        cell.clear();
        minutes.Append(cell, item.ExpiresAt);
        widen(1);
        cell.clear();
        lifespan::AppendRemaining(cell, item.ExpiresAt - reference);
        widen(2);
        if (textutil::Printable(item.Path)) {
          m.widths[3] = std::max(m.widths[3], item.Path.size());
          m.variable += item.Path.size();
        } else {
          cell.clear();
          textutil::AppendEscaped(cell, item.Path);
          widen(3);
          m.variable += cell.size();
        }
        m.variable += item.Note.size();
      }
      measures[b] = m;
    });
    size_t variable = header.size();
    for (const Measure& m : measures) {
      for (size_t column = 0; column < kColumns; ++column) {
        widths[column] = std::max(widths[column], m.widths[column]);
      }
      variable += m.variable;
    }
    size_t line_width = 1;
    for (size_t column = 0; column + 1 < kColumns; ++column) line_width += widths[column] + kPadding;
    // Room for every line, or for a piece and its last line: a text that doubled as it grew
    // would copy itself and touch twice its memory.
    constexpr size_t kPiece = size_t{1} << 20;
    const size_t whole = (items.size() + 1) * line_width + variable;
    out->reserve(out->size() + (emit ? std::min(whole, kPiece + line_width + 4096) : whole));
    for (size_t column = 0; column + 1 < kColumns; ++column) {
      AppendPadded(*out, head[column], widths[column]);
    }
    out->append(head[kColumns - 1]);
    out->push_back('\n');
    // The lines of one block, into text.
    auto write_block = [&](size_t b, std::string& text) {
      // The first three cells are ASCII, one column per byte: written in place and padded by size.
      auto pad = [&](size_t begin, size_t width) {
        text.append(width + kPadding - (text.size() - begin), ' ');
      };
      std::string cell;
      LocalMinutes minutes;
      for (const auto& item : block_items(b)) {
        size_t begin = text.size();
        text.push_back('#');
        AppendInt(text, item.ID);
        pad(begin, widths[0]);
        begin = text.size();
        minutes.Append(text, item.ExpiresAt);
        pad(begin, widths[1]);
        begin = text.size();
        lifespan::AppendRemaining(text, item.ExpiresAt - reference);
        pad(begin, widths[2]);
        if (textutil::Printable(item.Path)) {
          text.append(item.Path);
          text.append(widths[3] + kPadding - item.Path.size(), ' ');
        } else {
          cell.clear();
          textutil::AppendEscaped(cell, item.Path);
          AppendPadded(text, cell, widths[3]);
        }
        AppendNote(text, loc, item, reference, stable_window);
        text.push_back('\n');
      }
    };
    if (threads == 1) {
      for (size_t b = 0; b < blocks; ++b) write_block(b, *out);
      return Error();
    }
    const size_t room = kBlock * line_width + variable / blocks * 2 + 4096;
    return writeInOrder(
        blocks, threads, std::min(blocks, threads * kSlotsPerThread),
        [&](size_t b, std::string& text) {
          text.reserve(room);
          write_block(b, text);
          return Error();
        },
        [&](size_t, std::string& text) {
          if (!emit) {
            out->append(text);
            return Error();
          }
          if (!out->empty()) {
            if (Error err = emit(*out)) return err;
            out->clear();
          }
          return emit(text);
        });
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
    textutil::AppendEscaped(line, item.Path);
    line += '\t';
    textutil::AppendEscaped(line, NoteCell(loc, item, reference, stable_window));
    line += '\n';
    table->Write(line);
  }
  return table->Flush();
}

}  // namespace yeld::listing
