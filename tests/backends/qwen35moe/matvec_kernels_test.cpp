// 4-bit matrix products on Q8 activations against the host decoder's values, and the geometry
// each decode variant is launched with.
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "q35_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

// `fast` is used twice: it is passed to `make_fp4_matrix` to build the weights, and it picks the
// first template argument. So the matrix is always built in the form the chosen kernel reads.
// `groups` is the second template argument (1, 2 or 4), and `rows`/`cols` give the matrix shape.
struct MatvecCase {
  bool fast;
  int groups;
  int rows;
  int cols;
};

// Block shape is 32·groups by 8/groups threads, which is 256 threads for each used count: 32×8,
// 64×4, 128×2. `groups` must divide 8, or the y size rounds down.
dim3 matvec_block(int groups) { return dim3(32 * groups, 8 / groups); }
// Each block covers 8/groups rows, and this divides with rounding up. For example, 23 rows at
// groups 2 gives (23+3)/4 = 6 blocks, covering 24 rows, so the last block runs one row past the
// end.
dim3 matvec_grid(int groups, int rows) {
  const int per_block = 8 / groups;
  return dim3((rows + per_block - 1) / per_block);
}

hipError_t launch_matvec(const MatvecCase& c, const uint8_t* w, const int8_t* q8,
                         const float* scales, float* out) {
  const dim3 grid = matvec_grid(c.groups, c.rows);
  const dim3 block = matvec_block(c.groups);
  // The key is 10 for fast plus the group count: 11, 12 and 14 are the fast forms, 1 and 2 the
  // plain ones. Plain groups 4, and any combination not listed, falls to the default `<false, 4>`
  // launch.
  switch ((c.fast ? 10 : 0) + c.groups) {
    case 11:
      return launch_q35_kernel_rocmfp4_matvec<true, 1>(grid, block, nullptr, w, q8, scales, out,
                                                       c.rows, c.cols);
    case 12:
      return launch_q35_kernel_rocmfp4_matvec<true, 2>(grid, block, nullptr, w, q8, scales, out,
                                                       c.rows, c.cols);
    case 14:
      return launch_q35_kernel_rocmfp4_matvec<true, 4>(grid, block, nullptr, w, q8, scales, out,
                                                       c.rows, c.cols);
    case 1:
      return launch_q35_kernel_rocmfp4_matvec<false, 1>(grid, block, nullptr, w, q8, scales, out,
                                                        c.rows, c.cols);
    case 2:
      return launch_q35_kernel_rocmfp4_matvec<false, 2>(grid, block, nullptr, w, q8, scales, out,
                                                        c.rows, c.cols);
    default:
      return launch_q35_kernel_rocmfp4_matvec<false, 4>(grid, block, nullptr, w, q8, scales, out,
                                                        c.rows, c.cols);
  }
}

class MatvecTest : public Q35KernelTest, public ::testing::WithParamInterface<MatvecCase> {};

TEST_P(MatvecTest, ProductEqualsDecodedWeightsTimesDequantisedInput) {
  const MatvecCase c = GetParam();
  // The seed is 100 plus the group count, so the cases differ by group count and by the `fast`
  // flag passed to `make_fp4_matrix`.
  const Fp4Matrix m = make_fp4_matrix(c.rows, c.cols, c.fast, 100 + c.groups);
  const Q8Vector x = quantize_q8(random_values(c.cols, 7, -2, 2));
  DeviceBuffer<uint8_t> d_w(m.bytes);
  DeviceBuffer<int8_t> d_q8(x.values);
  DeviceBuffer<float> d_scales(x.scales);
  // The output has one extra slot, pre-filled with a sentinel. A kernel that writes for rounded-up
  // rows beyond `rows` (as in the 23-row case) overwrites it and fails the check below.
  std::vector<float> sentinel(c.rows + 1, -12345.0f);
  DeviceBuffer<float> d_out(sentinel);
  ASSERT_EQ(launch_matvec(c, d_w.get(), d_q8.get(), d_scales.get(), d_out.get()), hipSuccess);
  auto got = d_out.read();
  EXPECT_EQ(got.back(), -12345.0f) << "wrote past the last row";
  got.pop_back();
  // The reference multiplies by the dequantised input, not the original values. The tolerance
  // therefore measures the kernel's arithmetic alone, not the Q8 rounding.
  expect_near_all(got, reference_product(m, x.dequantised, 1), 1e-5);
}

// Most row counts are not multiples of the rows per block: 13 of 8, 23 of 4, 37 of 8, 11 of 2.
// Between them the cases reach all six template forms.
INSTANTIATE_TEST_SUITE_P(
    Variants, MatvecTest,
    ::testing::Values(MatvecCase{true, 1, 32, 2048}, MatvecCase{true, 1, 13, 96},
                      MatvecCase{true, 2, 23, 2048}, MatvecCase{true, 4, 18, 4096},
                      MatvecCase{false, 1, 37, 256}, MatvecCase{false, 2, 16, 2048},
                      MatvecCase{false, 4, 11, 2112}));

