/*
 * Draws one channel of one track as SVG text, either as a full plot with titles, axes and legends
 * or as a small one for a page that holds many. Both entry points first make the input's texts
 * displayable, then read the channel's values, fit a value axis to them and append markup to one
 * string. The order of appending is the order of painting: shading and grid first, then the lines,
 * then rings, borders and labels. With a second file to compare against, its values go under the
 * decoded ones, and the full plot adds a panel of differences. Text is measured from a table of
 * character widths, since no font is at hand here, and the shortening of titles and legends rests
 * on that estimate.
 */
#include <algorithm>
#include <cmath>
#include <fstream>

#include "convert/samples/StreamConverter.h"
#include "convert/samples/Verification.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

namespace {

// The layout is in pixels, as each viewBox repeats the width and height of its svg element. The
// plot area runs from 96 to 936, so it is 840 pixels wide.
constexpr double Width = 960.0;
constexpr double PlotLeft = 96.0;
constexpr double PlotRight = Width - 24.0;
constexpr double TitleSize = 16.0;
constexpr double InfoSize = 12.0;
constexpr double TextSize = 13.0;
constexpr double ValuesTop = 80.0;
constexpr double ValuesBottom = 400.0;
// Below the values, a strip of two rows: each compressed interval in the
// upper, each data interval in the lower, none narrower than this, so that
// a run of 6 frames shows among thousands.
constexpr double StripGap = 4.0;
// With the strip, two rows of 9 and the 3 between them take 21 pixels, so the frame ticks begin at
// 400 + 4 + 21 = 425. Without it they begin at 400.
constexpr double StripRow = 9.0;
constexpr double StripRowGap = 3.0;
constexpr double MinIntervalWidth = 2.0;
// Below the frame axis's labels.
constexpr double AxisHeight = 38.0;
// With an original, a panel of the differences goes below.
constexpr double ErrorsGap = 36.0;
// For a version-3 plot with an original, this panel runs from 425 + 38 + 36 = 499 to 679, and the
// whole picture is 679 + 38 + 14 = 731 high.
constexpr double ErrorsHeight = 180.0;
// A channel that hardly moves is shown over at least this many of its bounds
// either side of its middle, so that values within their bound look it.
constexpr double MinHalfSpanInBounds = 5.0;

// IsOwnPlot knows a plot by its first line starting with SvgStart and its second being this one.
// Changing either text, or writing anything between them, makes plots already on disk
// unrecognised.
constexpr const char* MarkerLine = "<desc>Plot made by ZorInspect</desc>\n";
constexpr const char* SvgStart = "<svg xmlns=\"http://www.w3.org/2000/svg\" ";

// Used for the shading and for the legend's swatch, so that the two match.
constexpr const char* ShadeColour = "#dfe7f3";
constexpr const char* DecodedColour = "#1f4e9c";
constexpr const char* OriginalColour = "#f0a040";
constexpr const char* BoundColour = "#c0392b";
constexpr const char* StripBackColour = "#f1f1f1";
constexpr const char* CompressedColour = "#3f78c0";
constexpr const char* DataColour = "#d9822b";
constexpr const char* InfoColour = "#444444";
constexpr const char* WorstColour = "#c0392b";

// A linear map from values to pixels. For a vertical axis pixelLow is the bottom edge and so the
// larger number, since SVG counts downwards. With values 0 to 10 on pixels 400 to 80, the value 5
// lands at 240.
struct Axis {
  double low = 0.0;
  double high = 1.0;
  double pixelLow = 0.0;
  double pixelHigh = 1.0;
  // Needs high to differ from low; ValueAxis and the frame axes see to that. The result isn't
  // limited to the pixel range: what falls outside is left to the clip paths.
  double Pixel(double value) const { return pixelLow + (value - low) / (high - low) * (pixelHigh - pixelLow); }
};

// Characters as whole UTF-8 sequences; a byte that starts none is one
// character of its own (plot texts are ShownText's, where none is left).
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> characters;
  for (size_t at = 0; at < text.size();) {
    // The length is 0 for a byte that starts no sequence; taking at least 1 keeps the loop moving.
    size_t length = std::max<size_t>(1, Utf8SequenceLength(text, at));
    characters.push_back(text.substr(at, length));
    at += length;
  }
  return characters;
}

// A plot's texts as the table shows them: paths and names are any bytes, and
// what goes into the SVG must be valid UTF-8 that still tells every byte.
PlotInput WithShownTexts(const PlotInput& plot) {
  // Works on a copy, so the caller's input keeps its raw bytes. Each entry point does this once,
  // and the drawing code then uses MarkupText and not HtmlText: a second ShownText would double
  // the backslashes, turning the byte FF from \xFF into \\xFF.
  PlotInput shown = plot;
  for (std::string* text : {&shown.title, &shown.path, &shown.titleEnd, &shown.fileLabel, &shown.againstLabel})
    *text = ShownText(*text);
  return shown;
}

