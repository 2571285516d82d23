#pragma once

#include <cstddef>
#include <cstdint>

#include "PGM.h"

// Exact sum of (a[i] - b[i])^2 over n samples; below 2^48 for any image the reader accepts.
std::uint64_t sumSquaredDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// PSNR in dB for 8-bit samples with peak 255; +infinity for identical images.
// Both records must have the same width and height.
double computePSNR(const PGM& first, const PGM& second);
