// The launch convention and the wrappers that choose a kernel or a library path.
#include "backends/shared_gpu/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "backends/shared_gpu/shared_gpu_fixture.h"
#include "gpu/float16_bits.h"
#include "gpu/gemm_case_dump.h"

namespace parvelin::shared_gpu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Draining the records leaves the next call starting from an empty list, and only the kernel names
// are kept.
std::vector<std::string> kernels_launched() {
  std::vector<std::string> names;
  for (const auto& record : emu::take_launch_records()) names.push_back(record.kernel);
  return names;
}

// Every test here starts from an initialised GLM context, the default family of init.
class LaunchTest : public SharedGpuTest {
 protected:
  void SetUp() override {
    SharedGpuTest::SetUp();
    init();
    ASSERT_NE(ctx_, nullptr);
  }
};

// A non-positive dimension fails validation, and each failed launch prints its own line with code
// 1. The context keeps only the first error's text.
TEST_F(LaunchTest, TwoInvalidLaunchesPrintTwoLinesAndKeepTheFirstError) {
  float* gate = nullptr;
  ASSERT_EQ(hipMalloc(&gate, 64 * sizeof(float)), hipSuccess);
  ::testing::internal::CaptureStderr();
  launch_silu_mul(ctx_, ctx_->stream, gate, static_cast<const float*>(gate), 0);
  launch_sigmoid(ctx_, ctx_->stream, gate, -3);
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "GPU: static kernel launch silu_mul failed (1): input validation: silu_mul dimension "
            "must be positive");
  EXPECT_THAT(lines[1], HasSubstr("GPU: static kernel launch sigmoid failed (1): input "
                                  "validation: "));
  char text[256];
  // A pending error is returned once as "kernel: message" with result 1, and the second read
  // returns 0 because reading clears it.
  EXPECT_EQ(g52_gpu_last_error(ctx_, text, sizeof text), 1);
  EXPECT_STREQ(text, "silu_mul: input validation: silu_mul dimension must be positive");
  EXPECT_EQ(g52_gpu_last_error(ctx_, text, sizeof text), 0);
  hipFree(gate);
}