// Advance widths of DejaVu Sans, the plots' font, in em for ASCII 32 to 126.
constexpr double AsciiWidths[95] = {
    0.318, 0.401, 0.460, 0.838, 0.636, 0.950, 0.780, 0.275, 0.390, 0.390, 0.500, 0.838, 0.318, 0.361, 0.318, 0.337,
    0.636, 0.636, 0.636, 0.636, 0.636, 0.636, 0.636, 0.636, 0.636, 0.636, 0.337, 0.337, 0.838, 0.838, 0.838, 0.531,
    1.000, 0.684, 0.686, 0.698, 0.770, 0.632, 0.575, 0.775, 0.752, 0.295, 0.295, 0.656, 0.557, 0.863, 0.748, 0.787,
    0.603, 0.787, 0.695, 0.635, 0.611, 0.732, 0.684, 0.989, 0.685, 0.611, 0.685, 0.390, 0.337, 0.390, 0.838, 0.500,
    0.500, 0.613, 0.635, 0.550, 0.635, 0.615, 0.352, 0.635, 0.634, 0.278, 0.278, 0.579, 0.278, 0.974, 0.634, 0.612,
    0.635, 0.635, 0.411, 0.521, 0.392, 0.634, 0.592, 0.818, 0.592, 0.592, 0.525, 0.636, 0.337, 0.636, 0.838};

double CharacterWidth(const std::string& character) {
  const unsigned char c = static_cast<unsigned char>(character[0]);
  // The table starts at the space, so 'A' (65) is entry 33, 0.684 em. Control characters and DEL
  // fall through to the width below.
  if (character.size() == 1 && c >= 32 && c < 127) return AsciiWidths[c - 32];
  return 0.9;  // beyond ASCII: most letters are narrower, wide ones rare
}

}  // namespace

// A (short) step of 1, 2 or 5 times a power of ten that gives about `count` ticks over span.
double TickStep(double span, int count, bool whole) {
  // The span must be above 0 for the logarithm. A span of 47 with a count of 10 gives a rough step
  // of 4.7, magnitude 1 and normal 4.7, which becomes a step of 5.
  double rough = span / count;
  double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
  double normal = rough / magnitude;
  double step = (normal < 1.5 ? 1.0 : normal < 3.0 ? 2.0 : normal < 7.0 ? 5.0 : 10.0) * magnitude;
  // For frame axes: a span of 4 with a count of 10 would give 0.5, which is raised to 1 so that no
  // tick falls between two frames. Steps of 1 and above are whole already.
  return whole && step < 1.0 ? 1.0 : step;
}

std::string TickLabel(double value, double step) {
  // Rounding can leave a tick meant for zero at something like -3e-17, which would print as
  // "-0.0".
  if (std::fabs(value) < step * 1e-6) value = 0.0;
  // As many decimals as the step needs: 0.05 gives 1.30, rounded up to 2. The 1e-9 keeps a step of
  // 0.1, whose logarithm may come out a hair above 1, from getting a second decimal.
  int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return FormatText("%.*f", std::min(decimals, 12), value);
}

std::vector<double> Ticks(double low, double high, double step) {
  std::vector<double> ticks;
  // The first multiple of step at or above low: low -1.12 with step 0.5 gives -2.24, rounded up to
  // -2, so -1.0. The 1e-9 keeps a tick that lies on low itself when the division comes out
  // slightly too large.
  double first = std::ceil(low / step - 1e-9) * step;
  // At most 100 ticks, whatever the step. Each is worked out from the first one, so rounding
  // errors don't add up along the axis.
  for (int i = 0; i < 100; ++i) {
    double tick = first + i * step;
    if (tick > high + step * 1e-9) break;
    ticks.push_back(tick);
  }
  return ticks;
}

