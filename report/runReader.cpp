#include "runReader.h"

#include <cmath>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <span>

#include "computePSNR.h"

namespace report {
namespace {

namespace msg = report_messages;

constexpr std::size_t kMaxRecord = std::size_t{1} << 20;
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

// The lines of a stream, each without its line end, never holding more than one record's worth:
// a line longer than kMaxRecord is refused as soon as that much of it has been read.
class LineSource {
 public:
  explicit LineSource(std::FILE* file) : file_(file) {}

  // True with the next line in `line`; false at the end, or with `error` set.
  bool next(std::string_view& line, const char*& error) {
    for (;;) {
      const std::size_t end = buffer_.find('\n', scanned_);
      // The line so far, whole or not.
      if ((end != std::string::npos ? end : buffer_.size()) - start_ > kMaxRecord) {
        ++number_;
        error = msg::kLineTooLong;
        return false;
      }
      if (end != std::string::npos) {
        line = std::string_view(buffer_).substr(start_, end - start_);
        start_ = scanned_ = end + 1;
        ++number_;
        return true;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (start_ < buffer_.size()) {
          ++number_;
          error = msg::kNoLineEnd;
        }
        return false;
      }
      // What was handed out is given up before reading on.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      const std::size_t held = buffer_.size();
      buffer_.resize(held + kReadPiece);
      const std::size_t got = std::fread(buffer_.data() + held, 1, kReadPiece, file_);
      buffer_.resize(held + got);
      if (got < kReadPiece) {
        if (std::ferror(file_)) {
          ++number_;
          error = msg::kCouldNotRead;
          return false;
        }
        ended_ = true;
      }
    }
  }

  std::uint64_t number() const { return number_; }

 private:
  std::FILE* file_;
  std::string buffer_;
  std::size_t start_ = 0, scanned_ = 0;
  std::uint64_t number_ = 0;
  bool ended_ = false;
};

// A record's fields in the order of its shape's columns; absent ones empty.
struct Fields {
  std::vector<std::string> text;
};

constexpr const char* kBatchColumns[] = {"test",    "reference", "psnr",   "sse",
                                         "samples", "failed",    "message"};
constexpr const char* kVideoColumns[] = {"frame", "y_psnr",    "y_sse",  "y_samples", "u_psnr",
                                         "u_sse", "u_samples", "v_psnr", "v_sse",     "v_samples",
                                         "psnr",  "sse",       "samples"};
constexpr std::size_t kBatchFields = std::size(kBatchColumns);
constexpr std::size_t kVideoFields = std::size(kVideoColumns);

bool isCountColumn(std::string_view name) {
  return name == "frame" || name.ends_with("sse") || name.ends_with("samples");
}

// ---- tsv: fields split at TAB, \\ \t \n \r undone.
const char* splitTsv(std::string_view line, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\') {
      const char e = i + 1 < line.size() ? line[++i] : '\0';
      const char* const from = "\\tnr";
      const char* const to = "\\\t\n\r";
      const char* const at = e != '\0' ? std::strchr(from, e) : nullptr;
      if (at == nullptr) {
        return msg::kBadEscape;
      }
      fields.back() += to[at - from];
    } else {
      fields.back() += c;
    }
  }
  return nullptr;
}

// ---- csv, RFC 4180: a quoted field may hold commas, doubled quotes and line ends, so a record
// may go on over the next lines; a lone CR before the line feed ends the line.
const char* splitCsv(LineSource& lines, std::string_view first, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  std::string_view line = first;
  std::size_t held = 0;
  bool quoted = false;
  bool afterQuote = false;  // a quoted field has closed: only a comma or the end may follow
  for (;;) {
    held += line.size() + 1;
    // A CR that ends the line is part of its line end, unless a quoted field holds it.
    const bool lineEndCr = !line.empty() && line.back() == '\r';
    for (std::size_t i = 0; i < line.size() - (lineEndCr ? 1 : 0); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c != '"') {
          fields.back() += c;
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          fields.back() += '"';
          ++i;
        } else {
          quoted = false;
          afterQuote = true;
        }
      } else if (c == ',') {
        fields.emplace_back();
        afterQuote = false;
      } else if (c == '"' && fields.back().empty() && !afterQuote) {
        quoted = true;
      } else if (c == '"' || afterQuote) {
        return msg::kBadQuote;
      } else {
        fields.back() += c;
      }
    }
    if (lineEndCr && quoted) {
      fields.back() += '\r';
    }
    if (!quoted) {
      return nullptr;
    }
    const char* error = nullptr;
    if (held > kMaxRecord) {
      return msg::kLineTooLong;
    }
    if (!lines.next(line, error)) {
      return error != nullptr && error != msg::kNoLineEnd ? error : msg::kUnclosedQuote;
    }
    fields.back() += '\n';
  }
}

