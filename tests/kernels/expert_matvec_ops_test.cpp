// Expert matrix-vector and fused gate/up operations: kernel choice and geometry, and results of
// every kernel against a double-precision product of the decoded weights.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "expert_test_support.h"
#include "kernels/expert_matvec.h"

namespace parvelin::kernels {
namespace {

using namespace quant_testing;

// Recorded launch reduced to the kernel name and the x and y sizes of grid and block. The z sizes
// are not kept because only_launch requires them to be 1.
struct Launch {
  std::string kernel;
  uint32_t grid_x, grid_y, block_x, block_y;
};

// Drains the launch records and expects exactly one launch, with z sizes of 1 and no dynamic
// shared memory. Each failed expectation is reported, and the fields of that single launch are
// returned.
Launch only_launch() {
  const auto records = emu::take_launch_records();
  EXPECT_EQ(records.size(), 1u);
  // With no record, an empty Launch is returned rather than reading records[0] from an empty
  // vector. The size check has already failed, and expect_launch then reports every field as a
  // mismatch.
  if (records.empty()) return {};
  const auto& r = records[0];
  EXPECT_EQ(r.grid.z, 1u);
  EXPECT_EQ(r.block.z, 1u);
  EXPECT_EQ(r.dynamic_shared_bytes, 0u);
  return {r.kernel, r.grid.x, r.grid.y, r.block.x, r.block.y};
}

// Compares field by field, so one wrong grid or block size is reported on its own and not hidden
// behind the first mismatch.
void expect_launch(const Launch& got, const Launch& want) {
  EXPECT_EQ(got.kernel, want.kernel);
  EXPECT_EQ(got.grid_x, want.grid_x);
  EXPECT_EQ(got.grid_y, want.grid_y);
  EXPECT_EQ(got.block_x, want.block_x);
  EXPECT_EQ(got.block_y, want.block_y);
}

// Every case passes null buffers, so it checks only the kernel chosen and its geometry. grid_x is
// the row count over rows per block, rounded up: 2048/8 = 256, 2050/8 gives 257, 7168/32 = 224,
// and 100/16 gives 7. grid_y is the expert count, block_x is 32 and block_y is the rows per block.
// Kinds 0 to 4 pick Q4K shared, Q4K per-expert, Q5K per-expert, Q6K shared and Q6K per-expert
// kernels.
TEST(ExpertMatvecGeometry, KernelByKindAndOneBlockRowPerRowsPerBlock) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Launch want;
  } cases[] = {
      {[&] {
         return kernel_catalog_expert_matvec(h, nullptr, 0, nullptr, nullptr, nullptr, 8, 2048,
                                             4096, 0, 8);
       },
       {"kernel_q4k_matvec_shared", 256, 8, 32, 8}},
      {[&] {
         return kernel_catalog_expert_matvec(h, nullptr, 1, nullptr, nullptr, nullptr, 8, 2050,
                                             4096, 0, 8);
       },
       {"kernel_q4k_matvec_per_expert", 257, 8, 32, 8}},
      {[&] {
         return kernel_catalog_expert_matvec(h, nullptr, 2, nullptr, nullptr, nullptr, 6, 7168,
                                             2048, 0, 32);
       },
       {"kernel_q5k_matvec_per_expert", 224, 6, 32, 32}},
      {[&] {
         return kernel_catalog_expert_matvec(h, nullptr, 3, nullptr, nullptr, nullptr, 1, 1, 256, 0,
                                             1);
       },
       {"kernel_q6k_matvec_shared", 1, 1, 32, 1}},
      {[&] {
         return kernel_catalog_expert_matvec(h, nullptr, 4, nullptr, nullptr, nullptr, 3, 100, 256,
                                             0, 16);
       },
       {"kernel_q6k_matvec_per_expert", 7, 3, 32, 16}},
      {[&] {
         return kernel_catalog_expert_gate_up_silu(h, nullptr, 4, nullptr, nullptr, nullptr, 8,
                                                   2048, 7168, 0, 1, 8);
       },
       {"kernel_q4k_fused_gate_up_silu", 256, 8, 32, 8}},
      {[&] {
         return kernel_catalog_expert_gate_up_silu(h, nullptr, 6, nullptr, nullptr, nullptr, 2, 9,
                                                   256, 0, 1, 4);
       },
       {"kernel_q6k_fused_gate_up_silu", 3, 2, 32, 4}},
      {[&] {
         // Here block_y is 2, and 3 rows need two block rows (ceil(3/2) = 2).
         return kernel_catalog_q8_0_gate_up_silu_dp4a_mw_4(h, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, 3, 64);
       },
       {"kernel_q8_0_gate_up_silu_dp4a_mw_4", 2, 1, 128, 2}},
      {[&] {
         // This launcher returns a bool, which is mapped to status 0 or 2 so every case can share
         // the status assertion in the loop. With block_y 4, 9 rows need ceil(9/4) = 3 block rows.
         return launch_kernel_q8_0_gate_up_silu_dp4a_mw_2(nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, 9, 64)
                    ? 0
                    : 2;
       },
       {"kernel_q8_0_gate_up_silu_dp4a_mw_2", 3, 1, 64, 4}},
      {[&] {
         return launch_kernel_q4k_q8k_gate_up_silu_experts(nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, 5, 17, 256, 0, 1)
                    ? 0
                    : 2;
       },
       {"kernel_q4k_q8k_gate_up_silu_experts", 3, 5, 256, 1}},
      {[&] {
         return launch_kernel_q4k_q8k_down_sum_experts(nullptr, nullptr, nullptr, nullptr, 5, 129,
                                                       256, 0)
                    ? 0
                    : 2;
       },
       {"kernel_q4k_q8k_down_sum_experts", 2, 1, 256, 1}},
  };
  // A fresh ScopedRecordOnly for each case keeps one case's launches out of the next case's
  // single-launch check. SCOPED_TRACE tags any failure with the expected kernel name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.kernel);
    ScopedRecordOnly record;
    // ASSERT stops the whole test at the first rejected call, and the catalog's last error text is
    // printed with the failure.
    ASSERT_EQ(c.call(), 0) << kernel_catalog_last_error();
    expect_launch(only_launch(), c.want);
  }
}