// F32 moves to its cooperative kernel at 8 rows unless DORV_F32_MATVEC_SINGLE is set. Q8_0 is
// cooperative even at 7 rows, and Q5_K at 7 rows uses its single kernel. DORV_QK_MATVEC_SINGLE
// forces the single kernel for K-quants, while the F32 setting leaves Q6_K cooperative. Type 10
// launches nothing and still records no error.
TEST_F(LaunchTest, MatvecDispatchChoosesTheKernelByTypeRowsAndSettings) {
  struct Case {
    int32_t type;
    int32_t rows;
    const char* setting;  // set to "1" when not null
    const char* kernel;   // null: nothing launched
  };
  const Case cases[] = {
      {0, 7, nullptr, "f32_matvec"},
      {0, 8, nullptr, "f32_matvec_coop"},
      {0, 8, "DORV_F32_MATVEC_SINGLE", "f32_matvec"},
      {1, 7, nullptr, "f16_matvec"},
      {1, 64, nullptr, "f16_matvec_coop"},
      {8, 7, nullptr, "q8_0_matvec_coop"},
      {8, 64, nullptr, "q8_0_matvec_coop"},
      {12, 64, nullptr, "q4k_matvec_coop"},
      {12, 64, "DORV_QK_MATVEC_SINGLE", "q4k_matvec_single"},
      {13, 7, nullptr, "q5k_matvec_single"},
      {14, 64, "DORV_QK_MATVEC_SINGLE", "q6k_matvec_single"},
      {14, 64, "DORV_F32_MATVEC_SINGLE", "q6k_matvec_coop"},
      {30, 64, nullptr, "bf16_matvec_coop"},
      {10, 64, nullptr, nullptr},  // Q2_K has no plain matrix-vector kernel
  };
  void* weights = nullptr;
  float* x = nullptr;
  float* y = nullptr;
  ASSERT_EQ(hipMalloc(&weights, 1 << 20), hipSuccess);
  ASSERT_EQ(hipMalloc(&x, 256 * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMalloc(&y, 64 * sizeof(float)), hipSuccess);
  emu::set_record_mode(emu::RecordMode::RecordOnly);
  for (const Case& c : cases) {
    // Clearing the overlay keeps a setting from the previous case out of this one.
    overlay_ = {};
    if (c.setting != nullptr) set(c.setting, "1");
    emu::take_launch_records();
    matvec_dispatch(ctx_, ctx_->stream, weights, c.type, x, y, c.rows, 256);
    const auto launched = kernels_launched();
    if (c.kernel == nullptr) {
      EXPECT_TRUE(launched.empty()) << c.type;
    } else {
      ASSERT_EQ(launched.size(), 1u) << c.type << " rows " << c.rows;
      EXPECT_THAT(launched[0], HasSubstr(c.kernel)) << c.type << " rows " << c.rows;
      // The name must end with the expected kernel, so "f32_matvec" does not accept
      // "f32_matvec_coop".
      EXPECT_THAT(launched[0], ::testing::EndsWith(c.kernel));
    }
    EXPECT_EQ(ctx_->status, 0) << c.type;
  }
  hipFree(weights);
  hipFree(x);
  hipFree(y);
}

// The pair is fused into one launch only when both weights are F16 (type 1), there are at least 8
// rows, and DORV_DS4_FUSE_COMP_PROJ is not "0" ("2" still fuses). Otherwise each projection gets
// its own launch.
TEST_F(LaunchTest, ProjectionPairFusesOnlyTwoF16WeightsOfEightRowsOrMore) {
  struct Case {
    int32_t type_2;
    int32_t rows;
    const char* fuse_setting;
    size_t launches;
  };
  const Case cases[] = {
      {1, 8, nullptr, 1}, {1, 8, "2", 1}, {1, 7, nullptr, 2}, {8, 8, nullptr, 2}, {1, 8, "0", 2},
  };
  void* weights = nullptr;
  float* x = nullptr;
  float* y = nullptr;
  ASSERT_EQ(hipMalloc(&weights, 1 << 16), hipSuccess);
  ASSERT_EQ(hipMalloc(&x, 64 * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMalloc(&y, 64 * sizeof(float)), hipSuccess);
  emu::set_record_mode(emu::RecordMode::RecordOnly);
  for (const Case& c : cases) {
    overlay_ = {};
    if (c.fuse_setting != nullptr) set("DORV_DS4_FUSE_COMP_PROJ", c.fuse_setting);
    emu::take_launch_records();
    // Both projections share the weights and x and write the two 32-float halves of y, which is
    // room enough for up to 32 rows each.
    launch_f16_matvec_pair_coop(ctx_, ctx_->stream, weights, 1, y, weights, c.type_2, y + 32, x,
                                c.rows, 64);
    const auto launched = kernels_launched();
    ASSERT_EQ(launched.size(), c.launches) << c.rows << " " << c.type_2;
    if (c.launches == 1) {
      EXPECT_THAT(launched[0], HasSubstr("f16_matvec_pair_coop"));
    }
  }
  hipFree(weights);
  hipFree(x);
  hipFree(y);
}

// Without a ready hipBLAS handle, f16_gemm returns false, and the batched product falls back to
// the f16_matvec_batch kernel.
TEST_F(LaunchTest, BatchedF16ProductFallsBackToTheKernelWithoutHipBlas) {
  uint16_t* weights = nullptr;
  float* x = nullptr;
  float* y = nullptr;
  // 16 rows × 32 columns × 2 bytes per half value.
  ASSERT_EQ(hipMalloc(&weights, 16 * 32 * 2), hipSuccess);
  ASSERT_EQ(hipMalloc(&x, 4 * 32 * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMalloc(&y, 4 * 16 * sizeof(float)), hipSuccess);
  ctx_->blas_ready = false;
  EXPECT_FALSE(f16_gemm(ctx_, weights, x, y, 16, 32, 4));
  emu::set_record_mode(emu::RecordMode::RecordOnly);
  emu::take_launch_records();
  launch_f16_matvec_batch(ctx_, ctx_->stream, weights, x, y, 16, 32, 4);
  EXPECT_THAT(kernels_launched(), ElementsAre(HasSubstr("f16_matvec_batch")));
  // The flag is restored for the context's later use.
  ctx_->blas_ready = true;
  hipFree(weights);
  hipFree(x);
  hipFree(y);
}

// A failed allocation or copy is recorded as a non-fatal test failure and may leave the returned
// pointer null. The caller frees the buffer with hipFree.
template <class T>
T* device_copy(const std::vector<T>& host) {
  T* device = nullptr;
  EXPECT_EQ(hipMalloc(&device, host.size() * sizeof(T)), hipSuccess);
  EXPECT_EQ(hipMemcpy(device, host.data(), host.size() * sizeof(T), hipMemcpyHostToDevice),
            hipSuccess);
  return device;
}

template <class T>
std::vector<T> host_copy(const T* device, size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(hipMemcpy(host.data(), device, count * sizeof(T), hipMemcpyDeviceToHost), hipSuccess);
  return host;
}

// The half-precision projection y = x W^T through the context's hipBLAS handle: the input's
// conversion into the F16 scratch must round as numpy's float16 does, and the product must
// match numpy in float64.
TEST_F(LaunchTest, HalfPrecisionGemmMatchesNumpy) {
  // A fixed seed makes the random data repeatable from run to run.
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  gpu::testing::GemmCaseDump dump;
  ctx_->ds4_started = true;  // the scratch is DeepSeek-4 prefill state: freed with the context
  // 64 × 160 halves is more than the largest batch × cols of the cases (64 × 32 = 2048), and the
  // allocation is capacity × 2 bytes.
  ctx_->prefill_f16_capacity = 64 * 160;
  ASSERT_EQ(hipMalloc(&ctx_->d_prefill_f16, ctx_->prefill_f16_capacity * 2), hipSuccess);
  // The shapes include a row count that is not a multiple of 8 (130) and a batch of 64.
  for (auto [rows, cols, batch] : {std::tuple{24, 64, 5}, {130, 160, 9}, {8, 32, 64}}) {
    std::vector<float> w_source(size_t(rows) * cols), x(size_t(batch) * cols),
        y(size_t(batch) * rows);
    for (float& v : w_source) v = value(rng);
    for (float& v : x) v = value(rng);
    // y starts out random, and its values from before the call are recorded together with the
    // result.
    for (float& v : y) v = value(rng);
    std::vector<uint16_t> w(w_source.size());
    for (size_t i = 0; i < w.size(); ++i) w[i] = float16::float_to_half_bits(w_source[i]);
    uint16_t* dw = device_copy(w);
    float* dx = device_copy(x);
    float* dy = device_copy(y);
    ASSERT_TRUE(f16_gemm(ctx_, dw, dx, dy, rows, cols, batch));
    // The GEMM runs on the stream, so the results are read back only after a sync.
    g52_gpu_sync(ctx_);
    gpu::testing::GemmCaseRecord c;
    c.name = "f16_gemm " + std::to_string(rows) + "x" + std::to_string(cols);
    // In column-major BLAS terms, row-major W (rows × cols) is a cols × rows matrix that is
    // transposed. x is cols × batch and y is rows × batch, so m = rows, n = batch, k = cols and
    // ldc = rows.
    c.trans_a = HIPBLAS_OP_T;
    c.trans_b = HIPBLAS_OP_N;
    c.m = rows, c.n = batch, c.k = cols;
    c.lda = cols, c.ldb = cols, c.ldc = rows;
    c.a_type = c.b_type = HIP_R_16F;
    c.c_type = HIP_R_32F;
    // The converted F16 scratch is recorded as well, so the check covers the rounding of x and not
    // only the product.
    dump.add(c, gpu::testing::bytes_of(w),
             gpu::testing::bytes_of(host_copy(ctx_->d_prefill_f16, x.size())),
             gpu::testing::bytes_of(y), gpu::testing::bytes_of(host_copy(dy, y.size())), w_source,
             x);
    hipFree(dw);
    hipFree(dx);
    hipFree(dy);
  }
  EXPECT_EQ(ctx_->status, 0);
  // An empty string means every recorded case matched.
  ASSERT_EQ(dump.check(), "");
}

// f16_gemm refuses when there is no scratch, when the scratch capacity is below batch × cols, or
// when the weights are null.
TEST_F(LaunchTest, HalfPrecisionGemmRefusesAMissingOrSmallScratch) {
  uint16_t* weights = nullptr;
  ASSERT_EQ(hipMalloc(&weights, 16 * 32 * 2), hipSuccess);
  float* x = nullptr;
  ASSERT_EQ(hipMalloc(&x, 4 * 32 * sizeof(float)), hipSuccess);
  EXPECT_FALSE(f16_gemm(ctx_, weights, x, x, 16, 32, 4));  // no scratch
  ctx_->ds4_started = true;
  // 32 × 4 = 128 halves are needed and the capacity says 127.
  ctx_->prefill_f16_capacity = 32 * 4 - 1;
  // The allocation itself holds 128 halves, so the refusal comes from prefill_f16_capacity, not
  // from the buffer.
  ASSERT_EQ(hipMalloc(&ctx_->d_prefill_f16, 32 * 4 * 2), hipSuccess);
  EXPECT_FALSE(f16_gemm(ctx_, weights, x, x, 16, 32, 4));
  EXPECT_FALSE(f16_gemm(ctx_, nullptr, x, x, 16, 32, 4));
  hipFree(weights);
  hipFree(x);
}

// 48 columns, a null source and zero rows all return nullptr, while 64 columns succeeds. The
// unchanged device byte count shows that a refusal allocates nothing.
TEST_F(LaunchTest, DequantToNewF16RefusesUnalignedColumnsWithoutAllocating) {
  void* source = nullptr;
  ASSERT_EQ(hipMalloc(&source, 4096), hipSuccess);
  const uint64_t before = emu::device_bytes_in_use();
  EXPECT_EQ(dequant_q8_0_to_new_f16(ctx_, ctx_->stream, source, 4, 48), nullptr);
  EXPECT_EQ(dequant_q8_0_to_new_f16(ctx_, ctx_->stream, nullptr, 4, 64), nullptr);
  EXPECT_EQ(dequant_q8_0_to_new_f16(ctx_, ctx_->stream, source, 0, 64), nullptr);
  EXPECT_EQ(emu::device_bytes_in_use(), before);
  // On success the function returns a new device buffer that the caller frees.
  uint16_t* out = dequant_q8_0_to_new_f16(ctx_, ctx_->stream, source, 4, 64);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(ctx_->status, 0);
  hipFree(out);
  hipFree(source);
}

}  // namespace
}  // namespace parvelin::shared_gpu::testing