// ---- jsonl: one flat object a line, read by nlohmann's SAX parser so that a count of any size
// keeps its digits and nothing is built but the fields.

// Every key of either shape: psnr-batch's columns, then psnr-video's own.
constexpr std::string_view kKeys[] = {
    "test",  "reference", "psnr",   "sse",   "samples",   "failed", "message", "frame",    "y_psnr",
    "y_sse", "y_samples", "u_psnr", "u_sse", "u_samples", "v_psnr", "v_sse",   "v_samples"};
constexpr std::size_t kKeyCount = std::size(kKeys);
constexpr std::size_t kFrameKey = 7;
// Where each shape's columns are among the keys.
constexpr std::size_t kBatchKeys[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::size_t kVideoKeys[] = {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 2, 3, 4};

class FlatObject : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string values[kKeyCount];
  bool numbers[kKeyCount] = {};
  std::uint32_t seen = 0;  // a bit per key
  const char* error = nullptr;

  void clear() {
    seen = 0;
    error = nullptr;
    depth_ = 0;
  }

  bool null() override { return fail(msg::kNotFlat); }
  bool boolean(bool) override { return fail(msg::kNotFlat); }
  bool number_integer(number_integer_t) override { return notACount(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (!inObject()) {
      return false;
    }
    char text[24];
    const int length =
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    values[key_].assign(text, static_cast<std::size_t>(length));
    numbers[key_] = true;
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    // A whole number past 2^64 comes here too, with its digits.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return notACount();
    }
    return put(text, true);
  }
  bool string(string_t& value) override { return put(value, false); }
  bool binary(binary_t&) override { return fail(msg::kNotFlat); }
  bool start_object(std::size_t) override { return ++depth_ == 1 ? true : fail(msg::kNotFlat); }
  bool key(string_t& name) override {
    std::size_t k = 0;
    while (k < kKeyCount && name != kKeys[k]) {
      ++k;
    }
    if (k == kKeyCount) {
      return fail(msg::kUnknownKey);
    }
    if ((seen >> k & 1) != 0) {
      return fail(msg::kDuplicateKey);
    }
    seen |= std::uint32_t{1} << k;
    key_ = k;
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override {
    return fail(depth_ == 0 ? msg::kBadJson : msg::kNotFlat);
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail(msg::kBadJson);
  }

 private:
  int depth_ = 0;
  std::size_t key_ = 0;
  bool inObject() { return depth_ == 1 ? true : fail(msg::kBadJson); }
  // A negative or fractional number: wrong as a count, and wrong in place of a string.
  bool notACount() {
    return fail(depth_ == 1 && !isCountColumn(kKeys[key_]) ? msg::kNotFlat : msg::kBadCount);
  }
  bool fail(const char* why) {
    error = error != nullptr ? error : why;
    return false;
  }
  bool put(const std::string& value, bool number) {
    if (!inObject()) {
      return false;
    }
    values[key_] = value;
    numbers[key_] = number;
    return true;
  }
};

// psnr-batch writes each byte of a path that is not UTF-8 as a lone low surrogate (\udcXY), which
// JSON parsers refuse: here it becomes U+FFFD, as the page would show the byte anyway.
std::string withLoneSurrogatesReplaced(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // A backslash stands only inside a string in JSON: where else one stands, the line is refused
  // with or without the change.
  bool afterHigh = false;  // the escape just before was a high surrogate
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '\\') {
      afterHigh = false;
      out += c;
      continue;
    }
    const std::string_view escape = line.substr(i, 6);
    const auto lower = [](char x) { return static_cast<char>(x | 0x20); };
    const bool unicode = escape.size() == 6 && escape[1] == 'u';
    // lower() makes a NUL a space, which neither list holds.
    const bool surrogate =
        unicode && lower(escape[2]) == 'd' && std::strchr("89abcdef", lower(escape[3])) != nullptr;
    const bool high = surrogate && std::strchr("89ab", lower(escape[3])) != nullptr;
    if (surrogate && !high && !afterHigh) {
      out += "\\ufffd";
    } else {
      out.append(escape.substr(0, unicode ? 6 : 2));
    }
    afterHigh = high;
    i += unicode ? 5 : 1;
  }
  return out;
}

