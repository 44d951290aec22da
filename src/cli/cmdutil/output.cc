/*
 * Prints the results of commands as JSON or as translated lines on standard output and standard
 * error. Item results are first formatted by FormatReport into parts marked with their stream,
 * then written in order by WriteReport. Grave and burial results share ReportWith, which calls a
 * print function per result and passes its lines through heldLines to save writes. In each case
 * every result is reported before ErrItemsFailed is returned for a batch with a failure. Names and
 * messages are escaped before they reach the text output, while JSON relies on its own escaping.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "core/fs/fs.h"
#include "core/fs/kept_helpers.h"
#include "core/fs/parallel.h"
#include "core/ledger/audit.h"
#include "core/ledger/records_schema.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifespan/lifespan.h"
#include "i18n/format.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"

namespace yeld::cli::cmdutil {

std::string Indent(std::string_view json) { return texttable::IndentJSON(json); }

// An error made up only of audit failures becomes a warning and counts as success. Any other
// error, including one that mixes audit failures with something else, is returned whole and
// nothing is printed.
Error Committed(const Error& err, const IO& io) {
  if (!err) return Error();
  if (ledger::OnlyAuditErrors(err)) {
    (void)io.err->Write(
        Localizer(*io.env).Text("cli.warning", {{"Text", textutil::EscapeMessage(err)}}) + "\n");
    return Error();
  }
  return err;
}

std::string LocalMinute(Time t) {
  const Civil c = Location::Local().CivilOf(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string DueIn(const i18n::Localizer& loc, Duration remaining) {
  // A remaining time of exactly zero is already due, as is a negative one.
  if (remaining <= Duration::zero()) return loc.Text("cli.time.due");
  return i18n::Sprintf(loc.Text("cli.time.remaining"), lifespan::FormatRemaining(remaining));
}

std::string When(const i18n::Localizer& loc, Time t, Time now) {
  return fmt::format("{} ({})", LocalMinute(t), DueIn(loc, t - now));
}

namespace {

// Fills a catalogue format whose width-padded verb for the argument at `cell` must count
// display columns: that verb is replaced by the argument padded by display width.
std::string SprintfCell(std::string_view format, std::vector<i18n::FormatArg> args, size_t cell) {
  // The format is copied verb by verb, with index counting the verbs that take an argument. For
  // "#%d %-8s %s" and cell 1, the first verb is copied, the second gives width 8 and left, its
  // argument is padded to eight columns and the verb becomes a bare "%s", and the third is copied.
  std::string rewritten;
  size_t index = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      rewritten.push_back(format[i]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      // An escaped percent sign takes no argument, so index must not move. It is kept doubled
      // because the result is formatted once more below.
      rewritten.append("%%");
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool left = false;
    while (j < format.size() && (format[j] == '-' || format[j] == '+' || format[j] == ' ' ||
                                 format[j] == '#' || format[j] == '0')) {
      // Only '-' matters for the padding here; the other flags are stepped over so that the width
      // can be read.
      left = left || format[j] == '-';
      ++j;
    }
    int width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = width * 10 + (format[j] - '0');
      ++j;
    }
    // Another kind of verb at cell is copied unchanged and its argument left alone.
    if (index == cell && j < format.size() && format[j] == 's' && cell < args.size()) {
      args[cell] = i18n::FormatArg(texttable::PadWide(args[cell].text(), width, left));
      rewritten.append("%s");
    } else {
      rewritten.append(format.substr(i, j - i + 1));
    }
    ++index;
    // j stands on the verb letter, and the loop's own step moves past it.
    i = j;
  }
  return i18n::SprintfArgs(rewritten, args);
}

// The Error text alone decides failure; Err is not looked at.
bool Failed(const lifecycle::GraveResult& r) { return !r.Error.empty(); }

void WriteLine(Output& out, const std::string& text) { (void)out.Write(text + "\n"); }

}  // namespace

// Pads the label on the right to width. English goes through a built format, "%-8s" for width 8;
// other languages are padded by display columns, since one character may take two.
std::string ActionLabel(const i18n::Localizer& loc, std::string_view action, int width) {
  const std::string label = loc.Label(action);
  if (loc.Language() == i18n::English) {
    return i18n::Sprintf(fmt::format("%-{}s", width), label);
  }
  return texttable::PadWide(label, width, true);
}

// A null language asks for JSON. The text form works in three passes: expiry texts, then receipt
// lines in parallel parts, then assembly in the order of the results. Failed items do not stop it;
// they become error parts and set err at the end.
ReportText FormatReport(const std::vector<lifecycle::ItemResult>& results,
                        const i18n::Localizer* language, Time now) {
  ReportText out;
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const lifecycle::ItemResult& r) { return !r.Error.empty(); });
  if (language == nullptr) {
    out.json = true;
    StringOutput text;
    out.err = PrintJSON(text, results);
    // Nothing is added to parts here, so WriteReport writes nothing and returns this error.
    if (out.err) return out;
    if (failed) out.err = ErrItemsFailed;
    out.parts.emplace_back(false, text.str());
    return out;
  }
  const i18n::Localizer& loc = *language;
  // The receipts go out together, one write per run of them between error lines, so that the
  // two streams still interleave as the results do.
  std::string receipts;
  auto flush = [&] {
    if (!receipts.empty()) out.parts.emplace_back(false, std::move(receipts));
    // A moved-from string has no promised content, so it is cleared before the next run is
    // gathered.
    receipts.clear();
  };
  const std::string format = loc.Text("cli.mark.receipt");
  // The items of one command mostly share one expiry: each expiry's local time is worked out
  // once, and the receipts of a long list are put together in parts side by side.
  std::map<Time, std::string> whens;
  // The map must be complete before the parallel pass, which only reads it. The skip test matches
  // the one there, so at() finds every expiry it asks for.
  for (const auto& r : results) {
    if (!r.Error.empty() || !r.Item || whens.contains(r.Item->ExpiresAt)) continue;
    whens.emplace(r.Item->ExpiresAt, When(loc, r.Item->ExpiresAt, now));
  }
  constexpr size_t kPart = 512;
  std::vector<std::string> lines(results.size());
  fs::EachPart(results.size(), kPart, 8, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const lifecycle::ItemResult& r = results[i];
      // The line stays empty: an error is written in the last pass, and a result with neither
      // error nor item adds nothing.
      if (!r.Error.empty() || !r.Item) continue;
      std::vector<i18n::FormatArg> args = {r.Item->ID, loc.Label(r.Action),
                                           textutil::Escape(r.Item->Path),
                                           whens.at(r.Item->ExpiresAt)};
      // Argument 1 is the label, the one cell that has to be padded by display width outside
      // English. Each index writes only its own element of lines, so the parts need no lock.
      lines[i] = loc.Language() == i18n::English ? i18n::SprintfArgs(format, args)
                                                 : SprintfCell(format, args, 1);
    }
  });
  for (size_t i = 0; i < results.size(); ++i) {
    const lifecycle::ItemResult& r = results[i];
    if (!r.Error.empty()) {
      // Sends the receipts gathered so far, so that the error comes after them.
      flush();
      out.parts.emplace_back(
          true, loc.Text("cli.error_prefix") + " " + ReferenceText(loc, r.Err, r.Error) + "\n");
      continue;
    }
    receipts += lines[i];
  }
  flush();
  fs::ReleaseLater(std::move(lines));
  if (failed) out.err = ErrItemsFailed;
  return out;
}

// A failed write of a text part is dropped and the remaining parts are still tried. The result is
// then the report's own error, so a text report returns ErrItemsFailed or success whatever the
// streams did.
Error WriteReport(const ReportText& text, const IO& io) {
  for (const auto& [toErr, part] : text.parts) {
    Error err = (toErr ? io.err : io.out)->Write(part);
    // A JSON report that could not be written is the failure; the receipts are written as far
    // as they go.
    if (err && text.json) return err;
  }
  return text.err;
}

Error Report(const std::vector<lifecycle::ItemResult>& results, bool json, const IO& io,
             Time now) {
  if (json) return WriteReport(FormatReport(results, nullptr, now), io);
  const i18n::Localizer loc = Localizer(*io.env);
  return WriteReport(FormatReport(results, &loc, now), io);
}

namespace {

// Prints one result: a warning first, then either the formatted line on standard output or an
// error line on standard error. Action picks the wording of the error.
void PrintGrave(const lifecycle::GraveResult& result, const i18n::Localizer& loc, const IO& io,
                const GraveFormat& format) {
  const std::string text = ReferenceText(loc, result.Err, result.Error);
  if (!result.Warning.empty()) {
    const std::string warning = textutil::Escape(localizedWarning(loc, result.Warning));
    WriteLine(*io.err, loc.Text("cli.warning", {{"Text", warning}}));
  }
  if (text.empty()) {
    WriteLine(*io.out, format(result, loc));
    return;
  }
  // The reference led to no burial and no action was begun, so the sentence stands alone, without
  // the label of ref, id and path.
  if (As<lifecycle::ReferenceError>(result.Err) != nullptr && !result.Burial &&
      result.Action.empty()) {
    WriteLine(*io.err, loc.Text("cli.error_prefix") + " " + text);
    return;
  }
  std::string label = i18n::Sprintf(loc.Text("cli.error_ref"), result.Ref);
  if (result.Burial) {
    label += i18n::Sprintf(loc.Text("cli.error_identity"), result.Burial->ID,
                           textutil::Escape(result.Burial->Path));
  }
  // The restore itself took place and something after it failed, so the result gets both its
  // normal line and, below, the error.
  if (result.Action == "resurrected" && !result.Path.empty()) WriteLine(*io.out, format(result, loc));
  // This wording takes the bare reference instead of the label, even when the burial is known.
  if (result.Action == "not executed") {
    WriteLine(*io.err, loc.Text("cli.not_executed",
                                {{"Ref", textutil::Escape(result.Ref)}, {"Text", text}}));
  } else if (result.Action == "blocked") {
    WriteLine(*io.err, loc.Text("cli.blocked", {{"Label", label}, {"Text", text}}));
  } else {
    WriteLine(*io.err, loc.Text("cli.error", {{"Label", label}, {"Text", text}}));
  }
}

// Unlike PrintGrave, this sends a failed item's line to standard output. Warnings and quota
// messages go to standard error.
void PrintBury(const lifecycle::GraveResult& result, const i18n::Localizer& loc, const IO& io,
               const GraveFormat& format) {
  if (!result.Warning.empty()) {
    WriteLine(*io.err, loc.Text("cli.warning", {{"Text", textutil::Escape(result.Warning)}}));
  }
  if (result.QuotaOverflow) {
    WriteLine(*io.err, FormatQuotaOverflow(loc, *result.QuotaOverflow, false));
    // The overflow message replaces the error line. The item still makes the batch fail if its
    // Error is set, because ReportWith checks that separately.
    return;
  }
  if (Failed(result)) {
    // Detail, when there is one, takes the place of the shorter Error.
    const std::string detail = result.Detail.empty() ? result.Error : result.Detail;
    WriteLine(*io.out, loc.Text("cli.bury.error", {{"Action", loc.Label(result.Action)},
                                                   {"Ref", textutil::Escape(result.Ref)},
                                                   {"Text", ReferenceText(loc, result.Err, detail)}}));
    return;
  }
  WriteLine(*io.out, format(result, loc));
  (void)PrintQuotaEviction(*io.err, loc, result.QuotaEviction, false);
}

// The result lines of a report, held and written in pieces rather than one write per line: a
// purge of thousands of graves prints thousands of lines. Whatever goes to standard error first
// sends the lines held before it, so the two streams interleave as the lines were made, and a
// piece goes out once it is large or a moment old, so that a reader sees the report as it grows
// and a report cut short loses no more than one piece.
class heldLines {
 public:
  explicit heldLines(const IO& io) : out_(io.out), err_(io.err) {}
  // toOut_ and toErr_ point back at this object, so a copy would write into the original.
  heldLines(const heldLines&) = delete;
  heldLines& operator=(const heldLines&) = delete;
  // Sends the last piece, which may be neither large nor old enough to have gone out by itself.
  ~heldLines() { flush(); }

  // The IO whose streams go through the held lines.
  IO io(const IO& io) {
    // The copy keeps env but points into this object, so it must not be used after the object is
    // gone.
    IO held = io;
    held.out = &toOut_;
    held.err = &toErr_;
    return held;
  }

  void flush() {
    if (held_.empty()) return;
    (void)out_->Write(held_);
    held_.clear();
  }

 private:
  // The size is tested after a line is added, so a piece can be larger than this by part of a
  // line, and lines are not split.
  static constexpr std::size_t kPiece = 16 * 1024;
  // Looked at only when a line is written. There is no timer, so a held line waits for the next
  // write, an error line or the destructor.
  static constexpr auto kAge = std::chrono::milliseconds(100);

  struct toOut : Output {
    heldLines* lines;
    explicit toOut(heldLines* l) : lines(l) {}
    Error Write(std::string_view text) override {
      heldLines& h = *lines;
      // The age is that of the oldest line held, so the clock starts when the first one enters an
      // empty buffer.
      if (h.held_.empty()) h.since_ = std::chrono::steady_clock::now();
      h.held_.append(text);
      if (h.held_.size() >= kPiece || std::chrono::steady_clock::now() - h.since_ >= kAge) {
        h.flush();
      }
      // Reports success even though the text may only be held; flush drops the error of the real
      // write.
      return Error();
    }
  };
  struct toErr : Output {
    heldLines* lines;
    explicit toErr(heldLines* l) : lines(l) {}
    Error Write(std::string_view text) override {
      // Without this an error would overtake the result lines made before it.
      lines->flush();
      return lines->err_->Write(text);
    }
  };

  // Both streams are borrowed from the IO and must outlive this object.
  Output* out_;
  Output* err_;
  std::string held_;
  std::chrono::steady_clock::time_point since_;
  toOut toOut_{this};
  toErr toErr_{this};
};

Error ReportWith(const std::vector<lifecycle::GraveResult>& results, bool json, const IO& io,
                 const GraveFormat& format,
                 void (*print)(const lifecycle::GraveResult&, const i18n::Localizer&,
                               const IO&, const GraveFormat&)) {
  if (json) {
    // A failed JSON write is returned in place of ErrItemsFailed.
    if (Error err = PrintJSON(*io.out, results)) return err;
  } else {
    const i18n::Localizer loc = Localizer(*io.env);
    // Lives until the end of this block, so all lines are out before the function returns.
    heldLines lines(io);
    const IO held = lines.io(io);
    for (const auto& r : results) print(r, loc, held, format);
  }
  const bool failed = std::any_of(results.begin(), results.end(), Failed);
  return failed ? ErrItemsFailed : Error();
}

}  // namespace

Error ReportGraves(const std::vector<lifecycle::GraveResult>& results, bool json, const IO& io,
                   const GraveFormat& format) {
  return ReportWith(results, json, io, format, PrintGrave);
}

Error ReportBury(const std::vector<lifecycle::GraveResult>& results, bool json, const IO& io,
                 const GraveFormat& format) {
  return ReportWith(results, json, io, format, PrintBury);
}

// Returns the sentence without a line break; PrintBury adds it through WriteLine.
std::string FormatQuotaOverflow(const i18n::Localizer& loc, const lifecycle::QuotaOverflow& o,
                                bool dry_run) {
  return loc.Text(dry_run ? "cli.quota.overflow_dry_run" : "cli.quota.overflow",
                  {{"Path", textutil::Escape(o.Path)},
                   {"Size", textutil::Bytes(o.ItemBytes)},
                   {"Limit", textutil::Bytes(o.MaxBytes)},
                   {"ProposalID", o.ProposalID}});
}

// Writes up to two lines, one for purged graves and one for those that could not be purged. No
// eviction, or one with both counts at zero, writes nothing. If the first write fails the second
// is not tried.
Error PrintQuotaEviction(Output& out, const i18n::Localizer& loc,
                         const std::optional<lifecycle::QuotaEviction>& eviction, bool dry_run) {
  if (!eviction) return Error();
  if (eviction->PurgedCount > 0) {
    Error err = out.Write(
        loc.Text(dry_run ? "cli.quota.evicted_dry_run" : "cli.quota.evicted",
                 {{"Limit", textutil::Bytes(eviction->MaxBytes)},
                  {"Count", eviction->PurgedCount},
                  {"Freed", textutil::Bytes(eviction->FreedBytes)},
                  {"Used", textutil::Bytes(eviction->AfterBytes)}}) +
        "\n");
    if (err) return err;
  }
  if (eviction->FailedCount > 0) {
    return out.Write(
        loc.Text("cli.quota.eviction_partial_failed", {{"Failed", eviction->FailedCount}}) + "\n");
  }
  return Error();
}

namespace {

std::string ReferenceSentence(const i18n::Localizer& loc, const Error& err,
                              const std::string& text) {
  // Checked before the language, so this error takes the catalogue's sentence in English too.
  if (const auto* parent = As<fs::RestoreParentError>(err)) {
    static const char* const kKinds[] = {"renamed",       "unverified", "pinned",  "link_file",
                                         "not_directory", "loop",       "link",    "permission",
                                         "missing",       "file",       "file_windows"};
    // A kind outside the list falls back to "unverified", so no catalogue id is built from an
    // unknown word.
    std::string kind = "unverified";
    for (const char* k : kKinds) {
      if (parent->Kind == k) kind = k;
    }
    return loc.Text("cli.restore_parent." + kind, {{"Path", parent->Path}, {"Current", ""}});
  }
  if (loc.Language() == i18n::English) return text;
  if (const auto* ref = As<lifecycle::ReferenceError>(err)) {
    static const char* const kKinds[] = {"burial_id", "burial_path", "already_buried", "untracked"};
    for (const char* k : kKinds) {
      if (ref->Kind == k) {
        return loc.Text(std::string("cli.reference.") + k, {{"Ref", ref->Ref}, {"ID", ref->BurialID}});
      }
    }
  }
  // An error of another type, or a reference kind outside the list, keeps the text it came with.
  return text;
}

}  // namespace

// Escapes after the path or reference has been filled in, so those are covered as well. Callers
// pass raw text and must not escape the result again.
std::string ReferenceText(const i18n::Localizer& loc, const Error& err, const std::string& text) {
  return textutil::Escape(ReferenceSentence(loc, err, text));
}

// Recognises one warning by its opening words and returns any other unchanged. After the prefix,
// "/w/d: busy" is cut at the first ": " into path "/w/d" and cause "busy". The result is not
// escaped; PrintGrave does that.
std::string localizedWarning(const i18n::Localizer& loc, const std::string& text) {
  constexpr std::string_view kPrefix = "rollback kept nonempty created directory ";
  if (loc.Language() == i18n::English || text.rfind(kPrefix, 0) != 0) return text;
  const std::string rest = text.substr(kPrefix.size());
  const size_t sep = rest.find(": ");
  if (sep == std::string::npos) return text;
  return loc.Text("cli.restore.rollback_nonempty",
                  {{"Path", rest.substr(0, sep)}, {"Cause", rest.substr(sep + 2)}});
}

}  // namespace yeld::cli::cmdutil
