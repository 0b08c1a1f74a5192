// The pictures of the report page that are not plots of one channel: a
// file's heat map of tracks x channels, and the tree's histogram of errors,
// sizes against ratios, and interval lengths. Inline SVG without a namespace
// declaration: the page is their document.
#include <algorithm>
#include <cmath>

#include "inspect/ReportPictures.h"
#include "inspect/Text.h"

namespace {

constexpr const char* Font = "font-family=\"DejaVu Sans, Arial, sans-serif\"";
constexpr const char* BeyondColour = "#3b0f4f";
constexpr const char* NoValueColour = "#dddddd";

// A colour at a fraction of the bound. The stops must rise, start at 0.0 and end at 1.0, so that
// FractionColour finds a pair around each fraction within the bound.
struct Stop {
  double at;
  int red, green, blue;
};
// Light where the error is small, darker toward the bound; beyond it, a colour of its own.
constexpr Stop Stops[] = {{0.0, 0xf3, 0xf6, 0xfa}, {0.5, 0xfd, 0xe4, 0x9e}, {0.8, 0xf9, 0xa0, 0x3f},
                          {0.95, 0xe3, 0x4a, 0x33}, {1.0, 0xb3, 0x00, 0x00}};

std::string Pixels(double value) { return FormatText("%.1f", value); }

// The viewBox has the same size as the picture, so one drawing unit is one pixel at its natural
// size. The class name goes in unescaped; callers here pass literals.
std::string SvgStart(const char* className, double width, double height) {
  return FormatText("<svg class=\"%s\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" %s font-size=\"12\">\n",
                    className, width, height, width, height, Font);
}

std::string Percent(double fraction) { return FormatText("%.1f%%", 100.0 * fraction); }

// The count axis of a bar chart: grid lines and labels from 0 to the largest count.
std::string CountAxis(double left, double right, double top, double bottom, uint64_t largest, double& scaleTop) {
  // A largest count of 0 is treated as 1, so an empty chart still gets an axis of some height.
  const double step = TickStep(std::max<double>(static_cast<double>(largest), 1.0), 4, true);
  // Stretching the range by just under a step brings in a tick at or above the largest count. With
  // a step of 2, a largest count of 7 gives an end of 8.998 and a top tick of 8; a largest count
  // of 8 gives 9.998, which still stops at 8.
  const std::vector<double> ticks = Ticks(0.0, std::max<double>(static_cast<double>(largest), 1.0) + step * 0.999, step);
  // Handed back to the caller, which must divide its bar heights by this value and not by the
  // largest count, or the bars would not match the grid lines.
  scaleTop = ticks.empty() ? 1.0 : ticks.back();
  std::string svg;
  for (double tick : ticks) {
    // SVG's y grows downwards, so heights are subtracted from the bottom edge, here and in the
    // charts below.
    const double y = bottom - tick / scaleTop * (bottom - top);
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", left, y, right, y);
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 6, y + 4,
                      TickLabel(tick, step).c_str());
  }
  return svg;
}

}  // namespace

std::string FractionColour(double fraction) {
  // Written as a negation so that NaN, which fails every comparison, also gets the colour for no
  // values, along with negative fractions.
  if (!(fraction >= 0.0)) return NoValueColour;
  if (fraction > 1.0) return BeyondColour;
  const size_t count = sizeof Stops / sizeof Stops[0];
  // Starts at 1 because each stop is mixed with the one before it. The first stop not below the
  // fraction ends the search.
  for (size_t i = 1; i < count; ++i) {
    if (fraction <= Stops[i].at) {
      const Stop& a = Stops[i - 1];
      const Stop& b = Stops[i];
      // How far the fraction lies between the two stops. For 0.25, between 0.0 and 0.5, t is 0.5
      // and the channels come to 248, 237 and 204, which is #f8edcc.
      const double t = (fraction - a.at) / (b.at - a.at);
      auto mix = [t](int from, int to) { return static_cast<int>(std::lround(from + (to - from) * t)); };
      return FormatText("#%02x%02x%02x", mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue));
    }
  }
  return BeyondColour;
}

// Takes its swatches from FractionColour, so the key follows when the stops change.
std::string ColourKey() {
  std::string html = "<p class=\"colour-key\">";
  for (double fraction : {0.0, 0.25, 0.5, 0.66, 0.8, 0.9, 0.95, 1.0})
    html += FormatText("<span style=\"background:%s\"></span>%s ", FractionColour(fraction).c_str(),
                       Percent(fraction).c_str());
  html += FormatText("<span style=\"background:%s\"></span>beyond the bound ", BeyondColour);
  html += FormatText("<span style=\"background:%s\"></span>no values</p>\n", NoValueColour);
  return html;
}

