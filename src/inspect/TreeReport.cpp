// ZorInspect --report: the check of --compare-trees as one HTML page that
// needs nothing else: its style, script and pictures are in it, and
// without its script it still says everything but sorts and filters nothing.
// The same inputs give the same bytes.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "convert/format/ProgramNames.h"
#include "convert/run/Report.h"
#include "inspect/ReportPictures.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

namespace {

// Builds the whole page as one string from a finished TreeCheck, and recognises a page built
// earlier by its first bytes. TreeReportHtml makes a Page, lets ChooseSections decide which pairs
// get a section and plots, and then has one function after another append its part to the shared
// html. The choice has to come first, because the lists and the table link to a file only where a
// section will exist. Most parts use just the numbers in the check; FileSection alone goes back to
// the data files, for the pictures. Text that comes from paths, track names and messages is
// escaped where it is appended, while the small helpers that build rows and groups expect finished
// markup.
constexpr const char* PageStart = "<!DOCTYPE html>\n";
// Head writes this line directly after PageStart, and IsOwnReport looks for the two together at
// the start of a file. Changing either text means that reports written before the change are no
// longer recognised, and so no longer replaced.
constexpr const char* MarkerLine = "<!-- Report made by ZorInspect -->\n";
// Problem files past this many get a section without plots, so that a tree
// of many problems still makes a page a browser opens.
constexpr size_t MaxProblemPlots = 20;
// Handed to HeatMapSvg as its limit on tracks; what that call puts in its note is added to the
// caption under the picture.
constexpr size_t MaxHeatMapTracks = 200;
// Entries of a problem list shown before the rest fold away.
constexpr size_t ListedProblems = 50;

// Goes into the page as it stands. The grid of #files has thirteen columns, to match the thirteen
// headings and cells FileTable writes, and the nth-child rules count on that order too: a column
// added there needs a width here and a look at those rules. The rule for tr[hidden] is needed
// because display: grid would otherwise override the hidden attribute the filter sets. The
// data-status selectors must spell the statuses as StatusWord does.
constexpr const char* Style = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 14px; color: #222; margin: 0 auto; padding: 0 20px 40px; max-width: 1400px; }
h1 { font-size: 22px; margin: 18px 0 4px; }
h2 { font-size: 18px; margin: 28px 0 8px; border-bottom: 1px solid #ccc; padding-bottom: 3px; }
h3 { font-size: 15px; margin: 18px 0 6px; }
code, .path { font-family: "DejaVu Sans Mono", monospace; font-size: 13px; }
nav a { margin-right: 12px; }
#summary { border-radius: 6px; padding: 12px 18px; margin-top: 14px; }
#summary.pass { background: #e6f4ea; border: 2px solid #2e7d32; }
#summary.fail { background: #fdecea; border: 2px solid #c62828; }
#summary .verdict { font-size: 30px; font-weight: bold; margin: 0; }
#summary.pass .verdict { color: #2e7d32; }
#summary.fail .verdict { color: #c62828; }
#summary .why { font-size: 17px; margin: 4px 0; }
table { border-collapse: collapse; }
table.facts th { text-align: left; font-weight: normal; color: #555; padding: 2px 16px 2px 0; vertical-align: top; }
table.facts td { padding: 2px 16px 2px 0; }
table.facts td.n { text-align: right; font-variant-numeric: tabular-nums; }
/* Rows of fixed columns, each laid out only when it comes near the screen:
   thousands of table rows would take seconds. */
#files { font-size: 12px; display: block; min-width: 1340px; }
#files thead, #files tbody { display: block; }
#files tr { display: grid; grid-template-columns: 250px 105px 50px 55px 80px 75px 65px 85px 62px 80px 72px 88px minmax(280px, 1fr); }
#files tbody tr { content-visibility: auto; contain-intrinsic-size: auto 19px; }
#files tr[hidden] { display: none; }
#files td { overflow: hidden; text-overflow: ellipsis; }
/* The status and the worst value are never cut: they wrap where they must. */
#files td:nth-child(2), #files td:nth-child(n+10) { overflow: visible; white-space: normal; overflow-wrap: anywhere; }
#files td:nth-child(n+3):nth-child(-n+12) { text-align: right; font-variant-numeric: tabular-nums; }
/* What is off screen is laid out when it comes near. */
.far { content-visibility: auto; }
#files th { background: #eef1f5; padding: 4px 6px; text-align: left; vertical-align: bottom; }
#files.sortable th { cursor: pointer; user-select: none; }
#files th[aria-sort=ascending]::after { content: " \25B2"; }
#files th[aria-sort=descending]::after { content: " \25BC"; }
#files td { padding: 2px 6px; border-bottom: 1px solid #eee; white-space: nowrap; }
.wide { overflow-x: auto; }
.status { font-weight: bold; }
#files td:nth-child(2) { font-weight: bold; color: #c62828; }
#files td:first-child { font-family: "DejaVu Sans Mono", monospace; }
#files tr[data-status=ok] td:nth-child(2), .status[data-status=ok] { color: #2e7d32; }
#files tr[data-status=left-alone] td:nth-child(2), .status[data-status=left-alone] { color: #555; }
.status[data-status=beyond], .status[data-status=missing], .status[data-status=not-converted],
.status[data-status=failed], .status[data-status=malformed], .status[data-status=not-reached] { color: #c62828; }
#files tr[data-status=not-checked] td:nth-child(2), .status[data-status=not-checked] { color: #8a5a00; }
#problems .group { margin: 8px 0 14px; }
#problems .group h3 { margin: 0 0 4px; }
#problems .group.fails h3 { color: #c62828; }
#problems .group.notes h3 { color: #8a5a00; }
#problems ul { margin: 2px 0; }
.nothing { font-size: 16px; color: #2e7d32; }
.side-by-side { display: flex; flex-wrap: wrap; gap: 10px 60px; }
section.file { border-top: 1px solid #ddd; margin-top: 22px; content-visibility: auto; contain-intrinsic-size: auto 1600px; }
figure { margin: 10px 0; }
figure svg { max-width: 100%; height: auto; }
figcaption { color: #555; font-size: 12px; }
.channels { display: flex; flex-wrap: wrap; gap: 8px; }
.channels figure { margin: 0; }
.colour-key span { display: inline-block; width: 14px; height: 10px; margin: 0 3px 0 10px; border: 1px solid #bbb; }
pre { background: #f6f6f6; padding: 8px; overflow-x: auto; }
dt { font-weight: bold; margin-top: 8px; }
dd { margin-left: 18px; }
)";

// Goes into the page as it stands, so it must not contain a closing script tag. A numeric column
// sorts by data-v where a cell has it and by its text otherwise; a dash is no number and goes last
// in both directions. A second click on the same heading reverses the order, ties included.
// Sorting moves the existing rows and makes no new ones, so the list the filter walks stays valid.
// The filter is a plain, case-sensitive search in data-path.
constexpr const char* Script = R"(
(function () {
  "use strict";
  var table = document.getElementById("files");
  if (!table || !table.tBodies.length) return;
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  var headers = table.tHead.rows[0].cells;
  var column = -1, descending = false;
  function key(row, index, numeric) {
    var cell = row.cells[index];
    if (!numeric) return cell.textContent;
    var exact = cell.getAttribute("data-v");
    var text = exact === null ? cell.textContent : exact;
    return /^[-+0-9.eE]+$/.test(text) ? Number(text) : NaN;
  }
  function sortBy(index) {
    descending = index === column ? !descending : false;
    column = index;
    var numeric = headers[index].getAttribute("data-type") === "number";
    var keyed = rows.map(function (row, position) {
      return { row: row, key: key(row, index, numeric), position: position };
    });
    keyed.sort(function (a, b) {
      // Cells without a number go last either way.
      var aNone = numeric && isNaN(a.key), bNone = numeric && isNaN(b.key);
      if (aNone || bNone) return aNone === bNone ? a.position - b.position : aNone ? 1 : -1;
      var order = (a.key < b.key ? -1 : a.key > b.key ? 1 : 0) || a.position - b.position;
      return descending ? -order : order;
    });
    var fragment = document.createDocumentFragment();
    keyed.forEach(function (entry) { fragment.appendChild(entry.row); });
    body.appendChild(fragment);
    for (var i = 0; i < headers.length; ++i) headers[i].removeAttribute("aria-sort");
    headers[index].setAttribute("aria-sort", descending ? "descending" : "ascending");
  }
  Array.prototype.forEach.call(headers, function (header, index) {
    header.tabIndex = 0;
    header.addEventListener("click", function () { sortBy(index); });
    header.addEventListener("keydown", function (event) {
      if (event.key === "Enter" || event.key === " ") { event.preventDefault(); sortBy(index); }
    });
  });
  table.classList.add("sortable");
  var filter = document.getElementById("filter");
  var shown = document.getElementById("shown");
  filter.disabled = false;
  filter.addEventListener("input", function () {
    var text = filter.value, count = 0;
    rows.forEach(function (row) {
      var match = row.getAttribute("data-path").indexOf(text) >= 0;
      row.hidden = !match;
      if (match) count += 1;
    });
    shown.textContent = count + " of " + rows.length + " files shown";
  });
})();
)";

// The type that %llu takes, whatever type uint64_t stands for on the platform.
unsigned long long Number(uint64_t n) { return static_cast<unsigned long long>(n); }

// Takes a fraction, not a percentage: 0.5 gives "50.00%".
std::string Percent(double fraction) { return FormatText("%.2f%%", 100.0 * fraction); }

// Only 1 takes the singular, so an empty count reads "0 files grew". Both wordings go into the
// page unescaped.
std::string Plural(uint64_t n, const char* one, const char* many) {
  return FormatText("%llu %s", Number(n), n == 1 ? one : many);
}

// For paths and directories, whose bytes may include characters that mean something in HTML; the
// result is markup and must not be escaped again.
std::string Code(const std::string& bytes) { return "<code>" + HtmlText(bytes) + "</code>"; }

// Gives markup such as: track 4 "arm" r0 frame 12. The track's name comes from the data file, so
// it is escaped here, together with its quotes.
std::string Where(const WorstError& worst) {
  return FormatText("track %u ", worst.track) + HtmlText("\"" + worst.trackName + "\"") + " " +
         ChannelName(worst.channel) + FormatText(" frame %llu", Number(worst.frame));
}

// Names no channel, unlike Where, because the angle belongs to the rotation as a whole and not to
// one of its components.
std::string AngleWhere(const WorstAngle& angle) {
  return FormatText("track %u ", angle.track) + HtmlText("\"" + angle.trackName + "\"") +
         FormatText(" frame %llu", Number(angle.frame));
}

// A cell of a number shown rounded: the exact value for sorting, the text
// for people. Every byte counts in a table of thousands of rows.
std::string NumberCell(bool known, double value, const std::string& text) {
  // The dash carries no data-v, so the script finds no number in the cell and sorts it last. The
  // test for a finite value also catches the NaN that Ratio gives for an empty original.
  if (!known || !std::isfinite(value)) return "<td>&ndash;</td>";
  return "<td data-v=\"" + JsonNumber(value) + "\">" + text + "</td>";
}

// A whole number sorts by its text.
std::string CountCell(bool known, uint64_t value) {
  // Needs no data-v: the digits shown are the exact value, without separators, and the script
  // reads them as a number.
  return known ? FormatText("<td>%llu</td>", Number(value)) : std::string("<td>&ndash;</td>");
}

std::string FractionCell(const WorstError& worst, bool known) {
  // A pair that was compared can still lack a fraction, when it has no values of this kind or its
  // worst error is not known. FractionText is then not called at all.
  known = known && worst.values > 0 && worst.Known();
  return NumberCell(known, worst.fraction, known ? FractionText(worst.fraction) : "");
}

// NaN for an empty original, so each caller either tests the size first or passes the result to
// NumberCell, which shows a dash for it.
double Ratio(const PairCheck& pair) {
  return pair.size[OriginalSide] > 0 ? static_cast<double>(pair.size[ConvertedSide]) / pair.size[OriginalSide] : NAN;
}

// What a page says of one pair, in a sentence.
std::string PairFacts(const TreeCheck& check, const PairCheck& pair) {
  // Builds the sentence from left to right and stops as soon as the pair has no more to tell: a
  // file in one tree has just a size, an uncompared pair its sizes and perhaps its shape, and a
  // compared one also intervals, errors and angle. The result is markup, used both in the list of
  // problems and in the file's own section.
  std::string text;
  if (pair.status == PairStatus::Missing) {
    // The sides are the indexes 0 and 1, so 1 minus the side that lacks the file is the side that
    // has it.
    const int present = 1 - pair.missingFrom;
    return "missing from " + Code(check.directories[pair.missingFrom]) +
           FormatText("; %llu bytes in ", Number(pair.size[present])) + Code(check.directories[present]) + ".";
  }
  // Handled apart from a missing file because nothing is known of the other side: the sentence
  // gives the detail and the size on the one side that has the file.
  if (pair.status == PairStatus::NotChecked) {
    const int present = pair.present[OriginalSide] ? OriginalSide : ConvertedSide;
    return MarkupText(pair.detail) + FormatText("; %llu bytes in ", Number(pair.size[present])) +
           Code(check.directories[present]) + ".";
  }
  // A file beyond its bounds gets the count and the first place in order, which need not be the
  // worst one; the worst errors follow further down. For the other statuses the detail, if there
  // is one, takes this place.
  if (pair.status == PairStatus::Beyond)
    text += FormatText("%llu of %llu values beyond their bounds, the first at ", Number(pair.beyond),
                       Number(pair.worst[0].values + pair.worst[1].values)) +
            Where(pair.firstBeyond) + ". ";
  else if (!pair.detail.empty())
    text += MarkupText(pair.detail) + ". ";
  if (pair.hasShape) text += FormatText("%llu tracks, %llu frames; ", Number(pair.tracks), Number(pair.frames));
  text += FormatText("%llu bytes before, %llu after", Number(pair.size[OriginalSide]), Number(pair.size[ConvertedSide]));
  // An original of 400 bytes and a result of 500 give " (125.00%: it grew)". The percentage is
  // left out for an empty original, which has no ratio.
  if (pair.size[OriginalSide] > 0) text += " (" + Percent(Ratio(pair)) + (pair.grew ? ": it grew)" : ")");
  text += ".";
  // What follows is filled by comparing values, so a pair that was not compared ends here.
  if (!pair.compared) return text;
  text += FormatText(" %llu compressed and %llu data intervals.", Number(pair.intervals[CompressedKind]),
                     Number(pair.intervals[DataKind]));
  // Indexed by the same number as pair.worst, so the names must stay in the order of RotationKind
  // and TranslationKind.
  const char* kinds[2] = {"rotation", "translation"};
  for (int kind = 0; kind < 2; ++kind) {
    const WorstError& worst = pair.worst[kind];
    if (!worst.Known()) continue;
    text += FormatText(" Worst %s error: ", kinds[kind]) + MarkupText(ValueAgainstBound(worst, 3)) + " at " +
            Where(worst) + ".";
    // Follows the rotation error it belongs to, and so is also left out when the worst rotation
    // error is not known.
    if (kind == RotationKind && pair.angle.degrees >= 0.0)
      text += FormatText(" Largest rotation angle %.3g degrees at ", pair.angle.degrees) + AngleWhere(pair.angle) + ".";
  }
  // These values take no part in the worst error, so their number is told separately; otherwise a
  // file with many of them would look fully checked.
  const uint64_t unknown = pair.worst[RotationKind].unknownBound + pair.worst[TranslationKind].unknownBound;
  if (unknown > 0)
    text += " " + Plural(unknown, "value has", "values have") + " an original that is not a number: its bound is unknown.";
  return text;
}

// Why a pair is listed as a problem, or null when it is not one.
const char* ProblemOf(const PairCheck& pair) {
  // The words double as keys: ChooseSections compares them with its own list, and a word missing
  // there would leave its files without a section. Statuses not named here, ok and not-checked
  // among them, fall through to the test for growth.
  switch (pair.status) {
    case PairStatus::Beyond: return "beyond";
    case PairStatus::Missing: return "missing";
    case PairStatus::NotConverted: return "not-converted";
    case PairStatus::NotReached: return "not-reached";
    case PairStatus::Failed: return "failed";
    case PairStatus::Malformed: return "malformed";
    default: break;
  }
  // Reached only when the status itself is no problem, so a file that is beyond its bounds and
  // also grew counts as "beyond" and is taken up once.
  return pair.grew ? "grew" : nullptr;
}

// What the functions that write the page share. It refers to the check and the options without
// copying them, so both must outlive it. The functions append to html in page order. The two
// vectors of flags are empty until ChooseSections sizes them, and must not be indexed before that.
struct Page {
  const TreeCheck& check;
  const ReportOptions& options;
  std::string html;
  std::vector<size_t> sections;          // pair indexes with a section, in page order
  std::vector<bool> hasSection;          // by pair index
  std::vector<bool> plotted;             // by pair index

  // The link's target is the id that FileSection writes from the same pair index. Without a
  // section there would be nothing to jump to, so the path is then plain text.
  std::string FileLink(size_t index) const {
    const PairCheck& pair = check.pairs[index];
    if (!hasSection[index]) return "<span class=\"path\">" + HtmlText(pair.relative) + "</span>";
    return FormatText("<a class=\"path\" href=\"#file-%zu\">", index) + HtmlText(pair.relative) + "</a>";
  }
};

// Fills sections, hasSection and plotted, on which the links, the table and the details all rely.
// A pair enters sections at most once, because hasSection is tested before each addition.
void ChooseSections(Page& page) {
  const TreeCheck& check = page.check;
  page.hasSection.assign(check.pairs.size(), false);
  page.plotted.assign(check.pairs.size(), false);
  size_t problemPlots = 0;
  // The problem files first, in the order of the list of problems, then the worst of the rest.
  for (const char* kind : {"beyond", "missing", "not-converted", "not-reached", "failed", "malformed", "grew"}) {
    // One pass over all pairs for each kind, so that the sections are grouped by kind and keep the
    // tree's order within a kind.
    for (size_t i = 0; i < check.pairs.size(); ++i) {
      const char* problem = ProblemOf(check.pairs[i]);
      // Made into a string so that the characters are compared; two equal literals need not have
      // the same address.
      if (!problem || std::string(problem) != kind || page.hasSection[i]) continue;
      page.sections.push_back(i);
      page.hasSection[i] = true;
      // Missing or unreadable files have nothing to plot and do not use up the limit. With 30
      // files beyond their bounds the first 20 get plots here, and the others keep a section with
      // text.
      if (check.pairs[i].compared && problemPlots < MaxProblemPlots) {
        page.plotted[i] = true;
        ++problemPlots;
      }
    }
  }
  std::vector<size_t> worst;
  for (size_t i = 0; i < check.pairs.size(); ++i)
    if (check.pairs[i].compared) worst.push_back(i);
  // A stable sort keeps files with equal fractions in the tree's order, so that the same check
  // always gives the same page.
  std::stable_sort(worst.begin(), worst.end(), [&](size_t a, size_t b) {
    return check.pairs[a].WorstFraction() > check.pairs[b].WorstFraction();
  });
  // The list also holds problem files, so these take up places in it: with a limit of 5 and three
  // problem files among the five worst, two further files are added.
  if (worst.size() > page.options.worst) worst.resize(page.options.worst);
  for (size_t i : worst) {
    if (!page.hasSection[i]) {
      page.sections.push_back(i);
      page.hasSection[i] = true;
    }
    // Set also for a file that already has a section, so that one of the worst files is plotted
    // even when the limit on problem plots had passed it by.
    page.plotted[i] = true;
  }
}

void Head(Page& page) {
  const TreeCheck& check = page.check;
  std::string& html = page.html;
  // Nothing may be written before these two lines: IsOwnReport compares a file from its first
  // byte, and a page that starts otherwise could not be replaced by a later run.
  html += PageStart;
  html += MarkerLine;
  html += "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing may be fetched: the page stands alone, from a file as from anywhere.
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "script-src 'unsafe-inline'; img-src data:\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // The verdict stands first in the title, so that it can still be read in a narrow browser tab.
  html += "<title>" + std::string(VerdictWord(check)) + ": " + MarkupText(VerdictReason(check)) +
          " &ndash; ZorInspect report</title>\n";
  html += std::string("<style>") + Style + "</style>\n</head>\n<body>\n";
  html += "<header>\n<h1>Conversion check</h1>\n<p>" + Code(check.directories[ConvertedSide]) +
          " (converted) against " + Code(check.directories[OriginalSide]) + " (a copy made before the conversion); " +
          "ZorInspect " + ProgramVersion;
  // The date comes from the options and not from the clock, so this function depends on its inputs
  // alone; an empty one leaves no stray comma.
  if (!page.options.date.empty()) html += ", " + MarkupText(page.options.date);
  // Each target is the id of a section written by a later function, so a section renamed there has
  // to be renamed here too.
  html += "</p>\n<nav><a href=\"#summary\">verdict</a><a href=\"#totals\">totals</a><a href=\"#problems\">problems</a><a href=\"#notes\">information</a>"
          "<a href=\"#all-files\">every file</a><a href=\"#details\">worst and problem files</a>"
          "<a href=\"#pictures\">the whole tree</a><a href=\"#key\">key</a></nav>\n</header>\n";
}

void Summary(Page& page) {
  const TreeCheck& check = page.check;
  // Colour and class follow the exit status of the command, so the page can't show green for a run
  // that returned a failure.
  const bool pass = TreeExitStatus(check) == 0;
  page.html += std::string("<section id=\"summary\" class=\"") + (pass ? "pass" : "fail") + "\">\n";
  page.html += std::string("<p class=\"verdict\">") + VerdictWord(check) + "</p>\n";
  page.html += "<p class=\"why\">" + MarkupText(VerdictReason(check)) + "</p>\n";
  // Things to look at that don't change the verdict: they are gathered first, so that the line is
  // left out altogether when there are none.
  std::vector<std::string> notes;
  if (check.grew > 0) notes.push_back(Plural(check.grew, "file grew", "files grew"));
  if (check.nearBound > 0)
    notes.push_back(Plural(check.nearBound, "file has", "files have") +
                    FormatText(" an error above %.0f%% of its bound, within it, that is not the usual truncation by "
                               "less than one step",
                               100.0 * NearBound));
  if (!notes.empty()) {
    page.html += "<p>To look at: ";
    for (size_t i = 0; i < notes.size(); ++i) page.html += (i == 0 ? "" : "; ") + notes[i];
    page.html += ".</p>\n";
  }
  // A pair has been compared value by value under one of these two statuses, within its bounds or
  // beyond them, so their sum is the number of converted files.
  const uint64_t converted = check.counts[static_cast<int>(PairStatus::Ok)] +
                             check.counts[static_cast<int>(PairStatus::Beyond)];
  page.html += "<p>" + Plural(check.pairs.size(), "data file", "data files") + " of " +
               Code(check.directories[ConvertedSide]) + " and " + Code(check.directories[OriginalSide]) + "; " +
               Plural(converted, "converted file", "converted files") + " checked value by value.</p>\n</section>\n";
}

// Name and value are inserted as markup, which lets callers pass entities such as a dash or an
// indent. Text from a file has to be escaped before it comes here.
void FactRow(std::string& html, const std::string& name, const std::string& value) {
  html += "<tr><th>" + name + "</th><td class=\"n\">" + value + "</td></tr>\n";
}

void Totals(Page& page) {
  const TreeCheck& check = page.check;
  std::string& html = page.html;
  auto count = [&](PairStatus status) { return check.counts[static_cast<int>(status)]; };
  // Counted as in Summary, so that the two places give the same number.
  const uint64_t converted = count(PairStatus::Ok) + count(PairStatus::Beyond);
  html += "<section id=\"totals\">\n<h2>Totals</h2>\n<div class=\"side-by-side\">\n<div>\n<h3>Files</h3>\n"
          "<table class=\"facts\" id=\"counts\">\n";
  FactRow(html, "data files", FormatText("%llu", Number(check.pairs.size())));
  FactRow(html, "converted", FormatText("%llu", Number(converted)));
  // Already contained in the row above, as the indent shows; the rows of this table are therefore
  // not meant to be added up.
  FactRow(html, "&nbsp;&nbsp;of them beyond their bounds", FormatText("%llu", Number(count(PairStatus::Beyond))));
  FactRow(html, "left alone (not version 2)", FormatText("%llu", Number(count(PairStatus::LeftAlone))));
  FactRow(html, "not converted", FormatText("%llu", Number(count(PairStatus::NotConverted))));
  FactRow(html, "not reached (the run stopped before them)", FormatText("%llu", Number(count(PairStatus::NotReached))));
  FactRow(html, "failed", FormatText("%llu", Number(count(PairStatus::Failed))));
  FactRow(html, "malformed originals", FormatText("%llu", Number(count(PairStatus::Malformed))));
  FactRow(html, "not checked (the other tree's directory can't be listed)",
          FormatText("%llu", Number(count(PairStatus::NotChecked))));
  // The status tells only that a file is missing; from which tree comes from separate counters,
  // indexed by the side that lacks the file.
  FactRow(html, "missing from the converted tree", FormatText("%llu", Number(check.missing[ConvertedSide])));
  FactRow(html, "missing from the original", FormatText("%llu", Number(check.missing[OriginalSide])));
  FactRow(html, "directories that can't be listed", FormatText("%llu", Number(check.unlisted.size())));
  FactRow(html, "leftovers of runs", FormatText("%llu", Number(check.leftovers.size())));
  html += "</table>\n</div>\n<div>\n<h3>Size of the converted files</h3>\n<table class=\"facts\" id=\"sizes\">\n";
  FactRow(html, "bytes before", FormatText("%llu", Number(check.bytes[OriginalSide])));
  FactRow(html, "bytes after", FormatText("%llu", Number(check.bytes[ConvertedSide])));
  // Tested before dividing, since a tree without converted files has a total of 0 bytes.
  FactRow(html, "after against before",
          check.bytes[OriginalSide] > 0
              ? Percent(static_cast<double>(check.bytes[ConvertedSide]) / check.bytes[OriginalSide])
              : std::string("&ndash;"));
  FactRow(html, "files that grew", FormatText("%llu", Number(check.grew)));
  html += "</table>\n</div>\n</div>\n<h3>The largest errors of the tree</h3>\n<table class=\"facts\" id=\"errors\">\n";
  // In the order of RotationKind and TranslationKind, by which check.worst and check.worstPath are
  // indexed below.
  const char* kinds[2] = {"worst rotation error", "worst translation error"};
  for (int kind = 0; kind < 2; ++kind) {
    const WorstError& worst = check.worst[kind];
    html += std::string("<tr><th>") + kinds[kind] + "</th>";
    if (!worst.Known()) {
      html += "<td>none</td></tr>\n";
    } else {
      html += "<td class=\"n\">" + FractionText(worst.fraction) + " of its bound</td><td>" +
              MarkupText(ValueAgainstBound(worst, 3)) + ", in " + HtmlText(check.worstPath[kind]) + " at " +
              Where(worst) + "</td></tr>\n";
    }
    // Stands outside the test above, so the angle gets its row whenever one was measured, directly
    // under the rotation error.
    if (kind == RotationKind && check.angle.degrees >= 0.0)
      html += "<tr><th>largest rotation angle</th><td class=\"n\">" + FormatText("%.3g degrees", check.angle.degrees) +
              "</td><td>in " + HtmlText(check.anglePath) + " at " + AngleWhere(check.angle) + "</td></tr>\n";
  }
  html += "</table>\n";

  const RunStatistics& s = check.statistics;
  html += "<h3>The converter's report, recomputed from the converted files</h3>\n";
  // An empty text is how RecomputedReport says that there is no report, and the table is then
  // replaced by a sentence.
  const std::string report = RecomputedReport(check);
  if (report.empty()) {
    html += "<p>The converter prints no report for these files (it needs intervals of both kinds).</p>\n";
  } else {
    html += "<table class=\"facts\" id=\"report\">\n";
    // The main figure is a whole-number division and this adds the average with one decimal: 100
    // frames in 8 intervals are shown as "12 (12.5)". Without intervals it adds nothing, which
    // also keeps it from dividing by zero.
    auto exact = [](int32_t frames, int32_t count) {
      return count > 0 ? FormatText(" (%.1f)", static_cast<double>(frames) / count) : std::string();
    };
    FactRow(html, "compressed intervals", FormatText("%d", s.compressedIntervals));
    FactRow(html, "data intervals", FormatText("%d", s.dataIntervals));
    // The division drops the remainder, and a count of 0 gives 0.
    FactRow(html, "frames in a compressed interval, on average",
            FormatText("%d", s.compressedIntervals > 0 ? s.compressedFrames / s.compressedIntervals : 0) +
                exact(s.compressedFrames, s.compressedIntervals));
    FactRow(html, "frames in a data interval, on average",
            FormatText("%d", s.dataIntervals > 0 ? s.dataFrames / s.dataIntervals : 0) +
                exact(s.dataFrames, s.dataIntervals));
    FactRow(html, "frames in a compressed interval, at most", FormatText("%d", s.maxCompressedFrames));
    FactRow(html, "frames in a data interval, at most", FormatText("%d", s.maxDataFrames));
    html += "<tr><th>largest value stored</th><td class=\"n\">" + FormatFloat(s.maxValue) + " file units</td><td>" +
            HtmlText(s.maxValueFile) + "</td></tr>\n";
    html += "<tr><th>smallest value stored</th><td class=\"n\">" + FormatFloat(s.minValue) + " file units</td><td>" +
            HtmlText(s.minValueFile) + "</td></tr>\n";
    // Line by line, so that the line ends stay and only the paths' bytes are shown.
    html += "</table>\n<p>As the converter prints it:</p>\n<pre>";
    // Starts at 1 and so passes over the report's first character. For "\nab\ncd\n" it takes "ab"
    // from 1 to 3, then "cd" from 4 to 6, and stops at 7, the size. A last line without a line end
    // is taken to the end of the text, because substr cuts an overlong count.
    for (size_t at = 1; at < report.size();) {
      const size_t end = report.find('\n', at);
      html += HtmlText(report.substr(at, end - at)) + "\n";
      at = end == std::string::npos ? report.size() : end + 1;
    }
    html += "</pre>\n";
  }
  html += "</section>\n";
}

// One group of the list of problems: a heading and its entries, the first
// few shown, the rest folded.
void ProblemGroup(std::string& html, const char* id, bool fails, const std::string& heading,
                  const std::vector<std::string>& entries, const std::string& note = std::string()) {
  // Writes nothing at all for an empty group. Problems and Notes rely on this: they see from the
  // unchanged length of the page that there was nothing to list.
  if (entries.empty()) return;
  // Heading, note and entries are all inserted as markup, so callers escape what comes from paths
  // and messages. The class decides the colour: red for what fails the check, amber for notes.
  html += FormatText("<div class=\"group %s\" id=\"problem-%s\">\n<h3>", fails ? "fails" : "notes", id) + heading +
          "</h3>\n";
  if (!note.empty()) html += "<p>" + note + "</p>\n";
  html += "<ul>\n";
  for (size_t i = 0; i < entries.size() && i < ListedProblems; ++i) html += "<li>" + entries[i] + "</li>\n";
  html += "</ul>\n";
  // With 53 entries, 50 are listed and the fold reads "and 3 more". The fold is a details element,
  // which opens without the script.
  if (entries.size() > ListedProblems) {
    html += FormatText("<details><summary>and %zu more</summary>\n<ul>\n", entries.size() - ListedProblems);
    for (size_t i = ListedProblems; i < entries.size(); ++i) html += "<li>" + entries[i] + "</li>\n";
    html += "</ul>\n</details>\n";
  }
  html += "</div>\n";
}

void Problems(Page& page) {
  const TreeCheck& check = page.check;
  std::string& html = page.html;
  html += "<section id=\"problems\">\n<h2>Problems first</h2>\n";
  // The length after the heading; if it is the same at the end, no group has written anything.
  const size_t start = html.size();
  // Walks the pairs in their own order and gives one finished entry for each with this status,
  // with a link where the file has a section.
  auto entriesOf = [&](PairStatus status) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < check.pairs.size(); ++i)
      if (check.pairs[i].status == status)
        entries.push_back(page.FileLink(i) + ": " + PairFacts(check, check.pairs[i]));
    return entries;
  };
  std::vector<std::string> entries = entriesOf(PairStatus::Beyond);
  ProblemGroup(html, "beyond", true, Plural(entries.size(), "file beyond its bounds", "files beyond their bounds"), entries);
  entries = entriesOf(PairStatus::Missing);
  ProblemGroup(html, "missing", true, Plural(entries.size(), "file missing", "files missing") + " from one tree",
               entries);
  entries = entriesOf(PairStatus::NotConverted);
  ProblemGroup(html, "not-converted", true,
               Plural(entries.size(), "file not converted", "files not converted") +
                   ": still version 2 in the converted tree",
               entries);
  entries = entriesOf(PairStatus::NotReached);
  ProblemGroup(html, "not-reached", true,
               Plural(entries.size(), "file not reached", "files not reached") +
                   ": still version 2, after a file the converter fails on, where the run stopped",
               entries);
  entries = entriesOf(PairStatus::Failed);
  ProblemGroup(html, "failed", true, Plural(entries.size(), "file failed", "files failed"), entries);
  entries = entriesOf(PairStatus::Malformed);
  ProblemGroup(html, "malformed", true,
               Plural(entries.size(), "malformed original", "malformed originals") + ": the converter can't read them",
               entries);
  // The vector is used again for entries that don't come from pairs, so the previous group has to
  // be cleared out first.
  entries.clear();
  for (const UnlistedDirectory& directory : check.unlisted)
    entries.push_back(Code(directory.path) + " (" + (directory.side == OriginalSide ? "original" : "converted") +
                      "): " + MarkupText(directory.reason));
  ProblemGroup(html, "unlisted", true,
               Plural(entries.size(), "directory can't be listed", "directories can't be listed") +
                   ": what is in them is not checked",
               entries);
  entries = entriesOf(PairStatus::NotChecked);
  ProblemGroup(html, "not-checked", true,
               Plural(entries.size(), "file not checked", "files not checked") +
                   ": in one tree, under a directory of the other that can't be listed",
               entries);
  entries.clear();
  for (const Leftover& leftover : check.leftovers)
    entries.push_back(Code(leftover.path) + " (" + (leftover.side == OriginalSide ? "original" : "converted") + "): " +
                      MarkupText(leftover.what));
  ProblemGroup(html, "leftovers", true,
               Plural(entries.size(), "leftover of a run", "leftovers of runs") +
                   ": the next run over that directory repairs or removes what it made",
               entries);
  // Compared with the length taken at the start, so a new group added above is taken into account
  // without a change here.
  if (html.size() == start) html += "<p class=\"nothing\">nothing to look at</p>\n";
  html += "</section>\n";
}

// What is worth knowing without failing the check: files that grew, and
// errors near their bounds that are not the usual truncation.
void Notes(Page& page) {
  const TreeCheck& check = page.check;
  std::string& html = page.html;
  html += "<section id=\"notes\">\n<h2>For information</h2>\n";
  const size_t start = html.size();
  std::vector<std::string> entries;
  entries.clear();
  for (size_t i = 0; i < check.pairs.size(); ++i) {
    const PairCheck& pair = check.pairs[i];
    // Looks at growth alone, whatever the status, so a file can stand here and also among the
    // problems.
    if (pair.grew)
      entries.push_back(page.FileLink(i) +
                        FormatText(": %llu bytes before, %llu after (%s), %llu tracks of %llu frames",
                                   Number(pair.size[OriginalSide]), Number(pair.size[ConvertedSide]),
                                   Percent(Ratio(pair)).c_str(), Number(pair.tracks), Number(pair.frames)));
  }
  ProblemGroup(html, "grew", false, Plural(entries.size(), "file grew", "files grew"), entries,
               "A version-3 file of very few frames can be larger than its version-2 form: each channel needs its "
               "own counts and interval headers. These files are within their bounds.");
  // Takes files with status ok only, since those beyond their bounds are already listed as
  // problems. The comparison is strict: a fraction of exactly NearBound is not listed. It uses the
  // largest unusual error, which can be smaller than the file's worst error when that one is an
  // ordinary truncation.
  std::vector<size_t> near;
  for (size_t i = 0; i < check.pairs.size(); ++i)
    if (check.pairs[i].status == PairStatus::Ok && check.pairs[i].unusual.fraction > NearBound) near.push_back(i);
  // Largest fraction first; equal ones keep the tree's order, so that the page comes out the same
  // each time.
  std::stable_sort(near.begin(), near.end(), [&](size_t a, size_t b) {
    return check.pairs[a].unusual.fraction > check.pairs[b].unusual.fraction;
  });
  entries.clear();
  for (size_t i : near) {
    const PairCheck& pair = check.pairs[i];
    const WorstError& worst = pair.unusual;
    // The kind is worked out from the channel, because unusual is a single error for the whole
    // file and not one for each kind.
    entries.push_back(page.FileLink(i) + ": " + (KindOf(worst.channel) == RotationKind ? "rotation " : "translation ") +
                      MarkupText(ValueAgainstBound(worst)) + " at " + Where(worst) + ", " +
                      MarkupText(pair.nearReason));
  }
  ProblemGroup(html, "near-bound", false,
               Plural(entries.size(), "file", "files") + FormatText(" with an error above %.0f%% of its bound", 100.0 * NearBound),
               entries,
               "Within the bound, but close to it, and not the usual case: a value truncated toward zero by less "
               "than one step of its channel's scale comes close to its bound wherever the step is nearly all of "
               "it, and is not listed (see the key). Worst first, each with why.");
  if (html.size() == start) html += "<p>Nothing more to tell.</p>\n";
  html += "</section>\n";
}

void FileTable(Page& page) {
  const TreeCheck& check = page.check;
  std::string& html = page.html;
  html += "<section id=\"all-files\">\n<h2>Every data file</h2>\n";
  // The field starts disabled and the script enables it, so without the script there is no field
  // that takes text and does nothing. The count is written in full here and replaced once the
  // filter is used.
  html += "<p><label>Paths containing <input id=\"filter\" type=\"search\" disabled></label> <span id=\"shown\">" +
          FormatText("%zu of %zu files shown", check.pairs.size(), check.pairs.size()) +
          "</span>. A click on a heading sorts by it; a second click reverses.</p>\n";
  html += "<div class=\"wide\">\n<table id=\"files\">\n";
  // The script sorts a column by the data-type of its heading. Number and order of the headings
  // must match the cells written below and the grid widths in Style.
  html += "<thead><tr>"
          "<th data-type=\"text\">path</th><th data-type=\"number\" title=\"most severe first\">status</th>"
          "<th data-type=\"number\">tracks</th><th data-type=\"number\">frames</th>"
          "<th data-type=\"number\">bytes before</th><th data-type=\"number\">bytes after</th>"
          "<th data-type=\"number\">ratio</th>"
          "<th data-type=\"number\">compressed intervals</th><th data-type=\"number\">data intervals</th>"
          "<th data-type=\"number\">worst rotation error / bound</th><th data-type=\"number\">rotation angle (degrees)</th>"
          "<th data-type=\"number\">worst translation error / bound</th>"
          "<th data-type=\"text\">where the worst error is</th></tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < check.pairs.size(); ++i) {
    const PairCheck& pair = check.pairs[i];
    // data-path is what the filter searches and data-status is what the colours select by; neither
    // is shown to the reader.
    html += "<tr data-path=\"" + HtmlText(pair.relative) + "\" data-status=\"" + StatusWord(pair.status) + "\">";
    // A path without a section is written without the span FileLink would add: the style already
    // sets the first column's font, and the row stays short.
    html += "<td>" + (page.hasSection[i] ? page.FileLink(i) : HtmlText(pair.relative)) + "</td>";
    // Shows the word but sorts by the severity, so that this column orders by how grave a status
    // is and not by the alphabet.
    html += FormatText("<td data-v=\"%d\">", StatusSeverity(pair.status)) + StatusWord(pair.status) + "</td>";
    html += CountCell(pair.hasShape, pair.tracks) + CountCell(pair.hasShape, pair.frames);
    html += CountCell(pair.present[OriginalSide], pair.size[OriginalSide]);
    html += CountCell(pair.present[ConvertedSide], pair.size[ConvertedSide]);
    // An original of 0 bytes also counts as having no ratio, so the cell shows a dash.
    const bool both = pair.present[OriginalSide] && pair.present[ConvertedSide] && pair.size[OriginalSide] > 0;
    html += NumberCell(both, Ratio(pair), both ? Percent(Ratio(pair)) : "");
    html += CountCell(pair.compared, pair.intervals[CompressedKind]) + CountCell(pair.compared, pair.intervals[DataKind]);
    html += FractionCell(pair.worst[RotationKind], pair.compared);
    // A negative angle means that none was measured, so it must not be shown or sorted as a
    // number.
    const bool angle = pair.compared && pair.angle.degrees >= 0.0;
    html += NumberCell(angle, pair.angle.degrees, angle ? FormatText("%.3g", pair.angle.degrees) : "");
    html += FractionCell(pair.worst[TranslationKind], pair.compared);
    html += "<td>";
    // Gives the place of the larger of the file's two worst errors, relative to their bounds, and
    // stays empty when there is none.
    if (pair.compared && pair.WorstFraction() >= 0.0) html += Where(pair.worst[pair.WorstKind()]);
    html += "</td></tr>\n";
  }
  html += "</tbody>\n</table>\n</div>\n</section>\n";
}

// Writes the text for every chosen file, then the pictures for those marked as plotted. The
// pictures need the files again, and reading can fail now although it succeeded during the check;
// each way out therefore closes the section itself, so that the rest of the page stays well
// formed.
void FileSection(Page& page, size_t index) {
  const TreeCheck& check = page.check;
  const PairCheck& pair = check.pairs[index];
  std::string& html = page.html;
  html += FormatText("<section class=\"file\" id=\"file-%zu\" data-path=\"", index) + HtmlText(pair.relative) +
          "\" data-status=\"" + StatusWord(pair.status) + "\">\n";
  html += "<h3>" + HtmlText(pair.relative) + " <span class=\"status\" data-status=\"" + StatusWord(pair.status) + "\">" +
          StatusWord(pair.status) + "</span>";
  if (pair.compared && pair.WorstFraction() >= 0.0)
    html += ", worst error " + FractionText(pair.WorstFraction()) + " of its bound";
  html += "</h3>\n<p>" + PairFacts(check, pair) + "</p>\n";
  // The sentence is for compared files alone: the others have no values that could have been
  // plotted, so nothing needs explaining.
  if (!page.plotted[index]) {
    if (pair.compared) html += "<p>No plots: the page draws them for the first problem files and the worst files only.</p>\n";
    html += "</section>\n";
    return;
  }
  // The numbers above come from the one pass over the tree; the pictures read the pair again.
  const std::string originalPath = SidePath(check, OriginalSide, pair.relative);
  const std::string convertedPath = SidePath(check, ConvertedSide, pair.relative);
  const PairCheck detail = CheckPair(originalPath, convertedPath, pair.relative, true);
  // The files may have changed or gone since the check, in which case the section keeps its text
  // and says why it has no pictures.
  if (!detail.compared) {
    html += "<p>The pair could not be read again for its pictures: " + MarkupText(detail.detail) + ".</p>\n</section>\n";
    return;
  }
  // The plots need the worst track alone, of each side.
  DataFile before, after;
  KeepTracks worstTrack;
  // The track comes from the second reading, the same one the heat map is drawn from, so the
  // pictures of a section agree with each other. Loading that track alone keeps memory low for
  // files with many tracks.
  worstTrack.only = detail.worst[detail.WorstKind()].track;
  std::string message;
  // The second file is loaded only if the first one was, so the message belongs to whichever
  // failed.
  if (!LoadDataFile(originalPath, worstTrack, before, message) || !LoadDataFile(convertedPath, worstTrack, after, message)) {
    html += "<p>The pair could not be read again for its pictures: " + HtmlText(message) + ".</p>\n</section>\n";
    return;
  }
  // Filled in by HeatMapSvg, so the picture has to be made before the caption that quotes the
  // note.
  std::string note;
  html += "<figure class=\"heatmap\">\n" + HeatMapSvg(detail, after, MaxHeatMapTracks, note);
  html += "<figcaption>The worst error of each channel of each track, as a fraction of its bound" +
          (note.empty() ? std::string() : " (" + MarkupText(note) + ")") + ".</figcaption>\n</figure>\n";
  const WorstError& worst = detail.worst[detail.WorstKind()];
  const LoadedTrack* decodedTrack = after.Track(worst.track);
  const LoadedTrack* originalTrack = before.Track(worst.track);
  // The heat map is already on the page and stays; just the plots of single channels are left out
  // when there is no worst value or a side lacks the track.
  if (!worst.Known() || !decodedTrack || !originalTrack) {
    html += "</section>\n";
    return;
  }
  // Kept unescaped, because it goes into the plot's title as well as into the captions, which
  // escape it themselves.
  const std::string trackText = FormatText("track %u \"", worst.track) + worst.trackName + "\"";
  // Holds pointers to the two loaded files and their tracks, which live in this function, so the
  // plots must be drawn before it returns.
  PlotInput plot;
  plot.file = &after;
  plot.track = decodedTrack;
  plot.channel = worst.channel;
  plot.against = &before;
  plot.againstTrack = originalTrack;
  plot.path = pair.relative;
  plot.titleEnd = ", " + trackText + ", channel " + ChannelLongName(worst.channel);
  plot.title = plot.path + plot.titleEnd;
  plot.fileLabel = "decoded: " + SidePath(check, ConvertedSide, pair.relative);
  plot.againstLabel = "original: " + SidePath(check, OriginalSide, pair.relative);
  plot.inPage = true;
  // All pictures end up in one document, where ids must be unique. Pair 12 gets "f12-" for its
  // large plot and "f12-c3-" for the small plot of channel 3.
  plot.idPrefix = FormatText("f%zu-", index);
  html += "<figure class=\"plot\">\n" + SvgPlot(plot);
  html += "<figcaption>The channel with the worst error: " + HtmlText(trackText) + ", " +
          MarkupText(ChannelLongName(worst.channel)) +
          ". The decoded values are drawn over the original; below, their difference with the bound either side, "
          "the largest against its bound ringed.</figcaption>\n</figure>\n";
  html += "<div class=\"channels\">\n";
  for (int c = 0; c < ChannelsPerTrack; ++c) {
    // Copied from the large plot, so that files, track and labels stay the same; channel and id
    // prefix are the two things that must differ.
    PlotInput small = plot;
    small.channel = c;
    small.idPrefix = FormatText("f%zu-c%d-", index, c);
    html += "<figure class=\"channel\">\n" + SmallSvgPlot(small, 340, 130) + "</figure>\n";
  }
  // The number seven is typed into the text and does not follow ChannelsPerTrack, by which the
  // loop above counts.
  html += "</div>\n<p class=\"channels-caption\">All seven channels of " + HtmlText(trackText) +
          ": the original under the decoded values, compressed intervals shaded.</p>\n</section>\n";
}

void Details(Page& page) {
  page.html += "<section id=\"details\">\n<h2>The worst files and the problem files</h2>\n";
  if (page.sections.empty()) page.html += "<p>No file to show.</p>\n";
  // Written once before the sections, since the same colours hold for every heat map below it.
  page.html += ColourKey();
  // In the order ChooseSections set: the problem files by kind, then the worst of the rest.
  for (size_t index : page.sections) FileSection(page, index);
  page.html += "</section>\n";
}

// The three pictures are drawn from the check alone, without reading a file again. The captions
// state limits as plain text, such as 6 to 126 frames, so a change to the format's limits has to
// be made here by hand. The two thirds follow from an error below one step against a bound of at
// least one and a half steps.
void Pictures(Page& page) {
  std::string& html = page.html;
  html += "<section id=\"pictures\" class=\"far\" style=\"contain-intrinsic-size: auto 1400px\">\n<h2>The whole tree</h2>\n";
  html += "<figure class=\"tree-histogram\">\n" + FractionHistogramSvg(page.check) +
          "<figcaption>For every converted file, track and channel: its worst error as a fraction of its bound. "
          "A rotation in a data interval stays below two thirds of its bound: it is truncated by less than one step "
          "of 1/32767, and the bound is one step plus half the tolerance, at least half a step.</figcaption>\n"
          "</figure>\n";
  html += "<figure class=\"tree-scatter\">\n" + SizeRatioSvg(page.check) +
          "<figcaption>Each converted file: its size before the conversion against the ratio of its size after. "
          "Above the dashed line a file grew.</figcaption>\n</figure>\n";
  html += "<figure class=\"tree-intervals\">\n" + IntervalLengthsSvg(page.check) +
          "<figcaption>How many intervals of each kind have each length: a compressed interval covers 6 to 126 "
          "frames, a data interval 1 to 125.</figcaption>\n</figure>\n</section>\n";
}

// Fixed text that takes nothing from the check, so its figures have to be kept in step by hand.
// Its 95%, for one, is typed in, while Summary and Notes work theirs out from NearBound. The same
// holds for the names of the statuses and for the formulas of tolerance and bound.
void Key(Page& page) {
  page.html += R"(<section id="key">
<h2>Key</h2>
<dl>
<dt>r0, r1, r2, r3</dt><dd>The rotation of a track as a quaternion: its x, y, z and w (the real part last),
stored as whole numbers times 32767. The angle of a rotation error is the angle between the original and the
decoded rotation.</dd>
<dt>t0, t1, t2</dt><dd>The translation of a track: its x, y and z.</dd>
<dt>Tolerance</dt><dd>How far the values of a compressed interval may spread: all of its original values lie in a
band of that width around its mean. It is 2<sup>-15</sup>, or 0.001 / (2<sup>shift</sup> &minus; 1) where that is
larger, the shift following from the file's largest translation.</dd>
<dt>Bound</dt><dd>What the converter's own check holds every decoded value to: half the tolerance plus one
quantization step (1/32767 for a rotation, 1/(2<sup>shift</sup> &minus; 1) for a translation), plus a little for the
roundings of single precision. An error given as a fraction of its bound is |decoded &minus; original| / bound; above
100% the value is beyond its bound, which the converter's check would not have let through; from 10 times it on,
as a multiple (&times;2713). Translations and their errors are in the file's own units, rotation angles in degrees;
a rotation's components and their errors are those of a unit quaternion. An original that is not a number has no
bound: it is counted, never the worst value.</dd>
<dt>The usual error near the bound</dt><dd>A value whose stored word is its original times the channel's scale
truncated toward zero decodes between zero and the original, less than one step from it. Where the translation
scale is coarse, one step is nearly all of the bound, so such an error may come within a hair of it: that is
expected, and not listed. An error above 95% of its bound that is not this case (a compressed interval's one value
a little more than a step from a frame's original, say) is listed under information, with why.</dd>
<dt>Why the errors of an interval share one sign</dt><dd>Every stored value is truncated toward zero. In a data
interval each frame's value is truncated on its own, so the decoded value lies between zero and the original: where
a channel keeps one sign, every error of a data interval has the opposite sign (below a positive channel, above a
negative one), each smaller than one step. A compressed interval stores one value, its mean truncated toward zero,
for all its frames: its errors are that one offset toward zero (less than one step) plus how far each original value
lies from the mean (at most half the tolerance, either way). They share the offset's sign wherever the offset is the
larger, and otherwise follow the channel's own movement around its mean, the mirror image of the original.</dd>
<dt>Statuses</dt><dd><b>ok</b>: converted, every value within its bound. <b>beyond</b>: converted, with a value
beyond its bound. <b>not-converted</b>: version 2 in the original and still version 2 in the converted tree, with why the
converter fails on it where it does. <b>not-reached</b>: not converted either, though the converter would convert
it: it comes after a file the converter fails on, where the run stopped.
<b>left-alone</b>: not version 2 in the original, so the converter rightly leaves it, and the same bytes on both
sides. <b>missing</b>: in one tree only. <b>not-checked</b>: in one tree, under a directory of the other
tree that can't be listed, so whether it is there is not known. <b>malformed</b>: a version-2 original that can't be decoded, which the
converter fails on. <b>failed</b>: the conversion went wrong or can't be checked: the converted file can't be
decoded, is neither version 2 nor 3, has other tracks or frames than its original, or can't be opened, or a file the
converter must leave alone differs.</dd>
<dt>Colours</dt><dd>Light for a small error, darker toward the bound, dark red at it, purple beyond it; grey where a
channel has no values.</dd>
</dl>
</section>
)";
}

}  // namespace

// The calls stand in page order, apart from ChooseSections, which writes nothing but must run
// before anything that makes a link.
std::string TreeReportHtml(const TreeCheck& check, const ReportOptions& options) {
  // Filled by position, so the values must follow the order of the members in Page; the last three
  // start empty for ChooseSections to fill.
  Page page{check, options, std::string(), {}, {}, {}};
  ChooseSections(page);
  Head(page);
  Summary(page);
  Totals(page);
  Problems(page);
  Notes(page);
  FileTable(page);
  Details(page);
  Pictures(page);
  Key(page);
  // The script stands at the end of the body because it looks up the table and the filter as soon
  // as it runs; higher up it would not find them and would stop.
  page.html += std::string("<script>") + Script + "</script>\n</body>\n</html>\n";
  return page.html;
}

// True for a file that begins with the two opening lines of a page made here. What follows them is
// not looked at, so a report counts as one even if it was cut short or edited further down.
bool IsOwnReport(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string start(256, '\0');
  file.read(&start[0], static_cast<std::streamsize>(start.size()));
  // Cut to what was really read. A file that can't be opened, or an empty one, leaves an empty
  // string, which does not match and so gives false.
  start.resize(static_cast<size_t>(file.gcount()));
  const std::string expected = std::string(PageStart) + MarkerLine;
  return start.compare(0, expected.size(), expected) == 0;
}
