#include "cli/graveyard/graveyard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "core/fs/parallel.h"
#include "core/ledger/records_schema.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/quota/quota.h"
#include "core/lifespan/lifespan.h"
#include "i18n/format.h"
#include "listing/listing.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"

namespace yeld::cli::graveyard {

namespace {

// The bracket that closes the one a catalogue text left open: Chinese and Japanese texts open a
// full-width one.
const char* ClosingBracket(std::string_view text) {
  const size_t wide = text.rfind("\xEF\xBC\x88");  // U+FF08
  const size_t ascii = text.rfind('(');
  if (wide != std::string_view::npos && (ascii == std::string_view::npos || wide > ascii)) {
    return "\xEF\xBC\x89";  // U+FF09
  }
  return ")";
}

// The rows of the burial table, with what every row shares looked up once.
class BurialRows {
 public:
  BurialRows(const i18n::Localizer& loc, Time now)
      : loc_(loc),
        now_(now),
        in_prefix_(loc.Text("cli.time.in_prefix")),
        due_(loc.Text("cli.time.due")),
        contains_(loc.Text("cli.graveyard.contains")),
        warn_(loc.Text("cli.graveyard.warn_printburial")) {}

  // The cells before the path, each followed by a tab.
  static constexpr size_t kCells = 4;
  using Tabs = std::array<size_t, kCells>;

  // Appends the burial's row; `tabs`, when given, is told where in `row` the tab after each of
  // the cells before the path was written.
  void Append(std::string& row, const ledger::Burial& b, Tabs* tabs = nullptr) {
    size_t cell = 0;
    auto tab = [&] {
      if (tabs) (*tabs)[cell++] = row.size();
      row += '\t';
    };
    row += '#';
    char digits[24];
    row.append(digits, std::to_chars(digits, digits + sizeof digits, b.ID).ptr);
    tab();
    minutes_.Append(row, b.BuriedAt);
    tab();
    if (b.IdentityMismatch.empty() && !b.PurgeIntent) {
      if (b.PurgeAt <= now_) {
        row += due_;
      } else {
        row += in_prefix_;
        lifespan::AppendRemaining(row, b.PurgeAt - now_);
      }
    } else {
      row += PurgeColumn(b, loc_, now_);
    }
    tab();
    // Burials of one kind of file come in runs of one size: its text is made once per run.
    if (!sized_ || b.Size != size_) {
      size_ = b.Size;
      sized_ = true;
      sizeText_ = textutil::Bytes(b.Size);
    }
    row += sizeText_;
    tab();
    textutil::AppendEscaped(row, b.Path);
    if (!b.Contains.empty()) {
      row += contains_;
      for (int64_t id : b.Contains) {
        row += " #";
        row.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
      }
    }
    if (b.PurgeIntent && !b.LastPurgeError.empty()) {
      row += warn_;
      textutil::AppendEscaped(row, b.LastPurgeError);
    }
    if (!b.IdentityMismatch.empty()) {
      row += warn_;
      textutil::AppendEscaped(row, b.IdentityMismatch);
    }
    row += '\n';
  }

 private:
  const i18n::Localizer& loc_;
  Time now_;
  std::string in_prefix_;
  std::string due_;
  std::string contains_;
  std::string warn_;
  listing::LocalMinutes minutes_;
  bool sized_ = false;
  int64_t size_ = 0;
  std::string sizeText_;
};

// The English table gives a column one width over all its lines, and every line of the burial
// table has the same cells: the widths are measured as the rows are made, and each line is then
// written once, padded. A line it cannot measure so (a byte outside ASCII in a padded cell, or a
// tab or line end where none belongs) sends the whole table to the tab writer.
class EnglishTable {
 public:
  static constexpr size_t kPadded = BurialRows::kCells;  // the cells before the path, padded

  // Whether the line's padded cells were measured; the line ends in a line feed.
  bool Add(std::string_view line) {
    const size_t begin = text_.size();
    text_.append(line);
    BurialRows::Tabs tabs;
    size_t at = begin;
    for (size_t j = 0; j < kPadded; ++j) {
      tabs[j] = text_.find('\t', at);
      if (tabs[j] == std::string::npos) return false;
      at = tabs[j] + 1;
    }
    return measure(begin, tabs);
  }

  // Whether the burial's row, made straight into the table's text, was measured.
  bool AddRow(BurialRows& rows, const ledger::Burial& b) {
    const size_t begin = text_.size();
    BurialRows::Tabs tabs;
    rows.Append(text_, b, &tabs);
    return measure(begin, tabs);
  }

  using Widths = std::array<size_t, kPadded>;
  const Widths& widths() const { return widths_; }
  // The bytes WriteAt writes with columns of `widths`: each line's padded cells and the tabs
  // after them give way to the columns' widths.
  size_t Size(const Widths& widths) const {
    size_t padded = 0;
    for (size_t w : widths) padded += w;
    return text_.size() - cells_ - lines_.size() * kPadded + lines_.size() * padded;
  }

