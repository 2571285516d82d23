#pragma once

// The one failure of the command line's own: the value could not be written completely.
inline constexpr char kCouldNotWriteResult[] = "Could not write the result";

// Runs `psnr TestFile RefFile`. Returns null, or a message for main to report: a reader
// message, or kCouldNotWriteResult.
const char* runCommandLine(int argc, char** argv);

// Writes the usage text to standard output.
void printUsage();