namespace {

// The values (of the frames from firstFrame on) as polylines, broken where a
// value is not finite. With more frames than pixels, each pixel column keeps
// its smallest and largest value.
//
// Compact, for a page that holds many plots: a tenth of a pixel, and the
// points inside a level stretch left out (a compressed interval is one).
std::string Polylines(const std::vector<double>& values, uint64_t firstFrame, const Axis& x, const Axis& y,
                      const std::string& style, bool compact = false) {
  // Points gather in line until a break or the end; flush then writes them as one polyline and
  // empties line. A flush with nothing gathered writes nothing, so several breaks in a row do no
  // harm.
  std::string text;
  std::vector<std::pair<double, double>> line;
  auto flush = [&]() {
    std::string points;
    for (size_t i = 0; i < line.size(); ++i) {
      // A point goes when both its neighbours have the same height, so a level stretch keeps its
      // two ends. The exact comparison works because add has rounded the heights to the tenth that
      // is printed.
      const bool level = compact && i > 0 && i + 1 < line.size() && line[i - 1].second == line[i].second &&
                         line[i + 1].second == line[i].second;
      if (level) continue;
      if (!points.empty()) points += ' ';
      points += FormatText(compact ? "%.1f,%.1f" : "%.2f,%.2f", line[i].first, line[i].second);
    }
    if (!points.empty()) text += "<polyline fill=\"none\" " + style + " points=\"" + points + "\"/>\n";
    line.clear();
  };
  auto add = [&](size_t index, double value) {
    double px = x.Pixel(static_cast<double>(firstFrame + index)), py = y.Pixel(value);
    // Levels are found at the precision written.
    if (compact) py = std::round(py * 10.0) / 10.0;
    line.emplace_back(px, py);
  };
  const size_t columns = static_cast<size_t>(std::max(1.0, x.pixelHigh - x.pixelLow));
  // Grouping starts above two frames a pixel. On 840 columns, 1680 frames are drawn one by one,
  // while 3000 go in groups of (3000 + 839) / 840 = 4, each giving at most two points.
  const size_t perColumn = values.size() > 2 * columns ? (values.size() + columns - 1) / columns : 1;
  for (size_t start = 0; start < values.size(); start += perColumn) {
    size_t end = std::min(values.size(), start + perColumn);
    // Both start at the group's first frame even if its value isn't finite; the checks below let
    // the first finite value replace it.
    size_t low = start, high = start;
    bool broken = false;
    for (size_t f = start; f < end; ++f) {
      if (!std::isfinite(values[f])) {
        broken = true;
        continue;
      }
      if (!std::isfinite(values[low]) || values[f] < values[low]) low = f;
      if (!std::isfinite(values[high]) || values[f] > values[high]) high = f;
    }
    // With one frame to a group, a value that isn't finite ends the polyline, and the next finite
    // one starts another.
    if (broken && perColumn == 1) {
      flush();
      continue;
    }
    // True only if the group holds no finite value, as low would otherwise have moved to one.
    if (!std::isfinite(values[low])) continue;
    // The two extremes are added in frame order, not by size, so that the line never runs
    // backwards. If they are the same frame, it is added once.
    size_t first = std::min(low, high), second = std::max(low, high);
    add(first, values[first]);
    if (second != first) add(second, values[second]);
  }
  flush();
  return text;
}

// The range of the finite values of some series, at least minSpan wide
// around their middle, widened a little so that no line runs along the frame.
Axis ValueAxis(const std::vector<const std::vector<double>*>& series, double minSpan, double top, double bottom) {
  // Starting the wrong way round lets the first finite value set both ends. If there is none, low
  // stays above high and the range becomes -1 to 1.
  double low = INFINITY, high = -INFINITY;
  for (const std::vector<double>* values : series)
    for (double v : *values)
      if (std::isfinite(v)) {
        low = std::min(low, v);
        high = std::max(high, v);
      }
  if (!(low <= high)) {
    low = -1.0;
    high = 1.0;
  }
  // Keeps the range wider than 0 even if minSpan is 0 and the values are all equal; Axis::Pixel
  // would divide by zero otherwise. Values all at 5 get a range at least 5e-9 wide.
  minSpan = std::max(minSpan, 1e-9 * std::max(1.0, std::fabs(low)));
  if (high - low < minSpan) {
    // Halved before adding, so that two very large values don't overflow.
    const double middle = low / 2 + high / 2;
    low = middle - minSpan / 2;
    high = middle + minSpan / 2;
  }
  double margin = (high - low) * 0.06;
  // Values from 0 to 1 get an axis from -0.06 to 1.06. Bottom goes in as pixelLow, so larger
  // values are drawn higher.
  return Axis{low - margin, high + margin, bottom, top};
}

// One panel: shading of the compressed intervals in view, the grid, the
// value ticks and their labels, and the frame ticks below axisTop.
uint32_t DrawPanel(std::string& svg, const PlotInput& plot, const Axis& x, const Axis& y, const std::string& clipId,
                   const std::string& yTitle, double axisTop) {
  // Call this before drawing the panel's lines: it defines the clip path they refer to by clipId,
  // and its shading and grid must lie beneath them. The count of shaded intervals it returns tells
  // the caller whether the legend needs a swatch.
  const double top = y.pixelHigh, bottom = y.pixelLow;
  svg += FormatText("<clipPath id=\"%s\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
                    clipId.c_str(), PlotLeft, top, PlotRight - PlotLeft, bottom - top);
  // Compressed intervals, each over the frames it covers; white edges keep neighbours apart.
  uint32_t shaded = 0;
  if (plot.file->header.version == Version3) {
    svg += FormatText("<g clip-path=\"url(#%s)\" fill=\"%s\" stroke=\"white\" stroke-width=\"1\">\n", clipId.c_str(),
                      ShadeColour);
    for (const DecodedInterval& interval : plot.track->decoded.channels[plot.channel].intervals) {
      // Both ranges leave out their end. An interval of 6 frames from 10 covers 10 to 15, so it is
      // passed over in a view that starts at 16.
      if (!interval.compressed || interval.firstFrame + interval.frames <= plot.frames.first ||
          interval.firstFrame >= plot.frames.end)
        continue;
      // A frame reaches half a frame to either side of its point, so frames 10 to 15 are shaded
      // from 9.5 to 15.5 and the next interval starts where this one stops.
      double left = x.Pixel(interval.firstFrame - 0.5);
      double right = x.Pixel(interval.firstFrame + interval.frames - 0.5);
      svg += FormatText("<rect class=\"compressed\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n", left,
                        top, right - left, bottom - top);
      ++shaded;
    }
    svg += "</g>\n";
  }
  const double yStep = TickStep(y.high - y.low, 6, false);
  const double xStep = TickStep(x.high - x.low, 10, true);
  const std::vector<double> yTicks = Ticks(y.low, y.high, yStep);
  // The axis starts half a frame before its first frame, at -0.5 for frame 0; ticks start no lower
  // than 0.
  const std::vector<double> xTicks = Ticks(std::max(0.0, x.low), x.high, xStep);
  svg += "<g stroke=\"#d0d0d0\" stroke-width=\"1\">\n";
  for (double tick : yTicks)
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\"/>\n", PlotLeft, y.Pixel(tick), PlotRight,
                      y.Pixel(tick));
  svg += "</g>\n<g stroke=\"black\" stroke-width=\"1\">\n";
  for (double tick : yTicks)
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\"/>\n", PlotLeft - 5, y.Pixel(tick), PlotLeft,
                      y.Pixel(tick));
  for (double tick : xTicks)
    svg += FormatText("<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\"/>\n", x.Pixel(tick), axisTop, x.Pixel(tick),
                      axisTop + 5);
  svg += "</g>\n<g text-anchor=\"end\">\n";
  // SVG places text by its baseline, so 4 pixels down brings the digits level with the tick.
  for (double tick : yTicks)
    svg += FormatText("<text x=\"%.1f\" y=\"%.2f\">%s</text>\n", PlotLeft - 8, y.Pixel(tick) + 4,
                      TickLabel(tick, yStep).c_str());
  svg += "</g>\n<g text-anchor=\"middle\">\n";
  for (double tick : xTicks)
    svg += FormatText("<text x=\"%.2f\" y=\"%.1f\">%s</text>\n", x.Pixel(tick), axisTop + 20,
                      TickLabel(tick, xStep).c_str());
  svg += "</g>\n";
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">frame</text>\n", (PlotLeft + PlotRight) / 2,
                    axisTop + AxisHeight);
  const double middle = (top + bottom) / 2;
  // Turned about its own anchor point, so that it reads upwards and stays centred on the panel.
  svg += FormatText("<text x=\"20\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 20 %.1f)\">%s</text>\n",
                    middle, middle, MarkupText(yTitle).c_str());
  return shaded;
}