// The raw launcher reports success for kind 5 yet records no launch. Catalog calls with kind 5 are
// refused by the catalog's own validation.
TEST(ExpertMatvecGeometry, KindOutsideTheTableLaunchesNothingFromTheLauncher) {
  ScopedRecordOnly record;
  EXPECT_TRUE(launch_kernel_expert_matvec(nullptr, 5, nullptr, nullptr, nullptr, 1, 1, 256, 0, 1));
  EXPECT_TRUE(emu::take_launch_records().empty());
}

// Two matrices per expert; the second is the one multiplied (offset past the first).
struct KindCase {
  // Selects the kernel through kernel_catalog_expert_matvec; the five values used below match the
  // five kernels in the geometry table.
  int32_t kind;
  // Format of the random matrices built for this kind, also used to decode them for the reference.
  WeightType type;
  // True when each expert reads its own cols-long slice of x; false when all experts share a
  // single row.
  bool per_expert_input;
};

// 13 rows is not a multiple of 4 or 32, so the last block row is partial. 512 columns span two
// 256-value blocks.
TEST(ExpertMatvecResults, EveryKindMatchesTheDecodedProductPerExpert) {
  const int experts = 3, rows = 13, cols = 512;
  const KindCase kinds[] = {{0, WeightType::Q4K, false},
                            {1, WeightType::Q4K, true},
                            {2, WeightType::Q5K, true},
                            {3, WeightType::Q6K, false},
                            {4, WeightType::Q6K, true}};
  for (const KindCase& k : kinds) {
    // With rows_per_block 32, all 13 rows fit in one block row. With 1, each row gets its own
    // block row.
    for (int32_t rows_per_block : {1, 4, 32}) {
      SCOPED_TRACE(::testing::Message()
                   << "kind " << k.kind << " rows per block " << rows_per_block);
      // Seeds in make_device_experts depend only on the expert index, so each iteration rebuilds
      // the same weights.
      const DeviceExperts d = make_device_experts(
          experts, [&](uint32_t seed) { return random_matrix(k.type, rows, cols, seed); });
      // Per-expert kinds need experts * cols inputs, for example 3 * 512 = 1536; shared kinds need
      // one 512-value row.
      const auto x = random_floats(size_t(k.per_expert_input ? experts : 1) * cols, 7);
      DeviceBuffer<float> dx(x), out(size_t(experts) * rows);
      // d.second_offset makes the kernel read each expert's second matrix, found through the table
      // of per-expert base addresses.
      ASSERT_EQ(kernel_catalog_expert_matvec(catalog_handle(), nullptr, k.kind, d.table->get(),
                                             dx.get(), out.get(), experts, rows, cols,
                                             d.second_offset, rows_per_block),
                0)
          << kernel_catalog_last_error();
      const auto got = out.read();
      for (int e = 0; e < experts; ++e) {
        // Expert e reads x from e * cols for per-expert kinds, or from 0 for shared kinds, as the
        // kernel is expected to.
        const size_t x_at = k.per_expert_input ? size_t(e) * cols : 0;
        const auto want = reference_product(
            [&](int r, int c) { return matrix_value(k.type, d.second[e], cols, r, c); },
            [&](int c) { return double(x[x_at + c]); }, rows, cols);
        // Output is expert-major: expert e owns floats e*13 up to (e+1)*13.
        const std::vector<float> expert_out(got.begin() + e * rows, got.begin() + (e + 1) * rows);
        // normalised_error must stay below 1e-5 against the double-precision product of the
        // decoded weights.
        EXPECT_LT(normalised_error(expert_out, want), 1e-5) << "expert " << e;
      }
    }
  }
}

