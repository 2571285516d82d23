/*
 * Turns the per-plane sums of video frames into named record fields and into the rows of a run's
 * summary. Both walk the planes through forEachPlane and total them with sumsOf, so index 3, all
 * planes together, goes through the same path as Y, U and V. Values are computed from summed
 * errors and sample counts, not by averaging the planes' dB values.
 */
#include "frameRecords.h"

#include "computePSNR.h"

namespace {

// The names of each plane's fields, Y U V and then all planes, in record order.
constexpr const char* kFieldNames[4][3] = {{"y_psnr", "y_sse", "y_samples"},
                                           {"u_psnr", "u_sse", "u_samples"},
                                           {"v_psnr", "v_sse", "v_samples"},
                                           {"psnr", "sse", "samples"}};
// The column order is tied to the rows pushed in videoSummaryText: entry [p][k] names the k-th row
// of plane p.
constexpr const char* kSummaryNames[4][6] = {
    {"y_mean", "y_pooled", "y_min", "y_max", "y_sse", "y_samples"},
    {"u_mean", "u_pooled", "u_min", "u_max", "u_sse", "u_samples"},
    {"v_mean", "v_pooled", "v_min", "v_max", "v_sse", "v_samples"},
    {"mean", "pooled", "min", "max", "sse", "samples"}};

// The planes a record or a summary names: Y (U V), then all of them.
template <class Each>
void forEachPlane(unsigned planes, Each each) {
  for (unsigned plane = 0; plane < planes; ++plane) {
    each(plane);
  }
  // Index 3 is visited whatever the count, so mono gives 0 and 3: the y_ names and the unprefixed
  // ones.
  each(3u);
}

// The sums of plane 0-2 of the frame, or with 3 of all its planes.
void sumsOf(const FrameResult& frame, unsigned plane, WideSum& sse, WideSum& samples) {
  // With planes = 3, plane 1 covers the range 1 to 2 and plane 3 covers 0 to 3; in mono, plane 3
  // covers only Y.
  const unsigned first = plane < 3 ? plane : 0;
  const unsigned last = plane < 3 ? plane + 1 : frame.planes;
  for (unsigned p = first; p < last; ++p) {
    sse.add(frame.sse[p]);
    samples.add(frame.samples[p]);
  }
}

}  // namespace

double framePSNR(const FrameResult& frame, unsigned plane, std::uint32_t peak) {
  WideSum sse;
  WideSum samples;
  sumsOf(frame, plane, sse, samples);
  return psnrOfSum(sse, samples, peak);
}

FrameFields frameFields(const FrameResult& frame, std::uint32_t peak) {
  FrameFields out;
  // One field here and three per visited index: at most 1 + 4 * 3 = 13, the size of `all`.
  out.all[out.count++] = Field::ofCount("frame", frame.frame);
  forEachPlane(frame.planes, [&](unsigned p) {
    WideSum sse;
    WideSum samples;
    sumsOf(frame, p, sse, samples);
    out.all[out.count++] = Field::ofPSNR(kFieldNames[p][0], psnrOfSum(sse, samples, peak));
    out.all[out.count++] = Field::ofCount(kFieldNames[p][1], sse);
    out.all[out.count++] = Field::ofCount(kFieldNames[p][2], samples);
  });
  return out;
}

void VideoSummary::add(const FrameResult& frame) {
  planes = frame.planes;
  forEachPlane(frame.planes, [&](unsigned p) {
    WideSum sse;
    WideSum samples;
    sumsOf(frame, p, sse, samples);
    plane[p].add(psnrOfSum(sse, samples, peak), sse, samples);
  });
}

std::string frameRecordHeader(RecordFormat format, unsigned planes) {
  // The sums stay zero: the frame only carries the plane count, so that the header takes its names
  // and order from the same frameFields as the records.
  FrameResult frame;
  frame.planes = planes;
  return recordHeader(format, frameFields(frame, 255).fields());
}

void appendFrameRecord(std::string& out, RecordFormat format, const FrameResult& frame,
                       std::uint32_t peak) {
  appendRecord(out, format, frameFields(frame, peak).fields());
}

std::string videoSummaryText(RecordFormat format, const VideoSummary& summary) {
  const bool any = summary.frames() > 0;
  const Field frames[] = {Field::ofCount("frames", summary.frames())};
  // A plane's figures: one value each, two for the extremes (the value and its frame).
  Field values[4][8];
  // Rows hold spans into `frames` and `values`, so those must live outside the lambda until
  // summaryText returns. Mono fills 1 + 2 * 6 = 13 of the 25.
  SummaryRow rows[1 + 4 * 6];
  std::size_t count = 0;
  rows[count++] = {"frames", frames};
  forEachPlane(summary.planes, [&](unsigned p) {
    const Summary& s = summary.plane[p];
    Field* v = values[p];
    // The 0 is a filler: without a mean, the row below gets an empty span instead of this field.
    v[0] = Field::ofPSNR("mean", s.hasMean() ? s.mean() : 0);
    v[1] = Field::ofPSNR("pooled", any ? s.pooled(summary.peak) : 0);
    v[2] = Field::ofPSNR("psnr", s.min());
    // Positions count from 0 and frames from 1, so position 0 is reported as frame 1.
    v[3] = Field::ofCount("frame", s.minAt() + 1);
    v[4] = Field::ofPSNR("psnr", s.max());
    v[5] = Field::ofCount("frame", s.maxAt() + 1);
    v[6] = Field::ofCount("sse", s.sse());
    v[7] = Field::ofCount("samples", s.samples());
    const std::span<const Field> none;
    rows[count++] = {kSummaryNames[p][0], s.hasMean() ? std::span<const Field>(v, 1) : none};
    rows[count++] = {kSummaryNames[p][1], any ? std::span<const Field>(v + 1, 1) : none};
    rows[count++] = {kSummaryNames[p][2], any ? std::span<const Field>(v + 2, 2) : none};
    rows[count++] = {kSummaryNames[p][3], any ? std::span<const Field>(v + 4, 2) : none};
    rows[count++] = {kSummaryNames[p][4], std::span<const Field>(v + 6, 1)};
    rows[count++] = {kSummaryNames[p][5], std::span<const Field>(v + 7, 1)};
  });
  return summaryText(format, {rows, count});
}
