// computePSNR and each sum kernel against memcmp over the same two equal buffers, from sizes
// that fit in L1 to sizes far beyond the last-level cache. Bytes count both inputs.
#include <benchmark/benchmark.h>

#include <cstring>

#include "computePSNR.h"
#include "sumSquaredDifferences.h"

namespace {

constexpr int kRowWidth = 1024;

PGM makeImage(std::size_t bytes, std::uint8_t value) {
  PGM image;
  image.width = kRowWidth;
  image.height = static_cast<std::int32_t>(bytes / kRowWidth);
  image.samples = SampleBuffer::allocate(image.sampleCount());
  std::memset(image.samples.writable(), value, image.sampleCount());
  return image;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(2 * bytes));
}

void BM_computePSNR(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const PGM a = makeImage(bytes, 7);
  const PGM b = makeImage(bytes, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(computePSNR(a, b));
  }
  setBytes(state, bytes);
}

void BM_memcmp(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const PGM a = makeImage(bytes, 7);
  const PGM b = makeImage(bytes, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.samples.get(), b.samples.get(), bytes));
  }
  setBytes(state, bytes);
}

void BM_kernel(benchmark::State& state, SumSquaredDifferencesKernel kernel) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const PGM a = makeImage(bytes, 7);
  const PGM b = makeImage(bytes, 9);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(a.samples.get(), b.samples.get(), bytes));
  }
  setBytes(state, bytes);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t bytes = 16 << 10; bytes <= std::int64_t{256} << 20; bytes *= 8) {
    b->Arg(bytes);
  }
  b->Arg(std::int64_t{256} << 20);
}

BENCHMARK(BM_memcmp)->Apply(sizes);
BENCHMARK(BM_computePSNR)->Apply(sizes);

const bool kRegistered = [] {
  for (const NamedKernel& k : supportedKernels()) {
    benchmark::RegisterBenchmark((std::string("BM_kernel/") + k.name).c_str(), BM_kernel, k.kernel)
        ->Apply(sizes);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