// Draws a row for each track and a cell for each channel. The note is left empty unless tracks
// were dropped, and then says how many of how many are shown.
std::string HeatMapSvg(const PairCheck& pair, const DataFile& file, size_t maxTracks, std::string& note) {
  // The tracks with the largest errors where there are too many to show, in track order.
  std::vector<uint32_t> shown;
  for (uint32_t t = 0; t < pair.channelWorst.size(); ++t) shown.push_back(t);
  note.clear();
  if (shown.size() > maxTracks) {
    // A track ranks by its worst channel. Each track must have at least one entry here, since the
    // result of max_element is dereferenced.
    auto worstOf = [&](uint32_t t) { return *std::max_element(pair.channelWorst[t].begin(), pair.channelWorst[t].end()); };
    // Stable, so that equal tracks keep their order and the lower index wins the last place. With
    // worst values 0.2, 0.9, 0.5, 0.9 and room for two, the order is 1, 3, 2, 0; tracks 1 and 3
    // stay, and the second sort puts them back in track order.
    std::stable_sort(shown.begin(), shown.end(), [&](uint32_t a, uint32_t b) { return worstOf(a) > worstOf(b); });
    shown.resize(maxTracks);
    std::sort(shown.begin(), shown.end());
    note = FormatText("the %zu tracks with the largest errors of %zu", maxTracks, pair.channelWorst.size());
  }
  const double labelWidth = 190.0, cellWidth = 46.0, cellHeight = 14.0, headerHeight = 20.0;
  const double width = labelWidth + ChannelsPerTrack * cellWidth + 4;
  // Follows the number of rows shown: 10 rows need 20 + 10 * 14 + 4 = 164 pixels.
  const double height = headerHeight + shown.size() * cellHeight + 4;
  std::string svg = SvgStart("heatmap", width, height);
  for (int c = 0; c < ChannelsPerTrack; ++c)
    svg += FormatText("<text x=\"%.1f\" y=\"14\" text-anchor=\"middle\">%s</text>\n",
                      labelWidth + (c + 0.5) * cellWidth, ChannelName(c));
  for (size_t row = 0; row < shown.size(); ++row) {
    const uint32_t t = shown[row];
    const double y = headerHeight + row * cellHeight;
    // The rows come from the check and the names from the file, so a row past the file's tracks
    // gets its number without a name.
    const std::string name = t < file.header.tracks.size() ? file.header.tracks[t].name : std::string();
    const std::string label = FormatText("%u ", t) + ShownText(name);
    // The label is cut to the column before it is escaped, so the width is measured on the visible
    // characters and the cut cannot split an entity.
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" font-size=\"11\">%s</text>\n", labelWidth - 6,
                      y + cellHeight - 3, MarkupText(FitText(label, labelWidth - 10, 11.0)).c_str());
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      // A fraction of the bound, where a negative value marks a channel without values. The words
      // chosen for the title use the same limits as FractionColour, so text and colour agree.
      const double fraction = pair.channelWorst[t][c];
      const std::string value = fraction < 0.0 ? std::string("no values")
                                : fraction > 1.0 ? std::string("beyond")
                                                 : Percent(fraction);
      // Short: a file of many tracks has seven of these a track.
      svg += FormatText("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"%s\"><title>%u %s: %s</title>"
                        "</rect>\n",
                        labelWidth + c * cellWidth, y, cellWidth - 1, cellHeight - 1, FractionColour(fraction).c_str(), t,
                        ChannelName(c), value.c_str());
    }
  }
  return svg + "</svg>\n";
}

