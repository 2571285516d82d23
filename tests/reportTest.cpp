// psnr-report: its records read back in every format, the messages of malformed ones with their
// lines, the figures of its tables against psnr-batch's own summary, the page it draws, and the
// program's statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "computePSNR.h"
#include "page.h"
#include "pairRecord.h"
#include "platform.h"
#include "reportOptions.h"
#include "runReader.h"
#include "testSupport.h"

namespace {

using namespace report;
using test_support::kOnWindows;
using test_support::ProcessResult;
using test_support::runProcess;
using test_support::TempDir;
namespace msg = report::report_messages;

// EXPECT_EQ on two const char* compares addresses and not text, so the checks on `error` need
// readRun to return the very constants of report_messages. A null error means the text was read to
// its end.
struct Outcome {
  const char* error = nullptr;
  // Counted from 1; for a quoted CSV field that spans lines, it is the line on which the record
  // began.
  std::uint64_t line = 0;
  long long position = 0;  // how far into the file the reader went
};

// The records in a file of their own (msvcrt's tmpfile names collide between processes).
Outcome readText(const std::string& text, report::Run& run, ReadOptions options = {}) {
  // One directory serves all calls and lives until the program ends; the counter gives each text a
  // file name of its own within it.
  static const TempDir dir;
  static int files = 0;
  // Binary mode keeps CR LF pairs as they were written and makes ftell a plain count of bytes, on
  // Windows too.
  std::FILE* file = std::fopen(dir.write(std::to_string(++files), text).c_str(), "rb");
  EXPECT_NE(file, nullptr);
  Outcome outcome;
  outcome.error = readRun(file, options, run, outcome.line);
  // Taken before the file is closed: it shows whether the reader stopped early or went through the
  // whole text.
  outcome.position = std::ftell(file);
  std::fclose(file);
  return outcome;
}

// Builds a successful result whose PSNR comes from its own sums, because the reader refuses a
// value that its sums do not give. For example, 49192 over 12288 samples is a mean squared error
// of 4.0033, so 10 log10(65025 / 4.0033) = 42.1067 dB.
PairResult scored(std::uint64_t sse, std::uint64_t samples) {
  PairResult result;
  result.psnr = psnrOfSum(sse, samples);
  result.sse = sse;
  result.samples = samples;
  return result;
}

// A non-null `error` is what marks a pair as failed. The sums and the PSNR keep their defaults,
// since such a pair has no value.
PairResult failed(Culprit culprit, const char* message) {
  PairResult result;
  result.error = message;
  result.culprit = culprit;
  return result;
}

struct Pair {
  std::string test, reference;
  PairResult result;
};

// Awkward paths (TAB, LF, CR, quote, comma, backslash, a byte that is not UTF-8), an identical
// pair, failures, and a value that ties the minimum.
std::vector<Pair> awkwardPairs() {
  // The tests count on this order: index 2 has the byte that is not UTF-8, 3 and 4 are the
  // failures, 1 is the identical pair, and 2 and 5 tie for the minimum. The scored pairs add up to
  // 50800 over 24600 samples. Adding or moving a pair changes those expectations.
  return {{"a\tb.pgm", "ref \"1\", x.pgm", scored(49192, 12288)},
          {"line\nbreak\r.pgm", "back\\slash.pgm", scored(0, 12288)},
          {"caf\xc3\xa9\xff.pgm", "r.pgm", scored(800, 8)},
          {"missing.pgm", "r.pgm", failed(Culprit::test, "PGM::readPGM: Could not open file")},
          {"t.pgm", "shape.pgm", failed(Culprit::sizes, "Pictures do't have the same size!")},
          {"tie.pgm", "r.pgm", scored(800, 8)},
          {"best.pgm", "r.pgm", scored(8, 8)}};
}

std::string recordsOf(RecordFormat format, const std::vector<Pair>& pairs) {
  // The header goes in once, before the first record, so record i of the text belongs to pairs[i].
  std::string out = pairRecordHeader(format);
  for (const Pair& pair : pairs) {
    appendPairRecord(out, format, pair.test, pair.reference, pair.result);
  }
  return out;
}

// The summary row `name` of psnr-batch's tsv summary, its fields after the name.
std::vector<std::string> summaryRow(const std::string& summary, const std::string& name) {
  std::size_t at = 0;
  while (at < summary.size()) {
    // Each row of the summary has to end in a line feed: the search for the next row starts one
    // past it.
    const std::size_t end = summary.find('\n', at);
    // Starting with one empty field makes n TABs give n + 1 fields, with empty ones kept, so a
    // field's index does not shift when another is blank.
    std::vector<std::string> fields(1);
    for (std::size_t i = at; i < end; ++i) {
      if (summary[i] == '\t') {
        fields.emplace_back();
      } else {
        fields.back().push_back(summary[i]);
      }
    }
    if (fields[0] == name) {
      return {fields.begin() + 1, fields.end()};
    }
    at = end + 1;
  }
  // No row of that name gives an empty vector, so callers that take element 0 rely on the row
  // being there.
  return {};
}

// Writes the same pairs with psnr-batch's own functions in three formats, and reads each text
// twice: once with the format detected, once with it named in the options. Both ways must give the
// same run.
TEST(ReportRecords, EveryFormatReadsBackWhatPsnrBatchWrote) {
  const std::vector<Pair> pairs = awkwardPairs();
  // Collected from the results themselves and not from the text, so it is an independent measure
  // for what the reader adds up.
  BatchSummary summary;
  for (const Pair& pair : pairs) {
    summary.add(pair.test, pair.reference, pair.result);
  }
  const std::string tool = batchSummaryText(RecordFormat::tsv, summary);
  for (const RecordFormat format : {RecordFormat::tsv, RecordFormat::csv, RecordFormat::jsonl}) {
    for (const bool forced : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "format " << static_cast<int>(format) << " forced " << forced);
      report::Run run;
      ReadOptions options;
      if (forced) {
        options.format = format == RecordFormat::tsv   ? InputFormat::tsv
                         : format == RecordFormat::csv ? InputFormat::csv
                                                       : InputFormat::jsonl;
      }
      const Outcome outcome = readText(recordsOf(format, pairs), run, options);
      // An assertion and not an expectation, because the checks below index into the run and need
      // all its records to be there.
      ASSERT_EQ(outcome.error, nullptr) << outcome.error << " at line " << outcome.line;
      EXPECT_EQ(run.kind, RunKind::batch);
      ASSERT_EQ(run.records(), pairs.size());
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        // JSON shows a byte that is not UTF-8 as U+FFFD, as the page would anyway.
        const bool replaced = format == RecordFormat::jsonl && i == 2;
        // Index 2 holds the pair with the stray byte 0xFF. TSV and CSV carry the byte through
        // unchanged, while JSON Lines brings back the three bytes of U+FFFD in its place.
        EXPECT_EQ(run.tests[i], replaced ? "caf\xc3\xa9\xef\xbf\xbd.pgm" : pairs[i].test);
        EXPECT_EQ(run.references[i], pairs[i].reference);
        if (pairs[i].result.error == nullptr) {
          // The comparison is exact although a record prints four decimals, so the reader has to
          // work the value out again from the sums. Keeping the printed number would fail here.
          EXPECT_EQ(run.psnr[kAll][i], pairs[i].result.psnr);
        }
      }
      // Indices count from 0 over all records. `failures` runs parallel to this list, so
      // failures[1] belongs to pair 4, the one whose pictures differ in size.
      EXPECT_EQ(run.failedIndex, (std::vector<std::size_t>{3, 4}));
      EXPECT_EQ(run.failures[1], "sizes: Pictures do't have the same size!");
      // Values are whole ten-thousandths of a decibel: 42.1067 dB is 421067. An identical pair and
      // a failed one have no such number and get a marker each, kInfinite and kNone.
      EXPECT_EQ(run.values[kAll][0], 421067);
      EXPECT_EQ(run.values[kAll][1], kInfinite);
      EXPECT_EQ(run.values[kAll][3], kNone);
      const Summary& s = run.summary[kAll];
      EXPECT_EQ(s.scored(), summary.values.scored());
      // Both sides are compared as printed text, which is the form in which the tool's summary
      // gives its figures.
      EXPECT_EQ(printedPSNR(s.mean()), summaryRow(tool, "mean")[0]);
      EXPECT_EQ(printedPSNR(s.pooled()), summaryRow(tool, "pooled")[0]);
      // The first of two equal minima is named, as psnr-batch names it.
      EXPECT_EQ(summaryRow(tool, "min"),
                (std::vector<std::string>{printedPSNR(s.min()), pairs[s.minAt()].test,
                                          pairs[s.minAt()].reference}));
      // Pairs 2 and 5 both have a mean squared error of 100, so 28.1308 dB, and the earlier index
      // must win.
      EXPECT_EQ(s.minAt(), 2u);
      // An infinite PSNR counts as the highest value, so the identical pair is the maximum.
      EXPECT_EQ(s.maxAt(), 1u);
      // 49192 + 0 + 800 + 800 + 8 = 50800, over 2 x 12288 + 3 x 8 = 24600 samples; the two
      // failures add nothing.
      EXPECT_EQ(s.sse().toDecimal(), "50800");
      EXPECT_EQ(s.samples().toDecimal(), "24600");
    }
  }
}

