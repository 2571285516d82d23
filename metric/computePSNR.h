#pragma once

#include <cstddef>
#include <cstdint>

#include "PGM.h"
#include "wideSum.h"

// What comparing two images of different sizes says; scripts match it as it is.
inline constexpr char kSizesDiffer[] = "Pictures do't have the same size!";

// PSNR in dB for 8-bit samples with peak 255; +infinity for identical images.
// Both records must have the same width and height.
double computePSNR(const PGM& first, const PGM& second);

// computePSNR, then what tells whether the value belongs to a state of both files. Null with the
// value in `psnr`; or "PGM::readPGM: Could not read all samples" with the record whose file
// changed in `culprit`, `second` (the test image, as the tool passes it) looked at first. When a
// file's change time alone moved, the sum is made again: the same value, with neither file
// changed meanwhile, belongs to the files as they now are (a chmod, a link, a rename over the
// path), and another value to none (a rewrite whose modification time was put back).
const char* computeCheckedPSNR(const PGM& first, const PGM& second, double& psnr,
                               const PGM*& culprit);
// The same with the exact sum of squared differences in `sum`, of which `psnr` is psnrOfSum.
const char* computeCheckedSum(const PGM& first, const PGM& second, std::uint64_t& sum,
                              const PGM*& culprit);

// The PSNR of `count` sample pairs whose squared differences sum to `sum`, with samples that
// reach `peak` (1 to 65535): sum / count, peak^2 / MSE, log10, x 10; a value within 1e-9 of a
// boundary of "%.4lf" rounding is then put on the side of it that the exact value lies on, so
// that the printed digits are the same on every platform. +infinity for a sum of 0.
double psnrOfSum(const WideSum& sum, const WideSum& count, std::uint32_t peak = 255);
// The same for one image of 8-bit samples, as computePSNR gives it.
double psnrOfSum(std::uint64_t sum, std::size_t count);
