// The record formats, the summary of a stream of values, and psnr-batch's records and summary.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "computePSNR.h"
#include "numbers.h"
#include "pairRecord.h"
#include "records.h"
#include "summary.h"

using namespace std::string_literals;

namespace {

// ---- the writers: each awkward text in each format, as a field between two others

struct TextCase {
  // It also ends the test's name, so it has to be unique in the table and made of letters and
  // digits.
  const char* name;
  // Made from a literal, so it would end at the first NUL byte; a text holding one needs its
  // length given.
  std::string text;
  // The json form includes its enclosing quotes, which are part of every JSON string; the csv form
  // shows quotes only where the text needs them.
  std::string tsv, csv, json;  // the text as each format writes it
};

// GoogleTest finds this by the argument's namespace, so it must stay beside TextCase; without it a
// failure would print the parameter as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

const TextCase kTextCases[] = {
    {"Plain", "a b.pgm", "a b.pgm", "a b.pgm", "\"a b.pgm\""},
    {"Tab", "a\tb", "a\\tb", "a\tb", "\"a\\tb\""},
    {"LineFeed", "a\nb", "a\\nb", "\"a\nb\"", "\"a\\nb\""},
    {"CarriageReturn", "a\rb", "a\\rb", "\"a\rb\"", "\"a\\rb\""},
    {"Comma", "a,b", "a,b", "\"a,b\"", "\"a,b\""},
    {"Quote", "a\"b", "a\"b", "\"a\"\"b\"", "\"a\\\"b\""},
    {"Backslash", "a\\b", "a\\\\b", "a\\b", "\"a\\\\b\""},
    {"ControlBytes", "\x01\x1f\x7f", "\x01\x1f\x7f", "\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
    {"Empty", "", "", "", "\"\""},
    // UTF-8 as it is: each length's first and last code points, those around the surrogates.
    {"Utf8",
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf"
     "\xbf",
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf"
     "\xbf",
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf"
     "\xbf",
     "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f"
     "\xbf\xbf\""},
    // Byte by byte: past U+10FFFF, lead bytes that never start one, overlong forms, surrogates,
    // a lone continuation byte and a sequence cut by the end.
    {"BeyondU10FFFF", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80",
     "\"\\udcf4\\udc90\\udc80\\udc80\""},
    {"LeadF5", "\xf5\x80\x80\x80", "\xf5\x80\x80\x80", "\xf5\x80\x80\x80",
     "\"\\udcf5\\udc80\\udc80\\udc80\""},
    {"LeadF8AndFF", "\xf8\xff", "\xf8\xff", "\xf8\xff", "\"\\udcf8\\udcff\""},
    {"OverlongTwo", "\xc0\xaf\xc1\xbf", "\xc0\xaf\xc1\xbf", "\xc0\xaf\xc1\xbf",
     "\"\\udcc0\\udcaf\\udcc1\\udcbf\""},
    {"OverlongThree", "\xe0\x9f\xbf", "\xe0\x9f\xbf", "\xe0\x9f\xbf", "\"\\udce0\\udc9f\\udcbf\""},
    {"OverlongFour", "\xf0\x8f\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf0\x8f\xbf\xbf",
     "\"\\udcf0\\udc8f\\udcbf\\udcbf\""},
    {"Surrogate", "\xed\xa0\x80", "\xed\xa0\x80", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
    {"BadContinuation", "\xc3(\xe2\x82\xc0", "\xc3(\xe2\x82\xc0", "\xc3(\xe2\x82\xc0",
     "\"\\udcc3(\\udce2\\udc82\\udcc0\""},
    {"LoneContinuation", "\x80", "\x80", "\x80", "\"\\udc80\""},
    {"CutByTheEnd", "\xf0\x9f\x98", "\xf0\x9f\x98", "\xf0\x9f\x98", "\"\\udcf0\\udc9f\\udc98\""},
};

class TextInEveryFormat : public testing::TestWithParam<TextCase> {};

TEST_P(TextInEveryFormat, IsGivenBackExactly) {
  const TextCase& c = GetParam();
  // The text stands in the middle so that the separators on both sides of it are checked, even
  // when it is empty.
  const Field fields[] = {Field::ofCount("n", 7), Field::ofText("t", c.text),
                          Field::ofPSNR("p", 48.1308)};
  const auto record = [&](RecordFormat format) {
    std::string out = "before\n";  // appended, not replaced
    appendRecord(out, format, fields);
    return out;
  };
  EXPECT_EQ(record(RecordFormat::tsv), "before\n7\t" + c.tsv + "\t48.1308\n");
  EXPECT_EQ(record(RecordFormat::csv), "before\n7," + c.csv + ",48.1308\n");
  // The count is a bare JSON number but the PSNR a string, since JSON has no number for an
  // infinite one.
  EXPECT_EQ(record(RecordFormat::jsonl),
            "before\n{\"n\":7,\"t\":" + c.json + ",\"p\":\"48.1308\"}\n");
}

// The parameter's name becomes the last part of the test's name, as in
// Records/TextInEveryFormat.IsGivenBackExactly/Tab, which a filter can pick out.
INSTANTIATE_TEST_SUITE_P(Records, TextInEveryFormat, testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Records, EachKindOfFieldInEveryFormat) {
  // Absent fields stand first, in the middle and last, where a separator is easiest to get wrong.
  // Tsv and csv keep an empty column for each, so later columns hold their places; jsonl leaves
  // the key out, with no stray comma. The low value rounds to zero at four decimals and keeps its
  // sign.
  const Field fields[] = {Field::absent("first"),
                          Field::ofPSNR("identical", INFINITY),
                          Field::ofPSNR("low", -0.00004),
                          Field::absent("middle"),
                          Field::ofCount("wide", WideSum{1, 0}),
                          Field::ofCount("zero", 0),
                          Field::absent("last")};
  const std::pair<RecordFormat, std::string> cases[] = {
      {RecordFormat::tsv, "\tinf\t-0.0000\t\t18446744073709551616\t0\t\n"},
      {RecordFormat::csv, ",inf,-0.0000,,18446744073709551616,0,\n"},
      {RecordFormat::jsonl,
       "{\"identical\":\"inf\",\"low\":\"-0.0000\",\"wide\":18446744073709551616,\"zero\":0}\n"},
  };
  for (const auto& [format, expected] : cases) {
    std::string out;
    appendRecord(out, format, fields);
    EXPECT_EQ(out, expected);
  }
  // With no fields at all a jsonl record is still a whole object and a whole line.
  std::string none;
  appendRecord(none, RecordFormat::jsonl, std::span<const Field>{});
  EXPECT_EQ(none, "{}\n");
}

TEST(Records, OnlyCsvHasAHeaderOfTheNames) {
  // A header is made from the names alone, so an absent field still gets its column, and a name
  // with a comma is quoted as a value would be.
  const Field fields[] = {Field::ofText("frame", "1"), Field::absent("y_psnr"),
                          Field::ofCount("a,b", 3)};
  EXPECT_EQ(recordHeader(RecordFormat::csv, fields), "frame,y_psnr,\"a,b\"\n");
  EXPECT_EQ(recordHeader(RecordFormat::tsv, fields), "");
  EXPECT_EQ(recordHeader(RecordFormat::jsonl, fields), "");
}

TEST(Records, PSNRPrintsAsPsnrDoes) {
  EXPECT_EQ(printedPSNR(48.13080), "48.1308");
  EXPECT_EQ(printedPSNR(22.49996), "22.5000");  // "%.4lf" rounds, it does not cut
  EXPECT_EQ(printedPSNR(INFINITY), "inf");
  // Large values are written out in full, without an exponent or grouped digits.
  EXPECT_EQ(printedPSNR(123456789.0), "123456789.0000");
}

// A summary row of one value is that value in JSON, one of several an object, one of none null
// (and no row in tsv and csv).
TEST(Records, SummaryRowsInEveryFormat) {
  // The field's own name appears in no format, because a row of one value is labelled by the row's
  // name, here "frames".
  const Field count[] = {Field::ofCount("ignored", 5)};
  // The text holds both a comma and a tab, so this one row needs the csv quoting, the tsv escape
  // and the JSON escape.
  const Field extreme[] = {Field::ofPSNR("psnr", 30), Field::ofText("test", "a,\tb"),
                           Field::ofCount("frame", 9)};
  const SummaryRow rows[] = {{"frames", count}, {"none", {}}, {"min", extreme}};
  EXPECT_EQ(summaryText(RecordFormat::tsv, rows), "frames\t5\nmin\t30.0000\ta,\\tb\t9\n");
  EXPECT_EQ(summaryText(RecordFormat::csv, rows), "frames,5\nmin,30.0000,\"a,\tb\",9\n");
  EXPECT_EQ(summaryText(RecordFormat::jsonl, rows),
            "{\"frames\":5,\"none\":null,\"min\":{\"psnr\":\"30.0000\",\"test\":\"a,\\tb\","
            "\"frame\":9}}\n");
  EXPECT_EQ(summaryText(RecordFormat::jsonl, std::span<const SummaryRow>{}), "{}\n");
}

// ---- WideSum

TEST(WideSum, AddsWithTheCarryAndPrintsEveryDigit) {
  // The largest value of one 64-bit half; adding one more to it must carry.
  const std::uint64_t max = ~std::uint64_t{0};
  struct Case {
    WideSum sum;
    const char* decimal;
  };
  // One number in the braces is the low half; two are the high half, then the low. So {1, 0} is
  // 2^64, and {1, 1000000000} is 2^64 + 10^9, whose digits draw on both halves. The last case is
  // 2^128 - 1, the largest value there is.
  const Case cases[] = {
      {WideSum{}, "0"},
      {WideSum{7}, "7"},
      {WideSum{999999999}, "999999999"},
      {WideSum{1000000000}, "1000000000"},
      {WideSum{10000000000000000000u}, "10000000000000000000"},
      {WideSum{max}, "18446744073709551615"},
      {WideSum{1, 0}, "18446744073709551616"},
      {WideSum{1, 1000000000}, "18446744074709551616"},
      {WideSum{0x4b3b4ca85a86c47a, 0x098a224000000000}, "100000000000000000000000000000000000000"},
      {WideSum{max, max}, "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sum.toDecimal(), c.decimal);
  }
  // One below the edge, so that the first addition fills the low half without a carry and the next
  // one overflows it: 2^64 - 1 + 2 is 2^64 + 1, or {1, 1}.
  WideSum sum{max - 1};
  sum.add(1);
  // The parentheses are needed: braces do not shield a comma from the preprocessor, which would
  // split the macro's argument there.
  EXPECT_EQ(sum, (WideSum{0, max}));
  sum.add(2);  // the carry into the high half
  EXPECT_EQ(sum, (WideSum{1, 1}));
  // The low halves give 1 + (2^64 - 1), which is 0 with a carry; the high halves give 1 + 2 and
  // that carry, 4.
  sum.add(WideSum{2, max});  // the low halves' carry and the high halves
  EXPECT_EQ(sum, (WideSum{4, 0}));
  // Doubles near 3 * 2^64 lie thousands apart, so the 5 is rounded away on both sides and an exact
  // comparison holds.
  EXPECT_EQ((WideSum{3, 5}.toDouble()), 3 * 18446744073709551616.0 + 5);
  EXPECT_TRUE(WideSum{}.isZero());
  // The low half is zero here, so a test of that half alone would get this wrong.
  EXPECT_FALSE((WideSum{1, 0}.isZero()));
  EXPECT_FALSE(WideSum{1}.isZero());
}

// ---- Summary

TEST(Summary, TiesGoToTheFirstValueToReachAnExtreme) {
  Summary summary;
  // The failed value takes index 0, so 30 is at 1, 20 at 2 and 40 at 3, the positions expected
  // below.
  summary.addFailed();
  // The first scored value is the minimum and the maximum at once, whatever it is.
  const Summary::Reached first = summary.add(30, 1, 1);
  EXPECT_TRUE(first.min && first.max);
  const Summary::Reached lower = summary.add(20, 1, 1);
  EXPECT_TRUE(lower.min && !lower.max);
  const Summary::Reached higher = summary.add(40, 1, 1);
  EXPECT_TRUE(!higher.min && higher.max);
  // Equalling an extreme does not count as reaching it, so a caller that notes which item holds
  // the extreme keeps the earlier one.
  const Summary::Reached tieLow = summary.add(20, 1, 1);
  const Summary::Reached tieHigh = summary.add(40, 1, 1);
  EXPECT_FALSE(tieLow.min || tieLow.max || tieHigh.min || tieHigh.max);
  EXPECT_EQ(summary.min(), 20);
  EXPECT_EQ(summary.max(), 40);
  EXPECT_EQ(summary.minAt(), 2u);  // failed values count: an index into the whole stream
  EXPECT_EQ(summary.maxAt(), 3u);
  // A tie with the very first value keeps it too.
  Summary same;
  // Two infinities compare equal, so the second is neither lower nor higher and both extremes stay
  // at index 0.
  same.add(INFINITY, 0, 4);
  same.add(INFINITY, 0, 4);
  EXPECT_EQ(same.minAt(), 0u);
  EXPECT_EQ(same.maxAt(), 0u);
}

TEST(Summary, MeanOfTheFiniteValuesAndExactSums) {
  Summary summary;
  EXPECT_FALSE(summary.hasMean());
  summary.add(INFINITY, 0, 8);
  EXPECT_FALSE(summary.hasMean());  // an identical pair has no finite value
  summary.addFailed();
  // The error sums are 0, 2^64 - 1 and 2 * 2^64 + 1, which make exactly 3 * 2^64, or {3, 0}; the
  // samples are 8 + 8 + 2^64, or {1, 16}. The values 10 and 40 need not agree with these sums, as
  // add takes them as given.
  summary.add(10, ~std::uint64_t{0}, 8);
  summary.add(40, WideSum{2, 1}, WideSum{1, 0});
  EXPECT_TRUE(summary.hasMean());
  // Only the finite values share in it: (10 + 40) / 2, though three are scored.
  EXPECT_EQ(summary.mean(), 25);
  EXPECT_EQ(summary.scored(), 3u);
  EXPECT_EQ(summary.failed(), 1u);
  EXPECT_EQ(summary.sse(), (WideSum{3, 0}));
  EXPECT_EQ(summary.samples(), (WideSum{1, 16}));
  EXPECT_EQ(summary.pooled(), psnrOfSum(WideSum{3, 0}, WideSum{1, 16}));
  EXPECT_EQ(summary.pooled(1023), psnrOfSum(WideSum{3, 0}, WideSum{1, 16}, 1023));
  // The line above would hold even if both functions ignored the argument; this one shows that it
  // changes the result.
  EXPECT_NE(summary.pooled(1023), summary.pooled());
}

// A sum whose value lies within 1e-9 of a boundary of "%.4lf", where 10 log10(65025 / MSE) in
// doubles prints the other side with glibc's log10 (16.6007): pooled, it prints the exact
// value's digits as one pair would.
TEST(Summary, PooledTakesTheExactRounding) {
  Summary summary;
  // The first arguments here, 1 and 2, are arbitrary: pooled works from the two sums, not from the
  // values.
  summary.add(1, 1000000000000, 1000000000);
  summary.add(2, 2385432128944, 1380174240);  // 3385432128944 over 2380174240 in all
  EXPECT_EQ(printedPSNR(summary.pooled()), "16.6008");
  EXPECT_EQ(printedPSNR(summary.pooled()), printedPSNR(psnrOfSum(3385432128944, 2380174240)));
}

// ---- psnr-batch's records and summary

struct PairCase {
  const char* name;
  // Only the test path varies; the reference is "r.pgm" in every case.
  std::string test;
  RecordFormat format;
  std::string record;
};

void PrintTo(const PairCase& c, std::ostream* os) {
  *os << c.name;
}

// A scored pair has a null message and no culprit. An error sum of 8 over 8 samples is a mean
// squared error of 1, and 10 log10(65025) is 48.1308.
const PairResult kScored{nullptr, Culprit::none, 48.13080, 8, 8};

// In tsv and csv the last two columns, failed and message, stay empty for a scored pair, hence the
// two separators before the line's end; jsonl drops both keys.
const PairCase kPairCases[] = {
    {"TsvPlain", "a.pgm", RecordFormat::tsv, "a.pgm\tr.pgm\t48.1308\t8\t8\t\t\n"},
    {"TsvEscapes", "a\tb\nc\rd\\e,\"f", RecordFormat::tsv,
     "a\\tb\\nc\\rd\\\\e,\"f\tr.pgm\t48.1308\t8\t8\t\t\n"},
    {"CsvPlain", "a b.pgm", RecordFormat::csv, "a b.pgm,r.pgm,48.1308,8,8,,\n"},
    {"CsvCarriageReturn", "a\rb", RecordFormat::csv, "\"a\rb\",r.pgm,48.1308,8,8,,\n"},
    {"JsonEscapes", "a\"b\\c\nd\te\x01", RecordFormat::jsonl,
     "{\"test\":\"a\\\"b\\\\c\\nd\\te\\u0001\",\"reference\":\"r.pgm\",\"psnr\":\"48.1308\","
     "\"sse\":8,\"samples\":8}\n"},
};

class PairRecords : public testing::TestWithParam<PairCase> {};

// Whole records are compared byte for byte, so a change in column order, separators or number
// format shows up here.
TEST_P(PairRecords, AreTodaysBytes) {
  const PairCase& c = GetParam();
  std::string out;
  appendPairRecord(out, c.format, c.test, "r.pgm", kScored);
  EXPECT_EQ(out, c.record);
}

INSTANTIATE_TEST_SUITE_P(Batch, PairRecords, testing::ValuesIn(kPairCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatchRecords, FailedPairNamesItsFileInEveryFormat) {
  const std::pair<Culprit, const char*> culprits[] = {
      {Culprit::test, "test"}, {Culprit::reference, "reference"}, {Culprit::sizes, "sizes"}};
  for (const auto& [culprit, name] : culprits) {
    // The three zeros must not be printed as results: a failed pair has empty psnr, sse and
    // samples columns in tsv and csv, and no such keys in jsonl.
    const PairResult failed{"PGM::readPGM: Could not open file", culprit, 0, 0, 0};
    // A std::string, because two C strings cannot be joined with +.
    const std::string n = name;
    const std::pair<RecordFormat, std::string> cases[] = {
        {RecordFormat::tsv, "t\tr\t\t\t\t" + n + "\tPGM::readPGM: Could not open file\n"},
        {RecordFormat::csv, "t,r,,,," + n + ",PGM::readPGM: Could not open file\n"},
        {RecordFormat::jsonl, "{\"test\":\"t\",\"reference\":\"r\",\"failed\":\"" + n +
                                  "\",\"message\":\"PGM::readPGM: Could not open file\"}\n"},
    };
    for (const auto& [format, expected] : cases) {
      std::string out;
      appendPairRecord(out, format, "t", "r", failed);
      EXPECT_EQ(out, expected);
    }
  }
  EXPECT_EQ(pairRecordHeader(RecordFormat::csv),
            "test,reference,psnr,sse,samples,failed,message\n");
  EXPECT_EQ(pairRecordHeader(RecordFormat::tsv), "");
  EXPECT_EQ(pairRecordHeader(RecordFormat::jsonl), "");
}

// Five pairs, one failed, one identical, two tying for the minimum and two for the maximum.
BatchSummary fivePairs() {
  // The scored pairs add up to 10 + 0 + 0 + 30 + 30 = 70 over 5 * 8 = 40 samples; c failed and
  // adds to neither. A larger error means a lower PSNR, so e and f tie for the minimum, and the
  // infinite b and d for the maximum.
  BatchSummary summary;
  summary.add("a", "ra", {nullptr, Culprit::none, psnrOfSum(10, 8), 10, 8});
  summary.add("b", "rb", {nullptr, Culprit::none, INFINITY, 0, 8});
  summary.add("c", "rc", {"x", Culprit::test, 0, 0, 0});
  summary.add("d", "rd", {nullptr, Culprit::none, INFINITY, 0, 8});
  // The comma in the name makes the csv summary quote it in the min row.
  summary.add("e,1", "re", {nullptr, Culprit::none, psnrOfSum(30, 8), 30, 8});
  summary.add("f", "rf", {nullptr, Culprit::none, psnrOfSum(30, 8), 30, 8});
  return summary;
}

TEST(BatchSummary, EveryRowInEveryFormat) {
  const BatchSummary summary = fivePairs();
  // Three values are finite, those of a, e and f, so the sum is divided by 3 and not by the 5
  // scored.
  const std::string mean = printedPSNR((psnrOfSum(10, 8) + 2 * psnrOfSum(30, 8)) / 3);
  // Pooled counts the identical pairs as well, through their samples, which the mean leaves out.
  const std::string pooled = printedPSNR(psnrOfSum(70, 40));
  const std::string min = printedPSNR(psnrOfSum(30, 8));
  // The min and max rows name the first pair to reach each extreme, e and b, not the later f and d
  // that tie with them.
  EXPECT_EQ(batchSummaryText(RecordFormat::tsv, summary),
            "scored\t5\nfailed\t1\nmean\t" + mean + "\npooled\t" + pooled + "\nmin\t" + min +
                "\te,1\tre\nmax\tinf\tb\trb\nsse\t70\nsamples\t40\n");
  EXPECT_EQ(batchSummaryText(RecordFormat::csv, summary),
            "scored,5\nfailed,1\nmean," + mean + "\npooled," + pooled + "\nmin," + min +
                ",\"e,1\",re\nmax,inf,b,rb\nsse,70\nsamples,40\n");
  EXPECT_EQ(batchSummaryText(RecordFormat::jsonl, summary),
            "{\"scored\":5,\"failed\":1,\"mean\":\"" + mean + "\",\"pooled\":\"" + pooled +
                "\",\"min\":{\"psnr\":\"" + min +
                "\",\"test\":\"e,1\",\"reference\":\"re\"},\"max\":{\"psnr\":\"inf\",\"test\":"
                "\"b\",\"reference\":\"rb\"},\"sse\":70,\"samples\":40}\n");
}

// No finite value: no mean, in every format alike (no row; null), where the other rows stand.
TEST(BatchSummary, NoMeanWhenNoValueIsFinite) {
  BatchSummary summary;
  // An error sum of 0 still pools, to an infinite PSNR, so of the value rows only the mean is
  // missing.
  summary.add("a", "r", {nullptr, Culprit::none, INFINITY, 0, 4});
  EXPECT_EQ(batchSummaryText(RecordFormat::tsv, summary),
            "scored\t1\nfailed\t0\npooled\tinf\nmin\tinf\ta\tr\nmax\tinf\ta\tr\nsse\t0\n"
            "samples\t4\n");
  EXPECT_EQ(batchSummaryText(RecordFormat::csv, summary),
            "scored,1\nfailed,0\npooled,inf\nmin,inf,a,r\nmax,inf,a,r\nsse,0\nsamples,4\n");
  EXPECT_EQ(batchSummaryText(RecordFormat::jsonl, summary),
            "{\"scored\":1,\"failed\":0,\"mean\":null,\"pooled\":\"inf\",\"min\":{\"psnr\":"
            "\"inf\",\"test\":\"a\",\"reference\":\"r\"},\"max\":{\"psnr\":\"inf\",\"test\":"
            "\"a\",\"reference\":\"r\"},\"sse\":0,\"samples\":4}\n");
}

TEST(BatchSummary, NothingScoredInEveryFormat) {
  // With nothing scored, the mean, pooled, min and max rows all go from tsv and csv, while jsonl
  // keeps their keys as null. The counts and sums are still there, as zeros.
  BatchSummary summary;
  summary.add("a", "r", {"x", Culprit::test, 0, 0, 0});
  EXPECT_EQ(batchSummaryText(RecordFormat::tsv, summary),
            "scored\t0\nfailed\t1\nsse\t0\nsamples\t0\n");
  EXPECT_EQ(batchSummaryText(RecordFormat::csv, summary), "scored,0\nfailed,1\nsse,0\nsamples,0\n");
  EXPECT_EQ(batchSummaryText(RecordFormat::jsonl, summary),
            "{\"scored\":0,\"failed\":1,\"mean\":null,\"pooled\":null,\"min\":null,\"max\":null,"
            "\"sse\":0,\"samples\":0}\n");
}

TEST(BatchSummary, SumsPast64BitsInDecimal) {
  BatchSummary summary;
  // Two of these already make 2^64, which a 64-bit sum would wrap to 0; four make 2^65.
  const std::uint64_t big = std::uint64_t{1} << 63;
  for (int i = 0; i < 4; ++i) {
    // The value 1 is arbitrary; the pooled result and the sums checked below do not depend on it.
    summary.add("a", "r", {nullptr, Culprit::none, 1, big, 1u << 30});
  }
  // 2^65 / 2^32 = 2^33.
  EXPECT_EQ(printedPSNR(summary.values.pooled()),
            printedPSNR(10.0 * std::log10(65025.0 / 8589934592.0)));
  const std::string text = batchSummaryText(RecordFormat::jsonl, summary);
  // The closing brace is part of the search, so the sums must be the last keys and end with these
  // digits.
  EXPECT_NE(text.find(",\"sse\":36893488147419103232,\"samples\":4294967296}"), std::string::npos)
      << text;
}

// ---- the numbers of the command lines, read one way by every program

// Whole numbers from 1 to the largest, digits only, up to the largest unsigned without wrapping.
TEST(Numbers, WholeNumbersFromOneToTheLargest) {
  struct Case {
    const char* text;
    // The limit is the caller's and itself allowed: 65535 is taken under 65535, and 65536 refused.
    unsigned largest;
    bool taken;
    unsigned value;
  };
  // Leading zeros are accepted, but signs, spaces and trailing letters are not. 4294967296 and
  // 4294967306 would wrap to 0 and 10 in 32 bits, and the latter would then pass as a small valid
  // number. 429496730 fits in an unsigned and is refused only for being one above its limit.
  for (const Case c :
       {Case{"1", 65535, true, 1}, Case{"65535", 65535, true, 65535},
        Case{"0000001023", 65535, true, 1023}, Case{"65536", 65535, false, 0},
        Case{"0", 65535, false, 0}, Case{"", 65535, false, 0}, Case{"-1", 65535, false, 0},
        Case{"+1", 65535, false, 0}, Case{" 1", 65535, false, 0}, Case{"1 ", 65535, false, 0},
        Case{"10x", 65535, false, 0}, Case{"99999999999999999999", 65535, false, 0},
        Case{"4294967295", 4294967295u, true, 4294967295u},
        Case{"4294967296", 4294967295u, false, 0}, Case{"4294967306", 4294967295u, false, 0},
        Case{"429496730", 429496729u, false, 0}, Case{"3", 2, false, 0}, Case{"2", 2, true, 2}}) {
    // No accepted case has the value 7, so the check below tells a result that was written from
    // one left alone.
    unsigned value = 7;
    EXPECT_EQ(parseWholeNumber(c.text, c.largest, value), c.taken) << c.text;
    EXPECT_EQ(value, c.taken ? c.value : 7u) << c.text << ": left as it was when refused";
  }
}

TEST(Numbers, FiniteNumbersAlone) {
  struct Case {
    const char* text;
    bool taken;
    double value;
  };
  // "30dB" starts with a number but does not end with it. "inf" and "nan" are spellings the C
  // library's strtod accepts, and 1e999 is too large for a double; all three are refused, as none
  // gives a finite number.
  for (const Case c : {Case{"30", true, 30}, Case{"-2.5", true, -2.5}, Case{"1e2", true, 100},
                       Case{"", false, 0}, Case{"30dB", false, 0}, Case{"inf", false, 0},
                       Case{"nan", false, 0}, Case{"1e999", false, 0}}) {
    double value = 0;
    EXPECT_EQ(parseFiniteNumber(c.text, value), c.taken) << c.text;
    // After a refusal the value is not looked at, so this test promises nothing about it, unlike
    // the one for whole numbers.
    if (c.taken) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
