/*
 * Turns the command line into a VideoOptions in one pass over the arguments, then checks what only
 * the whole line can show, such as the number of sequences. The first error ends the parse and its
 * message is returned, with the options before it already stored. The sequence names are kept as
 * pointers into argv, so argv must outlive the options.
 */
#include <cstring>

#include "options.h"
#include "video.h"

namespace {

// [PLANE:]DB into the options; false when malformed.
bool parseThreshold(const char* text, VideoOptions& options) {
  // The order is that of thresholdPlane: "u:38.5" matches index 1, and "38.5" is left to parse.
  static constexpr const char* kPlanes[] = {"y:", "u:", "v:", "all:"};
  // Set anew on each call, so that "y:40" followed by a later plain "38" gates all planes, not Y.
  options.thresholdPlane = 3;
  for (unsigned plane = 0; plane < 4; ++plane) {
    const std::size_t length = std::strlen(kPlanes[plane]);
    if (std::strncmp(text, kPlanes[plane], length) == 0) {
      options.thresholdPlane = plane;
      text += length;
      break;
    }
  }
  if (!parseFiniteNumber(text, options.failBelow)) {
    return false;
  }
  options.hasThreshold = true;
  return true;
}

}  // namespace

const char* parseVideoOptions(int argc, char** argv, VideoOptions& options) {
  using namespace video_run_messages;
  bool optionsEnded = false;
  int sequences = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" counts as a sequence, and after "--" so does a name that starts with a dash.
    if (optionsEnded || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
      if (sequences == 2) {
        return kTwoSequences;
      }
      (sequences++ == 0 ? options.test : options.reference) = arg;
      continue;
    }
    bool missing = false;
    unsigned number = 0;
    if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options.help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      options.version = true;
    } else if (const char* format = optionValue(argc, argv, i, "--format", missing)) {
      if (!parseRecordFormat(format, options.format)) {
        return kBadFormat;
      }
    } else if (const char* jobs = optionValue(argc, argv, i, "--jobs", missing)) {
      if (!parseWholeNumber(jobs, kMaxJobs, options.jobs)) {
        return kBadJobs;
      }
    } else if (const char* peak = optionValue(argc, argv, i, "--peak", missing)) {
      if (!parseWholeNumber(peak, 65535, number)) {
        return kBadPeak;
      }
      options.peak = number;
    } else if (const char* threshold = optionValue(argc, argv, i, "--fail-below", missing)) {
      if (!parseThreshold(threshold, options)) {
        return kBadThreshold;
      }
    } else if (const char* summary = optionValue(argc, argv, i, "--summary", missing)) {
      options.summaryFile = summary;
    } else if (const char* raw = optionValue(argc, argv, i, "--raw", missing)) {
      if (const char* error = parseRawFormat(raw, options.raw)) {
        return error;
      }
      options.hasRaw = true;
    } else {
      // Reached when no option matched; the lookups above share `missing`, which tells an option
      // without its value from an unknown one.
      return missing ? kMissingValue : kUnknownOption;
    }
  }
  // Help and version need no sequences, but a bad argument anywhere on the line has already
  // returned its error.
  if (options.help || options.version) {
    return nullptr;
  }
  if (sequences != 2) {
    return kTwoSequences;
  }
  // Both pointers are set only once the count above is known to be two, so this comparison must
  // follow it.
  if (std::strcmp(options.test, "-") == 0 && std::strcmp(options.reference, "-") == 0) {
    return kBothStandardInput;
  }
  return nullptr;
}

void printVideoUsage(std::FILE* out) {
  std::fputs(
      "psnr-video [OPTIONS] TEST REF\n\n"
      "\tTEST, REF - Y4M sequences, PGM streams or raw planar YUV (- for standard input)\n\n"
      "\t--raw WxH:FORMAT       both are raw frames (gray, yuv420p, yuv420p10le, ...)\n"
      "\t--peak N               the peak value (default: 2^bits - 1)\n"
      "\t--format F             tsv (default), csv or jsonl\n"
      "\t--jobs N               frames scored at once (default: the CPUs this process may use)\n"
      "\t--fail-below [P:]DB    exit status 5 if a frame's or the pooled PSNR of plane P (y, u,\n"
      "\t                       v or all, the default) is below DB\n"
      "\t--summary FILE         write the summary to FILE instead of standard error\n"
      "\t--version              print the version\n\n",
      out);
}