// Gate is each expert's first matrix and up its second. 768 columns are three 256-value blocks,
// and 11 rows with 8 rows per block leave a partial second block row.
TEST(ExpertMatvecResults, FusedGateUpGivesSiluOfGateTimesUp) {
  const int experts = 4, rows = 11, cols = 768;
  for (const auto& [fused_type, type] :
       {std::pair{kFusedGateUpQ4K, WeightType::Q4K}, std::pair{kFusedGateUpQ6K, WeightType::Q6K}}) {
    SCOPED_TRACE(fused_type);
    const DeviceExperts d = make_device_experts(
        experts, [&](uint32_t seed) { return random_matrix(type, rows, cols, seed); });
    const auto x = random_floats(cols, 8, 4.0f);
    DeviceBuffer<float> dx(x), out(size_t(experts) * rows);
    // Both offsets are passed; the up offset must be larger than the gate offset, a rule checked
    // by the validation tests.
    ASSERT_EQ(kernel_catalog_expert_gate_up_silu(catalog_handle(), nullptr, fused_type,
                                                 d.table->get(), dx.get(), out.get(), experts, rows,
                                                 cols, d.first_offset, d.second_offset, 8),
              0)
        << kernel_catalog_last_error();
    const auto got = out.read();
    std::vector<double> want;
    for (int e = 0; e < experts; ++e) {
      const auto v = [&](int c) { return double(x[c]); };
      const auto g = reference_product(
          [&](int r, int c) { return matrix_value(type, d.first[e], cols, r, c); }, v, rows, cols);
      const auto u = reference_product(
          [&](int r, int c) { return matrix_value(type, d.second[e], cols, r, c); }, v, rows, cols);
      // Expected values are appended expert by expert, giving the same expert-major order as the
      // kernel output.
      for (int r = 0; r < rows; ++r) want.push_back(silu(g[r]) * u[r]);
    }
    EXPECT_LT(normalised_error(got, want), 1e-5);
  }
}

// Q8 activation: int8 quants and one scale per 32 values.
struct Q8Activation {
  // One signed quant per input value.
  std::vector<int8_t> quants;
  // One scale per group of 32 quants.
  std::vector<float> scales;
  // Dequantised value: for example, c = 40 is quants[40] times scales[1].
  double at(int c) const { return double(quants[c]) * scales[c / 32]; }
};

// Quants are drawn from -127..127 and scales from 0.001..0.05. There are cols/32 scales, and every
// shape used below has cols as a multiple of 32.
Q8Activation random_activation(int cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> quant(-127, 127);
  std::uniform_real_distribution<float> scale(0.001f, 0.05f);
  Q8Activation a;
  for (int c = 0; c < cols; ++c) a.quants.push_back(static_cast<int8_t>(quant(rng)));
  for (int g = 0; g < cols / 32; ++g) a.scales.push_back(scale(rng));
  return a;
}

