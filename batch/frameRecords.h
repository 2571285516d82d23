#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "records.h"
#include "summary.h"
#include "wideSum.h"

// The records of psnr-video: one per frame, and the summary of a run.

// Sums and counts of one frame: per plane (Y, U, V; mono has Y only).
struct FrameResult {
  std::uint64_t frame = 0;  // from 1, as ffmpeg's stats file numbers them
  unsigned planes = 0;
  std::uint64_t sse[3] = {};
  std::uint64_t samples[3] = {};
};

// The value of plane 0-2, or with 3 of all the frame's samples (ffmpeg's psnr_avg), against
// `peak`.
double framePSNR(const FrameResult& frame, unsigned plane, std::uint32_t peak);

// A frame's fields: frame; y_psnr, y_sse, y_samples and the same for u and v (absent in mono);
// psnr, sse, samples over all planes.
struct FrameFields {
  std::array<Field, 13> all;
  std::size_t count = 0;
  std::span<const Field> fields() const { return {all.data(), count}; }
};
FrameFields frameFields(const FrameResult& frame, std::uint32_t peak);

// What the summary reports: for each plane and for all planes (index 3), the frames' values in
// order, so that summaries of chunks of a sequence pool exactly.
struct VideoSummary {
  unsigned planes = 0;
  std::uint32_t peak = 255;
  Summary plane[4];

  std::uint64_t frames() const { return plane[3].scored(); }
  void add(const FrameResult& frame);
};

// The csv header line of a sequence of `planes` planes (tsv and jsonl have none).
std::string frameRecordHeader(RecordFormat format, unsigned planes);
// Appends the frame's record, line feed included.
void appendFrameRecord(std::string& out, RecordFormat format, const FrameResult& frame,
                       std::uint32_t peak);
// The summary's rows: frames, then for y, u, v and all planes mean, pooled, min and max (each
// with its frame), sse and samples.
std::string videoSummaryText(RecordFormat format, const VideoSummary& summary);