std::string FractionHistogramSvg(const TreeCheck& check) {
  const double width = 700, height = 280, left = 64, right = width - 16, top = 16, bottom = height - 44;
  // The last bin takes part in the maximum too, so all bars share one scale.
  uint64_t largest = 0;
  for (uint64_t count : check.fractionHistogram) largest = std::max(largest, count);
  std::string svg = SvgStart("histogram", width, height);
  double scaleTop = 1.0;
  svg += CountAxis(left, right, top, bottom, largest, scaleTop);
  // The bar of the values beyond their bound stands apart, one bar's width to the right.
  const double bar = (right - left) / (FractionBins + 1);
  // The chart is divided into one slot more than there are bins. The last bin moves one slot on,
  // and the slot before it stays empty.
  auto barLeft = [&](int bin) { return left + (bin == FractionBins - 1 ? bin + 1 : bin) * bar; };
  for (int bin = 0; bin < FractionBins; ++bin) {
    const uint64_t count = check.fractionHistogram[bin];
    const double h = static_cast<double>(count) / scaleTop * (bottom - top);
    const bool beyond = bin == FractionBins - 1;
    // Bins are 5% wide, so bin 3 reads "15% to 20%". The captions hold only while 20 such bins
    // come before the last one; a change of FractionBins needs a change here.
    const std::string range = beyond ? std::string("beyond the bound") : FormatText("%d%% to %d%%", 5 * bin, 5 * bin + 5);
    svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"><title>%s of the bound: "
                      "%llu</title></rect>\n",
                      barLeft(bin) + 1, bottom - h, bar - 2, h, FractionColour(beyond ? 2.0 : 0.05 * bin + 0.025).c_str(),
                      range.c_str(), static_cast<unsigned long long>(count));
    // Empty bins get no number, though their bar of height 0 is still written.
    if (count > 0)
      svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"10\">%llu</text>\n",
                        barLeft(bin) + 0.5 * bar, bottom - h - 3, static_cast<unsigned long long>(count));
  }
  // Labels sit at the left edge of a slot, because they name where a bin begins. The position
  // skips barLeft on purpose of that: a label for bin 20 lands at the end of bin 19, which is
  // 100%.
  for (int bin = 0; bin < FractionBins; bin += 4)
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%d%%</text>\n", left + bin * bar, bottom + 16,
                      5 * bin);
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">beyond</text>\n",
                    barLeft(FractionBins - 1) + 0.5 * bar, bottom + 16);
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">worst error of a channel of a track, as a "
                    "fraction of its bound</text>\n",
                    (left + right) / 2, bottom + 36);
  // Drawn after the bars, so the base line lies over their lower edges.
  svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n", left, bottom, right, bottom);
  return svg + "</svg>\n";
}

// Goes over the pairs twice, first for the extent of the axes and then for the dots. Both loops
// must skip the same pairs, or a dot could fall outside the scales.
std::string SizeRatioSvg(const TreeCheck& check) {
  const double width = 700, height = 320, left = 64, right = width - 16, top = 16, bottom = height - 44;
  // The sizes start the wrong way round, so that they stay so if no pair qualifies, which the test
  // below relies on. The ratio starts at 1.1 to keep the 100% line inside the picture.
  double lowSize = INFINITY, highSize = 0.0, highRatio = 1.1;
  for (const PairCheck& pair : check.pairs) {
    // A size of 0 has neither a ratio nor a logarithm.
    if (!pair.compared || pair.size[OriginalSide] == 0) continue;
    lowSize = std::min(lowSize, static_cast<double>(pair.size[OriginalSide]));
    highSize = std::max(highSize, static_cast<double>(pair.size[OriginalSide]));
    // The factor 1.05 leaves some room above the highest dot.
    highRatio = std::max(highRatio, static_cast<double>(pair.size[ConvertedSide]) / pair.size[OriginalSide] * 1.05);
  }
  std::string svg = SvgStart("scatter", width, height);
  if (!(lowSize <= highSize)) {
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no converted files</text>\n", width / 2,
                      height / 2);
    return svg + "</svg>\n";
  }
  // Sizes on a scale of powers of ten, from the one below the smallest to the one above the largest.
  const double lowPower = std::floor(std::log10(lowSize)), highPower = std::max(lowPower + 1, std::ceil(std::log10(highSize)));
  // Equal factors in size take equal distances. With powers 3 to 5, a size of 10000 lands halfway,
  // at 64 + 0.5 * 620 = 374. The upper power is at least one above the lower, so this never
  // divides by zero, even if every file has 1000 bytes.
  auto px = [&](double size) { return left + (std::log10(size) - lowPower) / (highPower - lowPower) * (right - left); };
  auto py = [&](double ratio) { return bottom - ratio / highRatio * (bottom - top); };
  const double ratioStep = TickStep(highRatio, 5, false);
  for (double tick : Ticks(0.0, highRatio, ratioStep)) {
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", left, py(tick), right,
                      py(tick));
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f%%</text>\n", left - 6, py(tick) + 4,
                      100.0 * tick);
  }
  for (double power = lowPower; power <= highPower; power += 1.0) {
    const double size = std::pow(10.0, power);
    const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
    // Three powers of ten to a unit: power 5 gives unit 1 and 10^(5 - 6 / 2) = 100, so the label
    // is "100 kB". Beyond TB the number grows instead, as in "1000 TB" for power 15.
    const int unit = std::min(4, static_cast<int>(power) / 3);
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", px(size), top,
                      px(size), bottom);
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.0f %s</text>\n", px(size), bottom + 16,
                      std::pow(10.0, power - 3 * unit), units[unit]);
  }
  svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#c0392b\" stroke-dasharray=\"5 3\"/>\n",
                    left, py(1.0), right, py(1.0));
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#c0392b\">as large as before</text>\n",
                    right - 4, py(1.0) - 5);
  // Files that grew are collected apart and written in a later group, which puts them on top of
  // the other dots.
  std::string grown;
  // The fill is set once on the group, which keeps the markup of each dot short.
  svg += "<g fill=\"#1f4e9c\" fill-opacity=\"0.55\">\n";
  for (const PairCheck& pair : check.pairs) {
    if (!pair.compared || pair.size[OriginalSide] == 0) continue;
    const double ratio = static_cast<double>(pair.size[ConvertedSide]) / pair.size[OriginalSide];
    const double x = px(static_cast<double>(pair.size[OriginalSide])), y = py(ratio);
    // The check's own flag decides, not the ratio. Only these dots carry a title with the file's
    // name and sizes.
    if (pair.grew)
      grown += FormatText("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\"><title>%s: %llu to %llu bytes</title></circle>\n", x, y,
                          HtmlText(pair.relative).c_str(), static_cast<unsigned long long>(pair.size[OriginalSide]),
                          static_cast<unsigned long long>(pair.size[ConvertedSide]));
    else
      svg += "<circle cx=\"" + Pixels(x) + "\" cy=\"" + Pixels(y) + "\" r=\"2.5\"/>\n";
  }
  svg += "</g>\n<g class=\"grown\" fill=\"#c0392b\" stroke=\"white\">\n" + grown + "</g>\n";
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">size before the conversion (each file a dot; "
                    "red: it grew)</text>\n",
                    (left + right) / 2, bottom + 36);
  svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n", left, bottom, right, bottom);
  return svg + "</svg>\n";
}