TEST(ReportRecords, ACountPastTwoToTheSixtyFourKeepsItsDigits) {
  // JSON parsers take such a number for a double: here its digits are the count.
  const std::string two65 = "36893488147419103232";
  report::Run run;
  // Equal sums make the mean squared error 1, so 10 log10(65025) = 48.1308 dB is right whatever
  // the size of the counts, and the digits alone are under test.
  ASSERT_EQ(readText("{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"48.1308\",\"sse\":" + two65 +
                         ",\"samples\":" + two65 + "}\n",
                     run)
                .error,
            nullptr);
  EXPECT_EQ(run.summary[kAll].sse().toDecimal(), two65);
  // `high` is the upper 64 bits of the sum: 2^65 / 2^64 = 2.
  EXPECT_EQ(run.summary[kAll].samples().high, 2u);
}

// The upper end of the accepted range, for both counts. One more, 2^128, is among the malformed
// records below and is refused as a bad count.
TEST(ReportRecords, CountsUpToTwoToThe128MinusOneAreRead) {
  const std::string largest = "340282366920938463463374607431768211455";  // 2^128 - 1
  report::Run run;
  const Outcome outcome = readText("a\tb\t48.1308\t" + largest + "\t" + largest + "\t\t\n", run);
  EXPECT_EQ(outcome.error, nullptr) << outcome.error;
  EXPECT_EQ(run.summary[kAll].sse().toDecimal(), largest);
  EXPECT_EQ(run.summary[kAll].samples().toDecimal(), largest);
}

TEST(ReportRecords, OnlyLoneLowSurrogatesBecomeReplacementCharacters) {
  // A pair stays a character, a lone low one is a byte that was not UTF-8, an escaped backslash
  // before "udc80" is text, a quote's escape does not end the string, and other escapes stay.
  report::Run run;
  ASSERT_EQ(readText("{\"test\":\"\\ud83d\\udca9 \\udc80 \\\\udc80 \\\"\\uDCff "
                     "\\u00e9\\u001f\",\"reference\":\"r\","
                     "\"psnr\":\"inf\",\"sse\":0,\"samples\":1}\n",
                     run)
                .error,
            nullptr);
  EXPECT_EQ(run.tests[0], "\xf0\x9f\x92\xa9 \xef\xbf\xbd \\udc80 \"\xef\xbf\xbd \xc3\xa9\x1f");
}

// Each SSE fits 64 bits but their sum does not. Cut to 64 bits, 9 x 2^62 + 36 would become 2^62 +
// 36, a ninth of the true sum, and the pooled value would come out about 9.5 dB too high.
TEST(ReportRecords, SumsPastTwoToTheSixtyFourPoolAsPsnrBatchPoolsThem) {
  const std::uint64_t big = std::uint64_t{1} << 62;
  BatchSummary summary;
  std::string records;
  for (int i = 0; i < 9; ++i) {
    // A count that fits 32 bits, as a pair's does on every platform.
    const PairResult result = scored(big + static_cast<std::uint64_t>(i), std::uint64_t{1} << 31);
    summary.add("t", "r", result);
    // The same result goes to the summary and to the text, so both tools pool the same nine pairs.
    appendPairRecord(records, RecordFormat::jsonl, "t", "r", result);
  }
  report::Run run;
  ASSERT_EQ(readText(records, run).error, nullptr);
  const Summary& s = run.summary[kAll];
  // 9 x 2^62 is 2.25 x 2^64, hence 2 in the upper half.
  EXPECT_EQ(s.sse().high, 2u);
  EXPECT_EQ(s.sse().toDecimal(), "41505174165846491172");  // 9 x 2^62 + 36
  EXPECT_EQ(printedPSNR(s.pooled()),
            summaryRow(batchSummaryText(RecordFormat::tsv, summary), "pooled")[0]);
}

// A psnr-video record: frame, then psnr, sse, samples of Y, U, V (empty for mono) and all.
std::string videoLine(const std::string& frame,
                      std::vector<std::pair<std::uint64_t, std::uint64_t>> planes,
                      char separator = '\t', unsigned peak = 255) {
  // Prints a plane's PSNR from its sums with the given peak, so that a generated record agrees
  // with itself and passes the reader's check for that peak.
  const auto value = [&](std::uint64_t sse, std::uint64_t samples) {
    WideSum s, n;
    s.add(sse);
    n.add(samples);
    return printedPSNR(psnrOfSum(s, n, peak));
  };
  // The frame is text and is copied as it stands, which lets the malformed cases write "x",
  // nothing at all, or a number past 2^64.
  std::string out = frame;
  std::uint64_t sse = 0, samples = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    out += separator;
    // Planes are given in the order Y, U, V. One that is not given still takes up its three
    // fields, so a record has 13 fields whatever its planes: the frame and four groups of three.
    if (p < planes.size()) {
      out += value(planes[p].first, planes[p].second) + separator +
             std::to_string(planes[p].first) + separator + std::to_string(planes[p].second);
      sse += planes[p].first;
      samples += planes[p].second;
    } else {
      // With the separator already added above, this makes three empty fields. The std::string is
      // needed because adding two chars would add their codes as integers.
      out += std::string(1, separator) + separator;
    }
  }
  // The last group is summed here from the planes, so it cannot disagree with them. With {300,
  // 3072} alone, a record for frame 0 is 0, then 58.2338, 300, 3072, six empty fields, and
  // 58.2338, 300, 3072 again.
  out += separator + value(sse, samples) + separator + std::to_string(sse) + separator +
         std::to_string(samples) + "\n";
  return out;
}

