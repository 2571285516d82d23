/*
 * Scores a test video against a reference and reports how it went. Once the options are parsed,
 * runVideo does the work and hands back an outcome that the rest of the program reads. Read
 * errors, unequal frame counts and a missed threshold print their own messages without ending the
 * program, so the summary is still attempted; the exit status is taken from the outcome last.
 */
#include <cstdio>
#include <string>

#include "platform.h"
#include "threadedSum.h"
#include "video.h"

namespace {

// Anything but test comes out as reference, so a caller must first rule out a side that is
// neither.
const char* sideName(VideoSide side) {
  return side == VideoSide::test ? "test" : "reference";
}

// The reader's message with what it belongs to: the sequence, the frame, both shapes or counts.
void printError(const VideoOutcome& outcome) {
  using namespace video_run_messages;
  char test[64];
  char reference[64];
  if (outcome.error == kShapesDiffer) {
    outcome.testShape.describe(test);
    outcome.referenceShape.describe(reference);
    std::fprintf(stderr, "ERROR: %s: test %s, reference %s\n", outcome.error, test, reference);
  } else if (outcome.side == VideoSide::test || outcome.side == VideoSide::reference) {
    std::fprintf(stderr, "ERROR: %s", sideName(outcome.side));
    // Frame 0 stands for no particular frame. A failure in frame 12 that has a detail reads
    // "ERROR: test, frame 12: message: detail".
    if (outcome.errorFrame != 0) {
      std::fprintf(stderr, ", frame %llu", static_cast<unsigned long long>(outcome.errorFrame));
    }
    std::fprintf(stderr, ": %s%s%s\n", outcome.error, outcome.detail.empty() ? "" : ": ",
                 outcome.detail.c_str());
  } else {
    std::fprintf(stderr, "ERROR: %s\n", outcome.error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  platform::utf8Arguments(argc, argv, argc, argv);
  VideoOptions options;
  if (const char* error = parseVideoOptions(argc, argv, options)) {
    std::fprintf(stderr, "ERROR: %s\n", error);
    return kVideoExitUsage;
  }
  if (options.help || options.version) {
    if (options.help) {
      printVideoUsage(stdout);
    } else {
      std::fputs("psnr-video " PSNR_VERSION "\n", stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : kVideoExitCouldNotWrite;
  }
  const unsigned jobs = options.jobs != 0 ? options.jobs : allowedCpuCount();
  VideoOutcome outcome = runVideo(options, jobs, stdout);
  if (outcome.error != nullptr) {
    printError(outcome);
  }
  if (outcome.countsDiffer) {
    std::fprintf(stderr, "ERROR: %s: test %llu, reference %llu (the first %llu scored)\n",
                 video_run_messages::kCountsDiffer,
                 static_cast<unsigned long long>(outcome.testFrames),
                 static_cast<unsigned long long>(outcome.referenceFrames),
                 static_cast<unsigned long long>(outcome.summary.frames()));
  }
  // framesBelow is 0 when the pooled value alone is too low; the line then reads "ERROR: below
  // --fail-below y:40: 0 frames, and the pooled value".
  if (outcome.belowThreshold) {
    static constexpr const char* kPlanes[] = {"y", "u", "v", "all"};
    std::fprintf(stderr, "ERROR: below --fail-below %s:%g: %llu frames",
                 kPlanes[options.thresholdPlane], options.failBelow,
                 static_cast<unsigned long long>(outcome.framesBelow));
    if (outcome.framesBelow > 0) {
      std::fprintf(stderr, " (the first: frame %llu)",
                   static_cast<unsigned long long>(outcome.firstBelow));
    }
    std::fprintf(stderr, "%s\n", outcome.pooledBelow ? ", and the pooled value" : "");
  }
  // The summary of what was scored, also after a failure.
  const std::string summary = videoSummaryText(options.format, outcome.summary);
  std::FILE* summaryOut =
      options.summaryFile != nullptr ? platform::openForWriting(options.summaryFile) : stderr;
  // The steps stop at the first failure. stderr is flushed but stays open for the message below; a
  // file is closed here because a late write error can show up in fclose.
  const bool written =
      summaryOut != nullptr &&
      std::fwrite(summary.data(), 1, summary.size(), summaryOut) == summary.size() &&
      std::fflush(summaryOut) == 0 && (summaryOut == stderr || std::fclose(summaryOut) == 0);
  if (!written) {
    std::fprintf(stderr, "ERROR: %s\n", video_run_messages::kCouldNotWriteSummary);
    // An earlier error is already printed, so replacing it loses no message.
    outcome.error = video_run_messages::kCouldNotWriteSummary;
  }
  return videoExitStatus(outcome);
}
