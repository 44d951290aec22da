/*
 * Turns a list of checks into one self-contained HTML page and stores it under a name that is not
 * yet taken. RenderReport only builds the string; SaveReport puts it into the reports folder of
 * the data directory and then has the caller's expire function register its lifespan. WriteNewFile
 * picks the name and relies on CreateExclusive to refuse one that exists. When a step after the
 * folder's creation fails, what this call created is taken away again, as far as that can be done.
 */
#include "doctor/report.h"

#include <fmt/format.h>

#include "doctor/platform.h"
#include "pathutil/pathutil.h"

namespace yeld::doctor {

// Kept as a sentinel so that callers can recognise this case with Is and word it for the user,
// instead of comparing texts.
constinit const Error::Sentinel kErrMissingDataDirectory("the data directory does not exist yet");
const Error ErrMissingDataDirectory(kErrMissingDataDirectory);

namespace {

// The style is part of the page, so the saved file needs nothing beside it. It is passed to fmt as
// an argument and not as the format, so its braces need no doubling. The dark scheme replaces just
// the colour variables; rules that use them stay the same.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--bg:#f7f7f5;--fg:#1d232a;--muted:#5b6570;--card:#fff;--line:#dde1e5;
--pass:#1f7a3d;--pass-bg:#e3f4e8;--warn:#8a5a00;--warn-bg:#fdf1d8;--fail:#a4231d;--fail-bg:#fbe3e1;
--info:#3f5a78;--info-bg:#e4ebf3}
@media (prefers-color-scheme:dark){:root{--bg:#15191d;--fg:#e6e9ec;--muted:#9aa5b0;--card:#1e2429;
--line:#323a42;--pass:#7fd49a;--pass-bg:#1d3a27;--warn:#f2c46b;--warn-bg:#3d3019;--fail:#f29a93;
--fail-bg:#432321;--info:#a9c1dc;--info-bg:#243240}}
*{box-sizing:border-box}
body{margin:0;padding:24px;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,sans-serif}
main{max-width:1040px;margin:0 auto}
h1{font-size:1.6em;margin:0 0 12px}
.badge{display:inline-block;border-radius:999px;padding:2px 10px;font-weight:600;font-size:.85em}
.headline{font-size:1em;padding:6px 16px;margin-bottom:16px}
.pass{color:var(--pass);background:var(--pass-bg)}.warn{color:var(--warn);background:var(--warn-bg)}
.fail{color:var(--fail);background:var(--fail-bg)}.info{color:var(--info);background:var(--info-bg)}
.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 18px;margin-bottom:16px}
dl{display:grid;grid-template-columns:max-content 1fr;gap:4px 18px;margin:0}
dt{color:var(--muted)}dd{margin:0;overflow-wrap:anywhere}
details{background:var(--card);border:1px solid var(--line);border-radius:10px;margin-bottom:12px}
summary{list-style:none;cursor:pointer;display:flex;align-items:center;gap:10px;padding:12px 18px}
summary::-webkit-details-marker{display:none}
summary .name{font-weight:600}summary .count{color:var(--muted)}
summary::after{content:"+";margin-left:auto;font-size:1.3em;color:var(--muted)}
details[open] summary::after{content:"\2212"}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;vertical-align:top;padding:8px 18px;border-top:1px solid var(--line)}
th{color:var(--muted);font-weight:600}
td.check{font-family:ui-monospace,monospace;white-space:nowrap}
pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;font:13px/1.45 ui-monospace,monospace}
p.fix{margin:6px 0 0;color:var(--warn);font-weight:600}
pre.caps{margin-top:6px;color:var(--muted)}
footer{color:var(--muted);font-size:.9em;margin-top:20px}
@media (max-width:640px){body{padding:12px}th{display:none}td{display:block;border-top:none;padding:4px 14px}
tr{display:block;border-top:1px solid var(--line);padding:6px 0}}
)css";

// The results are class names from the style above. INFO and any unknown status end up as "info",
// so a badge always has a colour.
std::string lowerStatus(std::string_view status) {
  if (status == kFail) return "fail";
  if (status == kWarn) return "warn";
  if (status == kPass) return "pass";
  return "info";
}

