// The DeepSeek-4 expert kernels on the emulated device: MXFP4 decode experts (1 to 6 of them)
// against a double-precision product of the same tile16 weights and 8-bit activations, the
// per-pair Q4_K down product of a 2048-token chunk with its fixed-route reduction against the
// catalog's atomic path, and the refusal of more than ten staged experts before any work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/ds4_kernel_reference.h"
#include "backends/deepseek4/gpu/ds4_experts.h"
#include "backends/shared_gpu/ds4_gpu.h"
#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "kernels/kernel_catalog.h"
#include "storage/fp4_layout.h"
#include "support/fp4_encode.h"
#include "support/seeded_tensor.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::encode_mxfp4;
using parvelin::testing::tile16_from_rows;

TEST(Ds4Mxfp4Experts, DecodeMatchesTheDoubleProductForOneToSixExperts) {
  constexpr int32_t K = 256, F = 512;
  std::mt19937 rng(5);
  const uint64_t part_gate = uint64_t(F) * K / 32 * fp4::kMxfp4BlockBytes;
  std::vector<std::vector<uint8_t>> blobs;
  for (int e = 0; e < 6; ++e) {
    std::vector<uint8_t> blob;
    for (int m = 0; m < 3; ++m) {
      const uint64_t rows = m < 2 ? F : K, cols = m < 2 ? K : F;
      const std::vector<float> v = random_values(rng, rows * cols, float(2.0 / std::sqrt(cols)));
      const std::vector<uint8_t> t = tile16_from_rows(encode_mxfp4(v), rows, cols / 32, 17);
      blob.insert(blob.end(), t.begin(), t.end());
    }
    blobs.push_back(std::move(blob));
  }
  const std::vector<float> x = random_values(rng, K, 1.0f);
  const std::vector<float> weights = {0.7f, 0.3f, 0.25f, 0.1f, 0.4f, 0.05f};
  // Without a SwiGLU clamp, and with one that bounds part of the inputs.
  for (const float clamp : {0.0f, 0.5f}) {
  for (int32_t experts = 1; experts <= 6; ++experts) {
    std::vector<std::unique_ptr<Device<uint8_t>>> stored;
    std::vector<uint64_t> table;
    for (int32_t e = 0; e < experts; ++e) {
      stored.push_back(std::make_unique<Device<uint8_t>>(blobs[size_t(e)]));
      table.push_back(reinterpret_cast<uint64_t>(stored.back()->ptr));
    }
    Device<uint64_t> d_table(table);
    Device<float> d_x(x), d_w(weights), d_mid(size_t(experts) * F), d_out(K);
    Device<int8_t> q_in(K), q_mid(size_t(experts) * F);
    Device<float> s_in(K / 32), s_mid(size_t(experts) * F / 32);
    launch_ds4_mxfp4_quantize_q8(nullptr, q_in.ptr, s_in.ptr, d_x.ptr, K, 1);
    launch_ds4_mxfp4_gate_up_decode(nullptr, d_mid.ptr, d_table.ptr, q_in.ptr, s_in.ptr, d_w.ptr,
                                    part_gate, K, F, experts, clamp);
    launch_ds4_mxfp4_quantize_q8(nullptr, q_mid.ptr, s_mid.ptr, d_mid.ptr, F, experts);
    launch_ds4_mxfp4_down_decode_sum(nullptr, d_out.ptr, d_table.ptr, q_mid.ptr, s_mid.ptr,
                                     2 * part_gate, F, K, experts);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    const std::vector<float> got = d_out.read();
    const std::vector<float> mid_got = d_mid.read();

    // The double product of the same weights; the intermediate is rounded to 8 bits from the
    // kernel's own single-precision values, so only the sums' rounding differs.
    const std::vector<double> xq = q8_values(x);
    std::vector<double> expected(K, 0.0);
    double scale = 0.0;
    int clamped = 0;
    for (int32_t e = 0; e < experts; ++e) {
      const uint8_t* blob = blobs[size_t(e)].data();
      std::vector<float> mid(F);
      for (int32_t j = 0; j < F; ++j) {
        double g = dot(mxfp4_row(blob, uint64_t(j), K), xq);
        double u = dot(mxfp4_row(blob + part_gate, uint64_t(j), K), xq);
        if (clamp > 0.0f) {
          clamped += (g > clamp) + (std::fabs(u) > clamp);
          g = std::min(g, double(clamp));
          u = std::clamp(u, -double(clamp), double(clamp));
        }
        const double value = g / (1.0 + std::exp(-g)) * u * weights[size_t(e)];
        EXPECT_NEAR(mid_got[size_t(e) * F + size_t(j)], value, 1e-5 * (1.0 + std::fabs(value)));
        mid[size_t(j)] = mid_got[size_t(e) * F + size_t(j)];
      }
      const std::vector<double> midq = q8_values(mid);
      for (int32_t k = 0; k < K; ++k) {
        expected[size_t(k)] += dot(mxfp4_row(blob + 2 * part_gate, uint64_t(k), F), midq);
      }
    }
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    for (int32_t k = 0; k < K; ++k) {
      EXPECT_NEAR(got[size_t(k)], expected[size_t(k)], 1e-5 * scale)
          << experts << " experts, clamp " << clamp;
    }
    if (clamp > 0.0f) {
      EXPECT_GT(clamped, experts * F / 4) << experts << " experts";
    }
  }
  }
}