TEST(ReportRecords, VideoRecordsInEveryFormat) {
  // Frame numbers have to increase but may leave gaps, as from 1 to 5. The middle frame is
  // identical in all planes, which puts infinite values into each series.
  const std::string tsv = videoLine("0", {{300, 3072}, {40, 768}, {90, 768}}) +
                          videoLine("1", {{0, 3072}, {0, 768}, {0, 768}}) +
                          videoLine("5", {{200, 3072}, {50, 768}, {10, 768}});
  std::string csv =
      "frame,y_psnr,y_sse,y_samples,u_psnr,u_sse,u_samples,v_psnr,v_sse,v_samples,"
      "psnr,sse,samples\r\n";
  std::string jsonl;
  // The CSV and JSON texts are made from the TSV one line by line, so all three carry the same
  // figures and can share one set of expectations.
  for (std::size_t at = 0; at < tsv.size();) {
    const std::size_t end = tsv.find('\n', at);
    std::string line = tsv.substr(at, end - at);
    std::vector<std::string> f(1);
    for (const char c : line) {
      if (c == '\t') {
        f.emplace_back();
      } else {
        f.back().push_back(c);
      }
    }
    // Swapping the separators is enough here: none of these fields holds a comma or a quote, so
    // none needs quoting.
    for (char& c : line) {
      c = c == '\t' ? ',' : c;
    }
    csv += line + "\r\n";
    // The group over all planes has no prefix. For p = 3 the keys are plain psnr, sse and samples,
    // and the fields are f[10] to f[12].
    const char* keys[] = {"y_", "u_", "v_", ""};
    // The frame and the counts are JSON numbers, while each PSNR is a string, as it has to be to
    // hold "inf".
    jsonl += "{\"frame\":" + f[0];
    for (int p = 0; p < 4; ++p) {
      jsonl += std::string(",\"") + keys[p] + "psnr\":\"" + f[1 + 3 * p] + "\",\"" + keys[p] +
               "sse\":" + f[2 + 3 * p] + ",\"" + keys[p] + "samples\":" + f[3 + 3 * p];
    }
    jsonl += "}\n";
    at = end + 1;
  }
  for (const std::string& text : {tsv, csv, jsonl}) {
    report::Run run;
    const Outcome outcome = readText(text, run);
    ASSERT_EQ(outcome.error, nullptr) << outcome.error << " at line " << outcome.line << "\n"
                                      << text;
    EXPECT_EQ(run.kind, RunKind::video);
    EXPECT_TRUE(run.chroma);
    EXPECT_EQ(run.frames, (std::vector<std::uint64_t>{0, 1, 5}));
    EXPECT_EQ(run.values[kY][1], kInfinite);
    // U has 40 + 0 + 50 = 90, and the samples of all planes are 3 x (3072 + 768 + 768) = 13824.
    EXPECT_EQ(run.summary[kU].sse().toDecimal(), "90");
    EXPECT_EQ(run.summary[kAll].samples().toDecimal(), "13824");
    // An index into the records and not a frame number: V is worst in the first record, with an
    // SSE of 90, and Y is best in the second.
    EXPECT_EQ(run.summary[kV].minAt(), 0u);
    EXPECT_EQ(run.summary[kY].maxAt(), 1u);
  }
  // Mono: U and V empty in every record.
  report::Run mono;
  ASSERT_EQ(readText(videoLine("0", {{300, 3072}}) + videoLine("1", {{30, 3072}}), mono).error,
            nullptr);
  EXPECT_FALSE(mono.chroma);
  // Without chroma the U and V series have no entries at all, instead of one marker per frame, so
  // their length cannot be taken for the number of records.
  EXPECT_TRUE(mono.values[kU].empty());
  EXPECT_EQ(mono.values[kAll].size(), 2u);
}

// The same record is refused with the default peak and accepted with 1023. The peak moves each
// value by 20 log10(1023 / 255), about 12.07 dB, so the printed PSNR no longer follows from the
// sums.
TEST(ReportRecords, ThePeakOfVideoRecordsIsChecked) {
  const std::string tenBit = videoLine("0", {{3000, 3072}}, '\t', 1023);
  report::Run run;
  EXPECT_EQ(readText(tenBit, run).error, msg::kBadPsnr);
  report::Run again;
  ReadOptions options;
  options.peak = 1023;
  EXPECT_EQ(readText(tenBit, again, options).error, nullptr);
  // The conversion to an integer cuts off the fraction, so 0.5 is added to round to the nearest
  // ten-thousandth in case the product falls just short of a whole number. This works for positive
  // values such as this one.
  EXPECT_EQ(again.values[kY][0],
            static_cast<std::int64_t>(std::stod(printedPSNR(again.psnr[kY][0])) * 10000 + 0.5));
}

struct Malformed {
  // Shown when a case fails; it plays no part in the reading.
  const char* name;
  std::string text;
  const char* error;
  std::uint64_t line;
};

TEST(ReportRecords, MalformedRecordsNameTheirLine) {
  const std::string good =
      "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"42.1067\",\"sse\":49192,\"samples\":12288}\n";
  const std::string tsv = "a\tb\t42.1067\t49192\t12288\t\t\n";
  const std::string csv = "test,reference,psnr,sse,samples,failed,message\n";
  const std::string video = videoLine("3", {{300, 3072}, {40, 768}, {90, 768}});
  // Each text should break one rule and satisfy those checked before it. In "sums that do not add
  // up", 98384 over 24576 does give 42.1067, so the PSNR check passes and the comparison with Y
  // alone refuses it. In "U without V" the totals do match Y plus U, leaving the lone chroma plane
  // as the fault. The count of 40 digits is just 49192, but the largest count has 39 digits and
  // leading zeros are no excuse.
  const std::vector<Malformed> cases = {
      {"truncated JSON",
       good + "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"42.1067\",\"sse\":49",
       msg::kNoLineEnd, 2},
      {"JSON cut inside", good + "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"42.10\n",
       msg::kBadJson, 2},
      {"a string for a number",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"42.1067\",\"sse\":\"49192\",\"samples\":"
       "12288}\n",
       msg::kBadCount, 1},
      {"a number for a string",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":42.1067,\"sse\":49192,\"samples\":12288}\n",
       msg::kNotFlat, 1},
      {"NaN as JSON",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":NaN,\"sse\":49192,\"samples\":12288}\n",
       msg::kBadJson, 1},
      {"nan psnr",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"nan\",\"sse\":49192,\"samples\":12288}\n",
       msg::kBadPsnr, 1},
      {"a psnr its sums do not give",
       good + "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"42.1068\",\"sse\":49192,\"samples\":"
              "12288}\n",
       msg::kBadPsnr, 2},
      {"negative sse",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"inf\",\"sse\":-1,\"samples\":1}\n",
       msg::kBadCount, 1},
      {"fractional samples",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"inf\",\"sse\":0,\"samples\":1.5}\n",
       msg::kBadCount, 1},
      {"no samples",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"inf\",\"sse\":0,\"samples\":0}\n",
       msg::kNoSamples, 1},
      {"no reference", "{\"test\":\"a\",\"psnr\":\"inf\",\"sse\":0,\"samples\":1}\n", msg::kNoPair,
       1},
      {"an empty test", "\tb\t42.1067\t49192\t12288\t\t\n", msg::kNoPair, 1},
      {"a key twice", "{\"test\":\"a\",\"test\":\"a\",\"reference\":\"b\"}\n", msg::kDuplicateKey,
       1},
      {"an unknown key",
       "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"inf\",\"sse\":0,\"samples\":1,\"x\":\"\"}\n",
       msg::kUnknownKey, 1},
      {"a nested object", "{\"test\":{\"a\":\"b\"}}\n", msg::kNotFlat, 1},
      {"an array", "[1]\n", msg::kBadJson, 1},
      {"a null", "{\"test\":null}\n", msg::kNotFlat, 1},
      {"neither shape", "{\"psnr\":\"inf\"}\n", msg::kUnknownShape, 1},
      {"a key of the other shape", "{\"frame\":1,\"test\":\"a\"}\n", msg::kUnknownShape, 1},
      {"a psnr-batch key in a video record",
       video.substr(0, 0) + "{\"frame\":1,\"failed\":\"test\"}\n", msg::kUnknownKey, 1},
      {"a video record among batch ones", good + "{\"frame\":1}\n", msg::kMixedFormats, 2},
      {"an empty line", good + "\n" + good, msg::kEmptyLine, 2},
      {"no line end", good + good.substr(0, good.size() - 1), msg::kNoLineEnd, 2},
      {"tsv fields missing", tsv + "a\tb\t42.1067\t49192\t12288\t\n", msg::kFieldCount, 2},
      {"tsv of neither shape", "a\tb\tc\n", msg::kUnknownShape, 1},
      {"a tsv escape that is none", "a\\x\tb\t42.1067\t49192\t12288\t\t\n", msg::kBadEscape, 1},
      {"a backslash at the end", "a\tb\t42.1067\t49192\t12288\t\t\\\n", msg::kBadEscape, 1},
      {"a failure with a value", "a\tb\t42.1067\t49192\t12288\ttest\tgone\n", msg::kBadFailure, 1},
      {"a failure of no known file", "a\tb\t\t\t\tmoon\tgone\n", msg::kBadFailure, 1},
      {"a failure without a message", "a\tb\t\t\t\ttest\t\n", msg::kBadFailure, 1},
      {"a message without a failure", "a\tb\t42.1067\t49192\t12288\t\tgone\n", msg::kBadFailure, 1},
      {"a value half given", "a\tb\t42.1067\t\t12288\t\t\n", msg::kPartialValue, 1},
      {"sums without their value", "a\tb\t\t49192\t12288\t\t\n", msg::kPartialValue, 1},
      {"a value without its sums", "a\tb\t42.1067\t\t\t\t\n", msg::kPartialValue, 1},
      {"sse past 2^128", "a\tb\t0.0000\t340282366920938463463374607431768211456\t1\t\t\n",
       msg::kBadCount, 1},
      {"sse with a sign", "a\tb\t42.1067\t+49192\t12288\t\t\n", msg::kBadCount, 1},
      {"a csv header of nothing known", "test,reference\n", msg::kUnknownHeader, 1},
      {"a csv quote never closed", csv + "a,b,42.1067,49192,12288,,\n\"a,b\n", msg::kUnclosedQuote,
       3},
      {"a quote inside a csv field", csv + "a\"b,b,42.1067,49192,12288,,\n", msg::kBadQuote, 2},
      {"text after a csv quote", csv + "\"a\"b,b,42.1067,49192,12288,,\n", msg::kBadQuote, 2},
      {"csv fields missing", csv + "a,b,42.1067,49192,12288,\n", msg::kFieldCount, 2},
      {"frames that do not increase", video + video, msg::kBadFrame, 2},
      {"a frame that is no number", videoLine("x", {{300, 3072}}), msg::kBadFrame, 1},
      {"no frame", videoLine("", {{300, 3072}}), msg::kBadFrame, 1},
      {"a count of 40 digits",
       "a\tb\t42.1067\t0000000000000000000000000000000000049192\t12288\t\t\n", msg::kBadCount, 1},
      {"a frame past 2^64", videoLine("18446744073709551616", {{300, 3072}}), msg::kBadFrame, 1},
      {"no luma", "0\t\t\t\t\t\t\t\t\t\t42.1067\t49192\t12288\n", msg::kNoLuma, 1},
      {"no value over all planes", "0\t42.1067\t49192\t12288\t\t\t\t\t\t\t\t\t\n",
       msg::kPartialValue, 1},
      {"planes that do not add up", "0\t42.1067\t49192\t12288\t\t\t\t\t\t\t42.1067\t49192\t12289\n",
       msg::kBadPsnr, 1},
      {"sums that do not add up", "0\t42.1067\t49192\t12288\t\t\t\t\t\t\t42.1067\t98384\t24576\n",
       msg::kPlanesDisagree, 1},
      {"an SSE that does not add up",
       "0\t42.1067\t49192\t12288\t\t\t\t\t\t\t" + printedPSNR(psnrOfSum(49193, 12288)) +
           "\t49193\t12288\n",
       msg::kPlanesDisagree, 1},
      {"samples that do not add up",
       "0\t42.1067\t49192\t12288\t\t\t\t\t\t\t" + printedPSNR(psnrOfSum(49192, 12290)) +
           "\t49192\t12290\n",
       msg::kPlanesDisagree, 1},
      {"U without V",
       "0\t42.1067\t49192\t12288\t42.1067\t49192\t12288\t\t\t\t42.1067\t98384\t24576\n",
       msg::kChromaMixed, 1},
      {"chroma in some frames only", video + videoLine("4", {{300, 3072}}), msg::kChromaMixed, 2},
  };
  for (const Malformed& c : cases) {
    // A fresh run for each case, so that the kind and the records of one text cannot influence how
    // the next is read.
    report::Run run;
    const Outcome outcome = readText(c.text, run);
    // The conditional puts a word in the failure message where the error is null, as a null
    // pointer is no text to print.
    EXPECT_EQ(outcome.error, c.error) << c.name << ": " << (outcome.error ? outcome.error : "null");
    EXPECT_EQ(outcome.line, c.line) << c.name;
  }
}

