#include "pairRecord.h"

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

}  // namespace

std::string failureMessage(const PairResult& result) {
  std::string message = result.error != nullptr ? result.error : "";
  if (result.error == kSizesDiffer) {
    char sizes[96];
    const int length =
        std::snprintf(sizes, sizeof sizes, " (test %dx%d, reference %dx%d)", result.testWidth,
                      result.testHeight, result.refWidth, result.refHeight);
    message.append(sizes, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  return message;
}

std::array<Field, 7> pairFields(std::string_view test, std::string_view reference,
                                const PairResult& result, std::string_view message) {
  const bool scored = result.error == nullptr;
  return {
      Field::ofText("test", test),
      Field::ofText("reference", reference),
      scored ? Field::ofPSNR("psnr", result.psnr) : Field::absent("psnr"),
      scored ? Field::ofCount("sse", result.sse) : Field::absent("sse"),
      scored ? Field::ofCount("samples", result.samples) : Field::absent("samples"),
      scored ? Field::absent("failed") : Field::ofText("failed", culpritName(result.culprit)),
      scored ? Field::absent("message") : Field::ofText("message", message),
  };
}

std::string pairRecordHeader(RecordFormat format) {
  return recordHeader(format, pairFields({}, {}, {}, {}));
}

void appendPairRecord(std::string& out, RecordFormat format, std::string_view test,
                      std::string_view reference, const PairResult& result) {
  const std::string message = result.error != nullptr ? failureMessage(result) : std::string();
  appendRecord(out, format, pairFields(test, reference, result, message));
}

void BatchSummary::add(std::string_view test, std::string_view reference,
                       const PairResult& result) {
  if (result.error != nullptr) {
    values.addFailed();
    return;
  }
  const Summary::Reached reached = values.add(result.psnr, result.sse, result.samples);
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
  const Field mean[] = {Field::ofPSNR("mean", values.hasMean() ? values.mean() : 0)};
  const Field pooled[] = {Field::ofPSNR("pooled", scored ? values.pooled() : 0)};
  const Field min[] = {Field::ofPSNR("psnr", values.min()), Field::ofText("test", summary.minTest),
                       Field::ofText("reference", summary.minReference)};
  const Field max[] = {Field::ofPSNR("psnr", values.max()), Field::ofText("test", summary.maxTest),
                       Field::ofText("reference", summary.maxReference)};
  const Field sse[] = {Field::ofCount("sse", values.sse())};
  const Field samples[] = {Field::ofCount("samples", values.samples())};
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