  // The lines, each padded cell to its column's width, at least the table's own, written from
  // `out` on: Size(widths) bytes.
  void WriteAt(char* out, const Widths& widths) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      const size_t end = i + 1 < lines_.size() ? lines_[i + 1].begin : text_.size();
      size_t at = lines_[i].begin;
      for (size_t j = 0; j < kPadded; ++j) {
        out = std::copy_n(text_.data() + at, lines_[i].ends[j], out);
        out = std::fill_n(out, widths[j] - lines_[i].ends[j], ' ');
        at += lines_[i].ends[j] + 1;
      }
      out = std::copy_n(text_.data() + at, end - at, out);
    }
  }

 private:
  static constexpr size_t kPadding = 2;
  // Where a line begins in the text and the size of each of its padded cells: a table whose text
  // these cannot hold is left to the tab writer.
  struct Line {
    std::uint32_t begin;
    std::array<std::uint32_t, kPadded> ends;
  };

  // The line from `begin` to the text's end, whose padded cells end at `tabs`: each cell within
  // ASCII and without a tab, and the rest without a tab or a line end but the last byte.
  bool measure(size_t begin, const BurialRows::Tabs& tabs) {
    if (text_.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    Line l{static_cast<std::uint32_t>(begin), {}};
    size_t at = begin;
    size_t cells = 0;
    for (size_t j = 0; j < kPadded; ++j) {
      const size_t tab = tabs[j];
      // Every byte is looked at, without stopping at the first one that fails: a few dozen
      // bytes are checked faster so than one at a time.
      unsigned bad = 0;
      for (size_t k = at; k < tab; ++k) {
        const auto c = static_cast<unsigned char>(text_[k]);
        bad |= (c >> 7) | static_cast<unsigned>(c == '\t');
      }
      if (bad != 0) return false;
      l.ends[j] = static_cast<std::uint32_t>(tab - at);
      widths_[j] = std::max(widths_[j], tab - at + kPadding);
      cells += tab - at;
      at = tab + 1;
    }
    const std::string_view rest(text_.data() + at, text_.size() - at - 1);
    // Two scans for one byte each: find_first_of looks each byte up in its set one at a time.
    if (rest.find('\t') != std::string_view::npos || rest.find('\n') != std::string_view::npos) {
      return false;
    }
    lines_.push_back(l);
    cells_ += cells;
    return true;
  }

  std::string text_;
  std::vector<Line> lines_;
  size_t cells_ = 0;  // the bytes of all lines' padded cells
  Widths widths_{};
};

// The burials read for a listing are left to the end of the process: freeing thousands of
// records one by one costs about half as much as printing them, and the listing is the command's
// last work. Held from here they stay reachable; a later listing in the same process frees the
// earlier one.
void keepUntilExit(GraveyardListing&& listing) {
  static GraveyardListing* kept = nullptr;
  delete kept;
  kept = new GraveyardListing(std::move(listing));
}

// A burial's record and its path's text, asked of memory some rows before its row is made: the
// records of a long table are read straight after their decoding, from memory no cache holds,
// and a row that waited for each of its parts in turn would wait longer than it works. `far`'s
// record is asked for a few rows before `near`'s path, whose place the record holds.
constexpr size_t kAhead = 8;
void fetchAhead(const ledger::Burial& far, const ledger::Burial& near) {
  constexpr size_t kLine = 64;
  const char* record = reinterpret_cast<const char*>(&far);
  for (size_t at = 0; at < sizeof(ledger::Burial); at += kLine) __builtin_prefetch(record + at);
  __builtin_prefetch(near.Path.data());
}

}  // namespace

