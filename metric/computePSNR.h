#pragma once

#include <cstddef>
#include <cstdint>

#include "PGM.h"

// What comparing two images of different sizes says; scripts match it as it is.
inline constexpr char kSizesDiffer[] = "Pictures do't have the same size!";

// PSNR in dB for 8-bit samples with peak 255; +infinity for identical images.
// Both records must have the same width and height.
double computePSNR(const PGM& first, const PGM& second);

// The PSNR of `count` sample pairs whose squared differences sum to `sum`, in the same order of
// operations as computePSNR: sum / count, 65025 / MSE, log10, x 10.
double psnrOfSum(std::uint64_t sum, std::size_t count);
