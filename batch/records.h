#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class RecordFormat { tsv, csv, jsonl };

// Which file a failed pair's message belongs to.
enum class Culprit { none, test, reference, sizes };

// What scoring one pair gave: a value with its exact sum and count, or a message.
struct PairResult {
  const char* error = nullptr;  // null: scored
  Culprit culprit = Culprit::none;
  double psnr = 0;
  std::uint64_t sse = 0;
  std::uint64_t samples = 0;
  int openErrno = 0;  // the failed open's errno, when the message is that the file could not open
  // Both shapes, when the sizes differ.
  int testWidth = 0, testHeight = 0, refWidth = 0, refHeight = 0;
};

// An unsigned sum of 128 bits: the squared errors of ten million large pairs pass 2^64.
struct WideSum {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  void add(std::uint64_t value) {
    low += value;
    high += low < value ? 1 : 0;
  }
  double toDouble() const {
    return static_cast<double>(high) * 18446744073709551616.0 + static_cast<double>(low);
  }
};

// What the summary reports, gathered in input order.
struct BatchSummary {
  std::uint64_t scored = 0;
  std::uint64_t failed = 0;
  std::uint64_t finite = 0;  // scored pairs whose PSNR is finite
  double finiteSum = 0;
  WideSum sse;
  WideSum samples;
  double min = 0;
  double max = 0;
  std::string minTest, minReference, maxTest, maxReference;

  void add(std::string_view test, std::string_view reference, const PairResult& result);
};

// The PSNR as psnr prints it: "%.4lf", so "inf" for identical images.
std::string printedPSNR(double psnr);

// Mean of the finite values, and 10 log10(255^2 sum N / sum SSE); only when scored > 0 (and
// finite > 0 for the mean).
double meanPSNR(const BatchSummary& summary);
double pooledPSNR(const BatchSummary& summary);

// The line that starts a csv output (the other formats have none), with its line feed.
std::string recordHeader(RecordFormat format);

// Appends one record for the pair, line feed included. Paths are bytes, written so that each is
// given back exactly: tsv escapes backslash, TAB, LF and CR as \\ \t \n \r; csv quotes a field
// holding a comma, a quote, CR or LF and doubles its quotes; jsonl writes valid UTF-8 as it is
// and each byte 0xXY of an invalid sequence as \udcXY (Python's surrogateescape: os.fsencode of
// the string gives the bytes back). Other bytes are written as they are.
void appendRecord(std::string& out, RecordFormat format, std::string_view test,
                  std::string_view reference, const PairResult& result);

// The summary in the records' format: tsv and csv a row per figure, jsonl one JSON object.
std::string summaryText(RecordFormat format, const BatchSummary& summary);