Error AppendBurialTable(std::string& out, const std::vector<ledger::Burial>& burials,
                        const i18n::Localizer& loc, Time now) {
  const std::string header = loc.Text("cli.graveyard.header") + "\n";
  std::string row;
  if (loc.Language().str() == "en") {
    // A long table is made in blocks of rows on a few threads, each block measured on its own;
    // the blocks are then written in their order with the widest of their widths.
    constexpr size_t kBlock = 2048;
    constexpr size_t kThreads = 8;
    const size_t blocks = (burials.size() + kBlock - 1) / kBlock;
    std::vector<EnglishTable> tables(blocks + 1);
    std::vector<char> measured(blocks + 1, 1);
    measured[0] = tables[0].Add(header);
    fs::EachBounded(blocks, blocks >= 2 ? kThreads : 1, [&](size_t b) {
      BurialRows rows(loc, now);
      // Each block is made in a table of this thread's own, and put in its place once whole:
      // the tables of neighbouring blocks share lines of memory, which every row written
      // straight into them (its text's end, its line, its widths) took from the other threads.
      EnglishTable table;
      const size_t end = std::min(burials.size(), (b + 1) * kBlock);
      for (size_t i = b * kBlock; i < end; ++i) {
        if (i + kAhead < end) fetchAhead(burials[i + kAhead], burials[i + kAhead / 2]);
        if (!table.AddRow(rows, burials[i])) {
          measured[b + 1] = 0;
          return;
        }
      }
      tables[b + 1] = std::move(table);
    });
    if (std::all_of(measured.begin(), measured.end(), [](char m) { return m != 0; })) {
      EnglishTable::Widths widths{};
      for (const EnglishTable& t : tables) {
        for (size_t j = 0; j < widths.size(); ++j) widths[j] = std::max(widths[j], t.widths()[j]);
      }
      // Each block's text has its place once the widths are known: the blocks are written
      // into their places side by side.
      std::vector<size_t> at(tables.size());
      size_t size = out.size();
      for (size_t t = 0; t < tables.size(); ++t) {
        at[t] = size;
        size += tables[t].Size(widths);
      }
      out.resize_and_overwrite(size, [&](char* p, size_t n) {
        fs::EachBounded(tables.size(), tables.size() > 2 ? kThreads : 1,
                        [&](size_t t) { tables[t].WriteAt(p + at[t], widths); });
        return n;
      });
      return Error();
    }
  }
  auto table = texttable::New(&out, loc.Language().str());
  table->Write(header);
  BurialRows general(loc, now);
  for (const auto& b : burials) {
    row.clear();
    general.Append(row, b);
    table->Write(row);
  }
  return table->Flush();
}

namespace {

// The listing as text; `warning` is the read's error, which the listing holds as its text.
// `table`, when given, is the burial table of the listing's burials already made.
Error PrintText(const IO& io, const GraveyardListing& listing, const Error& warning,
                const i18n::Localizer& loc, Time now, const std::string* table) {
  std::string out;
  for (const auto& r : listing.Restored) {
    out += i18n::Sprintf(loc.Text("cli.graveyard.resurrected_recovered"),
                         r.Burial ? r.Burial->ID : 0, textutil::Escape(r.Path));
  }
  const std::string quota =
      listing.GraveMaxBytes > 0
          ? i18n::Sprintf(loc.Text("cli.graveyard.quota_usage"), textutil::Bytes(listing.GraveBytes),
                          textutil::Bytes(listing.GraveMaxBytes))
          : std::string();
  if (listing.Burials.empty() && listing.Pending.empty() && listing.Warning.empty()) {
    out += loc.Text("cli.graveyard.empty") + "\n" + quota;
    return io.out->Write(out);
  }
  if (table) {
    // The table made beside the scan is written as it stands: a copy into the text would hold
    // it twice (megabytes at thousands of burials).
    if (!out.empty()) {
      if (Error err = io.out->Write(out)) return err;
      out.clear();
    }
    if (Error err = io.out->Write(*table)) return err;
  } else if (Error err = AppendBurialTable(out, listing.Burials, loc, now)) {
    return err;
  }
  out += quota;
  out += i18n::Sprintf(loc.Text("cli.daemon.pending_recovery"), listing.PendingCount);
  for (const auto& p : listing.Pending) out += PendingLine(p, loc);
  if (Error err = io.out->Write(out)) return err;
  if (!listing.Warning.empty()) {
    return io.err->Write(loc.Text("cli.warning_prefix") + " " + textutil::EscapeMessage(warning) +
                         "\n");
  }
  return Error();
}

Error Run(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  // The view reads the ledger and the graves, and finishes an interrupted resurrection, none of
  // which asks the guard: it is not made.
  auto service = cmdutil::OpenToRead(io);
  if (!service) return service.error();
  const bool json = cmd.GetBool("json");
  const bool here = cmd.GetBool("here");
  const Time now = SystemClock().Now();
  std::optional<i18n::Localizer> loc;
  if (!json) loc = cmdutil::Localizer(*io.env);
  // The text table of all burials is made while the graves are scanned; --here shows fewer.
  std::string table;
  Error tableErr;
  lifecycle::BesideScan makeTable;
  if (!json && !here) {
    makeTable = [&](const std::vector<ledger::Burial>& burials) {
      tableErr = AppendBurialTable(table, burials, *loc, now);
    };
  }
  lifecycle::GraveyardRead read = lifecycle::ReadGraveyard(*service, makeTable);
  if (!read.view) return read.err;
  lifecycle::GraveyardView view = std::move(*read.view);
  const bool tableMade = makeTable && view.BurialsAsGiven && !tableErr;
  if (here) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return Errorf("getwd: {}", ec.message());
    if (Error err = lifecycle::FilterGraveyard(*service, view, cwd.string())) return err;
  }