// Both multi-warp forms get the same gate, up and activation: mw_4 through the catalog and mw_2
// through its raw launcher. Both must match one reference. 2 x 32 is a single scale group, and 9 x
// 1024 spans many groups.
TEST(ExpertMatvecResults, DenseQ8FusedGateUpBothWaveFormsMatchTheReference) {
  for (const auto& [rows, cols] : {std::pair{5, 96}, std::pair{2, 32}, std::pair{9, 1024}}) {
    SCOPED_TRACE(::testing::Message() << rows << " x " << cols);
    // Different seeds for gate (21) and up (22) ensure silu(gate) * up does not hide a swap of the
    // two matrices.
    const auto gate = random_matrix(WeightType::Q8_0, rows, cols, 21);
    const auto up = random_matrix(WeightType::Q8_0, rows, cols, 22);
    const Q8Activation a = random_activation(cols, 23);
    DeviceBuffer<uint8_t> dg(gate), du(up);
    DeviceBuffer<int8_t> dq(a.quants);
    DeviceBuffer<float> ds(a.scales), out4(rows), out2(rows);
    ASSERT_EQ(
        kernel_catalog_q8_0_gate_up_silu_dp4a_mw_4(catalog_handle(), nullptr, dg.get(), du.get(),
                                                   dq.get(), ds.get(), out4.get(), rows, cols),
        0);
    ASSERT_TRUE(launch_kernel_q8_0_gate_up_silu_dp4a_mw_2(nullptr, dg.get(), du.get(), dq.get(),
                                                          ds.get(), out2.get(), rows, cols));
    // The reference uses the dequantised activation, so it sees the same input values as the
    // kernels.
    const auto v = [&](int c) { return a.at(c); };
    const auto g = reference_product(
        [&](int r, int c) { return matrix_value(WeightType::Q8_0, gate, cols, r, c); }, v, rows,
        cols);
    const auto u = reference_product(
        [&](int r, int c) { return matrix_value(WeightType::Q8_0, up, cols, r, c); }, v, rows,
        cols);
    std::vector<double> want;
    for (int r = 0; r < rows; ++r) want.push_back(silu(g[r]) * u[r]);
    EXPECT_LT(normalised_error(out4.read(), want), 1e-5);
    EXPECT_LT(normalised_error(out2.read(), want), 1e-5);
  }
}

// One fused call uses an index of input rows, one passes no index, and the down call sums every
// expert's product into a single 10-value vector.
TEST(ExpertMatvecResults, Q4KExpertsOnQ8KRowsFusedAndSummedDown) {
  const int experts = 3, rows = 10, cols = 512;
  const DeviceExperts d = make_device_experts(
      experts, [&](uint32_t seed) { return random_matrix(WeightType::Q4K, rows, cols, seed); });
  // One Q8_K row of 512 values per expert, three rows in all.
  const auto x = random_q8k_rows(experts, cols, 31);
  // A permutation, so expert e reads row input_rows[e] rather than row e. A kernel that ignored
  // the index would therefore fail.
  const std::vector<int32_t> input_rows = {2, 0, 1};
  DeviceBuffer<uint8_t> dx(x);
  DeviceBuffer<int32_t> dindex(input_rows);
  DeviceBuffer<float> fused(size_t(experts) * rows), shared_row(size_t(experts) * rows), down(rows);
  ASSERT_TRUE(launch_kernel_q4k_q8k_gate_up_silu_experts(nullptr, d.table->get(), dx.get(),
                                                         dindex.get(), fused.get(), experts, rows,
                                                         cols, d.first_offset, d.second_offset));
  // Without an index, the expected values below have every expert read Q8_K row 0.
  ASSERT_TRUE(launch_kernel_q4k_q8k_gate_up_silu_experts(nullptr, d.table->get(), dx.get(), nullptr,
                                                         shared_row.get(), experts, rows, cols,
                                                         d.first_offset, d.second_offset));
  // Down uses only each expert's second matrix, with expert e reading row e. The results are
  // summed over experts into rows values.
  ASSERT_TRUE(launch_kernel_q4k_q8k_down_sum_experts(nullptr, d.table->get(), dx.get(), down.get(),
                                                     experts, rows, cols, d.second_offset));
  // Reference product of one Q4K matrix with a chosen Q8_K row, decoded through q8k_row_value.
  const auto product = [&](const std::vector<uint8_t>& m, int x_row) {
    return reference_product(
        [&](int r, int c) { return matrix_value(WeightType::Q4K, m, cols, r, c); },
        [&](int c) { return q8k_row_value(x, cols, x_row, c); }, rows, cols);
  };
  std::vector<double> want_fused, want_shared, want_down(rows, 0.0);
  for (int e = 0; e < experts; ++e) {
    const auto g = product(d.first[e], input_rows[e]), u = product(d.second[e], input_rows[e]);
    const auto g0 = product(d.first[e], 0), u0 = product(d.second[e], 0);
    // Expert e on row e, matching the down kernel's one-row-per-expert pairing.
    const auto down_e = product(d.second[e], e);
    for (int r = 0; r < rows; ++r) {
      want_fused.push_back(silu(g[r]) * u[r]);
      want_shared.push_back(silu(g0[r]) * u0[r]);
      // Accumulated across experts, because the down kernel returns the sum rather than one vector
      // per expert.
      want_down[r] += down_e[r];
    }
  }
  EXPECT_LT(normalised_error(fused.read(), want_fused), 1e-5);
  EXPECT_LT(normalised_error(shared_row.read(), want_shared), 1e-5);
  EXPECT_LT(normalised_error(down.read(), want_down), 1e-5);
}

}  // namespace
}  // namespace parvelin::kernels
