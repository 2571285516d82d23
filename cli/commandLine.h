#pragma once

// Runs `psnr TestFile RefFile`. Returns null, or a reader message for main to report.
const char* runCommandLine(int argc, char** argv);

// Writes the usage text to standard output.
void printUsage();
