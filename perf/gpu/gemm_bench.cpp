// The emulated hipblasGemmEx against a plain triple loop of the same product: the prefill's
// half-precision projection shape (y = x W^T, W rows x cols F16, x batch x cols F16, f32 out)
// and an f32 product, both column-major as the library sees them.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/blas.h"
#include "gpu/float16_bits.h"

namespace {

struct Shape {
  int rows, cols, batch;
};

// Maps the projection onto GEMM sizes: m is the rows of W, n is the batch, and k is the shared
// cols. F16 and f32 copies of the same values are kept, so either precision path multiplies
// identical numbers.
struct GemmProblem {
  int m, n, k;
  std::vector<uint16_t> w16, x16;
  std::vector<float> w32, x32, y;
  GemmProblem(int rows, int cols, int batch)
      : m(rows),
        n(batch),
        k(cols),
        w16(size_t(rows) * cols),
        x16(size_t(batch) * cols),
        w32(w16.size()),
        x32(x16.size()),
        y(size_t(rows) * batch) {
    for (size_t i = 0; i < w16.size(); ++i) {
      // The values are multiples of 1/16 in -0.375..0.375; for example, i = 12 gives 0.75 - 0.375
      // = 0.375. Such values are exact in half precision, so the F16 and F32 operands agree.
      w32[i] = static_cast<float>(i % 13) * 0.0625f - 0.375f;
      w16[i] = parvelin::float16::float_to_half_bits(w32[i]);
    }
    for (size_t i = 0; i < x16.size(); ++i) {
      // The values are multiples of 1/8 in -0.375..0.375, which are also exact in half precision.
      x32[i] = static_cast<float>(i % 7) * 0.125f - 0.375f;
      x16[i] = parvelin::float16::float_to_half_bits(x32[i]);
    }
  }
};

// y[j][i] = sum over p of W[i][p] x[j][p]: the textbook three loops over the same operands.
void triple_loop(const GemmProblem& p, bool half, std::vector<float>& y) {
  for (int j = 0; j < p.n; ++j) {
    for (int i = 0; i < p.m; ++i) {
      float sum = 0.0f;
      for (int q = 0; q < p.k; ++q) {
        // W is stored row-major as rows x cols and x as batch x cols, so both walk the shared
        // dimension contiguously.
        const size_t wi = size_t(i) * p.k + q;
        const size_t xi = size_t(j) * p.k + q;
        sum += half ? parvelin::float16::half_bits_to_float(p.w16[wi]) *
                          parvelin::float16::half_bits_to_float(p.x16[xi])
                    : p.w32[wi] * p.x32[xi];
      }
      // Element (j, i) is stored at j * m + i: a column-major m x n result with leading dimension
      // m, the layout hipblasGemmEx writes.
      y[size_t(j) * p.m + i] = sum;
    }
  }
}

void set_flops(benchmark::State& state, const GemmProblem& p) {
  // 2 * m * n * k flops per iteration is scaled by the iteration count and divided by time. The
  // 1024 x 1024 x 64 shape gives about 134 million flops per iteration.
  state.counters["flop/s"] =
      benchmark::Counter(2.0 * p.m * p.n * p.k, benchmark::Counter::kIsIterationInvariantRate);
}

// The returned device pointer belongs to the caller, who releases it with hipFree.
void* device_copy(const void* host, size_t bytes) {
  void* device = nullptr;
  hipMalloc(&device, bytes);
  hipMemcpy(device, host, bytes, hipMemcpyHostToDevice);
  return device;
}

void BM_TripleLoop(benchmark::State& state) {
  GemmProblem p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                static_cast<int>(state.range(2)));
  const bool half = state.range(3) != 0;
  for (auto _ : state) {
    triple_loop(p, half, p.y);
    benchmark::DoNotOptimize(p.y.data());
  }
  set_flops(state, p);
}

void BM_EmulatedGemmEx(benchmark::State& state) {
  GemmProblem p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                static_cast<int>(state.range(2)));
  const bool half = state.range(3) != 0;
  const hipDataType type = half ? HIP_R_16F : HIP_R_32F;
  // The operand byte counts use the f16 vector sizes times this width; the f32 vectors have the
  // same sizes, so the counts are correct for both types.
  const size_t element = half ? 2 : 4;
  void* w = device_copy(half ? static_cast<const void*>(p.w16.data()) : p.w32.data(),
                        p.w16.size() * element);
  void* x = device_copy(half ? static_cast<const void*>(p.x16.data()) : p.x32.data(),
                        p.x16.size() * element);
  // y is uploaded only to size the device buffer; with beta 0 the product overwrites it.
  void* y = device_copy(p.y.data(), p.y.size() * sizeof(float));
  hipblasHandle_t blas = nullptr;
  hipblasCreate(&blas);
  const float alpha = 1.0f, beta = 0.0f;
  for (auto _ : state) {
    // Seen column-major, row-major W is a k x m matrix with leading dimension k, and OP_T turns it
    // into m x k. x is k x n with leading dimension k. The m x n result with leading dimension m
    // matches triple_loop's y.
    const hipblasStatus_t status = hipblasGemmEx(
        blas, HIPBLAS_OP_T, HIPBLAS_OP_N, p.m, p.n, p.k, &alpha, w, type, p.k, x, type, p.k, &beta,
        y, HIP_R_32F, p.m, HIPBLAS_COMPUTE_32F, HIPBLAS_GEMM_DEFAULT);
    if (status != HIPBLAS_STATUS_SUCCESS) state.SkipWithError("hipblasGemmEx failed");
    // Synchronizing inside the loop makes each iteration time a finished product, not just an
    // enqueued one.
    hipDeviceSynchronize();
  }
  hipblasDestroy(blas);
  hipFree(w);
  hipFree(x);
  hipFree(y);
  set_flops(state, p);
}

// rows, cols, batch, f16 inputs
void shapes(benchmark::internal::Benchmark* b) {
  // The same square shape in f16 and f32, then a wider, shorter shape in f16.
  b->Args({1024, 1024, 64, 1})->Args({1024, 1024, 64, 0})->Args({512, 2048, 16, 1});
  b->Unit(benchmark::kMillisecond);
}

// Both benchmarks get the same argument list, so their results pair row by row.
BENCHMARK(BM_TripleLoop)->Apply(shapes);
BENCHMARK(BM_EmulatedGemmEx)->Apply(shapes);

}  // namespace
