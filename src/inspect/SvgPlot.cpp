#include <algorithm>
#include <cmath>

#include "inspect/Inspect.h"
#include "inspect/Text.h"

namespace {

constexpr double Width = 960.0;
constexpr double PlotLeft = 96.0;
constexpr double PlotRight = Width - 24.0;
constexpr double ValuesTop = 64.0;
constexpr double ValuesBottom = 416.0;
// With an original, a panel of the differences goes below the values.
constexpr double ErrorsTop = 494.0;
constexpr double ErrorsBottom = 674.0;
constexpr const char* ShadeColour = "#dfe7f3";
constexpr const char* DecodedColour = "#1f4e9c";
constexpr const char* OriginalColour = "#f0a040";
constexpr const char* BoundColour = "#c0392b";

struct Axis {
  double low = 0.0;
  double high = 1.0;
  double pixelLow = 0.0;
  double pixelHigh = 1.0;
  double Pixel(double value) const { return pixelLow + (value - low) / (high - low) * (pixelHigh - pixelLow); }
};

std::string XmlText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// A step of 1, 2 or 5 times a power of ten that gives about `count` ticks over span.
double TickStep(double span, int count, bool whole) {
  double rough = span / count;
  double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
  double normal = rough / magnitude;
  double step = (normal < 1.5 ? 1.0 : normal < 3.0 ? 2.0 : normal < 7.0 ? 5.0 : 10.0) * magnitude;
  return whole && step < 1.0 ? 1.0 : step;
}

std::string TickLabel(double value, double step) {
  if (std::fabs(value) < step * 1e-6) value = 0.0;
  int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return FormatText("%.*f", std::min(decimals, 12), value);
}

std::vector<double> Ticks(const Axis& axis, double step) {
  std::vector<double> ticks;
  double first = std::ceil(axis.low / step - 1e-9) * step;
  for (int i = 0; i < 100; ++i) {
    double tick = first + i * step;
    if (tick > axis.high + step * 1e-9) break;
    ticks.push_back(tick);
  }
  return ticks;
}

// The values as polylines, broken where a value is not finite. With more
// frames than pixels, each pixel column keeps its smallest and largest value.
std::string Polylines(const std::vector<double>& values, const Axis& x, const Axis& y, const std::string& style) {
  std::string text;
  std::string points;
  auto flush = [&]() {
    if (!points.empty()) text += "<polyline fill=\"none\" " + style + " points=\"" + points + "\"/>\n";
    points.clear();
  };
  auto add = [&](double frame, double value) {
    if (!points.empty()) points += ' ';
    points += FormatText("%.2f,%.2f", x.Pixel(frame), y.Pixel(value));
  };
  const size_t columns = static_cast<size_t>(PlotRight - PlotLeft);
  const size_t perColumn = values.size() > 2 * columns ? (values.size() + columns - 1) / columns : 1;
  for (size_t start = 0; start < values.size(); start += perColumn) {
    size_t end = std::min(values.size(), start + perColumn);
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
    if (broken && perColumn == 1) {
      flush();
      continue;
    }
    if (!std::isfinite(values[low])) continue;
    size_t first = std::min(low, high), second = std::max(low, high);
    add(static_cast<double>(first), values[first]);
    if (second != first) add(static_cast<double>(second), values[second]);
  }
  flush();
  return text;
}

// The range of the finite values of some series, widened a little so no line runs along the frame.
Axis ValueAxis(const std::vector<const std::vector<double>*>& series, double top, double bottom) {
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
  if (high - low < 1e-9 * std::max(1.0, std::fabs(low))) {
    double pad = std::max(std::fabs(low) * 0.01, 1e-4);
    low -= pad;
    high += pad;
  }
  double margin = (high - low) * 0.06;
  return Axis{low - margin, high + margin, bottom, top};
}

// Shading, grid, ticks, their labels and the axis titles of one panel.
uint32_t DrawPanel(std::string& svg, const PlotInput& plot, const Axis& x, const Axis& y, const char* clipId,
                   const std::string& yTitle) {
  const double top = y.pixelHigh, bottom = y.pixelLow;
  svg += FormatText("<clipPath id=\"%s\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
                    clipId, PlotLeft, top, PlotRight - PlotLeft, bottom - top);
  // Compressed intervals, each over the frames it covers; white edges keep neighbours apart.
  uint32_t shaded = 0;
  if (plot.file->header.version == Version3) {
    svg += FormatText("<g clip-path=\"url(#%s)\" fill=\"%s\" stroke=\"white\" stroke-width=\"1\">\n", clipId,
                      ShadeColour);
    for (const DecodedInterval& interval : plot.track->decoded.channels[plot.channel].intervals) {
      if (!interval.compressed) continue;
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
  const std::vector<double> yTicks = Ticks(y, yStep);
  const std::vector<double> xTicks = Ticks(Axis{0.0, x.high, 0, 1}, xStep);
  svg += "<g stroke=\"#d0d0d0\" stroke-width=\"1\">\n";
  for (double tick : yTicks)
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\"/>\n", PlotLeft, y.Pixel(tick), PlotRight,
                      y.Pixel(tick));
  svg += "</g>\n<g stroke=\"black\" stroke-width=\"1\">\n";
  for (double tick : yTicks)
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\"/>\n", PlotLeft - 5, y.Pixel(tick), PlotLeft,
                      y.Pixel(tick));
  for (double tick : xTicks)
    svg += FormatText("<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\"/>\n", x.Pixel(tick), bottom, x.Pixel(tick),
                      bottom + 5);
  svg += "</g>\n<g text-anchor=\"end\">\n";
  for (double tick : yTicks)
    svg += FormatText("<text x=\"%.1f\" y=\"%.2f\">%s</text>\n", PlotLeft - 8, y.Pixel(tick) + 4,
                      TickLabel(tick, yStep).c_str());
  svg += "</g>\n<g text-anchor=\"middle\">\n";
  for (double tick : xTicks)
    svg += FormatText("<text x=\"%.2f\" y=\"%.1f\">%s</text>\n", x.Pixel(tick), bottom + 20,
                      TickLabel(tick, xStep).c_str());
  svg += "</g>\n";
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">frame</text>\n", (PlotLeft + PlotRight) / 2,
                    bottom + 40);
  const double middle = (top + bottom) / 2;
  svg += FormatText("<text x=\"20\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 20 %.1f)\">%s</text>\n",
                    middle, middle, XmlText(yTitle).c_str());
  return shaded;
}

