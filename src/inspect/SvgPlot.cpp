#include <algorithm>
#include <cmath>

#include "inspect/Inspect.h"
#include "inspect/Text.h"

namespace {

constexpr double Width = 960.0;
constexpr double Height = 480.0;
constexpr double PlotLeft = 90.0;
constexpr double PlotRight = Width - 24.0;
constexpr double PlotTop = 64.0;
constexpr double PlotBottom = Height - 64.0;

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

std::vector<double> ChannelValues(const DataFile& file, const LoadedTrack& track, int channel) {
  std::vector<double> values(file.Frames());
  for (uint64_t f = 0; f < values.size(); ++f) values[f] = ChannelValue(file, track, f, channel);
  return values;
}

}  // namespace

std::string SvgPlot(const PlotInput& plot) {
  const DataFile& file = *plot.file;
  const uint64_t frames = file.Frames();
  std::vector<double> decoded = ChannelValues(file, *plot.track, plot.channel);
  std::vector<double> original;
  if (plot.against) original = ChannelValues(*plot.against, *plot.againstTrack, plot.channel);

  // The value range over both lines, widened a little so no line runs along the frame.
  double low = INFINITY, high = -INFINITY;
  for (const std::vector<double>* series : {&decoded, &original})
    for (double v : *series)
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
  Axis y{low - margin, high + margin, PlotBottom, PlotTop};
  Axis x{-0.5, std::max<double>(frames, 1) - 0.5, PlotLeft, PlotRight};

  std::string svg;
  svg += FormatText("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\">\n",
                    Width, Height, Width, Height);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += FormatText("<text x=\"%.1f\" y=\"26\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n",
                    (PlotLeft + PlotRight) / 2, XmlText(plot.title).c_str());
  svg += FormatText("<clipPath id=\"plot\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
                    PlotLeft, PlotTop, PlotRight - PlotLeft, PlotBottom - PlotTop);

  // Compressed intervals, each over the frames it covers.
  uint32_t shaded = 0;
  if (file.header.version == Version3) {
    svg += "<g clip-path=\"url(#plot)\" fill=\"#dfe7f3\" stroke=\"white\" stroke-width=\"1\">\n";
    for (const DecodedInterval& interval : plot.track->decoded.channels[plot.channel].intervals) {
      if (!interval.compressed) continue;
      double left = x.Pixel(interval.firstFrame - 0.5);
      double right = x.Pixel(interval.firstFrame + interval.frames - 0.5);
      svg += FormatText("<rect class=\"compressed\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n", left,
                        PlotTop, right - left, PlotBottom - PlotTop);
      ++shaded;
    }
    svg += "</g>\n";
  }

  // Grid, ticks and their labels.
  double yStep = TickStep(y.high - y.low, 6, false);
  double xStep = TickStep(x.high - x.low, 10, true);
  svg += "<g stroke=\"#d0d0d0\" stroke-width=\"1\">\n";
  for (double tick : Ticks(y, yStep))
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\"/>\n", PlotLeft, y.Pixel(tick), PlotRight,
                      y.Pixel(tick));
  svg += "</g>\n<g stroke=\"black\" stroke-width=\"1\">\n";
  for (double tick : Ticks(y, yStep))
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\"/>\n", PlotLeft - 5, y.Pixel(tick), PlotLeft,
                      y.Pixel(tick));
  for (double tick : Ticks(Axis{0.0, x.high, 0, 1}, xStep))
    svg += FormatText("<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\"/>\n", x.Pixel(tick), PlotBottom,
                      x.Pixel(tick), PlotBottom + 5);
  svg += "</g>\n<g text-anchor=\"end\">\n";
  for (double tick : Ticks(y, yStep))
    svg += FormatText("<text x=\"%.1f\" y=\"%.2f\">%s</text>\n", PlotLeft - 8, y.Pixel(tick) + 4,
                      TickLabel(tick, yStep).c_str());
  svg += "</g>\n<g text-anchor=\"middle\">\n";
  for (double tick : Ticks(Axis{0.0, x.high, 0, 1}, xStep))
    svg += FormatText("<text x=\"%.2f\" y=\"%.1f\">%s</text>\n", x.Pixel(tick), PlotBottom + 20,
                      TickLabel(tick, xStep).c_str());
  svg += "</g>\n";
  svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">frame</text>\n", (PlotLeft + PlotRight) / 2,
                    PlotBottom + 44);
  svg += FormatText("<text x=\"22\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 22 %.1f)\">"
                    "value of channel %s</text>\n",
                    (PlotTop + PlotBottom) / 2, (PlotTop + PlotBottom) / 2, ChannelName(plot.channel));

  // The original underneath, wide and light, so the decoded line shows on top of it.
  svg += "<g clip-path=\"url(#plot)\">\n";
  if (plot.against) svg += Polylines(original, x, y, "stroke=\"#f0a040\" stroke-width=\"5\" stroke-linejoin=\"round\"");
  svg += Polylines(decoded, x, y, "stroke=\"#1f4e9c\" stroke-width=\"1.5\" stroke-linejoin=\"round\"");
  svg += "</g>\n";
  svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                    PlotLeft, PlotTop, PlotRight - PlotLeft, PlotBottom - PlotTop);

  // Legend, above the plot.
  double legendX = PlotLeft;
  const double legendY = PlotTop - 16;
  auto legendLine = [&](const std::string& style, const std::string& label) {
    svg += FormatText("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", legendX, legendY - 4,
                      legendX + 24, legendY - 4, style.c_str());
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", legendX + 30, legendY, XmlText(label).c_str());
    legendX += 40 + 7.5 * label.size();
  };
  legendLine("stroke=\"#1f4e9c\" stroke-width=\"1.5\"", plot.fileLabel);
  if (plot.against) legendLine("stroke=\"#f0a040\" stroke-width=\"5\"", plot.againstLabel);
  if (shaded > 0) {
    svg += FormatText("<rect x=\"%.1f\" y=\"%.1f\" width=\"24\" height=\"12\" fill=\"#dfe7f3\" stroke=\"#b0bed3\"/>\n",
                      legendX, legendY - 10);
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\">compressed interval</text>\n", legendX + 30, legendY);
  }
  if (frames == 0)
    svg += FormatText("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no frames</text>\n",
                      (PlotLeft + PlotRight) / 2, (PlotTop + PlotBottom) / 2);
  svg += "</svg>\n";
  return svg;
}
