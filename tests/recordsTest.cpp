// The record formats, the summary of a stream of values, and psnr-batch's records and summary.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "computePSNR.h"
#include "pairRecord.h"
#include "records.h"
#include "summary.h"

using namespace std::string_literals;

namespace {

struct RecordCase {
  const char* name;
  std::string test;
  RecordFormat format;
  std::string record;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

const PairResult kScored{nullptr, Culprit::none, 48.13080, 8, 8};

const RecordCase kRecordCases[] = {
    {"TsvPlain", "a.pgm", RecordFormat::tsv, "a.pgm\tr.pgm\t48.1308\t8\t8\t\t\n"},
    {"TsvEscapes", "a\tb\nc\rd\\e,\"f", RecordFormat::tsv,
     "a\\tb\\nc\\rd\\\\e,\"f\tr.pgm\t48.1308\t8\t8\t\t\n"},
    {"TsvRawBytes", "\xff\xc3\xa9", RecordFormat::tsv, "\xff\xc3\xa9\tr.pgm\t48.1308\t8\t8\t\t\n"},
    {"CsvPlain", "a b.pgm", RecordFormat::csv, "a b.pgm,r.pgm,48.1308,8,8,,\n"},
    {"CsvComma", "a,b", RecordFormat::csv, "\"a,b\",r.pgm,48.1308,8,8,,\n"},
    {"CsvQuote", "a\"b", RecordFormat::csv, "\"a\"\"b\",r.pgm,48.1308,8,8,,\n"},
    {"CsvNewlines", "a\nb\rc", RecordFormat::csv, "\"a\nb\rc\",r.pgm,48.1308,8,8,,\n"},
    {"CsvTabAndBytesRaw", "a\tb\xff", RecordFormat::csv, "a\tb\xff,r.pgm,48.1308,8,8,,\n"},
    {"JsonEscapes", "a\"b\\c\nd\te\x01", RecordFormat::jsonl,
     "{\"test\":\"a\\\"b\\\\c\\nd\\te\\u0001\",\"reference\":\"r.pgm\",\"psnr\":\"48.1308\","
     "\"sse\":8,\"samples\":8}\n"},
    {"JsonUtf8AsItIs", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", RecordFormat::jsonl,
     "{\"test\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"reference\":\"r.pgm\",\"psnr\":"
     "\"48.1308\",\"sse\":8,\"samples\":8}\n"},
    // A lone byte, a cut sequence, an overlong form and an encoded surrogate: byte by byte.
    {"JsonInvalidBytesSurrogateEscaped", "\xff\xc3(\xc0\xaf\xed\xa0\x80", RecordFormat::jsonl,
     "{\"test\":\"\\udcff\\udcc3(\\udcc0\\udcaf\\udced\\udca0\\udc80\",\"reference\":\"r.pgm\","
     "\"psnr\":\"48.1308\",\"sse\":8,\"samples\":8}\n"},
};

class RecordFormats : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordFormats, WritePathsSoThatTheyReadBack) {
  const RecordCase& c = GetParam();
  std::string out;
  appendPairRecord(out, c.format, c.test, "r.pgm", kScored);
  EXPECT_EQ(out, c.record);
}

INSTANTIATE_TEST_SUITE_P(Batch, RecordFormats, testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatchRecords, FailedPairNamesItsFileInEveryFormat) {
  const PairResult failed{"PGM::readPGM: Could not open file", Culprit::reference, 0, 0, 0};
  const std::pair<RecordFormat, std::string> cases[] = {
      {RecordFormat::tsv, "t\tr\t\t\t\treference\tPGM::readPGM: Could not open file\n"},
      {RecordFormat::csv, "t,r,,,,reference,PGM::readPGM: Could not open file\n"},
      {RecordFormat::jsonl,
       "{\"test\":\"t\",\"reference\":\"r\",\"failed\":\"reference\",\"message\":\"PGM::readPGM: "
       "Could not open file\"}\n"},
  };
  for (const auto& [format, expected] : cases) {
    std::string out;
    appendPairRecord(out, format, "t", "r", failed);
    EXPECT_EQ(out, expected);
  }
}

// ---- the summary

TEST(BatchSummary, PoolsExactSumsAndKeepsTheFirstExtremes) {
  BatchSummary summary;
  summary.add("a", "ra", {nullptr, Culprit::none, psnrOfSum(10, 8), 10, 8});
  summary.add("b", "rb", {nullptr, Culprit::none, INFINITY, 0, 8});
  summary.add("c", "rc", {"x", Culprit::test, 0, 0, 0});
  summary.add("d", "rd", {nullptr, Culprit::none, psnrOfSum(10, 8), 10, 8});
  summary.add("e", "re", {nullptr, Culprit::none, psnrOfSum(30, 8), 30, 8});
  EXPECT_EQ(summary.values.scored(), 4u);
  EXPECT_EQ(summary.values.failed(), 1u);
  EXPECT_EQ(batchSummaryText(RecordFormat::tsv, summary),
            "scored\t4\nfailed\t1\nmean\t" +
                printedPSNR((2 * psnrOfSum(10, 8) + psnrOfSum(30, 8)) / 3) + "\npooled\t" +
                printedPSNR(psnrOfSum(50, 32)) + "\nmin\t" + printedPSNR(psnrOfSum(30, 8)) +
                "\te\tre\nmax\tinf\tb\trb\nsse\t50\nsamples\t32\n");
}

TEST(BatchSummary, PoolsPast64Bits) {
  BatchSummary summary;
  const std::uint64_t big = std::uint64_t{1} << 63;
  for (int i = 0; i < 4; ++i) {
    summary.add("a", "r", {nullptr, Culprit::none, 1, big, 1u << 30});
  }
  // 2^65 / 2^32 = 2^33.
  EXPECT_EQ(printedPSNR(summary.values.pooled()),
            printedPSNR(10.0 * std::log10(65025.0 / 8589934592.0)));
}

TEST(BatchSummary, JsonHasNullsWhenNothingScored) {
  BatchSummary summary;
  summary.add("a", "r", {"x", Culprit::test, 0, 0, 0});
  EXPECT_EQ(batchSummaryText(RecordFormat::jsonl, summary),
            "{\"scored\":0,\"failed\":1,\"mean\":null,\"pooled\":null,\"min\":null,\"max\":null,"
            "\"sse\":0,\"samples\":0}\n");
}

}  // namespace
