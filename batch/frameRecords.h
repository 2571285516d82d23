#pragma once

#include <cstdint>
#include <string>

#include "records.h"

// The records of psnr-video: one per frame, and the summary of a run. Kept apart from the pairs'
// records so that both move together onto one field list and writer.

// Sums and counts of one frame: per plane (Y, U, V; mono has Y only) and over all its samples.
struct FrameResult {
  std::uint64_t frame = 0;  // from 1, as ffmpeg's stats file numbers them
  unsigned planes = 0;
  std::uint64_t sse[3] = {};
  std::uint64_t samples[3] = {};
};

// The PSNR of `samples` sample pairs whose squared differences sum to `sse`, against `peak`:
// 10 log10(peak^2 x samples / sse), with the exact rounding of psnrOfSum where the terms allow,
// so that peak 255 gives exactly what psnr prints. +infinity when sse is 0.
double psnrOfSums(const WideSum& sse, const WideSum& samples, std::uint32_t peak);
double psnrOfSums(std::uint64_t sse, std::uint64_t samples, std::uint32_t peak);

// What the summary reports of one plane, or of all planes: values of the frames in order.
struct PlaneSummary {
  std::uint64_t finite = 0;  // frames whose value is finite
  double finiteSum = 0;
  double min = 0;
  double max = 0;
  std::uint64_t minFrame = 0;
  std::uint64_t maxFrame = 0;
  WideSum sse;
  WideSum samples;
};

struct VideoSummary {
  std::uint64_t frames = 0;
  unsigned planes = 0;
  std::uint32_t peak = 255;
  PlaneSummary plane[4];  // Y, U, V, all planes

  void add(const FrameResult& frame);
  double pooled(unsigned plane) const {
    return psnrOfSums(this->plane[plane].sse, this->plane[plane].samples, peak);
  }
};

// The value of plane 0-2, or 3 for all planes of the frame.
double framePSNR(const FrameResult& frame, unsigned plane, std::uint32_t peak);

// The csv header line (tsv and jsonl have none), with its line feed.
std::string frameRecordHeader(RecordFormat format, unsigned planes);
// Appends the frame's record, line feed included: frame, y_psnr, y_sse, y_samples, u_..., v_...,
// psnr, sse, samples (mono: no u and v fields).
void appendFrameRecord(std::string& out, RecordFormat format, const FrameResult& frame,
                       std::uint32_t peak);
// The summary in the records' format: tsv and csv a row per figure, jsonl one JSON object.
std::string videoSummaryText(RecordFormat format, const VideoSummary& summary);
// A 128-bit sum in decimal.
std::string decimalOf(const WideSum& sum);
