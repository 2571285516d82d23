#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Sequence.h"
#include "frameRecords.h"
#include "records.h"

// The usage errors and run messages of psnr-video; main prints them after "ERROR: ".
namespace video_run_messages {

inline constexpr char kUnknownOption[] = "unknown option (see psnr-video --help)";
inline constexpr char kMissingValue[] = "an option lacks its value (see psnr-video --help)";
inline constexpr char kBadFormat[] = "--format takes tsv, csv or jsonl";
inline constexpr char kBadJobs[] = "--jobs takes a whole number from 1 to 1024";
inline constexpr char kBadPeak[] = "--peak takes a whole number from 1 to 65535";
inline constexpr char kBadThreshold[] =
    "--fail-below takes [PLANE:]DB, PLANE y, u, v or all and DB a finite number";
inline constexpr char kTwoSequences[] = "psnr-video takes two sequences: TEST REF (see --help)";
inline constexpr char kBothStandardInput[] = "at most one of the sequences may be standard input";
inline constexpr char kNoSuchPlane[] = "--fail-below names a plane these sequences do not have";
inline constexpr char kShapesDiffer[] = "the sequences differ in size, colourspace or depth";
inline constexpr char kCountsDiffer[] = "the sequences have different frame counts";
inline constexpr char kCouldNotWriteRecords[] = "Could not write the result";
inline constexpr char kCouldNotWriteSummary[] = "Could not write the summary";

}  // namespace video_run_messages

// Exit statuses of psnr-video: the lowest that applies.
inline constexpr int kVideoExitCouldNotWrite = 1;
inline constexpr int kVideoExitUsage = 2;
inline constexpr int kVideoExitUnreadable = 3;
inline constexpr int kVideoExitCountsDiffer = 4;
inline constexpr int kVideoExitBelowThreshold = 5;

struct VideoOptions {
  RecordFormat format = RecordFormat::tsv;
  unsigned jobs = 0;       // 0: allowedCpuCount()
  std::uint32_t peak = 0;  // 0: 2^bits - 1
  bool hasThreshold = false;
  unsigned thresholdPlane = 3;  // 0-2 Y U V, 3 all planes
  double failBelow = 0;
  const char* summaryFile = nullptr;  // null: standard error
  // Sums frames of regular files in the page cache in place; only with guardMappedFiles() in
  // place, which turns a cut into a message instead of SIGBUS.
  bool mapResidentFiles = false;
  bool hasRaw = false;
  FrameShape raw;
  bool help = false;
  bool version = false;
  const char* test = nullptr;
  const char* reference = nullptr;
};

// Null with `options` filled, or one of video_run_messages or of the raw format's messages.
const char* parseVideoOptions(int argc, char** argv, VideoOptions& options);
void printVideoUsage(std::FILE* out);

// Which sequence a message belongs to.
enum class VideoSide { none, test, reference, both };

struct VideoOutcome {
  const char* error = nullptr;  // a reader's message, kShapesDiffer, kNoSuchPlane or a write error
  VideoSide side = VideoSide::none;
  std::uint64_t errorFrame = 0;  // the frame (from 1) the reader failed in; 0: in the header
  std::string detail;            // what the message names (an unknown colourspace)
  int openReason = 0;            // with kCouldNotOpen, the system's reason
  FrameShape testShape;
  FrameShape referenceShape;
  std::uint64_t testFrames = 0;  // when the counts differ: each sequence's whole count
  std::uint64_t referenceFrames = 0;
  bool countsDiffer = false;
  bool belowThreshold = false;
  std::uint64_t framesBelow = 0;  // frames whose value of the gate's plane fell below it
  std::uint64_t firstBelow = 0;   // the first of them
  bool pooledBelow = false;       // the pooled value of the gate's plane fell below it
  VideoSummary summary;
};

// Reads both sequences, scores their common frames on up to `jobs` threads with a bounded number
// of frame buffers, and writes a record per frame to `out` in order, each as soon as it and all
// before it are done. A reader's failure ends the run after the frames before it are written;
// different frame counts are found by reading the longer sequence to its end.
VideoOutcome runVideo(const VideoOptions& options, unsigned jobs, std::FILE* out);

// Takes each frame's sums, in order, where runVideo writes a record; false ends the run as a
// failed write does (with kCouldNotWriteRecords).
struct FrameSink {
  bool (*take)(void* context, const FrameResult& frame) = nullptr;
  void* context = nullptr;
};
// runVideo with each frame's sums given to `sink` instead of written: for the Python module.
VideoOutcome runVideo(const VideoOptions& options, unsigned jobs, const FrameSink& sink);

// 0, or the lowest of the kVideoExit statuses that applies.
int videoExitStatus(const VideoOutcome& outcome);
