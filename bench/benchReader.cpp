// PGM::readPGM on a file in the page cache, beside plain read() calls of the same file into a
// reused buffer: the floor that `cat` also pays. BM_readAndTouch reads through each path and
// then reads every sample once, as the metric does, so that a mapping pays its page faults.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PGM.h"
#include "sumSquaredDifferences.h"

namespace {

// Writes a square image of side x side samples, named by process id and side. Each benchmark makes
// its file before the timing loop, which leaves it in the page cache, and removes it afterwards.
std::string makeFile(int side) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("psnr-bench-" + std::to_string(getpid()) + "-" + std::to_string(side) + ".pgm");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fprintf(file, "P5\n%d %d\n255\n", side, side);
  const std::vector<char> row(static_cast<std::size_t>(side), 'x');
  for (int y = 0; y < side; ++y) {
    std::fwrite(row.data(), 1, row.size(), file);
  }
  std::fclose(file);
  return path.string();
}

void BM_readPGM(benchmark::State& state) {
  const std::string path = makeFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The image is released at the end of each iteration, so the time includes freeing or
    // unmapping its samples.
    std::unique_ptr<PGM> image;
    if (PGM::readPGM(image, path.c_str()) != nullptr) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(image->samples.get());
  }
  // The file's size counts the header too, and it has to be taken before the file is removed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}

void BM_readIntoReusedBuffer(benchmark::State& state) {
  const std::string path = makeFile(static_cast<int>(state.range(0)));
  // Allocated once, outside the loop, so no iteration pays for fresh memory. Larger files take
  // several reads of up to 128 KiB.
  std::vector<char> buffer(128 << 10);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    // Reads until the end of the file, where read returns 0; the data is discarded.
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}

// The reading mode comes from the registration below, so both modes run exactly the same code.
void BM_readAndTouch(benchmark::State& state, PGMReading reading) {
  const std::string path = makeFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<PGM> image;
    if (PGM::readPGM(image, path.c_str(), reading) != nullptr) {
      state.SkipWithError("read failed");
      break;
    }
    const std::uint8_t* samples = image->samples.get();
    // Passing the same samples as both inputs touches the pages of one image only. The sum is 0,
    // but DoNotOptimize keeps it from being dropped.
    benchmark::DoNotOptimize(sumSquaredDifferences(samples, samples, image->sampleCount()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}

// Doubles the side from 16 to 4096, nine sizes from 256 samples to 16 Mi, so the fixed cost of a
// mapping shows at the small end and the cost of copying at the large end.
void touchSizes(benchmark::internal::Benchmark* b) {
  for (int side = 16; side <= 4096; side *= 2) {
    b->Arg(side);
  }
}

// Both modes get the same sizes, so their rows can be compared side by side to see where one
// overtakes the other.
BENCHMARK_CAPTURE(BM_readAndTouch, copy, PGMReading::copy)->Apply(touchSizes);
BENCHMARK_CAPTURE(BM_readAndTouch, mapped, PGMReading::mapRegularFiles)->Apply(touchSizes);
// The same sides and unit as BM_readPGM, so the two can be compared directly.
BENCHMARK(BM_readIntoReusedBuffer)->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readPGM)->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
