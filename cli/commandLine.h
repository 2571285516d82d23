#pragma once

#include "records.h"  // kCouldNotWriteResult: the one failure of the command line's own

// Runs `psnr TestFile RefFile`. Returns null, or a message for main to report: a reader
// message, or kCouldNotWriteResult.
const char* runCommandLine(int argc, char** argv);

// Writes the usage text to standard output.
void printUsage();