  GraveyardListing listing;
  listing.Burials = std::move(view.Burials);
  listing.Pending = std::move(view.Pending);
  listing.Restored = std::move(view.Restored);
  listing.PendingCount = static_cast<int64_t>(listing.Pending.size());
  listing.GraveMaxBytes = service->options.GraveyardMaxBytes;
  // The whole graveyard's usage, measured as the limit counts it, whatever --here shows.
  if (service->options.GraveyardMaxBytes > 0) listing.GraveBytes = lifecycle::GraveyardDiskUsage(*service).bytes;
  if (read.err) listing.Warning = read.err.Message();
  Error err = json ? WriteListingJSON(listing, [&](std::string_view piece) { return io.out->Write(piece); })
                   : PrintText(io, listing, read.err, *loc, now, tableMade ? &table : nullptr);
  keepUntilExit(std::move(listing));
  return err;
}

}  // namespace

Error WriteListingJSON(const GraveyardListing& listing,
                       const std::function<Error(std::string_view)>& emit) {
  // The listing but its burials is laid out once; its text after the empty burial list is the
  // tail that follows the burials.
  GraveyardListing rest;
  rest.Pending = listing.Pending;
  rest.PendingCount = listing.PendingCount;
  rest.GraveBytes = listing.GraveBytes;
  rest.GraveMaxBytes = listing.GraveMaxBytes;
  rest.Restored = listing.Restored;
  rest.Warning = listing.Warning;
  auto compact = jsonio::Marshal(rest);
  if (!compact) return compact.error();
  std::string out = texttable::IndentJSON(*compact);
  constexpr std::string_view kEmpty = "{\n  \"burials\": []";
  if (!listing.Burials.empty() && !out.starts_with(kEmpty)) {
    // Not the layout this is made for: the whole listing at once.
    auto whole = jsonio::Marshal(listing);
    if (!whole) return whole.error();
    out = texttable::IndentJSON(*whole);
  }
  if (listing.Burials.empty() || !out.starts_with(kEmpty)) {
    out.push_back('\n');
    return emit(out);
  }
  const std::string tail = out.substr(kEmpty.size());
  // The burials as the member's value, laid out where they stand; each piece ends at a line.
  constexpr size_t kPiece = size_t{1} << 20;
  jsonio::Writer w(jsonio::WriteOptions{.indent = 1});
  w.Reserve(kPiece + 64 * 1024);
  w.BeginArray();
  if (Error err = emit("{\n  \"burials\": ")) return err;
  for (const ledger::Burial& b : listing.Burials) {
    jsonio::WriteValue(w, b);
    if (w.error()) return w.error();
    if (w.str().size() >= kPiece) {
      const size_t whole = w.str().rfind('\n') + 1;
      if (Error err = emit(std::string_view(w.str()).substr(0, whole))) return err;
      w.ForgetText(whole);
    }
  }
  w.EndArray();
  std::string last = w.Take();
  last.append(tail);
  last.push_back('\n');
  return emit(last);
}

std::string PendingLine(const lifecycle::PendingGrave& p, const i18n::Localizer& loc) {
  std::string line = loc.Label(p.Status) + "  ";
  if (const ledger::Burial* b = p.VerifiedBurial()) {
    line += fmt::format("#{}  {}  ", b->ID, textutil::Escape(b->Path));
  }
  line += textutil::Escape(p.Manifest);
  if (!p.Error.empty()) {
    line += i18n::Sprintf(loc.Text("cli.graveyard.warn"), textutil::Escape(p.Error));
  }
  return line + "\n";
}

std::string PurgeColumn(const ledger::Burial& b, const i18n::Localizer& loc, Time now) {
  if (!b.IdentityMismatch.empty()) return loc.Text("cli.graveyard.never_identity_mismatch");
  if (b.PurgeIntent) {
    const Time retry = IsZero(b.NextPurgeAttempt) ? b.PurgeIntent->VerifiedAt : b.NextPurgeAttempt;
    const std::string opened = loc.Text("cli.graveyard.purging_retry_at");
    return opened + cmdutil::LocalMinute(retry) + ClosingBracket(opened);
  }
  // A grave past its purge time is due, not "in" anything.
  if (b.PurgeAt <= now) return loc.Text("cli.time.due");
  return loc.Text("cli.time.in_prefix") + lifespan::FormatRemaining(b.PurgeAt - now);
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("graveyard");
  c->aliases = {"graves"};
  c->args = ArgRule::None();
  c->short_text = "List what lies in the graveyard and can still be resurrected";
  c->BoolFlag("json", 0, "print JSON");
  c->BoolFlag("here", 0, "show only original paths in the current directory and its descendants");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::graveyard