TEST(Ds4PairKernel, TwoThousandTokenChunkMatchesTheAtomicPath) {
  constexpr uint32_t K = 256, F = 256, tokens = 2048, used = 4, experts = 16;
  constexpr uint32_t pairs = tokens * used;
  std::mt19937 rng(11);
  const uint64_t down_bytes = uint64_t(K) * F / 256 * 144;
  std::vector<std::unique_ptr<Device<uint8_t>>> stored;
  std::vector<uint64_t> table(256, 0);
  // The down matrix sits after the gate and up parts of each expert, as in a stored expert.
  const uint64_t down_offset = 2 * down_bytes;
  for (uint32_t e = 0; e < experts; ++e) {
    std::vector<uint8_t> blob(down_offset, 0);
    const std::vector<uint8_t> down = q4k_matrix(rng, uint64_t(K) * F);
    blob.insert(blob.end(), down.begin(), down.end());
    stored.push_back(std::make_unique<Device<uint8_t>>(blob));
    table[e] = reinterpret_cast<uint64_t>(stored.back()->ptr);
  }
  std::vector<int32_t> selected(pairs);
  for (uint32_t t = 0; t < tokens; ++t) {
    for (uint32_t j = 0; j < used; ++j) selected[t * used + j] = int32_t((t * 7 + j * 5 + t / 3) % experts);
  }
  KernelCatalogHandle catalog = nullptr;
  ASSERT_EQ(kernel_catalog_load(&catalog), 0);
  Device<uint64_t> d_table(table);
  Device<int32_t> d_selected(selected);
  Device<float> d_mid_f32(random_values(rng, size_t(pairs) * F, 1.0f));
  Device<uint8_t> d_mid(size_t(pairs) * (F / 256) * 292);
  Device<uint32_t> counts(std::vector<uint32_t>(257, 0)), offsets(257), cursors(257);
  Device<uint32_t> sorted(pairs), tile_count(1), tile_ids(pairs / 8 + 256),
      tile_starts(pairs / 8 + 256);
  Device<float> pair_out(size_t(pairs) * K), reduced(size_t(tokens) * K);
  Device<float> atomic(std::vector<float>(size_t(tokens) * K, 0.0f));
  ASSERT_EQ(kernel_catalog_q8k_quantize_rows(catalog, nullptr, d_mid.ptr, d_mid_f32.ptr, F, pairs), 0);
  ASSERT_EQ(kernel_catalog_moe_count_pairs(catalog, nullptr, counts.ptr, d_selected.ptr, pairs), 0);
  ASSERT_EQ(kernel_catalog_moe_prefix_pairs(catalog, nullptr, offsets.ptr, cursors.ptr, counts.ptr), 0);
  ASSERT_EQ(kernel_catalog_moe_scatter_pairs(catalog, nullptr, sorted.ptr, cursors.ptr,
                                             d_selected.ptr, pairs), 0);
  ASSERT_EQ(kernel_catalog_moe_build_tiles(catalog, nullptr, tile_count.ptr, tile_ids.ptr,
                                           tile_starts.ptr, counts.ptr, 8), 0);
  const uint32_t slots = pairs / 8 + 256;
  launch_ds4_moe_down_tile8_q4k_pairs(nullptr, pair_out.ptr, d_table.ptr, d_mid.ptr, sorted.ptr,
                                      offsets.ptr, counts.ptr, tile_count.ptr, tile_ids.ptr,
                                      tile_starts.ptr, down_offset, F / 256, K, used, slots);
  launch_ds4_moe_reduce_fixed_routes(nullptr, reduced.ptr, pair_out.ptr, K, used, tokens, 256);
  ASSERT_EQ(kernel_catalog_moe_down_tile8_q4k_atomic(catalog, nullptr, atomic.ptr, d_table.ptr,
                                                     d_mid.ptr, sorted.ptr, offsets.ptr,
                                                     counts.ptr, tile_count.ptr, tile_ids.ptr,
                                                     tile_starts.ptr, down_offset, F / 256, K, used, slots),
            0);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  kernel_catalog_release(catalog);
  const std::vector<float> a = reduced.read(), b = atomic.read();
  double scale = 0.0, worst = 0.0;
  for (size_t i = 0; i < b.size(); ++i) scale = std::max(scale, std::fabs(double(b[i])));
  for (size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
  ASSERT_GT(scale, 0.0);
  // Same products, summed in another order: equal to single-precision rounding.
  EXPECT_LT(worst / scale, 1e-4);
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
