/*
 * Writes scored and failed pairs as tsv, csv or jsonl text, and gathers the figures for a closing
 * summary in the same format. In appendRecord and summaryText jsonl takes a branch of its own and
 * returns early, while tsv and csv share the code after it and differ in separator and quoting.
 * BatchSummary::add keeps running sums and extremes, from which meanPSNR and pooledPSNR work out
 * their values when the summary is written.
 */
#include "records.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "computePSNR.h"

namespace {

const char* culpritName(Culprit culprit) {
  switch (culprit) {
    case Culprit::test:
      return "test";
    case Culprit::reference:
      return "reference";
    case Culprit::sizes:
      return "sizes";
    case Culprit::none:
      break;
  }
  return "";
}

void appendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the text and its terminating NUL fit.
  char text[24];
  const int length =
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  out.append(text, static_cast<std::size_t>(length));
}

// A failed pair's message: psnr's, and for a size mismatch both sizes after it.
std::string failureMessage(const PairResult& result) {
  std::string message = result.error;
  if (result.culprit == Culprit::sizes) {
    // Four ints of at most 11 characters and 22 characters of fixed text make 66, so the text is
    // not cut and the returned length is what the buffer holds.
    char sizes[96];
    const int length =
        std::snprintf(sizes, sizeof sizes, " (test %dx%d, reference %dx%d)", result.testWidth,
                      result.testHeight, result.refWidth, result.refHeight);
    message.append(sizes, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  return message;
}

void appendTsvField(std::string& out, std::string_view field) {
  for (const char c : field) {
    switch (c) {
      // The backslash is escaped as well, so that a TAB, written \t, stays distinct from a
      // backslash followed by a t, written \\t.
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

void appendCsvField(std::string& out, std::string_view field) {
  // A field with none of these characters goes out bare; otherwise a"b becomes "a""b".
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  out += '"';
}

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8Length(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 < 0x80) {
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // Only the second byte has a narrower range after some lead bytes: E0 80 would be overlong and
    // ED A0 a surrogate, while below F0 90 is overlong and above F4 8F lies past U+10FFFF. Lead
    // bytes C0 and C1 are refused outright, as they could only start overlong forms.
    low = b0 == 0xE0 ? 0xA0 : 0x80;
    high = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    low = b0 == 0xF0 ? 0x90 : 0x80;
    high = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, and this test keeps the loop from
  // reading past the end.
  if (s.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
      return 0;
    }
  }
  return length;
}

void appendJsonString(std::string& out, std::string_view field) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!field.empty()) {
    const unsigned char c = static_cast<unsigned char>(field[0]);
    const std::size_t length = utf8Length(field);
    if (length == 0) {
      out += "\\udc";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      field.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.append(field.substr(0, length));
    }
    field.remove_prefix(length);
  }
  out += '"';
}

// Every format but csv gets the tsv escapes, so jsonl has to be dealt with before this is called.
void appendField(std::string& out, RecordFormat format, std::string_view field) {
  if (format == RecordFormat::csv) {
    appendCsvField(out, field);
  } else {
    appendTsvField(out, field);
  }
}

// A row of the tsv or csv summary: its name, then the fields.
void appendRow(std::string& out, RecordFormat format,
               std::initializer_list<std::string_view> fields) {
  const char separator = format == RecordFormat::csv ? ',' : '\t';
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) {
      out += separator;
    }
    first = false;
    appendField(out, format, field);
  }
  out += '\n';
}

// Starts with a comma, so a member must already stand before it in the object. The PSNR is quoted
// because JSON has no number for infinity.
void appendJsonExtreme(std::string& out, const char* name, double psnr, const std::string& test,
                       const std::string& reference) {
  out += ",\"";
  out += name;
  out += "\":{\"psnr\":\"";
  out += printedPSNR(psnr);
  out += "\",\"test\":";
  appendJsonString(out, test);
  out += ",\"reference\":";
  appendJsonString(out, reference);
  out += '}';
}

}  // namespace

void BatchSummary::add(std::string_view test, std::string_view reference,
                       const PairResult& result) {
  if (result.error != nullptr) {
    ++failed;
    return;
  }
  // scored is still the count before this pair, so 0 marks the first one, which sets both
  // extremes. The strict comparisons keep the earliest pair on a tie: after 30, 40, 30 the minimum
  // is still the first pair's.
  if (scored == 0 || result.psnr < min) {
    min = result.psnr;
    minTest = test;
    minReference = reference;
  }
  if (scored == 0 || result.psnr > max) {
    max = result.psnr;
    maxTest = test;
    maxReference = reference;
  }
  ++scored;
  // A single infinite value would make the whole mean infinite, so it is left out here; its
  // samples still count towards the pooled value below.
  if (std::isfinite(result.psnr)) {
    ++finite;
    finiteSum += result.psnr;
  }
  sse.add(result.sse);
  samples.add(result.samples);
}