// Drawn after the panel's lines, so that the border stays whole where they touch the edge.
void DrawFrame(std::string& svg, const Axis& y) {
  svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                    PlotLeft, y.pixelHigh, PlotRight - PlotLeft, y.pixelLow - y.pixelHigh);
}

// The strip: each interval of the channel in view in its kind's row, at
// least MinIntervalWidth wide, with a pixel between wide neighbours.
void DrawStrip(std::string& svg, const PlotInput& plot, const Axis& x, double top) {
  // The interval's kind is the index into this array, so the kinds must number data 0 and
  // compressed 1. With top at 404, compressed intervals are drawn at 404 and data intervals at
  // 416.
  const double rows[2] = {top + StripRow + StripRowGap, top};  // by IntervalKind: data below, compressed above
  svg += FormatText("<clipPath id=\"%sstrip\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
                    plot.idPrefix.c_str(), PlotLeft, top, PlotRight - PlotLeft, 2 * StripRow + StripRowGap);
  for (int kind = CompressedKind; kind >= DataKind; --kind)
    svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", PlotLeft, rows[kind],
                      PlotRight - PlotLeft, StripRow, StripBackColour);
  // The clip matters for narrow intervals at the ends of the view, which the widening below can
  // push past the plot's edge.
  svg += "<g clip-path=\"url(#" + plot.idPrefix + "strip)\">\n";
  for (const DecodedInterval& interval : plot.track->decoded.channels[plot.channel].intervals) {
    // Cuts the interval to the frames in view; nothing is left if it lies wholly outside.
    const uint64_t first = std::max<uint64_t>(interval.firstFrame, plot.frames.first);
    const uint64_t end = std::min<uint64_t>(interval.firstFrame + interval.frames, plot.frames.end);
    if (first >= end) continue;
    double left = x.Pixel(first - 0.5);
    double width = x.Pixel(end - 0.5) - left;
    // Widened evenly about its middle. At 8400 frames a frame is 0.1 pixel, so a run of 6 is 0.6
    // wide; it moves 0.7 to the left and becomes 2 wide.
    if (width < MinIntervalWidth) {
      left -= (MinIntervalWidth - width) / 2;
      width = MinIntervalWidth;
    } else if (width >= 2 * MinIntervalWidth) {
      // From 4 pixels up, half a pixel comes off each side, which leaves the gap between
      // neighbours. Widths from 2 to 4 stay as they are, since the loss would show too much.
      left += 0.5;
      width -= 1.0;
    }
    const int kind = interval.compressed ? CompressedKind : DataKind;
    svg += FormatText("<rect class=\"%s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\"/>\n",
                      interval.compressed ? "strip-compressed" : "strip-data", left, rows[kind], width, StripRow,
                      interval.compressed ? CompressedColour : DataColour);
  }
  svg += "</g>\n<g text-anchor=\"end\" font-size=\"10\">\n";
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\">compressed</text>\n", PlotLeft - 6, rows[CompressedKind] + 8);
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\">data</text>\n", PlotLeft - 6, rows[DataKind] + 8);
  svg += "</g>\n";
}

// A row of legend entries above a panel: a line sample or a swatch, then the label.
struct Legend {
  // Appends to the caller's string. Each entry draws its sample at x and then its label, which
  // moves x on, so the order of calls is the order from left to right.
  std::string& svg;
  double x;
  double y;
  void Line(const std::string& style, const std::string& label) {
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", x, y - 4, x + 24, y - 4,
                      style.c_str());
    Label(label);
  }
  void Swatch(const std::string& label) {
    svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"24\" height=\"12\" fill=\"%s\" stroke=\"#b0bed3\"/>\n", x,
                      y - 10, ShadeColour);
    Label(label);
  }
  void Ring(const std::string& label) {
    svg += FormatText("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"/>\n",
                      x + 12, y - 4, WorstColour);
    Label(label);
  }
  void Label(const std::string& label) {
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 30, y, MarkupText(label).c_str());
    x += EntryWidth(label);
  }
  // 30 pixels for the sample and its gap, the text, then 18 before the next entry. An empty label
  // thus gives the fixed cost of an entry, 48, which SvgPlot takes off the room before it shares
  // out the rest.
  static double EntryWidth(const std::string& label) { return 30 + TextWidth(label, TextSize) + 18; }
};