TEST_F(Q35KernelTest, MatvecGeometryCoversTheRowsAsTheDispatchLaunchesIt) {
  struct Case {
    int groups, rows;
    dim3 grid, block;
  };
  // Worked expectations. With groups 1, 32 rows at 8 per block gives 4 blocks. With groups 2,
  // 248320 rows at 4 per block gives 62080 blocks, and 8192 rows gives 2048 blocks, each of 64×4
  // threads.
  const Case cases[] = {{1, 32, dim3(4), dim3(32, 8)},
                        {2, 248320, dim3(62080), dim3(64, 4)},
                        {2, 8192, dim3(2048), dim3(64, 4)}};
  // In record-only mode the launch is recorded rather than run, so the null buffers are never
  // touched. `only_launch` then reads back the geometry of that one launch.
  emu::set_record_mode(emu::RecordMode::RecordOnly);
  for (const Case& c : cases) {
    ASSERT_EQ(launch_matvec({true, c.groups, c.rows, 2048}, nullptr, nullptr, nullptr, nullptr),
              hipSuccess);
    const Geometry g = only_launch();
    EXPECT_EQ(g.grid.x, c.grid.x) << c.rows << " rows";
    EXPECT_EQ(g.block.x, c.block.x);
    EXPECT_EQ(g.block.y, c.block.y);
  }
}

TEST_F(Q35KernelTest, GateUpIsSiluOfGateTimesUpForEveryRow) {
  const int rows = 512, cols = 256;
  const Fp4Matrix gate = make_fp4_matrix(rows, cols, true, 21);
  const Fp4Matrix up = make_fp4_matrix(rows, cols, true, 22);
  const Q8Vector x = quantize_q8(random_values(cols, 23));
  DeviceBuffer<uint8_t> d_gate(gate.bytes), d_up(up.bytes);
  DeviceBuffer<int8_t> d_q8(x.values);
  DeviceBuffer<float> d_scales(x.scales), d_out(rows);
  // The grid is 64 blocks of 32×8 threads, one row per y-thread, so 64·8 = 512 covers exactly
  // `rows`.
  ASSERT_EQ(
      launch_q35_kernel_rocmfp4_gate_up<true>(64, dim3(32, 8), nullptr, d_gate.get(), d_up.get(),
                                              d_q8.get(), d_scales.get(), d_out.get(), rows, cols),
      hipSuccess);
  const auto g = reference_product(gate, x.dequantised, 1);
  const auto u = reference_product(up, x.dequantised, 1);
  std::vector<double> expected(rows);
  for (int r = 0; r < rows; ++r) expected[r] = silu(g[r]) * u[r];
  expect_near_all(d_out.read(), expected, 1e-5);
}

// `wmma` selects the 64-by-64 tile matmul over the 8-by-8 row-batched matvec. `tiled` uploads
// `tiled_bytes(m)` instead of the plain rows. `n` is the number of token rows.
struct BatchCase {
  bool fast;
  bool wmma;
  bool tiled;
  int rows;
  int cols;
  int n;
};

