/*
 * Turns named fields into tsv, csv or jsonl text. appendRecord and summaryText share one delimited
 * writer and one JSON writer, which pass each value on by its kind and escape text by the rules of
 * the format. Everything is appended to a string owned by the caller or returned; nothing is
 * written to a file here. The csv header, the records and the summary are separate calls, so the
 * caller sets their order and has to use the same format and field order throughout.
 */
#include "records.h"

#include <cstdio>

namespace {

// The backslash is escaped too, or a reader could not tell the two apart: a TAB becomes \t, while
// a backslash followed by the letter t becomes \\t.
void appendTsvText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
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

// Text without a special character goes out bare. Otherwise it is quoted with inner quotes
// doubled: a"b becomes "a""b".
void appendCsvText(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  out += '"';
}

}  // namespace

// The first byte sets the length and, for some values, a narrower range for the second byte; that
// range is what rules out overlong forms, surrogates and values past the last code point.
std::size_t utf8Length(std::string_view s) {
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
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes; after 0xED one above 0x9F would be a surrogate.
    low = b0 == 0xE0 ? 0xA0 : 0x80;
    high = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    // Likewise 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at most 0x8F to stay within
    // U+10FFFF.
    low = b0 == 0xF0 ? 0x90 : 0x80;
    high = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop from
  // reading past the view.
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

namespace {

void appendJsonText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const std::size_t length = utf8Length(text);
    if (length == 0) {
      out += "\\udc";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      text.remove_prefix(1);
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
      // Reached by plain ASCII and by whole multibyte sequences, whose first byte is at least 0xC2
      // and so matches none of the tests above.
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out += '"';
}

// A field's value in tsv or csv: its text escaped, a count or a PSNR in digits, or nothing.
void appendDelimitedValue(std::string& out, RecordFormat format, const Field& field) {
  switch (field.kind) {
    case Field::Kind::text:
      if (format == RecordFormat::csv) {
        appendCsvText(out, field.text);
      } else {
        appendTsvText(out, field.text);
      }
      break;
    case Field::Kind::count:
      out += field.count.toDecimal();
      break;
    case Field::Kind::psnr:
      out += printedPSNR(field.psnr);
      break;
    case Field::Kind::absent:
      break;
  }
}

// A field's value in JSON: a string, a number, or a string of the printed PSNR.
void appendJsonValue(std::string& out, const Field& field) {
  switch (field.kind) {
    case Field::Kind::text:
      appendJsonText(out, field.text);
      break;
    case Field::Kind::count:
      out += field.count.toDecimal();
      break;
    case Field::Kind::psnr:
      // Quoted because an infinite PSNR prints as inf, which is not a JSON number.
      out += '"';
      out += printedPSNR(field.psnr);
      out += '"';
      break;
    case Field::Kind::absent:
      // Reached when a summary row's only field is absent; appendJsonObject skips such fields
      // before coming here.
      out += "null";
      break;
  }
}

// The one delimited writer: the values (a leading one first, when given) separated, line feed.
void appendDelimited(std::string& out, RecordFormat format, const Field* leading,
                     std::span<const Field> fields) {
  const char separator = format == RecordFormat::csv ? ',' : '\t';
  bool first = true;
  // The flag, and not whether out is empty, decides on the separator, since out may already hold
  // earlier records. An absent field still gets its separator, so the columns stay aligned.
  const auto put = [&](const Field& field) {
    if (!first) {
      out += separator;
    }
    first = false;
    appendDelimitedValue(out, format, field);
  };
  if (leading != nullptr) {
    put(*leading);
  }
  for (const Field& field : fields) {
    put(field);
  }
  out += '\n';
}

// The one JSON writer: an object of the fields that are not absent.
void appendJsonObject(std::string& out, std::span<const Field> fields) {
  out += '{';
  bool first = true;
  for (const Field& field : fields) {
    if (field.kind == Field::Kind::absent) {
      continue;
    }
    out += first ? "" : ",";
    first = false;
    appendJsonText(out, field.name);
    out += ':';
    appendJsonValue(out, field);
  }
  out += '}';
}

}  // namespace

std::string printedPSNR(double psnr) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.4lf", psnr);
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string recordHeader(RecordFormat format, std::span<const Field> fields) {
  if (format != RecordFormat::csv) {
    return "";
  }
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += i > 0 ? "," : "";
    appendCsvText(out, fields[i].name);
  }
  return out + '\n';
}

void appendRecord(std::string& out, RecordFormat format, std::span<const Field> fields) {
  if (format == RecordFormat::jsonl) {
    appendJsonObject(out, fields);
    out += '\n';
  } else {
    appendDelimited(out, format, nullptr, fields);
  }
}

std::string summaryText(RecordFormat format, std::span<const SummaryRow> rows) {
  std::string out;
  if (format != RecordFormat::jsonl) {
    for (const SummaryRow& row : rows) {
      if (!row.fields.empty()) {
        // The row's name goes out as a leading text value, so it is escaped like any other; the
        // field's own name is left empty because the delimited writer never prints it.
        const Field name = Field::ofText({}, row.name);
        appendDelimited(out, format, &name, row.fields);
      }
    }
    return out;
  }
  out += '{';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += i > 0 ? "," : "";
    appendJsonText(out, rows[i].name);
    out += ':';
    if (rows[i].fields.empty()) {
      out += "null";
    } else if (rows[i].fields.size() == 1) {
      // A single value stands directly under the row's name and its own field name is dropped: a
      // row "frames" with one count of 300 gives "frames":300.
      appendJsonValue(out, rows[i].fields[0]);
    } else {
      appendJsonObject(out, rows[i].fields);
    }
  }
  out += "}\n";
  return out;
}
