// The two decode-time workhorses on the emulated device against a plain C++ loop computing the
// same 2048 x 2048 product: the ratio says what an emulated run costs relative to host code.
// Wall time, not the main thread's CPU time: the emulated kernels run on worker threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gpu/hip.h"
#include "kernels/kernel_catalog.h"
#include "kernels/quant_blocks.h"

namespace parvelin::kernels {
namespace {

constexpr int kRows = 2048;
constexpr int kCols = 2048;

// Each 32-bit draw is truncated to its low byte; a fixed seed gives the same weights on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// memcpy writes the two half-precision bytes at any offset, with no alignment requirement.
void set_half(std::vector<uint8_t>& data, size_t at, float value) {
  const uint16_t h = float_to_half_bits(value);
  std::memcpy(&data[at], &h, 2);
}

// One Q8_0 block covers 32 weights: 2048 * 2048 / 32 = 131072 blocks. Only the scale at offset 0
// of each block is overwritten, so random bytes never form the scale, which could otherwise be any
// half value, infinities and NaN included.
std::vector<uint8_t> q8_0_weights() {
  auto w = random_bytes(static_cast<size_t>(kRows) * kCols / 32 * kQ8_0BlockBytes, 1);
  for (size_t b = 0; b < w.size() / kQ8_0BlockBytes; ++b) set_half(w, b * kQ8_0BlockBytes, 0.01f);
  return w;
}

// One Q4_K block covers 256 weights: 2048 * 2048 / 256 = 16384 blocks, each with fixed d and dmin
// and random quants and sub-scales.
std::vector<uint8_t> q4k_weights() {
  auto w = random_bytes(static_cast<size_t>(kRows) * kCols / 256 * kQ4KBlockBytes, 2);
  for (size_t b = 0; b < w.size() / kQ4KBlockBytes; ++b) {
    set_half(w, b * kQ4KBlockBytes + q4k::kD, 0.01f);
    set_half(w, b * kQ4KBlockBytes + q4k::kDmin, 0.005f);
  }
  return w;
}

template <class T>
T* upload(const std::vector<T>& host) {
  T* device = nullptr;
  (void)hipMalloc(reinterpret_cast<void**>(&device), host.size() * sizeof(T));
  (void)hipMemcpy(device, host.data(), host.size() * sizeof(T), hipMemcpyHostToDevice);
  return device;
}

KernelCatalogHandle handle() { return reinterpret_cast<KernelCatalogHandle>(1); }

void BM_q8_0_matvec_dp4a_emulated(benchmark::State& state) {
  const auto w = q8_0_weights();
  // The activations are already quantized: every value is 3, with one scale of 0.02 per 32
  // columns, giving 64 scales.
  const std::vector<int8_t> quants(kCols, 3);
  const std::vector<float> scales(kCols / 32, 0.02f);
  auto* dw = upload(w);
  auto* dq = upload(quants);
  auto* ds = upload(scales);
  float* out = upload(std::vector<float>(kRows));
  for (auto _ : state) {
    // Each kernel runs on the null stream; the synchronize that follows makes the iteration
    // include the kernel's completion.
    kernel_catalog_q8_0_matvec_dp4a(handle(), nullptr, dw, dq, ds, out, kRows, kCols);
    (void)hipDeviceSynchronize();
  }
  (void)hipFree(dw), (void)hipFree(dq), (void)hipFree(ds), (void)hipFree(out);
}

void BM_q8_0_matvec_dp4a_host_loop(benchmark::State& state) {
  const auto w = q8_0_weights();
  const std::vector<int8_t> quants(kCols, 3);
  const std::vector<float> scales(kCols / 32, 0.02f);
  std::vector<float> out(kRows);
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) {
      float sum = 0;
      for (int g = 0; g < kCols / 32; ++g) {
        // Row r, group g is block r * 64 + g, since each 2048-column row holds 64 blocks.
        const uint8_t* block = &w[(static_cast<size_t>(r) * kCols / 32 + g) * kQ8_0BlockBytes];
        int dot = 0;
        for (int i = 0; i < 32; ++i) {
          dot += static_cast<int8_t>(block[q8_0::kQs + i]) * quants[g * 32 + i];
        }
        // The block scale is read from offset 0, the place q8_0_weights set it. Each group's
        // integer dot product is scaled once by the weight and activation scales.
        sum += load_half(block) * scales[g] * static_cast<float>(dot);
      }
      out[r] = sum;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_q4k_matvec_coop_emulated(benchmark::State& state) {
  const auto w = q4k_weights();
  const std::vector<float> x(kCols, 0.5f);
  auto* dw = upload(w);
  auto* dx = upload(x);
  float* out = upload(std::vector<float>(kRows));
  for (auto _ : state) {
    kernel_catalog_q4k_matvec_coop(handle(), nullptr, dw, dx, out, kRows, kCols);
    (void)hipDeviceSynchronize();
  }
  (void)hipFree(dw), (void)hipFree(dx), (void)hipFree(out);
}

void BM_q4k_matvec_coop_host_loop(benchmark::State& state) {
  const auto w = q4k_weights();
  const std::vector<float> x(kCols, 0.5f);
  std::vector<float> out(kRows);
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) {
      float sum = 0;
      for (int b = 0; b < kCols / 256; ++b) {
        // Each row holds kCols / 256 = 8 blocks, and xb points at the 256 activations that a block
        // multiplies.
        const uint8_t* block = &w[(static_cast<size_t>(r) * kCols / 256 + b) * kQ4KBlockBytes];
        const float d = load_half(block + q4k::kD);
        const float dmin = load_half(block + q4k::kDmin);
        const float* xb = &x[b * 256];
        for (int sub = 0; sub < 8; ++sub) {
          int sc, m;
          k4_scale_min(block + q4k::kScales, sub, sc, m);
          // Two sub-blocks share each 32-byte group: even sub-blocks take the low nibbles and odd
          // ones the high nibbles. For example, sub = 3 reads bytes 32..63 and uses their high
          // nibbles.
          const uint8_t* qs = block + q4k::kQs + (sub / 2) * 32;
          float dot = 0, xsum = 0;
          for (int l = 0; l < 32; ++l) {
            const int q = sub % 2 ? qs[l] >> 4 : qs[l] & 0x0f;
            dot += static_cast<float>(q) * xb[sub * 32 + l];
            xsum += xb[sub * 32 + l];
          }
          // Each weight is d * sc * q - dmin * m, so the sub-block sum factors into d * sc * dot -
          // dmin * m * xsum.
          sum += d * static_cast<float>(sc) * dot - dmin * static_cast<float>(m) * xsum;
        }
      }
      out[r] = sum;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The emulated and host-loop runs of each kernel are registered next to each other, so their times
// read as a ratio.
BENCHMARK(BM_q8_0_matvec_dp4a_emulated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_q8_0_matvec_dp4a_host_loop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_q4k_matvec_coop_emulated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_q4k_matvec_coop_host_loop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace parvelin::kernels

BENCHMARK_MAIN();
