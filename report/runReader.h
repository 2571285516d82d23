#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "summary.h"
#include "wideSum.h"

// The records of one run of psnr-batch or psnr-video, read back for the page.
namespace report {

// The messages of a run that cannot be read; the program prints them after the file's name and
// the line's number, and exits with its usage status.
namespace report_messages {
inline constexpr char kCouldNotRead[] = "could not read the records";
inline constexpr char kLineTooLong[] = "a record longer than 1 MiB";
inline constexpr char kNoLineEnd[] = "the last record has no line end (cut short?)";
inline constexpr char kEmptyLine[] = "an empty line";
inline constexpr char kUnknownShape[] =
    "neither a psnr-batch nor a psnr-video record (7 or 13 tab-separated fields, a csv header "
    "line, or a JSON object)";
inline constexpr char kMixedFormats[] = "a record of another format or shape than the first";
inline constexpr char kUnknownHeader[] = "a csv header of neither psnr-batch nor psnr-video";
inline constexpr char kFieldCount[] = "the wrong number of fields";
inline constexpr char kUnclosedQuote[] = "a quoted csv field that never closes";
inline constexpr char kBadQuote[] =
    "a quote inside an unquoted csv field, or text after a closing quote";
inline constexpr char kBadEscape[] = "a backslash that starts no escape (\\\\ \\t \\n \\r)";
inline constexpr char kBadJson[] = "not a JSON object";
inline constexpr char kNotFlat[] = "a JSON value that is neither a string nor a whole number";
inline constexpr char kDuplicateKey[] = "a key given twice";
inline constexpr char kUnknownKey[] = "a key that no record has";
inline constexpr char kBadCount[] = "sse or samples is not a whole number below 2^128";
inline constexpr char kNoSamples[] = "samples is 0";
inline constexpr char kBadPsnr[] =
    "psnr is not the value of its sse and samples as the tools print it (for psnr-video records "
    "of more than 8 bits: --peak)";
inline constexpr char kPartialValue[] = "psnr, sse and samples are not all given, or not all empty";
inline constexpr char kBadFailure[] =
    "a record neither scored nor failed (failed: test, reference or sizes, with a message)";
inline constexpr char kNoPair[] = "a psnr-batch record without its test or reference path";
inline constexpr char kBadFrame[] = "frame is not a whole number above the one before";
inline constexpr char kPlanesDisagree[] = "sse or samples is not the sum of the planes'";
inline constexpr char kNoLuma[] = "a psnr-video record without y_psnr, y_sse and y_samples";
inline constexpr char kChromaMixed[] = "u or v given in some records and not in others";
inline constexpr char kOutOfMemory[] = "not enough memory for the records";
}  // namespace report_messages

enum class RunKind { batch, video };

// The record formats the tools write; `detect` tells them apart by the first record.
enum class InputFormat { detect, tsv, csv, jsonl };

// Planes of a video record, then the value over all of them; a batch record has `all` only.
enum Plane : int { kY = 0, kU = 1, kV = 2, kAll = 3, kPlanes = 4 };

// One plane's value of a record as the chart draws it: the printed PSNR in units of 1e-4 dB,
// exact on every platform; kInfinite for identical samples, kNone for a failed pair.
inline constexpr std::int64_t kInfinite = INT64_MAX;
inline constexpr std::int64_t kNone = INT64_MIN;

struct Run {
  std::string label;
  RunKind kind = RunKind::batch;
  bool chroma = false;                         // video records with u and v planes
  std::vector<std::int64_t> values[kPlanes];   // per record; batch runs fill kAll only
  std::vector<double> psnr[kPlanes];           // the exact double behind each value, for ordering
  std::vector<std::uint64_t> frames;           // video: each record's frame
  std::vector<std::string> tests, references;  // batch: each record's pair
  std::vector<std::size_t> failedIndex;        // batch: records that failed, with why
  std::vector<std::string> failures;
  Summary summary[kPlanes];  // as the tools gather theirs: min and max name the first to reach them
  std::size_t records() const { return values[kAll].size(); }
};

struct ReadOptions {
  InputFormat format = InputFormat::detect;
  unsigned peak = 255;  // of psnr-video records, which do not carry it
};

// Reads every record of `file` into `run` (its label set already). Null on success; else the
// message, with the number of the line the bad record starts on in `line`.
const char* readRun(std::FILE* file, const ReadOptions& options, Run& run,
                    std::uint64_t& line) noexcept;

}  // namespace report