// Picks the singular text for exactly 1 and the other one for 0 and from 2 up. The first %d is
// replaced by the number; a translation without %d is used as it is.
std::string countText(const i18n::Localizer& loc, size_t n) {
  const std::string id = n == 1 ? "cli.doctor.html.count.one" : "cli.doctor.html.count.other";
  std::string text = loc.Text(id);
  if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

}  // namespace

// Works byte by byte, which is fine for UTF-8: the five characters are ASCII and never occur
// inside a longer sequence. Each input byte is looked at once, so the ampersand of a replacement
// is not escaped again. Both quotes are covered, so the result also fits inside an attribute.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ReportTime(Time t, const Location& zone) {
  const Civil c = zone.CivilOf(t);
  const int off = c.offset_seconds;
  // The sign is taken apart from the size because division would lose it: -1800 seconds has 0
  // whole hours but must read -00:30. For -12600 the parts are 12600 / 3600 = 3 and 210 % 60 = 30,
  // giving -03:30.
  const int abs = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, off < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

// Values and translated texts go through e() before they enter the page; the style and the class
// names are fixed words and do not. A new field that holds outside text must use e() as well, or
// markup in a path or detail would become part of the page.
std::string RenderReport(const Diagnostics& d, const std::vector<Check>& checks,
                         const ReportMeta& meta, const Location& zone) {
  const i18n::Localizer& loc = d.loc;
  auto e = [](std::string_view s) { return EscapeHTML(s); };
  std::string h;
  // This is only an estimate to save reallocations; a longer page still fits.
  h.reserve(16384 + checks.size() * 512);
  h += fmt::format("<!DOCTYPE html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\">\n",
                   e(loc.Language().str()));
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  h += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  h += fmt::format("<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n<main>\n",
                   e(loc.Text("cli.doctor.html.title")), kStyle);
  h += fmt::format("<h1>{}</h1>\n", e(loc.Text("cli.doctor.html.title")));
  h += fmt::format("<div class=\"badge headline {}\">{}</div>\n", OverallClass(checks),
                   e(Headline(d, checks)));
  const std::pair<std::string_view, std::string> rows[] = {
      {"cli.doctor.html.generated", ReportTime(meta.generated, zone)},
      {"cli.doctor.html.version", meta.version},
      {"cli.doctor.html.system", meta.system},
      {"cli.doctor.html.executable", meta.executable},
      {"cli.doctor.html.data_dir", meta.dataDir},
  };
  h += "<section class=\"card\"><dl>\n";
  for (const auto& [label, value] : rows) {
    h += fmt::format("<dt>{}</dt><dd>{}</dd>\n", e(loc.Text(label)), e(value));
  }
  h += "</dl></section>\n";
  for (const Category& cat : GroupChecks(d, checks)) {
    // A category with a warning or failure starts unfolded, so problems are visible without a
    // click. The others show just their summary line.
    const bool open = !cat.Problems().empty();
    const std::string cls = lowerStatus(cat.Status);
    h += fmt::format(
        "<details{}>\n<summary><span class=\"badge {}\">{}</span><span class=\"name\">{}</span>"
        "<span class=\"count\">{}</span></summary>\n",
        open ? " open" : "", cls, e(loc.Label(cat.Status)),
        e(loc.Text("cli.doctor.category." + cat.Key)), e(countText(loc, cat.Checks.size())));
    h += fmt::format("<table>\n<thead><tr><th>{}</th><th>{}</th><th>{}</th></tr></thead>\n<tbody>\n",
                     e(loc.Text("cli.doctor.html.check")), e(loc.Text("cli.doctor.html.status")),
                     e(loc.Text("cli.doctor.html.details")));
    for (const Check* c : cat.Checks) {
      const std::string ccls = lowerStatus(c->Status);
      // The detail goes into a pre element, which keeps its line breaks, and the style lets long
      // lines wrap.
      h += fmt::format("<tr><td class=\"check\">{}</td><td><span class=\"badge {}\">{}</span></td><td><pre>{}</pre>",
                       e(c->Name), ccls, e(loc.Label(c->Status)), e(c->Detail));
      if (c->Status == kWarn || c->Status == kFail) {
        // Advice is shown for WARN and FAIL only. Many names have no fix, and then no empty
        // paragraph is written.
        if (std::string fix = FixFor(d, c->Name); !fix.empty()) {
          h += fmt::format("<p class=\"fix\">{}</p>", e(loc.Text("cli.doctor.summary.fix", {{"Fix", fix}})));
        }
      }
      // The view is trimmed at both ends without changing the check. Text made of blanks and line
      // breaks only shrinks to nothing and leaves out the block.
      std::string_view caps = c->capabilityText;
      while (!caps.empty() && (caps.front() == ' ' || caps.front() == '\n')) caps.remove_prefix(1);
      while (!caps.empty() && (caps.back() == ' ' || caps.back() == '\n')) caps.remove_suffix(1);
      if (!caps.empty()) h += fmt::format("<pre class=\"caps\">{}</pre>", e(caps));
      h += "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n</details>\n";
  }
  h += fmt::format("<footer><p>{}</p><p>{}</p></footer>\n</main>\n</body>\n</html>\n",
                   e(loc.Text("cli.doctor.html.privacy")),
                   e(loc.Text("cli.doctor.html.expires", {{"Lifespan", Lifespan(loc)}})));
  return h;
}

Result<std::string> WriteNewFile(const std::string& folder, const std::string& base,
                                 std::string_view bytes) {
  // The name is not tested beforehand; trying to create it is the test, so two runs in the same
  // second cannot overwrite each other. With base "a" the names are a.html, a-2.html and so on up
  // to a-20.html.
  for (int n = 1; n <= 20; ++n) {
    const std::string name = n == 1 ? base + ".html" : fmt::format("{}-{}.html", base, n);
    const std::string path = pathutil::Join({folder, name});
    Error made = CreateExclusive(path, bytes);
    if (!made) return path;
    // Only a taken name leads to the next number. Any other error, such as a full disk, would come
    // back each time, so it ends the search at once.
    if (Is(made, ErrFileExists)) continue;
    return Fail(made);
  }
  // All twenty names were taken; the message shows the first of them.
  return Fail(Errorf("create {}: file already exists", pathutil::Join({folder, base + ".html"})));
}

Result<std::string> SaveReport(const std::string& data_dir, std::string_view page, Time generated,
                               const Location& zone,
                               const std::function<Error(const std::string& path, Time)>& expire) {
  // This comes before anything is created, since MakePrivateFolder would otherwise create the data
  // directory as a missing parent.
  if (!IsDirectory(data_dir)) return Fail(ErrMissingDataDirectory);
  const std::string folder = pathutil::Join({data_dir, "reports"});
  // Must be read before the folder is made; afterwards the answer would be yes in either case and
  // the undo would not remove a new folder.
  const bool existed = IsDirectory(folder);
  if (Error err = MakePrivateFolder(folder)) return Fail(err);
  // The name uses the wall clock of the given zone, so an hour repeated at a clock change can give
  // the same name again; WriteNewFile then adds a number.
  const Civil c = zone.CivilOf(generated);
  const std::string base = fmt::format("doctor-{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month,
                                       c.day, c.hour, c.minute, c.second);
  auto cleanup = [&] {
    // A folder that was there before stays, even if it is empty.
    if (!existed) RemoveEmptyFolder(folder);
  };
  auto path = WriteNewFile(folder, base, page);
  if (!path) {
    cleanup();
    return Fail(path.error());
  }
  // The page is on disk before its lifespan is registered. If that fails, the file must go, or it
  // would stay past the time the page itself promises.
  if (Error err = expire(*path, generated)) {
    // The file goes first, because a folder that still holds it cannot be removed.
    Error removed = RemoveFile(*path);
    cleanup();
    // When the file cannot be removed either, both errors are returned, so the caller learns that
    // a report was left behind.
    return Fail(removed ? Join({err, removed}) : err);
  }
  return *path;
}

}  // namespace yeld::doctor
