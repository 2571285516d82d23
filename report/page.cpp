/*
 * Builds the report page by appending HTML, SVG and JSON to strings. The chart is set up first,
 * because its scales span all runs; after that it maps records to coordinates and writes each
 * curve twice, as SVG to be seen and as JSON for the hover script. The tables below the chart are
 * written from the same runs. Inside the chart, PSNR values are integers of 1e-4 dB and
 * coordinates are integer tenths of a pixel, so their text needs no floating-point formatting.
 */
#include "page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace report {
namespace {

// The left margin holds the y labels, the bottom one the x labels, failure ticks and axis name.
// With the plot of 880 by 340 the image is 960 by 416 pixels.
constexpr int kLeft = 60;
constexpr int kTop = 30;
constexpr int kWidth = kLeft + kPlotWidth + 20;
constexpr int kHeight = kTop + kPlotHeight + 46;
constexpr int kInfinityLine = kTop - 14;    // where identical frames are drawn, above the plot
constexpr std::size_t kMarkedPoints = 120;  // at most this many points get a marker each
// Rows in each run's list of lowest values, and failures written out before the rest are only
// counted.
constexpr std::size_t kWorst = 5;
constexpr std::size_t kListedFailures = 10;
// Indexed by run, modulo the array's size, so a ninth run gets the first colour again.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                    "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};
// The three plane arrays are indexed by the plane constants and must keep their order. The keys
// also tie a checkbox's value to the data-plane attribute of the curves it switches.
constexpr const char* kPlaneKeys[] = {"y", "u", "v", "all"};
constexpr const char* kPlaneNames[] = {"Y", "U", "V", "all planes"};
// Colour tells runs apart, so the planes of one run differ by dash pattern.
constexpr const char* kDashes[] = {"", " stroke-dasharray=\"6 3\"", " stroke-dasharray=\"2 3\"",
                                   " stroke-dasharray=\"9 3 2 3\""};

void appendInteger(std::string& out, long long value) {
  // A 64-bit value takes at most 19 digits, a sign and the terminator, so the text is not cut and
  // `length` counts just the bytes written.
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%lld", value);
  out.append(text, static_cast<std::size_t>(length));
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  char text[24];
  const int length =
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  out.append(text, static_cast<std::size_t>(length));
}

// A value in tenths (of a pixel) as decimal text: "-12.3", "40".
void appendTenths(std::string& out, long long tenths) {
  // The sign is written apart because the division drops it for small values: -5 gives 0 for the
  // whole part, yet must read "-0.5".
  if (tenths < 0) {
    out += '-';
    tenths = -tenths;
  }
  appendInteger(out, tenths / 10);
  if (tenths % 10 != 0) {
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
  }
}

// A printed PSNR back from its units of 1e-4 dB, as the tools printed it.
std::string printedValue(std::int64_t value) {
  // kInfinite is a marker and not a quantity, so it must be caught before the digits are taken.
  if (value == kInfinite) {
    return "inf";
  }
  std::string out = value < 0 ? "-" : "";
  // The negation is done in unsigned arithmetic, where even the lowest int64 value has a defined
  // result.
  const std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                            : static_cast<std::uint64_t>(value);
  appendUnsigned(out, magnitude / 10000);
  out += '.';
  // Always four decimals, zeros included: 384512 gives "38." and then the digits 4, 5, 1 and 2.
  for (std::uint64_t unit = 1000; unit > 0; unit /= 10) {
    out += static_cast<char>('0' + magnitude / unit % 10);
  }
  return out;
}

// Text for an HTML page (`json`: inside a JSON string in a script): a byte that is not part of
// valid UTF-8 shows as U+FFFD, and nothing can end the element it stands in.
void appendText(std::string& out, std::string_view text, bool json = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const std::size_t length = utf8Length(text);
    // Only one byte is dropped, so decoding picks up again at the next byte, and a valid character
    // after a stray byte is kept.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    if (json && (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (!json && c == '&') {
      out += "&amp;";
    } else if (!json && c == '<') {
      out += "&lt;";
    } else if (!json && c == '>') {
      out += "&gt;";
    } else if (!json && c == '"') {
      out += "&quot;";
    } else if (!json && c < 0x20 && c != '\t') {
      out += "\xEF\xBF\xBD";  // a control byte has no place in HTML text
    } else {
      // The whole sequence is copied at once, so the bytes of a multi-byte character are not
      // looked at one by one.
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  appendText(out, text, true);
  out += '"';
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into at most `parts`.
std::int64_t niceStep(std::int64_t range, std::int64_t parts) {
  // Tries 1, 2, 5, 10, 20, 50 and so on until `parts` steps cover the range. For a range of 23000
  // in 7 parts, 2000 covers only 14000, so 5000 is returned. A range of zero gives 1, so the step
  // is never zero.
  std::int64_t power = 1;
  for (;;) {
    for (const std::int64_t factor : {1, 2, 5}) {
      if (range <= factor * power * parts) {
        return factor * power;
      }
    }
    power *= 10;
  }
}

std::int64_t floorTo(std::int64_t value, std::int64_t step) {
  // Division truncates toward zero, which rounds negative values up; the correction moves them one
  // step lower. For -7 and step 5, q is -1 and -5 lies above -7, so the result is -10. `step` must
  // be positive.
  const std::int64_t q = value / step;
  return (q * step > value ? q - 1 : q) * step;
}

// One curve of the chart: a run's plane.
struct Series {
  // Points into the caller's runs, which must outlive the chart.
  const Run* run;
  int index;  // of the run
  int plane;
};

// The x of a run's record: a psnr-video frame, or a psnr-batch pair numbered from 1.
std::uint64_t xOf(const Run& run, std::size_t record) {
  return run.kind == RunKind::video ? run.frames[record] : record + 1;
}

std::string nameOf(const Run& run, std::size_t record) {
  std::string out = run.kind == RunKind::video ? "frame " : "pair ";
  appendUnsigned(out, xOf(run, record));
  return out;
}

// Holds the scales shared by all curves. The constructor fixes them and the other methods are
// const, so everything drawn from one chart lines up. Once built, low_ and high_ are multiples of
// yStep_ with low_ below high_, and span_ is at least 1, so the divisions in the mappings have a
// nonzero divisor.
class Chart {
 public:
  Chart(std::span<const Run> runs) {
    bool anyX = false;
    bool anyY = false;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const Run& run = runs[r];
      const bool video = run.kind == RunKind::video;
      for (const int plane : {kY, kU, kV, kAll}) {
        // Pairs have a curve for all planes together only, and a video without chroma has no U or
        // V. appendTable skips planes by the same test, so the two must change together.
        if ((!video && plane != kAll) || (video && !run.chroma && (plane == kU || plane == kV))) {
          continue;
        }
        series_.push_back({&run, static_cast<int>(r), plane});
        for (const std::int64_t v : run.values[plane]) {
          // The markers for infinite and missing values are kept out of the range, which they
          // would stretch beyond use. Infinite ones get their own line above the plot.
          if (v != kInfinite && v != kNone) {
            // The first value seeds both ends; starting from the zeros in the fields would pull
            // the axis down to 0 dB.
            low_ = anyY ? std::min(low_, v) : v;
            high_ = anyY ? std::max(high_, v) : v;
            anyY = true;
          }
        }
      }
      if (run.records() > 0) {
        // Only the first and last records are looked at, so a run's x values must ascend. The
        // script's binary search over the same values needs this too.
        const std::uint64_t first = xOf(run, 0), last = xOf(run, run.records() - 1);
        xMin_ = anyX ? std::min(xMin_, first) : first;
        xMax_ = anyX ? std::max(xMax_, last) : last;
        anyX = true;
      }
    }
    // With no finite value at all the axis still needs a range: 0 to 50 dB.
    if (!anyY) {
      low_ = 0;
      high_ = 500000;
    }
    // A range under 1 dB grows by half a dB at each end. Without this a flat curve would give a
    // range of zero, by which y() divides. A run constantly at 40 dB gets 39.5 to 40.5, which the
    // rounding below, with a step of 0.2, widens to 39.4 to 40.6.
    if (high_ - low_ < 10000) {
      low_ -= 5000;
      high_ += 5000;
    }
    yStep_ = niceStep(high_ - low_, 7);
    low_ = floorTo(low_, yStep_);
    // Rounding the negated value down rounds the value itself up, so the top grid line is at or
    // above the highest value.
    high_ = -floorTo(-high_, yStep_);
    // Counts both end values, so a single record still has a span of 1. The subtraction is done on
    // integers, before any precision is lost.
    span_ = static_cast<double>(xMax_ - xMin_) + 1.0;
  }

  const std::vector<Series>& series() const { return series_; }

  // In tenths of a pixel.
  long long x(std::uint64_t value) const {
    // Each x value owns an equal slice of the plot and is drawn at its middle. With frames 0 to 9
    // a slice is 88 pixels, so frame 0 lies at 60 + 44 = 104 pixels, returned as 1040. `value`
    // must not be below xMin_, as the unsigned difference would wrap.
    return kLeft * 10 +
           std::llround((static_cast<double>(value - xMin_) + 0.5) * (kPlotWidth * 10) / span_);
  }
  long long y(std::int64_t value) const {
    if (value == kInfinite) {
      return kInfinityLine * 10;
    }
    // Integer division rounded to nearest: numerator and divisor are doubled and half the divisor
    // is added. On an axis from 394000 to 406000 the value 400000 gives 40812000 / 24000 = 1700,
    // plus 300 for the top margin: 200 pixels, mid-plot. kNone must not be passed in.
    const std::int64_t range = high_ - low_;
    return kTop * 10 + ((high_ - value) * kPlotHeight * 20 + range) / (2 * range);
  }
  int column(std::uint64_t value) const {
    // Zero-based pixel column. With 1760 frames from 0, frames 2 and 3 give 1.0 and 1.5 and share
    // column 1. The cap matters for huge ranges, where the 1 added to span_ is lost to rounding
    // and the last record would land one column past the end.
    const double c = static_cast<double>(value - xMin_) * kPlotWidth / span_;
    return std::min(kPlotWidth - 1, static_cast<int>(c));
  }

  void appendAxes(std::string& out, std::span<const Run> runs) const {
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n<path class=\"grid\" d=\"";
    // Labels are gathered apart because the path's d attribute stays open while the grid lines and
    // the x ticks are added to it.
    std::string labels;
    // Both ends are multiples of the step, so the loop also draws the line at high_.
    for (std::int64_t v = low_; v <= high_; v += yStep_) {
      const long long at = y(v);
      out += 'M';
      appendInteger(out, kLeft);
      out += ' ';
      appendTenths(out, at);
      out += 'H';
      appendInteger(out, kLeft + kPlotWidth);
      labels += "<text x=\"";
      appendInteger(labels, kLeft - 6);
      labels += "\" y=\"";
      appendTenths(labels, at + 40);
      labels += "\" text-anchor=\"end\">";
      std::string number = printedValue(v);
      // "40.0000" becomes "40." and then "40". The decimal point stops the loop, so zeros of the
      // whole part stay.
      while (number.back() == '0') {
        number.pop_back();
      }
      if (number.back() == '.') {
        number.pop_back();
      }
      labels += number;
      labels += "</text>\n";
    }
    const std::uint64_t xRange = xMax_ - xMin_;
    // The range is capped because niceStep multiplies signed numbers: its last trial product stays
    // below 2.5 times the range, which the cap keeps within 64 bits. A wider range just gets more
    // ticks.
    const std::uint64_t xStep = static_cast<std::uint64_t>(
        niceStep(static_cast<std::int64_t>(std::min<std::uint64_t>(xRange, INT64_MAX / 16)), 8));
    // Starts at the first multiple of the step at or above xMin_: for 7 and step 5, 11 / 5 * 5 =
    // 10. The test against xMin_ ends the loop at once if that rounding up wrapped.
    for (std::uint64_t v = (xMin_ + xStep - 1) / xStep * xStep; v <= xMax_ && v >= xMin_;
         v += xStep) {
      const long long at = x(v);
      out += 'M';
      appendTenths(out, at);
      out += ' ';
      appendInteger(out, kTop + kPlotHeight);
      out += "v5";
      labels += "<text x=\"";
      appendTenths(labels, at);
      labels += "\" y=\"";
      appendInteger(labels, kTop + kPlotHeight + 18);
      labels += "\" text-anchor=\"middle\">";
      appendUnsigned(labels, v);
      labels += "</text>\n";
      // Leaves before the increment when less than a step remains, as v could otherwise wrap past
      // the largest 64-bit value and the loop would go on.
      if (xMax_ - v < xStep) {
        break;
      }
    }
    out += "\"/>\n<path class=\"axis\" d=\"M";
    appendInteger(out, kLeft);
    out += ' ';
    appendInteger(out, kTop);
    out += 'V';
    appendInteger(out, kTop + kPlotHeight);
    out += 'H';
    appendInteger(out, kLeft + kPlotWidth);
    out += "\"/>\n<path class=\"inf\" d=\"M";
    appendInteger(out, kLeft);
    out += ' ';
    appendInteger(out, kInfinityLine);
    out += 'H';
    appendInteger(out, kLeft + kPlotWidth);
    out += "\"/>\n<text x=\"";
    appendInteger(out, kLeft - 6);
    out += "\" y=\"";
    appendInteger(out, kInfinityLine + 4);
    out += "\" text-anchor=\"end\">inf</text>\n";
    out += labels;
    bool video = false, batch = false;
    for (const Run& run : runs) {
      (run.kind == RunKind::video ? video : batch) = true;
    }
    out += "<text x=\"";
    appendInteger(out, kLeft + kPlotWidth / 2);
    out += "\" y=\"";
    appendInteger(out, kHeight - 6);
    out += "\" text-anchor=\"middle\">";
    // The x axis is shared, so its name covers the kinds of run present.
    out += video && batch ? "frame or pair" : video ? "frame" : "pair";
    out += "</text>\n<text transform=\"translate(14 ";
    appendInteger(out, kTop + kPlotHeight / 2);
    out += ") rotate(-90)\" text-anchor=\"middle\">PSNR (dB)</text>\n";
  }

  // The series' curve in the SVG, and what a hover names in `data`.
  void appendSeries(std::string& out, std::string& data, const Series& s) const {
    const Run& run = *s.run;
    const auto& values = run.values[s.plane];
    const bool video = run.kind == RunKind::video;
    const char* colour = kColours[static_cast<std::size_t>(s.index) % std::size(kColours)];
    std::size_t scored = 0;
    // Counts what will be drawn; failed records are kNone and leave no point. The count decides
    // between single points and pixel columns.
    for (const std::int64_t v : values) {
      scored += v != kNone ? 1 : 0;
    }
    out += "<g class=\"series\" data-run=\"";
    appendInteger(out, s.index);
    out += "\" data-plane=\"";
    out += kPlaneKeys[s.plane];
    out += '"';
    // Of a video's planes only Y shows at first, in agreement with the one checked box that page()
    // writes.
    if (video && s.plane != kY) {
      out += " style=\"display:none\"";
    }
    // The first object opens the JSON array, and page() closes it after the last series.
    data += data.empty() ? "[" : ",\n";
    data += "{\"label\":";
    appendJsonString(data, run.label);
    data += ",\"plane\":\"";
    data += video ? kPlaneNames[s.plane] : "";
    data += "\",\"unit\":\"";
    data += video ? "frame" : "pair";
    data += '"';
    std::string xs, ys;
    const auto number = [](std::string& list, long long value) {
      list += list.empty() ? "" : ",";
      appendInteger(list, value);
    };
    // Up to one point per pixel of width, each record is drawn and can be named on hover. Beyond
    // that, records are merged by pixel column, so the page's size no longer grows with the run's
    // length.
    if (scored <= static_cast<std::size_t>(kPlotWidth)) {
      out += " data-points=\"";
      appendUnsigned(out, scored);
      out += "\">\n<polyline fill=\"none\" stroke=\"";
      out += colour;
      out += '"';
      out += video ? kDashes[s.plane] : "";
      out += " points=\"";
      // The circles and the JSON lists are built beside the polyline, whose points attribute is
      // still open in `out`.
      std::string marks, frames, printed, names;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == kNone) {
          continue;
        }
        const long long px = x(xOf(run, i)), py = y(values[i]);
        if (!xs.empty()) {
          out += ' ';
        }
        appendTenths(out, px);
        out += ',';
        appendTenths(out, py);
        // The script compares these with the mouse position in the same tenths of a pixel. It
        // accepts a squared distance below 40000, which is 200 tenths or 20 pixels.
        number(xs, px);
        number(ys, py);
        number(frames, static_cast<long long>(xOf(run, i)));
        printed += printed.empty() ? "\"" : ",\"";
        printed += printedValue(values[i]);
        printed += '"';
        if (!video) {
          names += names.empty() ? "" : ",";
          appendJsonString(names, run.tests[i]);
        }
        if (scored <= kMarkedPoints) {
          marks += "<circle r=\"2.5\" cx=\"";
          appendTenths(marks, px);
          marks += "\" cy=\"";
          appendTenths(marks, py);
          marks += "\"/>";
        }
      }
      out += "\"/>\n";
      if (!marks.empty()) {
        out += "<g fill=\"";
        out += colour;
        out += "\">";
        out += marks;
        out += "</g>\n";
      }
      // "k" tells the script the shape: "p" for points, "e" for columns. The lists run in
      // parallel, so one index found in "x" picks the matching entry of the others; a value
      // skipped in one must be skipped in all.
      data += ",\"k\":\"p\",\"x\":[" + xs + "],\"y\":[" + ys + "],\"f\":[" + frames + "],\"v\":[" +
              printed + "]";
      if (!video) {
        data += ",\"n\":[" + names + "]";
      }
    } else {
      // The lowest and highest value of each pixel column, and where the lowest is.
      struct Column {
        // SIZE_MAX in `first` marks a column without any record; such columns are not drawn.
        std::size_t first = SIZE_MAX, last = 0, lowAt = 0;
        std::int64_t low = 0, high = 0;
      };
      std::vector<Column> columns(kPlotWidth);
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == kNone) {
          continue;
        }
        Column& c = columns[static_cast<std::size_t>(column(xOf(run, i)))];
        // The column's first record sets both extremes, so the zeros in the struct are never
        // compared with. The strict test below keeps the earliest of equal lows as the one that
        // hover names.
        if (c.first == SIZE_MAX) {
          c.first = i;
          c.low = c.high = values[i];
          c.lowAt = i;
        } else if (values[i] < c.low) {
          c.low = values[i];
          c.lowAt = i;
        }
        c.high = std::max(c.high, values[i]);
        c.last = i;
      }
      std::string path, lows, highs, firsts, lasts, lowValues, highValues, lowAts;
      std::size_t used = 0;
      for (std::size_t k = 0; k < columns.size(); ++k) {
        const Column& c = columns[k];
        if (c.first == SIZE_MAX) {
          continue;
        }
        ++used;
        // The middle of the pixel column: column 1 gives (60 + 1) * 10 + 5 = 615, which is 61.5
        // pixels.
        const long long px = (kLeft + static_cast<long long>(k)) * 10 + 5;
        path += 'M';
        appendTenths(path, px);
        path += ' ';
        appendTenths(path, y(c.high));
        path += 'V';
        appendTenths(path, y(c.low));
        number(xs, px);
        number(lows, y(c.low));
        number(highs, y(c.high));
        number(firsts, static_cast<long long>(xOf(run, c.first)));
        number(lasts, static_cast<long long>(xOf(run, c.last)));
        number(lowAts, static_cast<long long>(xOf(run, c.lowAt)));
        lowValues += lowValues.empty() ? "\"" : ",\"";
        lowValues += printedValue(c.low) + '"';
        highValues += highValues.empty() ? "\"" : ",\"";
        highValues += printedValue(c.high) + '"';
      }
      // The square line caps keep a column visible when its high and low are equal and its line
      // has no length.
      out += " data-columns=\"";
      appendUnsigned(out, used);
      out += "\">\n<path fill=\"none\" stroke-linecap=\"square\" stroke=\"";
      out += colour;
      out += "\" d=\"";
      out += path;
      out += "\"/>\n";
      // "lo" and "hi" are y coordinates, which grow downward, so "hi" is the smaller number. The
      // script relies on that to see whether the mouse is above, within or below the column's
      // line.
      data += ",\"k\":\"e\",\"x\":[" + xs + "],\"lo\":[" + lows + "],\"hi\":[" + highs +
              "],\"f0\":[" + firsts + "],\"f1\":[" + lasts + "],\"flo\":[" + lowAts +
              "],\"vlo\":[" + lowValues + "],\"vhi\":[" + highValues + "]";
    }
    data += '}';
    out += "</g>\n";
  }

  // A red tick under the axis at each failed pair.
  void appendFailures(std::string& out, const Run& run, int index) const {
    if (run.failedIndex.empty()) {
      return;
    }
    out += "<path class=\"failed\" data-run=\"";
    appendInteger(out, index);
    out += "\" data-failed=\"";
    appendUnsigned(out, run.failedIndex.size());
    out += "\" d=\"";
    for (const std::size_t i : run.failedIndex) {
      out += 'M';
      // Uses the curves' own x mapping, so a tick stands below the place where its pair's point
      // would be. Ticks run from 392 to 400 pixels, between the x labels and the axis name.
      appendTenths(out, x(xOf(run, i)));
      out += ' ';
      appendInteger(out, kTop + kPlotHeight + 22);
      out += "v8";
    }
    out += "\"/>\n";
  }

 private:
  std::vector<Series> series_;
  // In units of 1e-4 dB, like the runs' values.
  std::int64_t low_ = 0, high_ = 0, yStep_ = 1;
  std::uint64_t xMin_ = 0, xMax_ = 0;
  double span_ = 1;
};

