/*
 * Holds the fixed texts that the sequence reader and the --raw parser return as const char*, where
 * null means success. As inline constexpr arrays they have static storage and one address in the
 * whole program, so a noexcept function can return one without allocating, and nobody frees it.
 */
#pragma once

// Every message the sequence reader gives (a PGM stream's images give PGM::readPGM's own).
// Scripts match on these texts: keep them byte for byte.
namespace video_messages {

inline constexpr char kCouldNotOpen[] = "video: Could not open file";
inline constexpr char kCouldNotRead[] = "video: Could not read the file";
inline constexpr char kEmpty[] = "video: the input is empty";
inline constexpr char kUnknownKind[] =
    "video: neither a Y4M sequence (YUV4MPEG2) nor a PGM stream (P5); raw YUV needs --raw "
    "WxH:FORMAT";
inline constexpr char kHeaderCutShort[] = "Y4M: the header line is cut short";
inline constexpr char kHeaderNeverEnds[] = "Y4M: the header line does not end within 4096 bytes";
inline constexpr char kEmptyField[] = "Y4M: an empty header field (two spaces, or a space last)";
inline constexpr char kUnknownTag[] = "Y4M: a header field with an unknown tag";
inline constexpr char kRepeatedField[] = "Y4M: a header field given twice";
inline constexpr char kNoWidth[] = "Y4M: the header has no width (W)";
inline constexpr char kBadWidth[] = "Y4M: the width (W) is not a whole number from 1 to 65535";
inline constexpr char kNoHeight[] = "Y4M: the header has no height (H)";
inline constexpr char kBadHeight[] = "Y4M: the height (H) is not a whole number from 1 to 65535";
inline constexpr char kBadFrameRate[] = "Y4M: the frame rate (F) is not N:D";
inline constexpr char kBadAspect[] = "Y4M: the aspect ratio (A) is not N:D";
inline constexpr char kBadInterlacing[] = "Y4M: the interlacing (I) is not p, t, b or m";
// The text is fixed, so the rejected name travels apart, in SequenceReader::detail().
inline constexpr char kUnknownColourspace[] = "Y4M: unknown colourspace (C)";
inline constexpr char kNoFrameLine[] = "Y4M: a frame does not start with FRAME";
inline constexpr char kFrameHeaderNeverEnds[] =
    "Y4M: a frame header does not end within 4096 bytes";
// Not the clean end, which is null with `ended` true. A 1920x1080 4:2:0 10-bit frame takes
// 6,220,800 bytes; deferSamples gives this when even one is lacking.
inline constexpr char kFrameCutShort[] = "video: the last frame is cut short";
inline constexpr char kPGMSizeChanged[] =
    "video: an image of the PGM stream differs in size from the first";
// The largest shape, 65535 x 65535 4:4:4 at 16 bits, needs 25,769,017,350 bytes a frame, more than
// a 32-bit size_t can count.
inline constexpr char kFrameTooLarge[] =
    "video: a frame of this size is more than this process can hold";
inline constexpr char kCouldNotAllocate[] = "video: Could not allocate the frame buffers";
inline constexpr char kCouldNotClose[] = "video: Could not close file";
inline constexpr char kBadRawSize[] =
    "--raw takes WxH:FORMAT, W and H whole numbers from 1 to 65535";
// Adjacent literals join, so the space before the closing quote keeps "yuv444p" and "and" apart.
inline constexpr char kUnknownRawFormat[] =
    "--raw: unknown pixel format (gray, gray10le, gray12le, gray16le, yuv420p, yuv422p, yuv444p "
    "and their 10le, 12le, 16le forms)";

}  // namespace video_messages
