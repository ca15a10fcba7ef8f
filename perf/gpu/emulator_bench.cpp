// Cost of the emulated device against plain C++: a 4096 x 4096 f32 matrix-vector product as a
// wave-per-row kernel with a shuffle reduction, as a thread-per-row kernel without collectives,
// and as a plain loop; plus the fixed cost of an empty launch and the cost per thread of a
// shuffle and of a barrier.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "gpu/hip.h"
#include "matvec_kernels.h"

namespace {

constexpr int kRows = 4096;
constexpr int kCols = 4096;

struct Problem {
  std::vector<float> a;
  std::vector<float> x;
  std::vector<float> y;
  Problem() : a(size_t{kRows} * kCols), x(kCols), y(kRows) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 17) * 0.125f - 1.0f;
    for (int c = 0; c < kCols; ++c) x[c] = static_cast<float>(c % 5) * 0.5f;
  }
};

Problem& problem() {
  static Problem instance;
  return instance;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          (int64_t{kRows} * kCols + kCols + kRows) * 4);
}

void BM_PlainLoop(benchmark::State& state) {
  Problem& p = problem();
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) {
      const float* row = p.a.data() + static_cast<size_t>(r) * kCols;
      float sum = 0.0f;
      for (int c = 0; c < kCols; ++c) sum += row[c] * p.x[c];
      p.y[r] = sum;
    }
    benchmark::DoNotOptimize(p.y.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

template <void (*Launch)(const float*, const float*, float*, int, int, hipStream_t)>
void BM_Kernel(benchmark::State& state) {
  Problem& p = problem();
  float *a = nullptr, *x = nullptr, *y = nullptr;
  (void)hipMalloc(&a, p.a.size() * sizeof(float));
  (void)hipMalloc(&x, p.x.size() * sizeof(float));
  (void)hipMalloc(&y, p.y.size() * sizeof(float));
  (void)hipMemcpy(a, p.a.data(), p.a.size() * sizeof(float), hipMemcpyHostToDevice);
  (void)hipMemcpy(x, p.x.data(), p.x.size() * sizeof(float), hipMemcpyHostToDevice);
  for (auto _ : state) {
    Launch(a, x, y, kRows, kCols, nullptr);
    if (hipStreamSynchronize(nullptr) != hipSuccess) state.SkipWithError("launch failed");
  }
  set_bytes(state);
  (void)hipFree(a);
  (void)hipFree(x);
  (void)hipFree(y);
}
BENCHMARK(BM_Kernel<parvelin::gpu::bench::launch_matvec_wave_per_row>)
    ->Name("BM_WavePerRowShuffleKernel")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Kernel<parvelin::gpu::bench::launch_matvec_thread_per_row>)
    ->Name("BM_ThreadPerRowKernel")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Fixed cost of a launch: args are blocks and threads per block.
void BM_EmptyLaunch(benchmark::State& state) {
  const auto blocks = static_cast<int>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  for (auto _ : state) parvelin::gpu::bench::launch_empty(blocks, threads, nullptr);
  state.SetItemsProcessed(state.iterations() * blocks * threads);
}
BENCHMARK(BM_EmptyLaunch)->Args({1, 1})->Args({1, 256})->Args({64, 256})->UseRealTime();

// Cost of one wave collective or one barrier per GPU thread: 64 blocks of 256 threads, 20
// rounds each; items are thread-rounds.
template <void (*Launch)(float*, int, int, hipStream_t)>
void BM_Rounds(benchmark::State& state) {
  constexpr int kBlocks = 64;
  constexpr int kRounds = 20;
  float* out = nullptr;
  (void)hipMalloc(&out, kBlocks * 256 * sizeof(float));
  for (auto _ : state) {
    Launch(out, kBlocks, kRounds, nullptr);
    if (hipStreamSynchronize(nullptr) != hipSuccess) state.SkipWithError("launch failed");
  }
  state.SetItemsProcessed(state.iterations() * kBlocks * 256 * kRounds);
  (void)hipFree(out);
}
BENCHMARK(BM_Rounds<parvelin::gpu::bench::launch_shuffle_rounds>)
    ->Name("BM_ShuffleRounds")
    ->UseRealTime();
BENCHMARK(BM_Rounds<parvelin::gpu::bench::launch_barrier_rounds>)
    ->Name("BM_BarrierRounds")
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
