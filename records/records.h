#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wideSum.h"

enum class RecordFormat { tsv, csv, jsonl };

// What a program says when its records, its summary's file aside, or its value could not be
// written completely.
inline constexpr char kCouldNotWriteResult[] = "Could not write the result";

// One named value of a record or of a summary row.
struct Field {
  enum class Kind { text, count, psnr, absent };

  std::string_view name;  // the csv header's name and the JSON key
  Kind kind = Kind::absent;
  std::string_view text;  // text: bytes, escaped as each format needs
  WideSum count;          // count: decimal digits, a JSON number
  double psnr = 0;        // psnr: as psnr prints it ("%.4lf", so "inf"), a JSON string

  static Field ofText(std::string_view name, std::string_view text) {
    return {name, Kind::text, text, {}, 0};
  }
  static Field ofCount(std::string_view name, WideSum count) {
    return {name, Kind::count, {}, count, 0};
  }
  static Field ofPSNR(std::string_view name, double psnr) {
    return {name, Kind::psnr, {}, {}, psnr};
  }
  // Empty in tsv and csv, left out of JSON.
  static Field absent(std::string_view name) { return {name, Kind::absent, {}, {}, 0}; }
};

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0; `s` is not empty.
std::size_t utf8Length(std::string_view s);

// The PSNR as psnr prints it: "%.4lf", so "inf" for identical images.
std::string printedPSNR(double psnr);

// The line that starts a csv output, the fields' names with a line feed; "" in tsv and jsonl.
std::string recordHeader(RecordFormat format, std::span<const Field> fields);

// Appends one record, line feed included: in tsv and csv the fields' values in order, in jsonl
// an object of the fields that are not absent. Text is bytes, written so that each is given back
// exactly: tsv escapes backslash, TAB, LF and CR as \\ \t \n \r; csv quotes a field holding a
// comma, a quote, CR or LF and doubles its quotes; jsonl writes valid UTF-8 as it is, escapes
// quote, backslash and control bytes, and writes each byte 0xXY of an invalid sequence as \udcXY
// (Python's surrogateescape: os.fsencode of the string gives the bytes back). Other bytes are
// written as they are.
void appendRecord(std::string& out, RecordFormat format, std::span<const Field> fields);

// One figure of a summary: its name and its values; no values when there is none of it.
struct SummaryRow {
  std::string_view name;
  std::span<const Field> fields;
};

// A summary in the records' format: in tsv and csv a row per figure (its name, then its values;
// no row for a figure there is none of), in jsonl one object with a key per figure whose value
// is its one value, an object of its values when it has several, or null when there is none.
std::string summaryText(RecordFormat format, std::span<const SummaryRow> rows);