class BatchProductTest : public Q35KernelTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchProductTest, EveryTokenRowEqualsTheDecodedProduct) {
  const BatchCase c = GetParam();
  const Fp4Matrix m = make_fp4_matrix(c.rows, c.cols, c.fast, 31);
  // The input is n token rows of `cols` values each, quantised as one vector and multiplied as a
  // batch.
  const auto x_values = random_values(static_cast<size_t>(c.cols) * c.n, 32, -2, 2);
  const Q8Vector x = quantize_q8(x_values);
  DeviceBuffer<uint8_t> d_w(c.tiled ? tiled_bytes(m) : m.bytes);
  DeviceBuffer<int8_t> d_q8(x.values);
  DeviceBuffer<float> d_scales(x.scales), d_out(static_cast<size_t>(c.rows) * c.n);
  hipError_t status;
  if (c.wmma) {
    // Each block covers 64 output rows by 64 tokens. For example, 80 rows and 70 tokens give a 2×2
    // grid.
    const dim3 grid((c.rows + 63) / 64, (c.n + 63) / 64);
    status = c.fast ? launch_q35_kernel_rocmfp4_matmul_batch_wmma<true>(
                          grid, dim3(32, 4), nullptr, d_w.get(), d_q8.get(), d_scales.get(),
                          d_out.get(), c.rows, c.cols, c.n)
                    : launch_q35_kernel_rocmfp4_matmul_batch_wmma<false>(
                          grid, dim3(32, 4), nullptr, d_w.get(), d_q8.get(), d_scales.get(),
                          d_out.get(), c.rows, c.cols, c.n);
  } else {
    // Each block covers 8 rows by 8 tokens. For example, 20 rows and 9 tokens give 3×2.
    const dim3 grid((c.rows + 7) / 8, (c.n + 7) / 8);
    status = c.fast ? launch_q35_kernel_rocmfp4_matvec_batch<true>(
                          grid, dim3(32, 8), nullptr, d_w.get(), d_q8.get(), d_scales.get(),
                          d_out.get(), c.rows, c.cols, c.n)
                    : launch_q35_kernel_rocmfp4_matvec_batch<false>(
                          grid, dim3(32, 8), nullptr, d_w.get(), d_q8.get(), d_scales.get(),
                          d_out.get(), c.rows, c.cols, c.n);
  }
  ASSERT_EQ(status, hipSuccess);
  expect_near_all(d_out.read(), reference_product(m, x.dequantised, c.n), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Forms, BatchProductTest,
                         ::testing::Values(BatchCase{true, false, false, 20, 128, 9},
                                           BatchCase{false, false, false, 16, 64, 3},
                                           BatchCase{true, true, true, 80, 64, 70},
                                           BatchCase{false, true, true, 16, 96, 5},
                                           BatchCase{true, true, false, 20, 64, 3}));

// A prefill switches between the two kernels at 48 tokens: on the same matrix (its tiled copy for
// the tiled kernel) and the same Q8 rows they must give the same products, whatever the batch,
// up to the order of their f32 sums (a few units in the sixth digit).
TEST_F(Q35KernelTest, TiledMatmulAndRowBatchedMatvecAgreeOnTheSameInputs) {
  for (const bool fast : {true, false}) {
    // n = 70 needs a second 64-token tile in the WMMA grid, so a partly filled tile is compared
    // too.
    for (const int n : {47, 48, 70}) {
      SCOPED_TRACE(std::string(fast ? "FAST" : "plain") + ", n = " + std::to_string(n));
      constexpr int kRows = 96;
      constexpr int kCols = 256;
      const Fp4Matrix m = make_fp4_matrix(kRows, kCols, fast, 41);
      const Q8Vector x = quantize_q8(random_values(static_cast<size_t>(kCols) * n, 42, -2, 2));
      DeviceBuffer<uint8_t> d_rows(m.bytes), d_tiled(tiled_bytes(m));
      DeviceBuffer<int8_t> d_q8(x.values);
      DeviceBuffer<float> d_scales(x.scales), d_wmma(static_cast<size_t>(kRows) * n),
          d_matvec(static_cast<size_t>(kRows) * n);
      const dim3 tiles((kRows + 63) / 64, (n + 63) / 64);
      const dim3 rows((kRows + 7) / 8, (n + 7) / 8);
      const auto wmma = fast ? launch_q35_kernel_rocmfp4_matmul_batch_wmma<true>
                             : launch_q35_kernel_rocmfp4_matmul_batch_wmma<false>;
      const auto matvec = fast ? launch_q35_kernel_rocmfp4_matvec_batch<true>
                               : launch_q35_kernel_rocmfp4_matvec_batch<false>;
      ASSERT_EQ(wmma(tiles, dim3(32, 4), nullptr, d_tiled.get(), d_q8.get(), d_scales.get(),
                     d_wmma.get(), kRows, kCols, n),
                hipSuccess);
      ASSERT_EQ(matvec(rows, dim3(32, 8), nullptr, d_rows.get(), d_q8.get(), d_scales.get(),
                       d_matvec.get(), kRows, kCols, n),
                hipSuccess);
      // The two kernels are checked against each other rather than against the host reference. The
      // matvec result is widened to double for the comparison.
      expect_near_all(d_wmma.read(), to_double(d_matvec.read()), 1e-5);
    }
  }
}

TEST_F(Q35KernelTest, TilingKernelProducesTheTile16Arrangement) {
  for (const bool fast : {true, false}) {
    const Fp4Matrix m = make_fp4_matrix(48, 96, fast, 41);
    const std::vector<uint8_t> expected = tiled_bytes(m);
    DeviceBuffer<uint8_t> d_in(m.bytes), d_out(m.bytes.size());
    // The output buffer has the same byte count as the input, since tiling only rearranges bytes.
    // The launch passes 3 blocks of 256 threads and the arguments 48, 3 and a format code chosen
    // by `fast`.
    ASSERT_EQ(launch_q35_kernel_tile_resident_rocmfp4(3, 256, nullptr, d_out.get(), d_in.get(), 48,
                                                      3, fast ? 17 : 18),
              hipSuccess);
    // For both weight forms, the device arrangement must match the host-side `tiled_bytes` byte
    // for byte.
    EXPECT_EQ(d_out.read(), expected) << (fast ? "FAST" : "ROCmFP4");
  }
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