const char* splitJson(std::string_view line, FlatObject& object, Fields& fields, RunKind& kind,
                      bool first) {
  object.clear();
  // The copy is made only where an escape may need it.
  const bool escapes = line.find("\\u") != std::string_view::npos;
  const std::string replaced = escapes ? withLoneSurrogatesReplaced(line) : std::string();
  const std::string_view text = escapes ? std::string_view(replaced) : line;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &object);
  if (!parsed || object.error != nullptr) {
    return object.error != nullptr ? object.error : msg::kBadJson;
  }
  const bool video = (object.seen >> kFrameKey & 1) != 0;
  const bool batch = (object.seen & 1) != 0;
  if (video == batch) {
    return msg::kUnknownShape;
  }
  const RunKind shape = video ? RunKind::video : RunKind::batch;
  if (!first && shape != kind) {
    return msg::kMixedFormats;
  }
  kind = shape;
  const auto keys =
      video ? std::span<const std::size_t>(kVideoKeys) : std::span<const std::size_t>(kBatchKeys);
  std::uint32_t mine = 0;
  for (const std::size_t k : keys) {
    mine |= std::uint32_t{1} << k;
  }
  if ((object.seen & ~mine) != 0) {
    return msg::kUnknownKey;
  }
  fields.text.resize(keys.size());
  for (std::size_t column = 0; column < keys.size(); ++column) {
    const std::size_t k = keys[column];
    if ((object.seen >> k & 1) == 0) {
      fields.text[column].clear();
    } else if (object.numbers[k] != isCountColumn(kKeys[k])) {
      return isCountColumn(kKeys[k]) ? msg::kBadCount : msg::kNotFlat;
    } else {
      fields.text[column].swap(object.values[k]);
    }
  }
  return nullptr;
}

// ---- The checks every format's fields go through.

bool parseWide(std::string_view text, WideSum& value) {
  if (text.empty() || text.size() > 39) {
    return false;
  }
  value = WideSum();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    // value = value * 10 + digit in 64-bit halves (no 128-bit type on 32-bit targets), refused
    // past 2^128 - 1.
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    const std::uint64_t lowLow = (value.low & 0xFFFFFFFFu) * 10 + digit;
    const std::uint64_t lowHigh = (value.low >> 32) * 10 + (lowLow >> 32);
    const std::uint64_t carry = lowHigh >> 32;
    if (value.high > (UINT64_MAX - carry) / 10) {
      return false;
    }
    value.high = value.high * 10 + carry;
    value.low = (lowHigh << 32) | (lowLow & 0xFFFFFFFFu);
  }
  return true;
}

// The printed PSNR in units of 1e-4 dB ("inf" as kInfinite).
std::int64_t valueOfPrinted(std::string_view text) {
  if (text == "inf") {
    return kInfinite;
  }
  const bool negative = !text.empty() && text[0] == '-';
  std::int64_t value = 0;
  for (const char c : text.substr(negative ? 1 : 0)) {
    if (c != '.') {
      value = value * 10 + (c - '0');
    }
  }
  return negative ? -value : value;
}

class RunBuilder {
 public:
  RunBuilder(Run& run, unsigned peak) : run_(run), peak_(peak) {}

  const char* add(const std::vector<std::string>& fields) {
    return run_.kind == RunKind::batch ? addBatch(fields) : addVideo(fields);
  }

 private:
  Run& run_;
  unsigned peak_;
  bool any_ = false;

  // One plane's psnr, sse and samples; `empty` when all three are, if that is allowed.
  const char* plane(const std::string* triple, unsigned peak, WideSum& sse, WideSum& samples,
                    double& psnr, bool& empty) {
    empty = triple[0].empty() && triple[1].empty() && triple[2].empty();
    if (empty) {
      return nullptr;
    }
    if (triple[0].empty() || triple[1].empty() || triple[2].empty()) {
      return msg::kPartialValue;
    }
    if (!parseWide(triple[1], sse) || !parseWide(triple[2], samples)) {
      return msg::kBadCount;
    }
    if (samples.isZero()) {
      return msg::kNoSamples;
    }
    psnr = psnrOfSum(sse, samples, peak);
    if (printedPSNR(psnr) != triple[0]) {
      return msg::kBadPsnr;
    }
    return nullptr;
  }

  void count(int p, double psnr, const WideSum& sse, const WideSum& samples,
             std::string_view text) {
    run_.summary[p].add(psnr, sse, samples);
    run_.values[p].push_back(valueOfPrinted(text));
    run_.psnr[p].push_back(psnr);
  }

  const char* addBatch(const std::vector<std::string>& f) {
    if (f[0].empty() || f[1].empty()) {
      return msg::kNoPair;  // psnr-batch refuses an empty path in its list
    }
    WideSum sse, samples;
    double psnr = 0;
    bool empty = false;
    if (const char* error = plane(&f[2], 255, sse, samples, psnr, empty)) {
      return error;
    }
    const bool failed = !f[5].empty();
    if (failed == !empty || failed != !f[6].empty() ||
        (failed && f[5] != "test" && f[5] != "reference" && f[5] != "sizes")) {
      return msg::kBadFailure;
    }
    if (failed) {
      run_.failedIndex.push_back(run_.values[kAll].size());
      run_.failures.push_back(f[5] + ": " + f[6]);
      run_.summary[kAll].addFailed();
      run_.values[kAll].push_back(kNone);
      run_.psnr[kAll].push_back(NAN);
    } else {
      count(kAll, psnr, sse, samples, f[2]);
    }
    run_.tests.push_back(f[0]);
    run_.references.push_back(f[1]);
    return nullptr;
  }