std::string printedPSNR(double psnr) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.4lf", psnr);
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

double meanPSNR(const BatchSummary& summary) {
  // With finite at 0 this would be 0/0, so callers test it first.
  return summary.finiteSum / static_cast<double>(summary.finite);
}

double pooledPSNR(const BatchSummary& summary) {
  // The order of operations of psnrOfSum, so that one pair's pooled value is its own value.
  if (summary.sse.high == 0 && summary.samples.high == 0 && summary.samples.low <= SIZE_MAX) {
    return psnrOfSum(summary.sse.low, static_cast<std::size_t>(summary.samples.low));
  }
  const double mse = summary.sse.toDouble() / summary.samples.toDouble();
  // 65025 is 255 squared. A mean squared error of 6.5025 gives a ratio of 10000, and so 40 dB.
  return 10.0 * std::log10(65025.0 / mse);
}

std::string recordHeader(RecordFormat format) {
  return format == RecordFormat::csv ? "test,reference,psnr,sse,samples,failed,message\n" : "";
}

void appendRecord(std::string& out, RecordFormat format, std::string_view test,
                  std::string_view reference, const PairResult& result) {
  if (format == RecordFormat::jsonl) {
    out += "{\"test\":";
    appendJsonString(out, test);
    out += ",\"reference\":";
    appendJsonString(out, reference);
    if (result.error == nullptr) {
      out += ",\"psnr\":\"";
      out += printedPSNR(result.psnr);
      out += "\",\"sse\":";
      appendNumber(out, result.sse);
      out += ",\"samples\":";
      appendNumber(out, result.samples);
    } else {
      out += ",\"failed\":\"";
      // One of a few fixed words, none with a character that needs escaping.
      out += culpritName(result.culprit);
      out += "\",\"message\":";
      appendJsonString(out, failureMessage(result));
    }
    out += "}\n";
    return;
  }
  // Seven columns: test, reference, psnr, sse, samples, failed, message; empty where not given.
  const char separator = format == RecordFormat::csv ? ',' : '\t';
  appendField(out, format, test);
  out += separator;
  appendField(out, format, reference);
  out += separator;
  if (result.error == nullptr) {
    out += printedPSNR(result.psnr);
    out += separator;
    appendNumber(out, result.sse);
    out += separator;
    appendNumber(out, result.samples);
    // These two separators leave failed and message empty. Either branch brings the row to six
    // separators, and so to the header's seven columns.
    out += separator;
    out += separator;
  } else {
    out += separator;
    out += separator;
    out += separator;
    out += culpritName(result.culprit);
    out += separator;
    // The sizes text holds a comma, so in csv a size mismatch comes out quoted.
    appendField(out, format, failureMessage(result));
  }
  out += '\n';
}

std::string summaryText(RecordFormat format, const BatchSummary& summary) {
  std::string out;
  std::string scored;
  std::string failed;
  appendNumber(scored, summary.scored);
  appendNumber(failed, summary.failed);
  if (format == RecordFormat::jsonl) {
    // A missing figure is null; a present one a string, as the records give the PSNR.
    const auto appendValue = [&](bool present, double value) {
      out += present ? "\"" : "null";
      out += present ? printedPSNR(value) + '"' : "";
    };
    out += "{\"scored\":";
    out += scored;
    out += ",\"failed\":";
    out += failed;
    out += ",\"mean\":";
    // The argument is worked out before appendValue looks at present, so the condition is repeated
    // to keep meanPSNR from dividing by zero. With only identical pairs the mean is null while
    // pooled is still given.
    appendValue(summary.finite > 0, summary.finite > 0 ? meanPSNR(summary) : 0);
    out += ",\"pooled\":";
    appendValue(summary.scored > 0, summary.scored > 0 ? pooledPSNR(summary) : 0);
    if (summary.scored > 0) {
      appendJsonExtreme(out, "min", summary.min, summary.minTest, summary.minReference);
      appendJsonExtreme(out, "max", summary.max, summary.maxTest, summary.maxReference);
    } else {
      out += ",\"min\":null,\"max\":null";
    }
    out += "}\n";
    return out;
  }
  appendRow(out, format, {"scored", scored});
  appendRow(out, format, {"failed", failed});
  // Here a missing figure has no row at all, where jsonl writes null.
  if (summary.finite > 0) {
    appendRow(out, format, {"mean", printedPSNR(meanPSNR(summary))});
  }
  if (summary.scored > 0) {
    appendRow(out, format, {"pooled", printedPSNR(pooledPSNR(summary))});
    // The views onto printedPSNR's temporary strings hold only until this call ends, which is
    // enough, as appendRow copies the text into out.
    appendRow(out, format,
              {"min", printedPSNR(summary.min), summary.minTest, summary.minReference});
    appendRow(out, format,
              {"max", printedPSNR(summary.max), summary.maxTest, summary.maxReference});
  }
  return out;
}