TEST(ReportRecords, AQuotedCsvFieldGoesOnOverLinesAndIsNumberedByItsFirst) {
  const std::string text =
      "test,reference,psnr,sse,samples,failed,message\r\n"
      "\"two\r\nlines, \"\"quoted\"\"\",b,42.1067,49192,12288,,\r\n"
      "a,b,42.1067,49192,12289,,\r\n";
  report::Run run;
  const Outcome outcome = readText(text, run);
  EXPECT_EQ(outcome.error, msg::kBadPsnr);
  EXPECT_EQ(outcome.line, 4u);
  // The record before the faulty one stays in the run. Its inner CR LF is kept as it was, and each
  // doubled quote has become one.
  EXPECT_EQ(run.tests, (std::vector<std::string>{"two\r\nlines, \"quoted\""}));
}

TEST(ReportRecords, AHugeLineIsRefusedWithoutReadingItAll) {
  for (const std::string& start :
       {std::string("{\"test\":\""), std::string("a"),
        std::string("test,reference,psnr,sse,samples,failed,message\n\"")}) {
    // 24 MiB without a line end, begun as a JSON string, as a plain TSV field and as a quoted CSV
    // field, so that each way of reading a line has to keep to the limit.
    std::string text = start + std::string(std::size_t{24} << 20, 'x') + "\n";
    report::Run run;
    const Outcome outcome = readText(text, run);
    EXPECT_EQ(outcome.error, msg::kLineTooLong);
    EXPECT_EQ(outcome.line, start.back() == '"' && start[0] == 't' ? 2u : 1u);
    // The limit is 1 MiB and this bound is 2 MiB, which leaves room for what the reader takes in
    // ahead by the block, yet is far below the 24 MiB of the text.
    EXPECT_LT(outcome.position, 2 << 20);
  }
  // A line of 1 MiB is still a record; one byte more is not, wherever its line end falls.
  const std::string fields = "\tb\t42.1067\t49192\t12288\t\t";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    report::Run run;
    // Sizes the line without its line feed: the fields take 24 bytes, so a name of 1048552 makes
    // exactly 2^20, and `extra` adds the one byte too many.
    const std::string name((std::size_t{1} << 20) - fields.size() + extra, 'n');
    EXPECT_EQ(readText(name + fields + "\n", run).error, extra == 0 ? nullptr : msg::kLineTooLong);
  }
}

TEST(ReportRecords, AQuotedCsvFieldOverManyLinesIsBoundedToo) {
  // No single line here is long; the limit has to apply to the record as a whole, or an open quote
  // could take in a file of any length.
  std::string text = "test,reference,psnr,sse,samples,failed,message\n\"";
  for (int line = 0; line < 100000; ++line) {  // 1.1 MB with its line ends
    text += "0123456789\n";
  }
  report::Run run;
  // Apart from its length the record is well formed: an SSE of 0 over 1 sample is "inf". So the
  // length is the only ground for refusing it.
  const Outcome outcome = readText(text + "\",b,inf,0,1,,\n", run);
  EXPECT_EQ(outcome.error, msg::kLineTooLong);
  // The line where the record began, and not the one tens of thousands of lines later where the
  // limit was passed.
  EXPECT_EQ(outcome.line, 2u);
}

TEST(ReportRecords, AFileThatCannotBeReadSaysSo) {
  // A directory opens, and its reading fails (on Windows too).
  TempDir dir;
  // Opened through the platform layer because plain fopen refuses a directory on Windows, and the
  // test needs a file that opens and then fails to read.
  std::FILE* file = platform::openForReading(dir.path().string().c_str());
  ASSERT_NE(file, nullptr);
  report::Run run;
  std::uint64_t line = 0;
  const char* error = readRun(file, {}, run, line);
  std::fclose(file);
  EXPECT_EQ(error, msg::kCouldNotRead);
  EXPECT_EQ(line, 1u);
}

