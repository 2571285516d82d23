/*
 * Lays out pair results and the batch's summary as named fields, and leaves the writing of each
 * format to recordHeader, appendRecord and summaryText. The header and the records both take their
 * columns from pairFields, so the two agree. BatchSummary::add must see each result before
 * batchSummaryText is asked for the totals.
 */
#include "pairRecord.h"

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

}  // namespace

// A null error decides which group is filled: psnr, sse and samples, or failed and message. The
// other group is marked absent rather than dropped, so each field keeps its position.
std::array<Field, 7> pairFields(std::string_view test, std::string_view reference,
                                const PairResult& result) {
  const bool scored = result.error == nullptr;
  return {
      Field::ofText("test", test),
      Field::ofText("reference", reference),
      scored ? Field::ofPSNR("psnr", result.psnr) : Field::absent("psnr"),
      scored ? Field::ofCount("sse", result.sse) : Field::absent("sse"),
      scored ? Field::ofCount("samples", result.samples) : Field::absent("samples"),
      scored ? Field::absent("failed") : Field::ofText("failed", culpritName(result.culprit)),
      scored ? Field::absent("message") : Field::ofText("message", result.error),
  };
}

std::string pairRecordHeader(RecordFormat format) {
  // An empty result has a null error and so counts as scored; the seven names and their order are
  // the same for a failed pair.
  return recordHeader(format, pairFields({}, {}, {}));
}

void appendPairRecord(std::string& out, RecordFormat format, std::string_view test,
                      std::string_view reference, const PairResult& result) {
  appendRecord(out, format, pairFields(test, reference, result));
}

void BatchSummary::add(std::string_view test, std::string_view reference,
                       const PairResult& result) {
  if (result.error != nullptr) {
    values.addFailed();
    return;
  }
  const Summary::Reached reached = values.add(result.psnr, result.sse, result.samples);
  // The two tests are independent, as one pair can be both extremes. The paths are copied, so the
  // caller's views need not outlive the call.
  if (reached.min) {
    minTest = test;
    minReference = reference;
  }
  if (reached.max) {
    maxTest = test;
    maxReference = reference;
  }
}

std::string batchSummaryText(RecordFormat format, const BatchSummary& summary) {
  const Summary& values = summary.values;
  const bool scored = values.scored() > 0;
  const Field scoredCount[] = {Field::ofCount("scored", values.scored())};
  const Field failedCount[] = {Field::ofCount("failed", values.failed())};
  // The 0 only fills the field when there is no mean; some() then keeps it out of the row.
  const Field mean[] = {Field::ofPSNR("mean", values.hasMean() ? values.mean() : 0)};
  const Field pooled[] = {Field::ofPSNR("pooled", scored ? values.pooled() : 0)};
  const Field min[] = {Field::ofPSNR("psnr", values.min()), Field::ofText("test", summary.minTest),
                       Field::ofText("reference", summary.minReference)};
  const Field max[] = {Field::ofPSNR("psnr", values.max()), Field::ofText("test", summary.maxTest),
                       Field::ofText("reference", summary.maxReference)};
  const Field sse[] = {Field::ofCount("sse", values.sse())};
  const Field samples[] = {Field::ofCount("samples", values.samples())};
  // Gives a view onto the array passed in, which is why the fields above are named locals that
  // live until summaryText returns.
  const auto some = [](bool present, std::span<const Field> fields) {
    return present ? fields : std::span<const Field>{};
  };
  const SummaryRow rows[] = {
      {"scored", scoredCount},
      {"failed", failedCount},
      {"mean", some(values.hasMean(), mean)},
      {"pooled", some(scored, pooled)},
      {"min", some(scored, min)},
      {"max", some(scored, max)},
      {"sse", sse},
      {"samples", samples},
  };
  return summaryText(format, rows);
}