// A label "kind: path" fitted to width, the path shortened in its middle.
std::string FitLabel(const std::string& label, double width) {
  if (TextWidth(label, TextSize) <= width) return label;
  const size_t colon = label.find(": ");
  if (colon == std::string::npos) return FitText(label, width, TextSize);
  // The kind and its colon are kept whole and only the path gives way. If they alone fill the
  // width, FitText is left no room and returns a bare ellipsis.
  const std::string head = label.substr(0, colon + 2);
  return head + FitText(label.substr(colon + 2), width - TextWidth(head, TextSize), TextSize);
}

// Entry 0 is the frame range.first. The range must not end before it starts, or the unsigned
// length would wrap. The plots read both files over the same range, so that an index means the
// same frame in each.
std::vector<double> ChannelValues(const DataFile& file, const LoadedTrack& track, int channel, const FrameRange& range) {
  std::vector<double> values(range.end - range.first);
  for (uint64_t f = 0; f < values.size(); ++f) values[f] = ChannelValue(file, track, range.first + f, channel);
  return values;
}

// The interval counts, and for version 3 the size against version 2, in
// words in a line under the title.
std::string InfoText(const PlotInput& plot) {
  const DataFile& file = *plot.file;
  if (file.header.version != Version3)
    return FormatText("version 2, as stored: %llu tracks of %llu frames, %llu bytes",
                      static_cast<unsigned long long>(file.header.tracks.size()),
                      static_cast<unsigned long long>(file.Frames()), static_cast<unsigned long long>(file.size));
  // Counted by kind, once over the whole channel and once over the intervals that overlap the
  // view. The view's end must already be set to a real frame, which is why SvgPlot passes its
  // adjusted copy.
  uint32_t channel[2] = {0, 0}, inView[2] = {0, 0};
  for (const DecodedInterval& interval : plot.track->decoded.channels[plot.channel].intervals) {
    const int kind = interval.compressed ? CompressedKind : DataKind;
    channel[kind] += 1;
    if (interval.firstFrame < plot.frames.end && interval.firstFrame + interval.frames > plot.frames.first) inView[kind] += 1;
  }
  std::string text = FormatText("%s: %u compressed and %u data intervals", ChannelLongName(plot.channel).c_str(),
                                channel[CompressedKind], channel[DataKind]);
  if (plot.frames.first > 0 || plot.frames.end < file.Frames())
    text += FormatText(" (%u and %u in view)", inView[CompressedKind], inView[DataKind]);
  // The track's totals are left out if the file has no summary for it.
  if (plot.track->index < file.trackSummaries.size()) {
    const TrackSummary& track = file.trackSummaries[plot.track->index];
    text += FormatText(", of %u and %u in the track", track.intervals[CompressedKind], track.intervals[DataKind]);
  }
  const uint64_t version2 = Version2Size(file.header);
  text += FormatText("; the file is %llu bytes", static_cast<unsigned long long>(file.size));
  // A file of 250 bytes that would take 1000 in version 2 reads as 25.0%.
  if (version2 > 0) text += FormatText(", %.1f%% of its version-2 size", 100.0 * static_cast<double>(file.size) / version2);
  return text;
}

// The frame whose error is the largest fraction of its bound, among the frames shown.
struct WorstPoint {
  // If found is false, the other members mean nothing. To name the frame in the file, the index
  // needs the first shown frame added.
  bool found = false;
  uint64_t index = 0;  // in the shown frames
  double fraction = 0.0;
};

WorstPoint FindWorstPoint(const std::vector<double>& errors, const std::vector<double>& bounds) {
  WorstPoint worst;
  // Stops at the shorter list, so without bounds, as for a version-2 file, no point is found.
  for (uint64_t f = 0; f < errors.size() && f < bounds.size(); ++f) {
    const double fraction = std::fabs(errors[f]) / bounds[f];
    // A bound of 0 gives infinity or NaN, and missing values give NaN; these are passed over.
    // Among equal fractions the earliest frame wins.
    if (std::isfinite(fraction) && (!worst.found || fraction > worst.fraction)) worst = WorstPoint{true, f, fraction};
  }
  return worst;
}

// A ring around a point, with a label beside it that stays inside the plot.
void MarkPoint(std::string& svg, double px, double py, const std::string& label, double top, double bottom) {
  svg += FormatText("<circle class=\"worst\" cx=\"%.2f\" cy=\"%.2f\" r=\"5\" fill=\"none\" stroke=\"%s\" "
                    "stroke-width=\"2\"/>\n",
                    px, py, WorstColour);
  if (label.empty()) return;
  // Beside the ring, on the side with more room, clear of the frame.
  const bool left = px > (PlotLeft + PlotRight) / 2;
  // Below the ring in the upper half and above it in the lower half, so that the label heads for
  // the middle of the panel; the next line then holds it within the edges.
  const double wanted = py < (top + bottom) / 2 ? py + 20.0 : py - 10.0;
  const double y = std::min(std::max(wanted, top + 14.0), bottom - 6.0);
  // The white stroke is painted before the fill, as a halo that keeps the label readable over
  // lines and grid.
  svg += FormatText("<text class=\"worst-label\" x=\"%.2f\" y=\"%.2f\" text-anchor=\"%s\" fill=\"%s\" "
                    "stroke=\"white\" stroke-width=\"3\" paint-order=\"stroke\">%s</text>\n",
                    left ? px - 9.0 : px + 9.0, y, left ? "end" : "start", WorstColour, MarkupText(label).c_str());
}

}  // namespace

// An estimate: "data" at size 13 is 0.635 + 0.613 + 0.392 + 0.613 = 2.253 em, about 30.2 pixels
// with the 3% added.
double TextWidth(const std::string& text, double fontSize) {
  double em = 0.0;
  for (const std::string& character : Characters(text)) em += CharacterWidth(character);
  // A little room for fonts that stand in for DejaVu Sans.
  return em * fontSize * 1.03;
}