// `text` is escaped but `kind` goes into the attribute as it is, so it must be a plain class name
// from this code.
void appendCell(std::string& out, const char* kind, std::string_view text) {
  out += "<td class=\"";
  out += kind;
  out += "\">";
  appendText(out, text);
  out += "</td>";
}

// Where a minimum or maximum lies: a frame, or a pair's two files.
void appendAt(std::string& out, const char* kind, const Run& run, std::size_t record) {
  out += "<td class=\"";
  out += kind;
  out += "\">";
  if (run.kind == RunKind::video) {
    out += nameOf(run, record);
  } else {
    out += "<span class=\"test\">";
    // `record` counts failed pairs too, so it indexes the run's lists directly.
    appendText(out, run.tests[record]);
    out += "</span> <span class=\"reference\">";
    appendText(out, run.references[record]);
    out += "</span>";
  }
  out += "</td>";
}

// `index` must be the run's place in the span, since colour and data-run are taken from it. `peak`
// applies to video only; pairs are pooled with 255.
void appendTable(std::string& out, const Run& run, int index, unsigned peak) {
  const bool video = run.kind == RunKind::video;
  out += "<section class=\"run\" data-run=\"";
  appendInteger(out, index);
  out += "\">\n<h2><span class=\"swatch\" style=\"background:";
  out += kColours[static_cast<std::size_t>(index) % std::size(kColours)];
  out += "\"></span>";
  appendText(out, run.label);
  out += "</h2>\n<table class=\"summary\">\n<tr>";
  out += video ? "<th>plane</th>" : "";
  out += "<th>";
  out += video ? "frames" : "pairs";
  out +=
      "</th><th>failed</th><th>mean</th><th>pooled</th><th>min</th><th "
      "class=\"at\">at</th><th>max</th>"
      "<th class=\"at\">at</th><th>&Sigma;SSE</th><th>&Sigma;N</th></tr>\n";
  for (const int plane : {kY, kU, kV, kAll}) {
    if ((!video && plane != kAll) || (video && !run.chroma && (plane == kU || plane == kV))) {
      continue;
    }
    const Summary& s = run.summary[plane];
    out += "<tr data-plane=\"";
    out += kPlaneKeys[plane];
    out += "\">";
    if (video) {
      appendCell(out, "plane", kPlaneNames[plane]);
    }
    std::string count;
    appendUnsigned(count, run.records());
    appendCell(out, "records", count);
    count.clear();
    appendUnsigned(count, run.failedIndex.size());
    appendCell(out, "failed", count);
    // A run whose values are all infinite has scored records but no finite one, so it shows "-"
    // for the mean while pooled, min and max are still filled in.
    appendCell(out, "mean", s.hasMean() ? printedPSNR(s.mean()) : "-");
    appendCell(out, "pooled", s.scored() > 0 ? printedPSNR(s.pooled(video ? peak : 255)) : "-");
    if (s.scored() > 0) {
      appendCell(out, "min", printedPSNR(s.min()));
      appendAt(out, "min-at", run, static_cast<std::size_t>(s.minAt()));
      appendCell(out, "max", printedPSNR(s.max()));
      appendAt(out, "max-at", run, static_cast<std::size_t>(s.maxAt()));
    } else {
      out +=
          "<td class=\"min\">-</td><td class=\"min-at\"></td><td class=\"max\">-</td>"
          "<td class=\"max-at\"></td>";
    }
    appendCell(out, "sse", s.sse().toDecimal());
    appendCell(out, "samples", s.samples().toDecimal());
    out += "</tr>\n";
  }
  out += "</table>\n";
  // The lowest values, first ones first among equals: of Y for a sequence.
  const int plane = video ? kY : kAll;
  // Ranks by the unrounded values, so two that print alike can still be told apart; the list then
  // shows the printed ones.
  const auto& psnr = run.psnr[plane];
  std::vector<std::size_t> worst;
  for (std::size_t i = 0; i < psnr.size(); ++i) {
    // NaN must not enter the list: its comparisons are all false, which would break the sorted
    // order.
    if (std::isnan(psnr[i])) {
      continue;
    }
    // Walks back from the end past the larger values. The strict comparison puts equals after
    // earlier ones: 30, 28, 30, 25 gives the records 3, 1, 0, 2.
    auto at = worst.end();
    while (at != worst.begin() && psnr[*(at - 1)] > psnr[i]) {
      --at;
    }
    // A place beyond the fifth is dropped unseen, and an insertion pushes out the sixth, so the
    // list stays short however long the run is.
    if (static_cast<std::size_t>(at - worst.begin()) < kWorst) {
      worst.insert(at, i);
      if (worst.size() > kWorst) {
        worst.pop_back();
      }
    }
  }
  if (!worst.empty()) {
    out += "<p>Lowest";
    out += video ? " (Y)" : "";
    out += ":</p>\n<ol class=\"worst\">\n";
    for (const std::size_t i : worst) {
      out += "<li>";
      out += nameOf(run, i);
      if (!video) {
        out += " <span class=\"test\">";
        appendText(out, run.tests[i]);
        out += "</span>";
      }
      out += ": <span class=\"value\">";
      out += printedValue(run.values[plane][i]);
      out += "</span> dB</li>\n";
    }
    out += "</ol>\n";
  }
  if (!run.failedIndex.empty()) {
    out += "<p>Failed:</p>\n<ul class=\"failures\">\n";
    for (std::size_t k = 0; k < run.failedIndex.size() && k < kListedFailures; ++k) {
      // `k` counts failures and `i` is the record it belongs to: failure texts go by `k`, file
      // names by `i`. A run with failures must therefore have both file lists filled up to its
      // last failed record.
      const std::size_t i = run.failedIndex[k];
      out += "<li>";
      out += nameOf(run, i);
      out += " <span class=\"test\">";
      appendText(out, run.tests[i]);
      out += "</span> <span class=\"reference\">";
      appendText(out, run.references[i]);
      out += "</span>: ";
      appendText(out, run.failures[k]);
      out += "</li>\n";
    }
    if (run.failedIndex.size() > kListedFailures) {
      out += "<li>and ";
      appendUnsigned(out, run.failedIndex.size() - kListedFailures);
      out += " more</li>\n";
    }
    out += "</ul>\n";
  }
  out += "</section>\n";
}