  const char* addVideo(const std::vector<std::string>& f) {
    WideSum frame;
    if (!parseWide(f[0], frame) || frame.high != 0 ||
        (!run_.frames.empty() && frame.low <= run_.frames.back())) {
      return msg::kBadFrame;
    }
    WideSum sse[kPlanes], samples[kPlanes];
    double psnr[kPlanes] = {};
    bool empty[kPlanes] = {};
    for (int p = 0; p < kPlanes; ++p) {
      if (const char* error = plane(&f[1 + 3 * p], peak_, sse[p], samples[p], psnr[p], empty[p])) {
        return error;
      }
    }
    if (empty[kY] || empty[kAll]) {
      return empty[kY] ? msg::kNoLuma : msg::kPartialValue;
    }
    const bool chroma = !empty[kU];
    if (empty[kU] != empty[kV] || (any_ && chroma != run_.chroma)) {
      return msg::kChromaMixed;
    }
    WideSum planeSse = sse[kY], planeSamples = samples[kY];
    if (chroma) {
      planeSse.add(sse[kU]);
      planeSse.add(sse[kV]);
      planeSamples.add(samples[kU]);
      planeSamples.add(samples[kV]);
    }
    if (planeSse != sse[kAll] || planeSamples != samples[kAll]) {
      return msg::kPlanesDisagree;
    }
    any_ = true;
    run_.chroma = chroma;
    for (int p = 0; p < kPlanes; ++p) {
      if (!empty[p]) {
        count(p, psnr[p], sse[p], samples[p], f[1 + 3 * p]);
      }
    }
    run_.frames.push_back(frame.low);
    return nullptr;
  }
};

const char* readRecords(std::FILE* file, const ReadOptions& options, Run& run,
                        std::uint64_t& lineNumber) {
  LineSource lines(file);
  RunBuilder builder(run, options.peak);
  InputFormat format = options.format;
  Fields fields;
  FlatObject object;
  std::string_view line;
  const char* error = nullptr;
  bool first = true;
  while (lines.next(line, error)) {
    lineNumber = lines.number();
    if (line.empty() || line == "\r") {
      return msg::kEmptyLine;
    }
    if (format == InputFormat::detect) {
      format = line[0] == '{' || line[0] == '['       ? InputFormat::jsonl
               : line.find('\t') == std::string::npos ? InputFormat::csv
                                                      : InputFormat::tsv;
    }
    if (format == InputFormat::csv && first) {
      std::string_view header = line;
      if (header.back() == '\r') {
        header.remove_suffix(1);
      }
      const auto joined = [](std::span<const char* const> columns) {
        std::string out;
        for (const char* column : columns) {
          out += out.empty() ? "" : ",";
          out += column;
        }
        return out;
      };
      if (header == joined(kBatchColumns)) {
        run.kind = RunKind::batch;
      } else if (header == joined(kVideoColumns)) {
        run.kind = RunKind::video;
      } else {
        return msg::kUnknownHeader;
      }
      first = false;
      continue;
    }
    if (format == InputFormat::jsonl) {
      if (const char* bad = splitJson(line, object, fields, run.kind, first)) {
        return bad;
      }
    } else {
      if (const char* bad = format == InputFormat::csv ? splitCsv(lines, line, fields.text)
                                                       : splitTsv(line, fields.text)) {
        return bad;
      }
      const std::size_t n = fields.text.size();
      if (format == InputFormat::tsv && first) {
        if (n != kBatchFields && n != kVideoFields) {
          return msg::kUnknownShape;
        }
        run.kind = n == kBatchFields ? RunKind::batch : RunKind::video;
      }
      if (n != (run.kind == RunKind::batch ? kBatchFields : kVideoFields)) {
        return msg::kFieldCount;
      }
    }
    first = false;
    if (const char* bad = builder.add(fields.text)) {
      return bad;
    }
  }
  if (error != nullptr) {
    lineNumber = lines.number();
  }
  return error;
}

}  // namespace

const char* readRun(std::FILE* file, const ReadOptions& options, Run& run,
                    std::uint64_t& line) noexcept {
  line = 0;
  try {
    return readRecords(file, options, run, line);
  } catch (const std::bad_alloc&) {
    return msg::kOutOfMemory;
  } catch (...) {
    return msg::kBadJson;  // nlohmann's only other throw, on input it cannot decode
  }
}

}  // namespace report