void DrawFrame(std::string& svg, const Axis& y) {
  svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                    PlotLeft, y.pixelHigh, PlotRight - PlotLeft, y.pixelLow - y.pixelHigh);
}

// A row of legend entries above a panel: a line sample or a swatch, then the label.
struct Legend {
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
  void Label(const std::string& label) {
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 30, y, XmlText(label).c_str());
    x += 44 + 7.5 * label.size();
  }
};

std::vector<double> ChannelValues(const DataFile& file, const LoadedTrack& track, int channel) {
  std::vector<double> values(file.Frames());
  for (uint64_t f = 0; f < values.size(); ++f) values[f] = ChannelValue(file, track, f, channel);
  return values;
}

}  // namespace

std::string SvgPlot(const PlotInput& plot) {
  const DataFile& file = *plot.file;
  const uint64_t frames = file.Frames();
  const int channel = plot.channel;
  std::vector<double> decoded = ChannelValues(file, *plot.track, channel);
  std::vector<double> original, errors, upper, lower;
  if (plot.against) {
    original = ChannelValues(*plot.against, *plot.againstTrack, channel);
    errors.resize(frames);
    for (uint64_t f = 0; f < frames; ++f) errors[f] = decoded[f] - original[f];
    if (file.header.version == Version3) {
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
  const double height = plot.against ? ErrorsBottom + 50 : ValuesBottom + 50;
  Axis x{-0.5, std::max<double>(frames, 1) - 0.5, PlotLeft, PlotRight};
  Axis values = ValueAxis({&decoded, &original}, ValuesTop, ValuesBottom);

  std::string svg;
  svg += FormatText("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\">\n",
                    Width, height, Width, height);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += FormatText("<text x=\"%.1f\" y=\"26\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n",
                    (PlotLeft + PlotRight) / 2, XmlText(plot.title).c_str());
  uint32_t shaded = DrawPanel(svg, plot, x, values, "values", std::string("value of channel ") + ChannelName(channel));
  // The original underneath, wide and light, so that the decoded line shows on top of it.
  const std::string originalStyle = FormatText("stroke=\"%s\" stroke-width=\"5\" stroke-linejoin=\"round\"", OriginalColour);
  const std::string decodedStyle = FormatText("stroke=\"%s\" stroke-width=\"1.5\" stroke-linejoin=\"round\"", DecodedColour);
  const std::string boundStyle = FormatText("stroke=\"%s\" stroke-width=\"1\" stroke-dasharray=\"5 3\"", BoundColour);
  svg += "<g clip-path=\"url(#values)\">\n";
  if (plot.against) svg += Polylines(original, x, values, originalStyle);
  svg += Polylines(decoded, x, values, decodedStyle);
  svg += "</g>\n";
  DrawFrame(svg, values);
  Legend legend{svg, PlotLeft, ValuesTop - 16};
  legend.Line(decodedStyle, plot.fileLabel);
  if (plot.against) legend.Line(originalStyle, plot.againstLabel);
  if (shaded > 0) legend.Swatch("compressed interval");
  if (frames == 0)
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no frames</text>\n",
                      (PlotLeft + PlotRight) / 2, (ValuesTop + ValuesBottom) / 2);

  if (plot.against) {
    Axis error = ValueAxis({&errors, &upper, &lower}, ErrorsTop, ErrorsBottom);
    DrawPanel(svg, plot, x, error, "errors", "decoded - original");
    svg += "<g clip-path=\"url(#errors)\">\n";
    svg += Polylines(upper, x, error, boundStyle);
    svg += Polylines(lower, x, error, boundStyle);
    svg += Polylines(errors, x, error, decodedStyle);
    svg += "</g>\n";
    DrawFrame(svg, error);
    Legend errorLegend{svg, PlotLeft, ErrorsTop - 12};
    errorLegend.Line(decodedStyle, "decoded - original");
    if (!upper.empty()) errorLegend.Line(boundStyle, "bound");
  }
  svg += "</svg>\n";
  return svg;
}
