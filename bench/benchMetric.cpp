// computePSNR and each sum kernel against memcmp over the same two equal buffers, from sizes
// that fit in L1 to sizes far beyond the last-level cache. Bytes count both inputs.
// BM_mappedPair reads two files through fresh mappings and sums them on a given number of
// threads, page faults included, as the tool does: it sets the threshold and thread count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "computePSNR.h"
#include "sumSquaredDifferences.h"
#include "threadedSum.h"

namespace {

constexpr int kRowWidth = 1024;

// bytes must be a multiple of kRowWidth: the height is rounded down, while memcmp and the kernels
// are given bytes itself as their length.
PGM makeImage(std::size_t bytes, std::uint8_t value) {
  PGM image;
  image.width = kRowWidth;
  image.height = static_cast<std::int32_t>(bytes / kRowWidth);
  image.samples = SampleBuffer::allocate(image.sampleCount());
  std::memset(image.samples.writable(), value, image.sampleCount());
  return image;
}

// Called after the timing loop, when the iteration count is final.
void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(2 * bytes));
}

void BM_computePSNR(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const PGM a = makeImage(bytes, 7);
  const PGM b = makeImage(bytes, 7);
  for (auto _ : state) {
    // Keeps the result alive, so that the compiler cannot drop a call whose value is otherwise
    // unused.
    benchmark::DoNotOptimize(computePSNR(a, b));
  }
  setBytes(state, bytes);
}

void BM_memcmp(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const PGM a = makeImage(bytes, 7);
  const PGM b = makeImage(bytes, 7);
  for (auto _ : state) {
    // The buffers are separate but equal, so memcmp cannot stop early and has to compare every
    // byte.
    benchmark::DoNotOptimize(std::memcmp(a.samples.get(), b.samples.get(), bytes));
  }
  setBytes(state, bytes);
}

void BM_kernel(benchmark::State& state, SumSquaredDifferencesKernel kernel) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const PGM a = makeImage(bytes, 7);
  // Unlike the two benchmarks above, the samples differ by 2 throughout, so the expected sum is 4
  // x bytes.
  const PGM b = makeImage(bytes, 9);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(a.samples.get(), b.samples.get(), bytes));
  }
  setBytes(state, bytes);
}

// Writes rows of 4096 samples, so kib must be a multiple of 4: 1024 KiB gives 256 rows. The
// process id, size and sample value in the name keep the two files of a pair, and those of
// parallel runs, apart. The caller removes the file.
std::string makeFile(std::int64_t kib, char value) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("psnr-bench-" + std::to_string(getpid()) + "-" + std::to_string(kib) + value + ".pgm");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fprintf(file, "P5\n4096 %lld\n255\n", static_cast<long long>(kib / 4));
  const std::vector<char> row(4096, value);
  for (std::int64_t y = 0; y < kib / 4; ++y) {
    std::fwrite(row.data(), 1, row.size(), file);
  }
  std::fclose(file);
  return path.string();
}

// Arguments: threads, KiB per image.
void BM_mappedPair(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const std::string first = makeFile(state.range(1), 'a');
  const std::string second = makeFile(state.range(1), 'b');
  for (auto _ : state) {
    // Declared inside the loop so that each iteration opens both files anew and also pays for
    // releasing them.
    std::unique_ptr<PGM> a;
    std::unique_ptr<PGM> b;
    if (PGM::readPGM(a, first.c_str()) != nullptr || PGM::readPGM(b, second.c_str()) != nullptr) {
      state.SkipWithError("read failed");
      // The library requires the loop to be left after SkipWithError; breaking rather than
      // returning still reaches the removal of the files.
      break;
    }
    benchmark::DoNotOptimize(sumSquaredDifferencesOnThreads(a->samples.get(), b->samples.get(),
                                                            a->sampleCount(), threads));
  }
  setBytes(state, static_cast<std::size_t>(state.range(1)) << 10);
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}
// Real time is needed here: by default the rate would be based on the main thread's CPU time,
// which leaves out the work of other threads.
BENCHMARK(BM_mappedPair)
    ->ArgsProduct({{1, 2, 4, 8, 16}, {1024, 2048, 4096, 8192, 16384, 65536, 262144}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Gives 16 KiB, 128 KiB, 1 MiB, 8 MiB and 64 MiB. The next step, 512 MiB, passes the limit, so 256
// MiB is added by hand.
void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t bytes = 16 << 10; bytes <= std::int64_t{256} << 20; bytes *= 8) {
    b->Arg(bytes);
  }
  b->Arg(std::int64_t{256} << 20);
}

BENCHMARK(BM_memcmp)->Apply(sizes);
BENCHMARK(BM_computePSNR)->Apply(sizes);

// The kernel list is known only at run time, so the macros cannot name its entries. Initializing
// this constant registers them before main starts.
const bool kRegistered = [] {
  for (const NamedKernel& k : supportedKernels()) {
    benchmark::RegisterBenchmark((std::string("BM_kernel/") + k.name).c_str(), BM_kernel, k.kernel)
        ->Apply(sizes);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
