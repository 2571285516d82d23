#include "frameRecords.h"

#include <cmath>
#include <cstdio>

#include "exactRounding.h"

namespace {

constexpr const char* kPlaneNames[] = {"y_", "u_", "v_", ""};

void appendNumber(std::string& out, std::uint64_t value) {
  char text[24];
  const int length =
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  out.append(text, static_cast<std::size_t>(length));
}

WideSum wide(std::uint64_t value) {
  WideSum sum;
  sum.add(value);
  return sum;
}

// The planes a record or a summary names: Y (U V) and then all of them.
template <class Each>
void forEachPlane(unsigned planes, Each each) {
  for (unsigned plane = 0; plane < planes; ++plane) {
    each(plane);
  }
  each(3u);
}

}  // namespace

double psnrOfSums(const WideSum& sse, const WideSum& samples, std::uint32_t peak) {
  const double mse = sse.toDouble() / samples.toDouble();
  const double peakSquared = static_cast<double>(peak) * static_cast<double>(peak);
  const double value = 10.0 * std::log10(peakSquared / mse);
  // As psnrOfSum: near a boundary of the printed digits the exact value decides, where its
  // terms are below 2^53.
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  const std::uint64_t peakSquaredInteger = std::uint64_t{peak} * peak;
  const bool exact = sse.high == 0 && samples.high == 0 && peakSquaredInteger != 0 &&
                     samples.low < kExact / peakSquaredInteger;
  return onTheSideOfTheExactValue(value, exact ? peakSquaredInteger * samples.low : 0,
                                  exact ? sse.low : 0);
}

double psnrOfSums(std::uint64_t sse, std::uint64_t samples, std::uint32_t peak) {
  return psnrOfSums(wide(sse), wide(samples), peak);
}

namespace {

// The sums of plane 0-2 of the frame, or with 3 of all its planes.
void sumsOf(const FrameResult& frame, unsigned plane, WideSum& sse, WideSum& samples) {
  const unsigned first = plane < 3 ? plane : 0;
  const unsigned last = plane < 3 ? plane + 1 : frame.planes;
  for (unsigned p = first; p < last; ++p) {
    sse.add(frame.sse[p]);
    samples.add(frame.samples[p]);
  }
}

}  // namespace

double framePSNR(const FrameResult& frame, unsigned plane, std::uint32_t peak) {
  WideSum sse;
  WideSum samples;
  sumsOf(frame, plane, sse, samples);
  return psnrOfSums(sse, samples, peak);
}

void VideoSummary::add(const FrameResult& frame) {
  planes = frame.planes;
  forEachPlane(frame.planes, [&](unsigned p) {
    PlaneSummary& s = plane[p];
    const double value = framePSNR(frame, p, peak);
    if (frames == 0 || value < s.min) {
      s.min = value;
      s.minFrame = frame.frame;
    }
    if (frames == 0 || value > s.max) {
      s.max = value;
      s.maxFrame = frame.frame;
    }
    if (std::isfinite(value)) {
      ++s.finite;
      s.finiteSum += value;
    }
    if (p < 3) {
      s.sse.add(frame.sse[p]);
      s.samples.add(frame.samples[p]);
      plane[3].sse.add(frame.sse[p]);
      plane[3].samples.add(frame.samples[p]);
    }
  });
  ++frames;
}