// The selectors must match the classes and ids written elsewhere here. #wrap is positioned so that
// the tip's offsets, which the script measures from the chart's corner, count from the same
// corner.
constexpr char kStyle[] =
    "body{font:14px sans-serif;margin:16px;color:#222}"
    "svg{display:block;max-width:none}svg text{font:12px sans-serif;fill:#444}"
    ".grid{stroke:#e4e4e4}.axis{stroke:#444;fill:none}.inf{stroke:#aaa;stroke-dasharray:3 3}"
    ".failed{stroke:#d00;stroke-width:2}polyline,path{stroke-width:1.5}"
    "#wrap{position:relative;width:fit-content}"
    "#tip{position:absolute;pointer-events:none;background:#fffbe6;border:1px solid #999;"
    "padding:2px 6px;white-space:nowrap}"
    ".legend span,.swatch{display:inline-block;width:14px;height:4px;margin:0 6px 3px 0}"
    ".legend{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:4px 18px}"
    "table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #ccc;padding:2px 8px;"
    "text-align:right}td.plane,td.min-at,td.max-at,th.at{text-align:left}"
    ".reference{color:#777}";

// Hover and the planes' boxes: nothing else on the page needs a script.
constexpr char kScript[] = R"js((function(){
var svg=document.getElementById('chart'),tip=document.getElementById('tip'),
data=JSON.parse(document.getElementById('data').textContent),
groups=svg.querySelectorAll('g.series');
document.querySelectorAll('#planes input').forEach(function(box){
box.addEventListener('change',function(){groups.forEach(function(g){
if(g.dataset.plane===box.value)g.style.display=box.checked?'':'none';});});});
function near(a,x){var lo=0,hi=a.length-1;while(lo<hi){var m=(lo+hi)>>1;if(a[m]<x)lo=m+1;else hi=m;}
if(lo>0&&Math.abs(a[lo-1]-x)<=Math.abs(a[lo]-x))lo--;return lo;}
svg.addEventListener('mousemove',function(e){
var r=svg.getBoundingClientRect(),x=(e.clientX-r.left)*10*svg.width.baseVal.value/r.width,
y=(e.clientY-r.top)*10*svg.height.baseVal.value/r.height,best=null,bd=40000;
data.forEach(function(s,i){if(groups[i].style.display==='none'||!s.x.length)return;
var j=near(s.x,x),dx=s.x[j]-x,dy=s.k==='p'?s.y[j]-y:(y<s.hi[j]?s.hi[j]-y:y>s.lo[j]?y-s.lo[j]:0),
d=dx*dx+dy*dy;if(d<bd){bd=d;best=[s,j];}});
if(!best){tip.hidden=true;return;}
var s=best[0],j=best[1],t=s.label+(s.plane?' '+s.plane:'')+', ';
if(s.k==='p')t+=s.unit+' '+s.f[j]+(s.n?' '+s.n[j]:'')+': '+s.v[j]+' dB';
else t+=s.unit+'s '+s.f0[j]+' to '+s.f1[j]+': '+s.vlo[j]+' ('+s.unit+' '+s.flo[j]+') to '+s.vhi[j]+' dB';
tip.textContent=t;tip.hidden=false;tip.style.left=(e.clientX-r.left+12)+'px';
tip.style.top=(e.clientY-r.top+12)+'px';});
svg.addEventListener('mouseleave',function(){tip.hidden=true;});
})();
)js";

}  // namespace