// Cuts whole characters out of the middle and puts an ellipsis there. If not even the ellipsis
// fits, it is returned alone, so the result can be wider than asked.
std::string FitText(const std::string& text, double width, double fontSize) {
  if (TextWidth(text, fontSize) <= width) return text;
  static const std::string Ellipsis = "\xE2\x80\xA6";  // U+2026
  const std::vector<std::string> characters = Characters(text);
  // As much of the start and of the end as fits, the start a character ahead.
  size_t head = 0, tail = 0;
  double used = TextWidth(Ellipsis, fontSize);
  while (head + tail < characters.size()) {
    // Takes turns from the start and the end, the start first. With room for five equally wide
    // characters beside the ellipsis, "abcdefghij" keeps "abc" and "ij". The first character that
    // doesn't fit ends the search, even if a narrower one follows.
    const bool front = head <= tail;
    const std::string& next = characters[front ? head : characters.size() - 1 - tail];
    const double more = CharacterWidth(next) * fontSize * 1.03;
    if (used + more > width) break;
    used += more;
    (front ? head : tail) += 1;
  }
  std::string fitted;
  for (size_t i = 0; i < head; ++i) fitted += characters[i];
  fitted += Ellipsis;
  for (size_t i = characters.size() - tail; i < characters.size(); ++i) fitted += characters[i];
  return fitted;
}

// Reads only the first 512 bytes, in which the first line must end. A file that can't be opened or
// is empty gives false, and so does a plot made for a page, which has neither the namespace nor
// the marker.
bool IsOwnPlot(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string start(512, '\0');
  file.read(&start[0], static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<size_t>(file.gcount()));
  // Checked for npos before the second comparison, since npos + 1 would wrap to 0 and look at the
  // first line again.
  const size_t lineEnd = start.find('\n');
  return start.compare(0, std::char_traits<char>::length(SvgStart), SvgStart) == 0 && lineEnd != std::string::npos &&
         start.compare(lineEnd + 1, std::char_traits<char>::length(MarkerLine), MarkerLine) == 0;
}

