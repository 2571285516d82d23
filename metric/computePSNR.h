#pragma once

#include "PGM.h"

// PSNR in dB for 8-bit samples with peak 255; +infinity for identical images.
// Both records must have the same width and height.
double computePSNR(const PGM& first, const PGM& second);
