#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "records.h"
#include "summary.h"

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

// A pair's record: test, reference, psnr, sse, samples, failed, message; a scored pair has no
// failed and message, a failed one no psnr, sse and samples.
std::array<Field, 7> pairFields(std::string_view test, std::string_view reference,
                                const PairResult& result);

// The line that starts psnr-batch's records (csv's header; nothing in tsv and jsonl).
std::string pairRecordHeader(RecordFormat format);

// Appends the pair's record, line feed included.
void appendPairRecord(std::string& out, RecordFormat format, std::string_view test,
                      std::string_view reference, const PairResult& result);

// psnr-batch's summary, gathered in input order: the values and the pairs of the extremes.
struct BatchSummary {
  Summary values;
  std::string minTest, minReference, maxTest, maxReference;

  void add(std::string_view test, std::string_view reference, const PairResult& result);
};

// The summary's rows, in order: scored, failed, mean, pooled, min and max (each with its test
// and reference), sse and samples.
std::string batchSummaryText(RecordFormat format, const BatchSummary& summary);