std::string IntervalLengthsSvg(const TreeCheck& check) {
  const double width = 700, panel = 110, left = 64, right = width - 16, gap = 46;
  const double height = 2 * (panel + gap) + 10;
  std::string svg = SvgStart("intervals", width, height);
  // One slot for each length from 1 to MaxIntervalFrames.
  const double bar = (right - left) / MaxIntervalFrames;
  // Both arrays are indexed by kind, so their order must follow the values of DataKind and
  // CompressedKind.
  const char* names[2] = {"data intervals", "compressed intervals"};
  const char* colours[2] = {"#d9822b", "#3f78c0"};
  for (int kind : {CompressedKind, DataKind}) {
    // Compressed intervals take the upper panel, from 18 to 128, and data intervals the lower one,
    // from 174 to 284. The gap between them holds the length labels and the next heading.
    const double top = 18 + (kind == CompressedKind ? 0 : panel + gap);
    const double bottom = top + panel;
    uint64_t largest = 0, total = 0;
    // The length is the index itself, so each kind needs MaxIntervalFrames + 1 counts.
    for (int length = 0; length <= MaxIntervalFrames; ++length) {
      largest = std::max(largest, check.intervalLengths[kind][length]);
      total += check.intervalLengths[kind][length];
    }
    double scaleTop = 1.0;
    svg += CountAxis(left, right, top, bottom, largest, scaleTop);
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\">%s: %llu</text>\n", left, top - 5, names[kind],
                      static_cast<unsigned long long>(total));
    svg += FormatText("<g fill=\"%s\">\n", colours[kind]);
    for (int length = 1; length <= MaxIntervalFrames; ++length) {
      const uint64_t count = check.intervalLengths[kind][length];
      if (count == 0) continue;
      // At least one pixel high, so a rare length stays visible: a count of 1 on a scale up to
      // 1000 would be 0.11 pixels.
      const double h = std::max(1.0, static_cast<double>(count) / scaleTop * (bottom - top));
      // Starting half a slot early centres the bar on left + length * bar, the same place where
      // the labels below are put.
      svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>%d frames: %llu</title></rect>\n",
                        left + (length - 0.5) * bar, bottom - h, std::max(1.0, bar - 1), h, length,
                        static_cast<unsigned long long>(count));
    }
    svg += "</g>\n";
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n", left, bottom, right,
                      bottom);
    for (int length : {1, 6, 25, 50, 75, 100, 125})
      svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%d</text>\n", left + length * bar,
                        bottom + 15, length);
  }
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">frames in an interval</text>\n",
                    (left + right) / 2, height - 6);
  return svg + "</svg>\n";
}
