#pragma once

#include <span>
#include <string>

#include "runReader.h"

namespace report {

struct PageOptions {
  std::string title = "PSNR report";
  unsigned peak = 255;  // the peak psnr-video records were checked with, which the page states
};

// The chart's plot area in pixels: a run of more records than kPlotWidth is drawn as the lowest
// and highest value of each pixel column.
inline constexpr int kPlotWidth = 880;
inline constexpr int kPlotHeight = 340;

// The whole page: self-contained HTML (inline SVG and script, no request of any kind), the same
// bytes on every platform.
std::string page(std::span<const Run> runs, const PageOptions& options);

}  // namespace report