std::string SvgPlot(const PlotInput& input) {
  const PlotInput plot = WithShownTexts(input);
  const DataFile& file = *plot.file;
  const int channel = plot.channel;
  PlotInput shown = plot;
  // An end of 0 stands for the whole file, and an end past the last frame is brought back to it. A
  // start past the end gives an empty view: 120 to 0 in a file of 100 frames becomes 100 to 100,
  // drawn as "no frames".
  if (shown.frames.end == 0 || shown.frames.end > file.Frames()) shown.frames.end = file.Frames();
  if (shown.frames.first > shown.frames.end) shown.frames.first = shown.frames.end;
  const FrameRange range = shown.frames;
  const uint64_t frames = range.end - range.first;
  std::vector<double> decoded = ChannelValues(file, *plot.track, channel, range);
  std::vector<double> original, errors, upper, lower;
  const std::string ids = plot.idPrefix;
  const bool version3 = file.header.version == Version3;
  if (plot.against) {
    original = ChannelValues(*plot.against, *plot.againstTrack, channel, range);
    errors.resize(frames);
    for (uint64_t f = 0; f < frames; ++f) errors[f] = decoded[f] - original[f];
    // Only version 3 gets bounds. Otherwise upper and lower stay empty, which further down means
    // no bound lines, no legend entry for them and no worst point.
    if (version3) {
      // The bound the converter holds each decoded value to, around its sample.
      upper.resize(frames);
      lower.resize(frames);
      for (uint64_t f = 0; f < frames; ++f) {
        double bound = ValueBound(file.tolerance, ChannelScale(file, channel), static_cast<float>(original[f]));
        upper[f] = bound;
        lower[f] = -bound;
      }
    }
  }
  const bool strip = version3;
  const double stripTop = ValuesBottom + StripGap;
  const double valuesAxisTop = strip ? stripTop + 2 * StripRow + StripRowGap : ValuesBottom;
  const double errorsTop = valuesAxisTop + AxisHeight + ErrorsGap;
  const double errorsBottom = errorsTop + ErrorsHeight;
  const double height = (plot.against ? errorsBottom : valuesAxisTop) + AxisHeight + 14;
  const double first = static_cast<double>(range.first);
  // Half a frame of room on each side: frames 10 to 19 give 9.5 to 19.5. An empty view still gets
  // a width of one frame, so that the axis can be divided by.
  Axis x{first - 0.5, first + std::max<double>(static_cast<double>(frames), 1.0) - 0.5, PlotLeft, PlotRight};

  // At least a few of the converter's bounds around the middle of the values.
  double middle = 0.0;
  {
    double low = INFINITY, high = -INFINITY;
    for (double v : decoded)
      if (std::isfinite(v)) low = std::min(low, v), high = std::max(high, v);
    if (low <= high) middle = low / 2 + high / 2;
  }
  // A version-2 file is measured with MinTolerance and the rotation scale, whatever the channel.
  const double tolerance = version3 ? file.tolerance : MinTolerance;
  const float scale = version3 ? ChannelScale(file, channel) : RotationScale;
  // Five bounds on either side: with a bound of 0.001 at the middle, the axis covers at least
  // 0.01.
  const double minSpan = 2 * MinHalfSpanInBounds * ValueBound(tolerance, scale, static_cast<float>(middle));
  Axis values = ValueAxis({&decoded, &original}, minSpan, ValuesTop, ValuesBottom);

  std::string svg;
  svg += FormatText("%swidth=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\">\n",
                    plot.inPage ? "<svg " : SvgStart, Width, height, Width, height);
  if (!plot.inPage) svg += MarkerLine;
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // The title fitted to the width, the path shortened in its middle first.
  const double titleWidth = Width - 32;
  std::string title = plot.title;
  // Only a title that is exactly the path and its ending is taken apart, so that the ending
  // survives the cut. Any other long title is shortened as a whole by the next FitText.
  if (TextWidth(title, TitleSize) > titleWidth && !plot.path.empty() && title == plot.path + plot.titleEnd)
    title = FitText(plot.path, titleWidth - TextWidth(plot.titleEnd, TitleSize), TitleSize) + plot.titleEnd;
  title = FitText(title, titleWidth, TitleSize);
  svg += FormatText("<text x=\"%.1f\" y=\"26\" text-anchor=\"middle\" font-size=\"%.0f\">%s</text>\n", Width / 2,
                    TitleSize, MarkupText(title).c_str());
  svg += FormatText("<text x=\"%.1f\" y=\"46\" text-anchor=\"middle\" font-size=\"%.0f\" fill=\"%s\">%s</text>\n",
                    Width / 2, InfoSize, InfoColour, MarkupText(FitText(InfoText(shown), titleWidth, InfoSize)).c_str());

  uint32_t shaded = DrawPanel(svg, shown, x, values, ids + "values", "value of " + ChannelLongName(channel),
                              valuesAxisTop);
  // The original underneath, wide and light, so that the decoded line shows on top of it.
  const std::string originalStyle = FormatText("stroke=\"%s\" stroke-width=\"5\" stroke-linejoin=\"round\"", OriginalColour);
  const std::string decodedStyle = FormatText("stroke=\"%s\" stroke-width=\"1.5\" stroke-linejoin=\"round\"", DecodedColour);
  const std::string boundStyle = FormatText("stroke=\"%s\" stroke-width=\"1\" stroke-dasharray=\"5 3\"", BoundColour);
  // Refers to the clip path that DrawPanel has just defined under the same id. The id prefix keeps
  // plots on one page from using each other's.
  svg += "<g clip-path=\"url(#" + ids + "values)\">\n";
  if (plot.against) svg += Polylines(original, range.first, x, values, originalStyle, plot.inPage);
  svg += Polylines(decoded, range.first, x, values, decodedStyle, plot.inPage);
  svg += "</g>\n";
  const WorstPoint worst = FindWorstPoint(errors, upper);
  const double worstX = x.Pixel(static_cast<double>(range.first + worst.index));
  // Outside the clipped group, so a ring near the edge stays whole. It has no label here; the
  // panel of differences gives the figures.
  if (worst.found && std::isfinite(decoded[worst.index]))
    MarkPoint(svg, worstX, values.Pixel(decoded[worst.index]), "", ValuesTop, ValuesBottom);
  DrawFrame(svg, values);
  if (strip) DrawStrip(svg, shown, x, stripTop);

  // The legend: the swatch whole, the labels' paths shortened to share the rest.
  const std::string swatchLabel = "compressed interval";
  // The swatch's text is never cut, so its entry comes off first, then the fixed part of each
  // label. What is left is shared among the label texts.
  double room = PlotRight - PlotLeft;
  if (shaded > 0) room -= Legend::EntryWidth(swatchLabel);
  std::vector<std::string> labels = {plot.fileLabel};
  if (plot.against) labels.push_back(plot.againstLabel);
  room -= labels.size() * Legend::EntryWidth("");
  if (labels.size() == 2) {
    // What one label leaves of its half goes to the other.
    const double need[2] = {TextWidth(labels[0], TextSize), TextWidth(labels[1], TextSize)};
    // With 700 pixels for labels that need 200 and 600, the first is under its half of 350 and
    // stays whole, and the second gets 500. If both need more than half, each gets 350.
    if (need[0] + need[1] > room) {
      if (need[0] < room / 2)
        labels[1] = FitLabel(labels[1], room - need[0]);
      else if (need[1] < room / 2)
        labels[0] = FitLabel(labels[0], room - need[1]);
      else
        for (std::string& label : labels) label = FitLabel(label, room / 2);
    }
  } else {
    labels[0] = FitLabel(labels[0], room);
  }
  Legend legend{svg, PlotLeft, ValuesTop - 12};
  legend.Line(decodedStyle, labels[0]);
  if (plot.against) legend.Line(originalStyle, labels[1]);
  // Left out if no compressed interval is in view, which is also when no room was set aside for
  // it.
  if (shaded > 0) legend.Swatch(swatchLabel);
  if (frames == 0)
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no frames</text>\n",
                      (PlotLeft + PlotRight) / 2, (ValuesTop + ValuesBottom) / 2);

  if (plot.against) {
    // The bounds take part in the range, so both bound lines are in view even if the errors are
    // far smaller.
    Axis error = ValueAxis({&errors, &upper, &lower}, 0.0, errorsTop, errorsBottom);
    DrawPanel(svg, shown, x, error, ids + "errors", "decoded - original", errorsBottom);
    svg += "<g clip-path=\"url(#" + ids + "errors)\">\n";
    svg += Polylines(upper, range.first, x, error, boundStyle, plot.inPage);
    svg += Polylines(lower, range.first, x, error, boundStyle, plot.inPage);
    svg += Polylines(errors, range.first, x, error, decodedStyle, plot.inPage);
    svg += "</g>\n";
    DrawFrame(svg, error);
    // The worst point was found among the shown frames, so the first of them is added for the
    // number in the label.
    if (worst.found)
      MarkPoint(svg, worstX, error.Pixel(errors[worst.index]),
                FormatText("largest error %.3g at frame %llu: %.1f%% of its bound", std::fabs(errors[worst.index]),
                           static_cast<unsigned long long>(range.first + worst.index), 100.0 * worst.fraction),
                errorsTop, errorsBottom);
    Legend errorLegend{svg, PlotLeft, errorsTop - 12};
    errorLegend.Line(decodedStyle, "decoded - original");
    if (!upper.empty()) errorLegend.Line(boundStyle, "bound");
    if (worst.found) errorLegend.Ring("largest error against its bound");
  }
  svg += "</svg>\n";
  return svg;
}