std::string page(std::span<const Run> runs, const PageOptions& options) {
  const Chart chart(runs);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing may be fetched: the page stands alone, offline.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<title>";
  appendText(out, options.title);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>";
  appendText(out, options.title);
  out += "</h1>\n";
  bool video = false, chroma = false;
  for (const Run& run : runs) {
    video = video || run.kind == RunKind::video;
    chroma = chroma || run.chroma;
  }
  if (video) {
    out += "<p id=\"planes\">Planes: ";
    for (const int plane : {kY, kU, kV, kAll}) {
      // U and V boxes appear if at least one run has chroma; runs without it simply have no curve
      // for them to switch.
      if (!chroma && (plane == kU || plane == kV)) {
        continue;
      }
      out += "<label><input type=\"checkbox\" value=\"";
      out += kPlaneKeys[plane];
      out += plane == kY ? "\" checked> " : "\"> ";
      out += kPlaneNames[plane];
      out += "</label> ";
    }
    out += "</p>\n";
  }
  out += "<div id=\"wrap\">\n<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  // Size and viewBox are equal, so one SVG unit is one pixel and the coordinates need no scaling.
  appendInteger(out, kWidth);
  out += "\" height=\"";
  appendInteger(out, kHeight);
  out += "\" viewBox=\"0 0 ";
  appendInteger(out, kWidth);
  out += ' ';
  appendInteger(out, kHeight);
  out += "\">\n";
  // SVG paints in document order, so the axes come first and the curves lie on top of the grid.
  chart.appendAxes(out, runs);
  std::string data;
  // The script matches the nth series group with the nth JSON object, so each call must add
  // exactly one to both.
  for (const Series& s : chart.series()) {
    chart.appendSeries(out, data, s);
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    chart.appendFailures(out, runs[r], static_cast<int>(r));
  }
  out += "</svg>\n<div id=\"tip\" hidden></div>\n</div>\n<ul class=\"legend\">\n";
  for (std::size_t r = 0; r < runs.size(); ++r) {
    out += "<li><span style=\"background:";
    // The same index and modulo as in the curves and table headings, so a run keeps its colour
    // across the page.
    out += kColours[r % std::size(kColours)];
    out += "\"></span>";
    appendText(out, runs[r].label);
    out += "</li>\n";
  }
  out += "</ul>\n";
  if (video) {
    out +=
        "<p class=\"note\">psnr-video records do not say their peak: these were checked and "
        "pooled with peak ";
    appendUnsigned(out, options.peak);
    out += " (psnr-report --peak N).</p>\n";
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    appendTable(out, runs[r], static_cast<int>(r), options.peak);
  }
  out += "<script type=\"application/json\" id=\"data\">";
  // Without any series the opening bracket is still missing and is added here, so the block parses
  // as an empty array.
  out += data.empty() ? "[" : data;
  // The script looks up the chart, tip and data as soon as it runs, so it must come after them in
  // the page.
  out += "]</script>\n<script>";
  out += kScript;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace report