std::string decimalOf(const WideSum& sum) {
  if (sum.high == 0) {
    std::string out;
    appendNumber(out, sum.low);
    return out;
  }
  // Long division by 10 in 32-bit digits, most significant first.
  std::uint32_t words[4] = {
      static_cast<std::uint32_t>(sum.high >> 32), static_cast<std::uint32_t>(sum.high),
      static_cast<std::uint32_t>(sum.low >> 32), static_cast<std::uint32_t>(sum.low)};
  std::string reversed;
  for (;;) {
    bool zero = true;
    std::uint64_t remainder = 0;
    for (std::uint32_t& word : words) {
      const std::uint64_t value = (remainder << 32) | word;
      word = static_cast<std::uint32_t>(value / 10);
      remainder = value % 10;
      zero = zero && word == 0;
    }
    reversed += static_cast<char>('0' + remainder);
    if (zero) {
      break;
    }
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

std::string frameRecordHeader(RecordFormat format, unsigned planes) {
  if (format != RecordFormat::csv) {
    return "";
  }
  std::string out = "frame";
  forEachPlane(planes, [&](unsigned p) {
    for (const char* field : {"psnr", "sse", "samples"}) {
      out += ',';
      out += kPlaneNames[p];
      out += field;
    }
  });
  out += '\n';
  return out;
}

void appendFrameRecord(std::string& out, RecordFormat format, const FrameResult& frame,
                       std::uint32_t peak) {
  const bool json = format == RecordFormat::jsonl;
  const char separator = format == RecordFormat::csv ? ',' : '\t';
  out += json ? "{\"frame\":" : "";
  appendNumber(out, frame.frame);
  forEachPlane(frame.planes, [&](unsigned p) {
    WideSum sse;
    WideSum samples;
    sumsOf(frame, p, sse, samples);
    const std::string fields[] = {printedPSNR(psnrOfSums(sse, samples, peak)), decimalOf(sse),
                                  decimalOf(samples)};
    const char* const names[] = {"psnr", "sse", "samples"};
    for (int i = 0; i < 3; ++i) {
      if (json) {
        out += ",\"";
        out += kPlaneNames[p];
        out += names[i];
        out += i == 0 ? "\":\"" + fields[i] + '"' : "\":" + fields[i];
      } else {
        out += separator;
        out += fields[i];
      }
    }
  });
  out += json ? "}\n" : "\n";
}

std::string videoSummaryText(RecordFormat format, const VideoSummary& summary) {
  const bool json = format == RecordFormat::jsonl;
  const char separator = format == RecordFormat::csv ? ',' : '\t';
  std::string out = json ? "{\"frames\":" : "frames";
  out += json ? "" : std::string(1, separator);
  appendNumber(out, summary.frames);
  out += json ? "" : "\n";
  // A row (tsv, csv) or a member (jsonl) per figure; jsonl gives a missing figure as null.
  const auto value = [&](const std::string& name, bool present, const std::string& text,
                         bool quoted) {
    if (json) {
      out += ",\"" + name + "\":" + (present ? (quoted ? '"' + text + '"' : text) : "null");
    } else if (present) {
      out += name + separator + text + '\n';
    }
  };
  const auto extreme = [&](const std::string& name, double psnr, std::uint64_t frame) {
    std::string number;
    appendNumber(number, frame);
    if (json) {
      out += ",\"" + name + "\":";
      out += summary.frames > 0
                 ? "{\"psnr\":\"" + printedPSNR(psnr) + "\",\"frame\":" + number + "}"
                 : "null";
    } else if (summary.frames > 0) {
      out += name + separator + printedPSNR(psnr) + separator + number + '\n';
    }
  };
  forEachPlane(summary.planes, [&](unsigned p) {
    const PlaneSummary& s = summary.plane[p];
    const std::string prefix = kPlaneNames[p];
    value(prefix + "mean", s.finite > 0,
          s.finite > 0 ? printedPSNR(s.finiteSum / static_cast<double>(s.finite)) : "", true);
    value(prefix + "pooled", summary.frames > 0,
          summary.frames > 0 ? printedPSNR(summary.pooled(p)) : "", true);
    extreme(prefix + "min", s.min, s.minFrame);
    extreme(prefix + "max", s.max, s.maxFrame);
    value(prefix + "sse", true, decimalOf(s.sse), false);
    value(prefix + "samples", true, decimalOf(s.samples), false);
  });
  out += json ? "}\n" : "";
  return out;
}