// A text without records is not an error. The page must still be drawn for it, with a dash where
// there is nothing to pool.
TEST(ReportRecords, NoRecordsIsAnEmptyRun) {
  report::Run run;
  EXPECT_EQ(readText("", run).error, nullptr);
  EXPECT_EQ(run.records(), 0u);
  const std::string html = page(std::span<const report::Run>(&run, 1), {});
  EXPECT_NE(html.find("<td class=\"pooled\">-</td>"), std::string::npos);
}

// ---- The page

std::string pageOf(const std::vector<std::string>& texts, PageOptions options = {}) {
  // Makes one run per text, labelled "run 0", "run 1" and so on. The peak of the page options also
  // goes to the reader, since values printed for another peak would be refused.
  std::vector<report::Run> runs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    runs[i].label = "run " + std::to_string(i);
    EXPECT_EQ(readText(texts[i], runs[i], {.peak = options.peak}).error, nullptr);
  }
  return page(runs, options);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping occurrences count too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ReportPage, StandsAloneAndEscapesWhatItQuotes) {
  std::vector<Pair> pairs = awkwardPairs();
  // A path that would close the page's script and open an element if it were copied unescaped. The
  // "&amp;" in it checks that text which looks escaped already is still treated as text.
  pairs[0].test = "</script><img src=x onerror=alert(1)>&amp;";
  std::vector<report::Run> runs(1);
  runs[0].label = "<b>label</b>";
  ASSERT_EQ(readText(recordsOf(RecordFormat::tsv, pairs), runs[0]).error, nullptr);
  const std::string html = page(runs, {.title = "a & b"});
  // The page has two script elements of its own, so a third opening or closing tag would have come
  // from the quoted path.
  EXPECT_EQ(count(html, "<script"), 2u);
  EXPECT_EQ(count(html, "</script>"), 2u);
  EXPECT_EQ(count(html, "<img"), 0u);
  EXPECT_EQ(count(html, "<b>"), 0u);
  EXPECT_NE(html.find("&lt;b&gt;label&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("<title>a &amp; b</title>"), std::string::npos);
  // In the script's data, "<" and ">" are written as JSON escapes. HTML entities are not decoded
  // inside a script, and a literal "</script>" in a string would end the element there.
  EXPECT_NE(html.find("\\u003c/script\\u003e"), std::string::npos);  // in the hover's data
  // Nothing to fetch: the one URL is SVG's namespace, and every fetch is refused anyway.
  EXPECT_EQ(count(html, "http://"), 1u);
  EXPECT_EQ(count(html, "https://"), 0u);
  EXPECT_EQ(count(html, "<link"), 0u);
  EXPECT_EQ(count(html, "url("), 0u);
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
  // A byte that is not UTF-8, and a CR, show as U+FFFD.
  EXPECT_NE(html.find("caf\xc3\xa9\xef\xbf\xbd.pgm"), std::string::npos);
  EXPECT_NE(html.find("break\xef\xbf\xbd.pgm"), std::string::npos);
  // The byte 0xFF has no place in UTF-8, so finding it anywhere would make the whole page invalid.
  EXPECT_EQ(html.find('\xff'), std::string::npos);
  // No lead byte past U+10FFFF, and no sequence begun by a continuation byte.
  for (const std::string label : {"\xf5\x80\x80\x80", "\x80\x80\x80\x80"}) {
    runs[0].label = label;
    const std::string title = page(runs, {});
    // One U+FFFD per byte: 0xF5 cannot begin a character, so the continuation bytes after it
    // belong to none and are replaced one by one, as are the four 0x80 in the second label.
    EXPECT_NE(title.find("</span>\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd</h2>"),
              std::string::npos);
  }
}

TEST(ReportPage, ASeriesPerRunAndPlaneWithItsPointsOrColumns) {
  std::string small, large;
  for (int frame = 0; frame < 50; ++frame) {
    small += videoLine(std::to_string(frame), {{300u + frame, 3072}, {40, 768}, {90, 768}});
  }
  for (int frame = 0; frame < 20000; ++frame) {
    // Twice the index, so that the frame numbers have gaps and differ from the positions of the
    // records.
    large += videoLine(std::to_string(2 * frame), {{300u + frame % 977, 3072}});
  }
  const std::string batch = recordsOf(RecordFormat::tsv, awkwardPairs());
  const std::string html = pageOf({small, large, batch});
  // The short run has chroma and gives Y, U, V and all planes; the long one is mono and gives Y
  // and all planes; the pairs give a single series.
  EXPECT_EQ(count(html, "<g class=\"series\""), 4u + 2u + 1u);
  EXPECT_EQ(count(html, "data-points=\"50\""), 4u);
  // 20000 frames are more than the plot has pixels across, so both series of the long run are
  // reduced to one column per pixel.
  EXPECT_EQ(count(html, "data-columns=\"" + std::to_string(kPlotWidth) + "\""), 2u);
  EXPECT_EQ(count(html, "data-points=\"5\""), 1u);  // 7 pairs, 2 failed
  EXPECT_EQ(count(html, "data-failed=\"2\""), 1u);
  // A marker on each point of a short series, none on a long one's columns.
  EXPECT_EQ(count(html, "<circle"), 4u * 50u + 5u);
  EXPECT_EQ(count(html, "<g fill="), 4u + 1u);
  // Only Y and the pairs are shown at first.
  EXPECT_EQ(count(html, "style=\"display:none\""), 3u + 1u);
  EXPECT_NE(html.find("<input type=\"checkbox\" value=\"u\">"), std::string::npos);
  // The size is bounded because a long series is drawn by column: its share of the page depends on
  // the plot's width and not on its 20000 frames.
  EXPECT_LT(html.size(), std::size_t{400} << 10);
}

TEST(ReportPage, MarkersUpTo120PointsASeriesAndNoneFromThe121st) {
  for (const int frames : {120, 121}) {
    std::string mono;
    for (int frame = 0; frame < frames; ++frame) {
      mono += videoLine(std::to_string(frame), {{300u + frame, 3072}});
    }
    // Y and all planes: two series of `frames` points each.
    EXPECT_EQ(count(pageOf({mono}), "<circle"), frames == 120 ? 2u * 120u : 0u) << frames;
  }
}

TEST(ReportPage, AColumnNamesItsFirstLowestValueAndItsHighest) {
  // 882 frames over 880 columns: frames 0 and 1 share the first. There the lower value, or the
  // first of two equal ones, is the column's low; the higher its high.
  const auto columns = [](std::uint64_t sse0, std::uint64_t sse1) {
    std::string text = videoLine("0", {{sse0, 3072}}) + videoLine("1", {{sse1, 3072}});
    for (int frame = 2; frame < 882; ++frame) {
      text += videoLine(std::to_string(frame), {{300, 3072}});
    }
    const std::string html = pageOf({text});
    // Cuts out the data of the Y series alone. In a mono run the series over all planes has the
    // same values, and a search of the whole page could be satisfied by that one.
    const std::size_t y = html.find("\"plane\":\"Y\"");
    return html.substr(y, html.find('}', y) - y);
  };
  const std::string tie = columns(600, 600);  // 55.2235 twice
  // f0 and f1 are the first and the last frame of each column: the first column covers frames 0
  // and 1, the second begins and ends with frame 2.
  EXPECT_NE(tie.find("\"f0\":[0,2,"), std::string::npos);
  EXPECT_NE(tie.find("\"f1\":[1,2,"), std::string::npos);
  // flo is the frame that the column's low value, vlo, belongs to. With 55.2235 twice it must be
  // frame 0.
  EXPECT_NE(tie.find("\"flo\":[0,2,"), std::string::npos);
  EXPECT_NE(tie.find("\"vlo\":[\"55.2235\",\"58.2338\","), std::string::npos);
  EXPECT_NE(tie.find("\"vhi\":[\"55.2235\",\"58.2338\","), std::string::npos);
  const std::string falling = columns(300, 600);  // 58.2338, then 55.2235
  // Now the later frame is the lower one, so the low moves to frame 1 while the high comes from
  // frame 0.
  EXPECT_NE(falling.find("\"flo\":[1,2,"), std::string::npos);
  EXPECT_NE(falling.find("\"vlo\":[\"55.2235\","), std::string::npos);
  EXPECT_NE(falling.find("\"vhi\":[\"58.2338\","), std::string::npos);
  const std::string rising = columns(600, 300);
  EXPECT_NE(rising.find("\"flo\":[0,2,"), std::string::npos);
  EXPECT_NE(rising.find("\"vlo\":[\"55.2235\","), std::string::npos);
  EXPECT_NE(rising.find("\"vhi\":[\"58.2338\","), std::string::npos);
}

TEST(ReportPage, TablesNameEachExtremesFrameOrFilesAndTicksMarkFailures) {
  // A sequence's frames 0, 1 and 5 beside three pairs, the second failed: x runs from 0 to 5.
  const std::string video =
      videoLine("0", {{600, 3072}}) + videoLine("1", {{0, 3072}}) + videoLine("5", {{600, 3072}});
  const std::string batch =
      "a.pgm\tr.pgm\t55.2235\t600\t3072\t\t\nm.pgm\tr.pgm\t\t\t\ttest\tgone\n"
      "b.pgm\tr.pgm\t55.2235\t600\t3072\t\t\n";
  const std::string html = pageOf({video, batch});
  // The mean leaves out the infinite frame: both finite values are 55.2235. The pooled value takes
  // it in through its samples: 1200 / 9216 gives 56.9844. A mono run has the same row for Y and
  // for all planes.
  const std::string cells =
      "<td class=\"records\">3</td><td class=\"failed\">0</td><td class=\"mean\">55.2235</td>"
      "<td class=\"pooled\">56.9844</td><td class=\"min\">55.2235</td><td class=\"min-at\">frame "
      "0</td><td class=\"max\">inf</td><td class=\"max-at\">frame 1</td><td class=\"sse\">1200</td>"
      "<td class=\"samples\">9216</td></tr>\n";
  EXPECT_NE(html.find("<tr data-plane=\"y\"><td class=\"plane\">Y</td>" + cells),
            std::string::npos);
  EXPECT_NE(html.find("<tr data-plane=\"all\"><td class=\"plane\">all planes</td>" + cells),
            std::string::npos);
  const std::string files =
      "<span class=\"test\">a.pgm</span> <span class=\"reference\">r.pgm</span>";
  // The failed pair counts as a record but gives neither value nor samples: 1200 over 6144. With
  // two equal values, a.pgm is named both as lowest and as highest, being the first.
  EXPECT_NE(html.find("<tr data-plane=\"all\"><td class=\"records\">3</td><td "
                      "class=\"failed\">1</td><td class=\"mean\">55.2235</td><td "
                      "class=\"pooled\">55.2235</td><td class=\"min\">55.2235</td><td "
                      "class=\"min-at\">" +
                      files + "</td><td class=\"max\">55.2235</td><td class=\"max-at\">" + files +
                      "</td><td class=\"sse\">1200</td><td class=\"samples\">6144</td></tr>\n"),
            std::string::npos);
  // Pair 2 at 60 + (2 + 0.5) x 880 / 6 pixels, under the axis.
  EXPECT_NE(
      html.find("<path class=\"failed\" data-run=\"1\" data-failed=\"1\" d=\"M426.7 392v8\"/>"),
      std::string::npos);
  // Frames 0 and 5 are equal, and the earlier is listed first. The list goes by Y, the plane shown
  // at first.
  EXPECT_NE(html.find("<p>Lowest (Y):</p>\n<ol class=\"worst\">\n<li>frame 0: <span "
                      "class=\"value\">55.2235</span> dB</li>\n<li>frame 5:"),
            std::string::npos);
  // Pairs are numbered from 1 for the reader, so the record at index 1 is "pair 2".
  EXPECT_NE(html.find("<li>pair 2 <span class=\"test\">m.pgm</span> <span "
                      "class=\"reference\">r.pgm</span>: test: gone</li>"),
            std::string::npos);
  // The axes: 0.2 dB ticks from 54.6 to 55.8 over the plot's 340 pixels, x from 0 to 5 over its
  // 880, each label beside its tick, the line of identical frames above.
  for (const char* part :
       {"<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"416\" "
        "viewBox=\"0 0 960 416\">",
        "<path class=\"grid\" d=\"M60 370H940M60 313.3H940M60 256.7H940M60 200H940M60 143.3H940M60 "
        "86.7H940M60 30H940M133.3 370v5M280 370v5M426.7 370v5M573.3 370v5M720 370v5M866.7 370v5\"",
        "<path class=\"axis\" d=\"M60 30V370H940\"", "<path class=\"inf\" d=\"M60 16H940\"",
        "<text x=\"54\" y=\"20\" text-anchor=\"end\">inf</text>",
        "<text x=\"54\" y=\"374\" text-anchor=\"end\">54.6</text>",
        "<text x=\"54\" y=\"260.7\" text-anchor=\"end\">55</text>",
        "<text x=\"54\" y=\"34\" text-anchor=\"end\">55.8</text>",
        "<text x=\"133.3\" y=\"388\" text-anchor=\"middle\">0</text>",
        "<text x=\"866.7\" y=\"388\" text-anchor=\"middle\">5</text>",
        "<text x=\"500\" y=\"410\" text-anchor=\"middle\">frame or pair</text>",
        "<text transform=\"translate(14 200) rotate(-90)\" text-anchor=\"middle\">PSNR "
        "(dB)</text>"}) {
    // The finite values are all 55.2235, so the range is widened to 54.7235 and 55.7235, then
    // taken out to the ticks 54.6 and 55.8. That is six steps of 340 / 6 = 56.7 pixels. Across,
    // six positions share 880 pixels, and 0 stands in the middle of the first, at 60 + 73.3 =
    // 133.3.
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
}

TEST(ReportPage, ASeriesOf880PointsIsDrawnAsPointsOneOf881AsColumns) {
  for (const int frames : {880, 881}) {
    std::string mono;
    for (int frame = 0; frame < frames; ++frame) {
      mono += videoLine(std::to_string(frame), {{300u + frame % 7, 3072}});
    }
    const std::string html = pageOf({mono});
    // Two series, Y and all planes, each with one point per pixel of the plot at most. The 881st
    // point turns both into columns, of which there are still 880.
    EXPECT_EQ(count(html, "data-points=\"880\""), frames == 880 ? 2u : 0u) << frames;
    EXPECT_EQ(count(html, "data-columns=\"880\""), frames == 880 ? 0u : 2u) << frames;
  }
}

// The page of two pairs of a million samples whose values print as `first` and `second`.
std::string pageOfTwoValues(const char* first, const char* second) {
  const std::uint64_t samples = 1000000;
  const auto line = [&](const char* printed) {
    // The search starts at a mean squared error of 3, which is 43.3597 dB, and the PSNR falls as
    // the SSE grows, so the wanted value has to lie below that. One step changes it by less than
    // 0.000002 dB, so no printed value is skipped.
    std::uint64_t sse = 3000000;
    while (printedPSNR(psnrOfSum(sse, samples)) != printed) {
      ++sse;
    }
    return std::string("a\tb\t") + printed + "\t" + std::to_string(sse) + "\t1000000\t\t\n";
  };
  // The values go in as given, the higher first in both tests, so the range cannot be taken from
  // the order of the records.
  return pageOf({line(first) + line(second)});
}

TEST(ReportPage, ARangeOfExactlySevenStepsTakesThatStep) {
  // 42.1 and 42.5, widened by half a decibel each way: 1.4 dB, seven ticks of 0.2 dB from 41.6,
  // not ticks of 0.5 dB from 41.5.
  const std::string html = pageOfTwoValues("42.5000", "42.1000");
  // 42.1 - 0.5 = 41.6 and 42.5 + 0.5 = 43 are themselves multiples of 0.2, so neither end moves
  // further out.
  EXPECT_NE(html.find(">41.6</text>"), std::string::npos);
  EXPECT_NE(html.find(">43</text>"), std::string::npos);
  EXPECT_EQ(html.find(">41.5</text>"), std::string::npos);
}

TEST(ReportPage, ValuesADecibelApartAreNotWidened) {
  // 1.0000 dB from lowest to highest: ticks of 0.2 dB from 42 to 43.2, where values closer
  // together would get half a decibel more each way and ticks of 0.5 dB.
  const std::string html = pageOfTwoValues("43.1000", "42.1000");
  // Without widening, 42.1 goes down to the tick 42 and 43.1 up to 43.2.
  EXPECT_NE(html.find(">42</text>"), std::string::npos);
  EXPECT_NE(html.find(">43.2</text>"), std::string::npos);
  EXPECT_EQ(html.find(">41.5</text>"), std::string::npos);
}

TEST(ReportPage, TheLowestValuesAreListedFirstOnesFirst) {
  std::vector<Pair> pairs = awkwardPairs();
  // Mean squared errors of 0.5 and 0.25, so 51.1411 and 54.1514 dB: above all the other finite
  // values, which makes these the fifth and sixth lowest.
  pairs.push_back({"more.pgm", "r.pgm", scored(4, 8)});  // seven values, five listed
  pairs.push_back({"most.pgm", "r.pgm", scored(2, 8)});
  const std::string html = pageOf({recordsOf(RecordFormat::tsv, pairs)});
  const std::size_t list = html.find("<ol class=\"worst\">");
  ASSERT_NE(list, std::string::npos);
  // The search is limited to this list, as the failures and the table name pairs and files
  // elsewhere on the page.
  const std::string worst = html.substr(list, html.find("</ol>", list) - list);
  const std::size_t first = worst.find("pair 3 "), second = worst.find("pair 6 "),
                    third = worst.find("pair 1 "), fourth = worst.find("pair 7 "),
                    fifth = worst.find("pair 8 ");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
  EXPECT_LT(fourth, fifth);
  // Together with the chain above, this proves that all five were found: npos is the largest size,
  // so if the last is not npos, none before it is.
  EXPECT_NE(fifth, std::string::npos);
  EXPECT_EQ(count(worst, "<li>"), 5u);
  EXPECT_EQ(worst.find("pair 9 "), std::string::npos);
  EXPECT_NE(html.find("<td class=\"mean\">"), std::string::npos);
}

TEST(ReportPage, NegativeValuesIdenticalPairsAndManyFailures) {
  // An SSE of 130050 on one sample is twice 255 squared, and 10 log10(1 / 2) = -3.0103.
  std::vector<Pair> pairs = {{"worse.pgm", "r.pgm", scored(130050, 1)},  // -3.0103 dB
                             {"same.pgm", "r.pgm", scored(0, 8)}};
  for (int i = 0; i < 12; ++i) {
    pairs.push_back(
        {"gone.pgm", "r.pgm", failed(Culprit::test, "PGM::readPGM: Could not open file")});
  }
  const std::string html = pageOf({recordsOf(RecordFormat::tsv, pairs)});
  EXPECT_NE(
      html.find(
          "pair 1 <span class=\"test\">worse.pgm</span>: <span class=\"value\">-3.0103</span>"),
      std::string::npos);
  // -3.0103 - 0.5 = -3.5103 must be rounded down to -3.6; rounding towards zero would give -3.4
  // and leave the value's margin off the plot.
  EXPECT_NE(html.find(">-3.6</text>"), std::string::npos);  // the lowest tick
  // Pair 2 of 14 is in the middle of its slot, at 60 + 1.5 x 880 / 14 = 154.3.
  EXPECT_NE(html.find("<circle r=\"2.5\" cx=\"154.3\" cy=\"16\"/>"),
            std::string::npos);  // inf, on its line
  // Two pairs in the list of lowest values, the identical one among them, and the first ten
  // failures. The other two are only counted in the line after them.
  EXPECT_EQ(count(html, "<li>pair "), 2u + 10u);
  EXPECT_NE(html.find("<li>and 2 more</li>"), std::string::npos);
  // The marks on the chart cover all twelve failures, not just the ten that are listed.
  EXPECT_NE(html.find("data-failed=\"12\""), std::string::npos);
}

TEST(ReportPage, ColoursComeRoundAgainAfterEight) {
  const std::string batch = recordsOf(RecordFormat::tsv, awkwardPairs());
  const std::string html = pageOf(std::vector<std::string>(9, batch));
  // Labels count from 0, so "run 8" is the ninth run and shares the colour of "run 0"; "run 7"
  // still has the eighth colour to itself.
  const std::string first = "<li><span style=\"background:#1f77b4\"></span>run 0</li>";
  const std::string ninth = "<li><span style=\"background:#1f77b4\"></span>run 8</li>";
  EXPECT_NE(html.find(first), std::string::npos);
  EXPECT_NE(html.find(ninth), std::string::npos);
  EXPECT_NE(html.find("#e377c2\"></span>run 7</li>"), std::string::npos);
}

TEST(ReportPage, PlanesOnDemandAreThoseTheRecordsHave) {
  // Y is checked and all planes are offered unchecked. U and V get no box, since no record has
  // values for them.
  const std::string mono = pageOf({videoLine("0", {{300, 3072}})});
  EXPECT_NE(mono.find("<input type=\"checkbox\" value=\"y\" checked>"), std::string::npos);
  EXPECT_NE(mono.find("<input type=\"checkbox\" value=\"all\">"), std::string::npos);
  EXPECT_EQ(mono.find("value=\"u\""), std::string::npos);
  EXPECT_EQ(mono.find("value=\"v\""), std::string::npos);
  // With nothing but pairs there is one series per run and no plane to choose, so the whole group
  // of boxes is left out.
  EXPECT_EQ(pageOf({recordsOf(RecordFormat::tsv, awkwardPairs())}).find("id=\"planes\""),
            std::string::npos);
}

TEST(ReportPage, TheAxisNamesWhatItCounts) {
  const std::string batch = recordsOf(RecordFormat::tsv, awkwardPairs());
  const std::string video = videoLine("0", {{300, 3072}});
  // Includes the end of the tag, so that "pair</text>" cannot match within "frame or pair</text>".
  const std::string label = "text-anchor=\"middle\">";
  EXPECT_EQ(count(pageOf({batch}), label + "pair</text>"), 1u);
  EXPECT_EQ(count(pageOf({video}), label + "frame</text>"), 1u);
  EXPECT_EQ(count(pageOf({batch, video}), label + "frame or pair</text>"), 1u);
}

TEST(ReportPage, ValuesWithinADecibelGetHalfADecibelAboveAndBelow) {
  // A value 0.5 dB above a tick: the lowest tick is that one, not the one below.
  const std::uint64_t samples = 1000000;
  // A mean squared error of 4 is 42.1102 dB, just above the wanted 42.1000, so the search that
  // follows is short.
  std::uint64_t sse = 4000000;
  while (printedPSNR(psnrOfSum(sse, samples)) != "42.1000") {
    ++sse;
  }
  const std::string html =
      pageOf({"a\tb\t42.1000\t" + std::to_string(sse) + "\t" + std::to_string(samples) + "\t\t\n"});
  // Half a decibel each way gives 41.6 to 42.6, five steps of 0.2 dB. Both ends are ticks already,
  // so 41.4 and 42.8 must not appear.
  EXPECT_NE(html.find(">41.6</text>"), std::string::npos);
  EXPECT_NE(html.find(">42.6</text>"), std::string::npos);
  EXPECT_EQ(html.find(">41.4</text>"), std::string::npos);
  EXPECT_EQ(html.find(">42.8</text>"), std::string::npos);
  // The one pair in the middle of both axes; the lowest tick at the plot's foot, the highest at
  // its top.
  EXPECT_NE(html.find("points=\"500,200\""), std::string::npos);
  EXPECT_NE(html.find("M60 370H940"), std::string::npos);
  EXPECT_NE(html.find("M60 30H940"), std::string::npos);
}

TEST(ReportPage, TheSamePageForTheSameRecords) {
  const std::string batch = recordsOf(RecordFormat::csv, awkwardPairs());
  // Anything that changes from one call to the next, such as the time of day or an unordered
  // container's order, would break this equality.
  EXPECT_EQ(pageOf({batch, batch}), pageOf({batch, batch}));
  PageOptions options;
  options.peak = 1023;
  const std::string html = pageOf({videoLine("0", {{300, 3072}}, '\t', 1023)}, options);
  EXPECT_NE(html.find("with peak 1023"), std::string::npos);
}

// ---- The command line

struct OptionCase {
  // The arguments without the program's name, which the test puts in front.
  std::vector<std::string> args;
  // Null where the arguments are to be accepted.
  const char* error;
};

TEST(ReportOptions, EachOptionAndItsErrors) {
  // --help and --version are accepted without a run, while --versions shows that a longer word
  // does not pass for an option it begins with. Leading zeros in a peak do no harm, but a number
  // too long for an integer is refused, not wrapped. After "--" even "--label" is a file name.
  const std::vector<OptionCase> cases = {
      {{"a.jsonl"}, nullptr},
      {{}, msg::kNoRuns},
      {{"--help"}, nullptr},
      {{"--version"}, nullptr},
      {{"--versions"}, msg::kUnknownOption},
      {{"--bogus", "a"}, msg::kUnknownOption},
      {{"a", "--peak"}, msg::kMissingValue},
      {{"--peak", "0", "a"}, msg::kBadPeak},
      {{"--peak", "65536", "a"}, msg::kBadPeak},
      {{"--peak", "65535", "a"}, nullptr},
      {{"--peak", "1", "a"}, nullptr},
      {{"--peak", "10x", "a"}, msg::kBadPeak},
      {{"--peak", "0000001023", "a"}, nullptr},
      {{"--peak", "999", "a"}, nullptr},
      {{"--peak", "99999999999999999999999", "a"}, msg::kBadPeak},
      {{"--peak", "-1", "a"}, msg::kBadPeak},
      {{"--peak", "", "a"}, msg::kBadPeak},
      {{"--format", "xml", "a"}, msg::kBadFormat},
      {{"a", "--label", "x"}, msg::kLabelLast},
      {{"--", "--label"}, nullptr},
  };
  for (const OptionCase& c : cases) {
    // The casts only match the type of main's argv. The parser must not write to these strings,
    // the first of which is a literal. No null pointer follows the last argument, so it has to go
    // by the count, as for "--peak" given last.
    std::vector<char*> argv{const_cast<char*>("psnr-report")};
    for (const std::string& arg : c.args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    ReportOptions options;
    EXPECT_EQ(parseReportOptions(static_cast<int>(argv.size()), argv.data(), options), c.error)
        << testing::PrintToString(c.args);
  }
  std::vector<std::string> args = {"psnr-report", "--label", "x264 crf18", "dir/crf18.jsonl",
                                   "-",           "--peak",  "1023",       "--format",
                                   "csv",         "b.c.tsv", "--title",    "t"};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    // Pointers are taken once the vector is complete, since adding to it could move the strings
    // they point into.
    argv.push_back(arg.data());
  }
  ReportOptions options;
  ASSERT_EQ(parseReportOptions(static_cast<int>(argv.size()), argv.data(), options), nullptr);
  ASSERT_EQ(options.runs.size(), 3u);
  // A label applies to the next run alone: the two after it get theirs from "-" and from the file
  // name.
  EXPECT_EQ(options.runs[0].label, "x264 crf18");
  EXPECT_EQ(options.runs[1].label, "standard input");
  // Only the directories and the last extension are removed, so b.c.tsv keeps its first dot.
  EXPECT_EQ(options.runs[2].label, "b.c");
  // Options given after a run's file name still count for that run, as peak and format are held
  // once for all runs.
  EXPECT_EQ(options.read.peak, 1023u);
  EXPECT_EQ(options.read.format, InputFormat::csv);
  EXPECT_EQ(options.title, "t");
  // A backslash separates directories as a slash does, and a dot at the very start of a name
  // begins no extension. A path that ends in a slash is kept whole, because its last part is
  // empty.
  EXPECT_EQ(defaultLabel("a\\b\\.hidden"), ".hidden");
  EXPECT_EQ(defaultLabel("x/"), "x/");
}

TEST(ReportProgram, StatusesAndMessagesNameTheFileAndLine) {
  TempDir dir;
  const std::string good = dir.write("good.tsv", "a\tb\t42.1067\t49192\t12288\t\t\n");
  const std::string bad = dir.write("bad.jsonl",
                                    "{\"test\":\"a\",\"reference\":\"b\",\"psnr\":\"42.1067\","
                                    "\"sse\":49192,\"samples\":12288}\n{\"test\":");
  ProcessResult result = runProcess(PSNR_REPORT_EXECUTABLE, {good, bad});
  EXPECT_EQ(result.status, kExitUsage);
  // Although the first file is good, nothing has been written: the page comes out after all runs
  // have been read, so a failure leaves no partial page.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: " + bad + ": line 2: " + msg::kNoLineEnd + "\n");
  result = runProcess(PSNR_REPORT_EXECUTABLE, {good, (dir.path() / "absent").string()});
  EXPECT_EQ(result.status, kExitUsage);
  EXPECT_EQ(result.err,
            "ERROR: " + (dir.path() / "absent").string() + ": " + msg::kCouldNotOpen + "\n");
  result = runProcess(PSNR_REPORT_EXECUTABLE, {"--peak", "0", good});
  EXPECT_EQ(result.status, kExitUsage);
  EXPECT_EQ(result.err, std::string("ERROR: ") + msg::kBadPeak + "\n");
  result = runProcess(PSNR_REPORT_EXECUTABLE, {"--help"});
  EXPECT_EQ(result.status, 0);
  // rfind from position 0 can match at the very start alone, which makes it a test for a prefix.
  EXPECT_EQ(result.out.rfind("psnr-report [--label NAME]", 0), 0u);
  result = runProcess(PSNR_REPORT_EXECUTABLE, {"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "psnr-report " PSNR_VERSION "\n");
  if (!kOnWindows) {
    // Writing to /dev/full fails for lack of space, which stands in for a full disk. With exec the
    // program replaces the shell, so the status seen is its own.
    result = runProcess("/bin/sh",
                        {"-c", "exec \"$0\" \"$1\" > /dev/full", PSNR_REPORT_EXECUTABLE, good});
    EXPECT_EQ(result.status, kExitCouldNotWrite);
    EXPECT_EQ(result.err, std::string("ERROR: ") + msg::kCouldNotWrite + "\n");
  }
  if (!kOnWindows) {
    // Standard input's records are named as such, and read through to their line.
    result = runProcess(
        "/bin/sh", {"-c", "printf 'a\\tb\\t42.1067\\t49192\\t12288\\t\\t\\nx\\n' | \"$0\" - \"$1\"",
                    PSNR_REPORT_EXECUTABLE, good});
    // The first line settles that these are psnr-batch records in TSV, so the lone "x" is reported
    // as a wrong number of fields and not as an unknown shape.
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_EQ(result.err, std::string("ERROR: standard input: line 2: ") + msg::kFieldCount + "\n");
  }
  result = runProcess(PSNR_REPORT_EXECUTABLE, {"-"});  // standard input: empty here
  // Empty input is a run without records, not an error, and it still gets its section on the page.
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("</span>standard input</h2>"), std::string::npos);
  result = runProcess(PSNR_REPORT_EXECUTABLE, {"--label", "mine", good});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("</span>mine</h2>"), std::string::npos);
  // The page ends in its closing tag and a line feed, 8 characters, so output cut off at the end
  // would show here.
  EXPECT_EQ(result.out.substr(result.out.size() - 8), "</html>\n");
}

}  // namespace
