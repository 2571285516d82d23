/*
 * Holds the fixed texts that the reader returns as its error result, null standing for success.
 * Each has static storage, so a returned pointer stays valid after the call and nobody frees it.
 * The three header numbers share one struct of pointers, so the same parsing steps can serve each
 * of them with its own wording. A new text also has to be entered in the table at the end, which
 * is filled by hand.
 */
#pragma once

// Every message PGM::readPGM can return. Scripts match on these texts: keep them byte for byte.
namespace pgm_messages {

inline constexpr char kNonZeroSlot[] = "PGM::readPGM: Non-zero pointer specified for PGM object";
inline constexpr char kZeroFilename[] = "PGM::readPGM: Zero pointer specified for filename";
inline constexpr char kCouldNotOpen[] = "PGM::readPGM: Could not open file";
inline constexpr char kCouldNotReadMagic[] = "PGM::readPGM: Could not read first 3 characters";
inline constexpr char kWrongMagic[] = "PGM::readPGM: Wrong magic number";
// The third byte must be a space, tab or line feed; a carriage return after P5 does not count as
// header whitespace.
inline constexpr char kNoWhitespaceAfterMagic[] =
    "PGM::readPGM: Magic number not followed by whitespace character";

// The six ways one header parameter can fail, worded per parameter.
struct Parameter {
  const char* couldNotReadBeginning;
  // Zero and leading zeros fall under this: neither 0 nor 012 starts with a digit from 1 to 9.
  const char* firstNotNonZeroDigit;
  const char* couldNotCompletelyRead;
  const char* tooManyCharacters;
  const char* notADigit;
  // The bound is exclusive: 65535 is the largest value that passes, 65536 fails.
  const char* tooLarge;
};

inline constexpr Parameter kWidth = {
    "PGM::readPGM: Could not read beginning of Width",
    "PGM::readPGM: First character of Width is not a non-zero digit",
    "PGM::readPGM: Could not completely read Width",
    "PGM::readPGM: Too many characters for parameter Width",
    "PGM::readPGM: A character of Width is not a digit",
    "PGM::readPGM: Width is not less than 65536",
};
inline constexpr Parameter kHeight = {
    "PGM::readPGM: Could not read beginning of Height",
    "PGM::readPGM: First character of Height is not a non-zero digit",
    "PGM::readPGM: Could not completely read Height",
    "PGM::readPGM: Too many characters for parameter Height",
    "PGM::readPGM: A character of Height is not a digit",
    "PGM::readPGM: Height is not less than 65536",
};
inline constexpr Parameter kMaxVal = {
    "PGM::readPGM: Could not read beginning of MaxVal",
    "PGM::readPGM: First character of MaxVal is not a non-zero digit",
    "PGM::readPGM: Could not completely read MaxVal",
    "PGM::readPGM: Too many characters for parameter MaxVal",
    "PGM::readPGM: A character of MaxVal is not a digit",
    "PGM::readPGM: MaxVal is not less than 65536",
};

// For a MaxVal that is in range but not 255, such as 15 or 65535.
inline constexpr char kUnsupportedMaxVal[] =
    "PGM::readPGM: MaxVal not equal to 255 is currently not supported";
inline constexpr char kCouldNotCreateBuffer[] = "PGM::readPGM: Could not create image buffer";
// Also the text PGM::checkSamples returns when a mapped file changed after a successful read.
inline constexpr char kCouldNotReadSamples[] = "PGM::readPGM: Could not read all samples";
// With the 11 header bytes of a 2 x 2 image, 15 bytes is an exact file; a 16th gives this text,
// while 14 bytes are too few samples.
inline constexpr char kTrailingData[] =
    "PGM::readPGM: File contain additional data after image samples";
inline constexpr char kCouldNotClose[] = "PGM::readPGM: Could not close file";

// Every text above, for checks that a message is one of the reader's own.
inline constexpr const char* kAll[] = {
    kNonZeroSlot,
    kZeroFilename,
    kCouldNotOpen,
    kCouldNotReadMagic,
    kWrongMagic,
    kNoWhitespaceAfterMagic,
    kWidth.couldNotReadBeginning,
    kWidth.firstNotNonZeroDigit,
    kWidth.couldNotCompletelyRead,
    kWidth.tooManyCharacters,
    kWidth.notADigit,
    kHeight.couldNotReadBeginning,
    kHeight.firstNotNonZeroDigit,
    kHeight.couldNotCompletelyRead,
    kHeight.tooManyCharacters,
    kHeight.notADigit,
    kMaxVal.couldNotReadBeginning,
    kMaxVal.firstNotNonZeroDigit,
    kMaxVal.couldNotCompletelyRead,
    kMaxVal.tooManyCharacters,
    kMaxVal.notADigit,
    kWidth.tooLarge,
    kHeight.tooLarge,
    kMaxVal.tooLarge,
    kUnsupportedMaxVal,
    kCouldNotCreateBuffer,
    kCouldNotReadSamples,
    kTrailingData,
    kCouldNotClose,
};

}  // namespace pgm_messages
