// The sequence reader on arbitrary bytes as a file, told apart by its first bytes (Y4M, a PGM
// stream, or neither), frames read to the end or the first message. Every failure must be one of
// the reader's own messages, and what was read must fit in the input: a header and, per frame,
// at least the samples it declares.
#include <cstring>
#include <vector>

#include "Sequence.h"
#include "fuzzInput.h"
#include "videoMessages.h"

namespace {

bool isVideoMessage(const char* message) {
  namespace msg = video_messages;
  for (const char* known : {msg::kCouldNotOpen,
                            msg::kCouldNotRead,
                            msg::kEmpty,
                            msg::kUnknownKind,
                            msg::kHeaderCutShort,
                            msg::kHeaderNeverEnds,
                            msg::kEmptyField,
                            msg::kUnknownTag,
                            msg::kRepeatedField,
                            msg::kNoWidth,
                            msg::kBadWidth,
                            msg::kNoHeight,
                            msg::kBadHeight,
                            msg::kBadFrameRate,
                            msg::kBadAspect,
                            msg::kBadInterlacing,
                            msg::kUnknownColourspace,
                            msg::kNoFrameLine,
                            msg::kFrameHeaderNeverEnds,
                            msg::kFrameCutShort,
                            msg::kPGMSizeChanged,
                            msg::kFrameTooLarge}) {
    if (message == known) {
      return true;
    }
  }
  return isReaderMessage(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzFile file(data, size);
  SequenceReader reader;
  const char* message = reader.open(file.path(), nullptr);
  std::vector<std::uint8_t> samples;
  std::uint64_t sampleBytes = 0;
  while (message == nullptr) {
    bool ended = false;
    message = reader.beginFrame(ended);
    if (message != nullptr || ended) {
      break;
    }
    const std::uint64_t bytes = reader.shape().frameBytes();
    // A frame larger than the input can only be cut short: read it without a buffer.
    if (bytes <= size) {
      samples.resize(static_cast<std::size_t>(bytes));
      message = reader.readSamples(samples.data());
    } else {
      message = reader.readSamples(nullptr);
    }
    sampleBytes += message == nullptr ? bytes : 0;
  }
  if (message != nullptr && !isVideoMessage(message)) {
    fuzzFailure("a message that is not the reader's");
  }
  if (sampleBytes > size) {
    fuzzFailure("more samples read than the input holds");
  }
  if (reader.close() != nullptr) {
    fuzzFailure("the in-memory file did not close");
  }
  return 0;
}