// Covers the whole file and pays no heed to the input's frame range. It has no ticks or legend,
// only two lines of text above the plot, for which the top 34 pixels are kept.
std::string SmallSvgPlot(const PlotInput& input, double width, double height) {
  const PlotInput plot = WithShownTexts(input);
  const DataFile& file = *plot.file;
  const int channel = plot.channel;
  const FrameRange range{0, file.Frames()};
  const uint64_t frames = range.end;
  const bool version3 = file.header.version == Version3;
  const std::vector<double> decoded = ChannelValues(file, *plot.track, channel, range);
  std::vector<double> original, errors, bounds;
  if (plot.against) {
    original = ChannelValues(*plot.against, *plot.againstTrack, channel, range);
    // For version 2 the loop doesn't run, so there are no errors or bounds, and neither a ring nor
    // a percentage appears.
    for (uint64_t f = 0; f < frames && version3; ++f) {
      errors.push_back(decoded[f] - original[f]);
      bounds.push_back(ValueBound(file.tolerance, ChannelScale(file, channel), static_cast<float>(original[f])));
    }
  }
  const double left = 4.0, right = width - 4.0, top = 34.0, bottom = height - 4.0;
  const Axis x{-0.5, std::max<double>(static_cast<double>(frames), 1.0) - 0.5, left, right};
  double low = INFINITY, high = -INFINITY;
  // The cast gives both pointers the same type, which a braced list in a for loop needs: decoded
  // is const and original isn't.
  for (const std::vector<double>* series : {&decoded, static_cast<const std::vector<double>*>(&original)})
    for (double v : *series)
      if (std::isfinite(v)) low = std::min(low, v), high = std::max(high, v);
  const double middle = low <= high ? low / 2 + high / 2 : 0.0;
  const double tolerance = version3 ? file.tolerance : MinTolerance;
  const float scale = version3 ? ChannelScale(file, channel) : RotationScale;
  const double minSpan = 2 * MinHalfSpanInBounds * ValueBound(tolerance, scale, static_cast<float>(middle));
  const Axis y = ValueAxis({&decoded, &original}, minSpan, top, bottom);
  // Ids are shared by the whole page, so each plot on it needs an idPrefix of its own.
  const std::string clip = plot.idPrefix + "clip";

  std::string svg = FormatText("<svg class=\"small-plot\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                               "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"11\">\n",
                               width, height, width, height);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += FormatText("<clipPath id=\"%s\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
                    clip.c_str(), left, top, right - left, bottom - top);
  svg += "<g clip-path=\"url(#" + clip + ")\">\n";
  if (version3) {
    svg += FormatText("<g fill=\"%s\">\n", ShadeColour);
    // No test against a view as in DrawPanel, since all frames are shown.
    for (const DecodedInterval& interval : plot.track->decoded.channels[channel].intervals) {
      if (!interval.compressed) continue;
      const double from = x.Pixel(interval.firstFrame - 0.5), to = x.Pixel(interval.firstFrame + interval.frames - 0.5);
      svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", from, top, to - from,
                        bottom - top);
    }
    svg += "</g>\n";
  }
  if (plot.against)
    svg += Polylines(original, 0, x, y,
                     FormatText("stroke=\"%s\" stroke-width=\"3\" stroke-linejoin=\"round\"", OriginalColour), true);
  // Drawn after the original and thinner, so that the original shows as an edge around it. Both
  // use the compact form to keep the page small.
  svg += Polylines(decoded, 0, x, y,
                   FormatText("stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\"", DecodedColour), true);
  svg += "</g>\n";
  const WorstPoint worst = FindWorstPoint(errors, bounds);
  if (worst.found && std::isfinite(decoded[worst.index]))
    MarkPoint(svg, x.Pixel(static_cast<double>(worst.index)), y.Pixel(decoded[worst.index]), "", top, bottom);
  svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#999999\"/>\n",
                    left, top, right - left, bottom - top);
  std::string title = ChannelLongName(channel);
  if (worst.found) title += FormatText(": largest error %.1f%% of its bound", 100.0 * worst.fraction);
  svg += FormatText("<text x=\"%.1f\" y=\"13\">%s</text>\n", left, MarkupText(FitText(title, width - 8.0, 11.0)).c_str());
  // With no finite value, low is still above high and the line is left out. These are the values'
  // own limits, over both files if there are two, not the widened axis.
  if (low <= high)
    svg += FormatText("<text x=\"%.1f\" y=\"27\" fill=\"%s\" font-size=\"10\">values from %.6g to %.6g</text>\n", left,
                      InfoColour, low, high);
  return svg + "</svg>\n";
}
