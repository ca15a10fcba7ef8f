// The emulated hipBLAS and hipBLASLt subset: products against the numpy reference
// (gemm_reference.py) for the argument sets the prefill uses and for random shapes with padded
// leading dimensions and batch strides, the heuristic's workspace filter, and statuses.
#include "gpu/blas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gpu/device_buffer.h"
#include "gpu/emu/blas_control.h"
#include "gpu/float16_bits.h"
#include "gpu/gemm_case_dump.h"

namespace parvelin::gpu::testing {
namespace {

// Alpha and beta are passed by address, so they need storage that outlives each call; kOne and
// kZero ask for the plain product with C overwritten.
constexpr float kOne = 1.0f;
constexpr float kZero = 0.0f;

// One operand on the device: its bytes, and the f32 values f16 bits came from.
struct Operand {
  std::vector<uint8_t> bytes;
  // The unrounded f32 values behind F16 bytes; it is left empty for every other type, so only F16
  // operands hand values to the dump here.
  std::vector<float> source;
};

// Draws count values uniformly from [-1, 1). For HIP_R_16F each value is rounded to half bits for
// the device while the f32 originals stay in source; any other type is uploaded as the f32 values
// themselves.
Operand random_operand(std::mt19937& rng, size_t count, hipDataType type) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Operand out;
  out.source.resize(count);
  for (float& v : out.source) v = value(rng);
  if (type == HIP_R_16F) {
    std::vector<uint16_t> bits(count);
    for (size_t i = 0; i < count; ++i) bits[i] = float16::float_to_half_bits(out.source[i]);
    out.bytes = bytes_of(bits);
  } else {
    out.bytes = bytes_of(out.source);
    out.source.clear();
  }
  return out;
}

// Copies c_before into a fresh device buffer, lets run launch into it, then reads it back. Callers
// synchronize their stream inside run, so the read sees the finished product rather than C as it
// was.
std::vector<uint8_t> run_on_device(const std::vector<uint8_t>& c_before,
                                   const std::function<void(void*)>& run) {
  DeviceBuffer<uint8_t> c(c_before);
  run(c.get());
  return c.read();
}

// Each test gets its own handle bound to its own stream, so every GemmEx in this fixture runs on
// stream_. TearDown destroys the handle before the stream it was bound to.
class BlasTest : public EmulatedDeviceTest {
 protected:
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    ASSERT_EQ(hipblasCreate(&blas_), HIPBLAS_STATUS_SUCCESS);
    ASSERT_EQ(hipStreamCreate(&stream_), hipSuccess);
    ASSERT_EQ(hipblasSetStream(blas_, stream_), HIPBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(hipblasDestroy(blas_), HIPBLAS_STATUS_SUCCESS);
    EXPECT_EQ(hipStreamDestroy(stream_), hipSuccess);
    EmulatedDeviceTest::TearDown();
  }

  // Runs one (strided batched when batch > 1 or strides are given) GemmEx case and dumps it.
  void add_case(GemmCaseDump& dump, GemmCaseRecord c, std::mt19937& rng, bool strided) {
    const auto a_type = static_cast<hipDataType>(c.a_type);
    const auto c_type = static_cast<hipDataType>(c.c_type);
    // Column-major storage: with op N, A is stored lda x k, and with op T it is stored lda x m. So
    // the number of stored columns follows the transpose.
    const int64_t a_cols = c.trans_a == HIPBLAS_OP_N ? c.k : c.m;
    const int64_t b_cols = c.trans_b == HIPBLAS_OP_N ? c.n : c.k;
    // Elements needed to reach the end of the last batch: whole strides for the batches before it,
    // then ld times the columns of the last one. For example, stride 100, batch 3, ld 10 and 8
    // columns give 200 + 80 = 280.
    const int64_t a_count = c.stride_a * (c.batch - 1) + c.lda * a_cols;
    const int64_t b_count = c.stride_b * (c.batch - 1) + c.ldb * b_cols;
    const int64_t c_count = c.stride_c * (c.batch - 1) + c.ldc * c.n;
    const Operand a = random_operand(rng, static_cast<size_t>(a_count), a_type);
    // B is drawn with A's type; every case here sets b_type equal to a_type.
    const Operand b = random_operand(rng, static_cast<size_t>(b_count), a_type);
    const Operand c0 = random_operand(rng, static_cast<size_t>(c_count), c_type);
    // da and db must outlive the lambda, which captures them by reference and runs inside
    // run_on_device.
    DeviceBuffer<uint8_t> da(a.bytes), db(b.bytes);
    const auto after = run_on_device(c0.bytes, [&](void* dc) {
      hipblasStatus_t status;
      if (strided) {
        status = hipblasGemmStridedBatchedEx(
            blas_, static_cast<hipblasOperation_t>(c.trans_a),
            static_cast<hipblasOperation_t>(c.trans_b), c.m, c.n, c.k, &c.alpha, da.get(), a_type,
            static_cast<int>(c.lda), c.stride_a, db.get(), a_type, static_cast<int>(c.ldb),
            c.stride_b, &c.beta, dc, c_type, static_cast<int>(c.ldc), c.stride_c, c.batch,
            HIPBLAS_COMPUTE_32F, HIPBLAS_GEMM_DEFAULT);
      } else {
        status = hipblasGemmEx(blas_, static_cast<hipblasOperation_t>(c.trans_a),
                               static_cast<hipblasOperation_t>(c.trans_b), c.m, c.n, c.k, &c.alpha,
                               da.get(), a_type, static_cast<int>(c.lda), db.get(), a_type,
                               static_cast<int>(c.ldb), &c.beta, dc, c_type,
                               static_cast<int>(c.ldc), HIPBLAS_COMPUTE_32F, HIPBLAS_GEMM_DEFAULT);
      }
      // The case name in the failure message tells which of the many dumped cases went wrong.
      EXPECT_EQ(status, HIPBLAS_STATUS_SUCCESS) << c.name;
      // Without this wait the read in run_on_device could copy C before the product is written.
      EXPECT_EQ(hipStreamSynchronize(stream_), hipSuccess);
    });
    // The dump keeps inputs, C before and after, and the f32 sources. dump.check then compares
    // every recorded case at once, and the tests read an empty string from it as all cases
    // matching.
    dump.add(c, a.bytes, b.bytes, c0.bytes, after, a.source, b.source);
  }

  hipblasHandle_t blas_ = nullptr;
  hipStream_t stream_ = nullptr;
};

TEST_F(BlasTest, GemmExWithThePrefillArgumentSetsMatchesNumpy) {
  std::mt19937 rng(11);
  GemmCaseDump dump;
  // Half-precision projection: y (batch x rows) = x W^T, W rows x cols row-major F16.
  for (auto [rows, cols, batch] : {std::tuple{24, 64, 5}, {7, 96, 16}, {130, 40, 3}}) {
    GemmCaseRecord c;
    c.name = "f16 projection " + std::to_string(rows) + "x" + std::to_string(cols);
    c.trans_a = HIPBLAS_OP_T;
    c.trans_b = HIPBLAS_OP_N;
    // With A transposed, W (rows x cols, row-major) is column-major cols x rows, so lda = cols.
    // Each token's x row is one column of B, and y comes out as columns of ldc = rows. For 24x64
    // with batch 5: A spans 64x24, B 64x5 and C 24x5.
    c.m = rows, c.n = batch, c.k = cols;
    c.lda = cols, c.ldb = cols, c.ldc = rows;
    c.a_type = c.b_type = HIP_R_16F;
    c.c_type = HIP_R_32F;
    add_case(dump, c, rng, false);
  }
  // F32 absorption per head: Y[h] (D x n) = W[h] (D x C) X[h], heads interleaved in X and Y.
  for (auto [d, latent, s, heads, n] : {std::tuple{8, 12, 16, 3, 16}, {16, 32, 36, 2, 20}}) {
    GemmCaseRecord c;
    c.name = "f32 absorption D=" + std::to_string(d);
    // Each head's W[h] is a whole d x latent block, hence stride_a = d * latent. For d=8,
    // latent=12, s=16, heads=3: ldb = 48 and stride_b = 16, so column j of head h starts at j*48 +
    // h*16. Only 12 of those 16 slots are read. Likewise ldc = 24 and stride_c = 8.
    c.m = d, c.n = n, c.k = latent;
    c.lda = d, c.stride_a = int64_t{d} * latent;
    c.ldb = int64_t{heads} * s, c.stride_b = s;
    c.ldc = int64_t{heads} * d, c.stride_c = d;
    c.batch = heads;
    // Strided is forced because the heads share X and Y through their strides rather than living
    // in separate buffers.
    add_case(dump, c, rng, true);
  }
  ASSERT_EQ(dump.check(), "");
}

TEST_F(BlasTest, RandomShapesWithPaddedStridesAndBothTransposesMatchNumpy) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> size(1, 48), pad(0, 5), batches(1, 3);
  GemmCaseDump dump;
  // Both element types in a trial draw their own sizes from the one rng, so each case depends on
  // every draw before it; the fixed seed keeps the sequence repeatable.
  for (int trial = 0; trial < 24; ++trial) {
    for (hipDataType type : {HIP_R_32F, HIP_R_16F}) {
      GemmCaseRecord c;
      // trial % 2 picks A's transpose and (trial / 2) % 2 picks B's, so each run of four trials
      // covers NN, TN, NT and TT.
      c.trans_a = trial % 2 == 0 ? HIPBLAS_OP_N : HIPBLAS_OP_T;
      c.trans_b = (trial / 2) % 2 == 0 ? HIPBLAS_OP_N : HIPBLAS_OP_T;
      c.m = size(rng), c.n = size(rng), c.k = size(rng);
      // Each leading dimension is the stored row count (m or k for A, k or n for B, m for C) plus
      // 0 to 5 elements of padding that the product must skip.
      c.lda = (c.trans_a == HIPBLAS_OP_N ? c.m : c.k) + pad(rng);
      c.ldb = (c.trans_b == HIPBLAS_OP_N ? c.k : c.n) + pad(rng);
      c.ldc = c.m + pad(rng);
      c.batch = batches(rng);
      // Each stride is at least one whole stored matrix plus padding, so batches never overlap and
      // the gaps between them must be left alone.
      c.stride_a = c.lda * (c.trans_a == HIPBLAS_OP_N ? c.k : c.m) + pad(rng);
      c.stride_b = c.ldb * (c.trans_b == HIPBLAS_OP_N ? c.n : c.k) + pad(rng);
      c.stride_c = c.ldc * c.n + pad(rng);
      c.a_type = c.b_type = type;
      c.c_type = HIP_R_32F;
      // Alpha is 0.75 except on every third trial, and beta is 0.5 on every fourth. Trials 0 and
      // 12 therefore run alpha 1 with beta 0.5, and the rest add no multiple of C.
      c.alpha = trial % 3 == 0 ? 1.0f : 0.75f;
      c.beta = trial % 4 == 0 ? 0.5f : 0.0f;
      c.name = "random " + std::to_string(trial) + (type == HIP_R_16F ? " f16" : " f32");
      // Strided is always true here, so a batch count of 1 also goes through the strided entry
      // point.
      add_case(dump, c, rng, true);
    }
  }
  ASSERT_EQ(dump.check(), "");
}

// Each row is checked only for its status; the 64-float buffers hold any 4x4 operand the valid
// rows could touch.
TEST_F(BlasTest, GemmArgumentChecks) {
  DeviceBuffer<float> a(64), b(64), c(64);
  struct Case {
    const char* what;
    hipblasOperation_t trans_a;
    int m, n, k, lda, ldb, ldc;
    hipDataType a_type, c_type;
    hipblasComputeType_t compute;
    hipblasStatus_t want;
  };
  // The lda rows tell the two checks apart. With op N, lda 3 is below m = 4. With op T, A is
  // stored k x m, so lda 3 passes against m = 2 but is below k = 4. The empty product with m = 0
  // must still succeed.
  const Case cases[] = {
      {"valid", HIPBLAS_OP_N, 4, 4, 4, 4, 4, 4, HIP_R_32F, HIP_R_32F, HIPBLAS_COMPUTE_32F,
       HIPBLAS_STATUS_SUCCESS},
      {"lda below m", HIPBLAS_OP_N, 4, 4, 4, 3, 4, 4, HIP_R_32F, HIP_R_32F, HIPBLAS_COMPUTE_32F,
       HIPBLAS_STATUS_INVALID_VALUE},
      {"lda below k when transposed", HIPBLAS_OP_T, 2, 4, 4, 3, 4, 4, HIP_R_32F, HIP_R_32F,
       HIPBLAS_COMPUTE_32F, HIPBLAS_STATUS_INVALID_VALUE},
      {"negative size", HIPBLAS_OP_N, -1, 4, 4, 4, 4, 4, HIP_R_32F, HIP_R_32F, HIPBLAS_COMPUTE_32F,
       HIPBLAS_STATUS_INVALID_VALUE},
      {"bad operation", static_cast<hipblasOperation_t>(7), 4, 4, 4, 4, 4, 4, HIP_R_32F, HIP_R_32F,
       HIPBLAS_COMPUTE_32F, HIPBLAS_STATUS_INVALID_ENUM},
      {"f64 inputs", HIPBLAS_OP_N, 4, 4, 4, 4, 4, 4, HIP_R_64F, HIP_R_64F, HIPBLAS_COMPUTE_64F,
       HIPBLAS_STATUS_NOT_SUPPORTED},
      {"f16 compute", HIPBLAS_OP_N, 4, 4, 4, 4, 4, 4, HIP_R_16F, HIP_R_16F, HIPBLAS_COMPUTE_16F,
       HIPBLAS_STATUS_NOT_SUPPORTED},
      {"empty product", HIPBLAS_OP_N, 0, 4, 4, 4, 4, 4, HIP_R_32F, HIP_R_32F, HIPBLAS_COMPUTE_32F,
       HIPBLAS_STATUS_SUCCESS},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(hipblasGemmEx(blas_, t.trans_a, HIPBLAS_OP_N, t.m, t.n, t.k, &kOne, a.get(), t.a_type,
                            t.lda, b.get(), t.a_type, t.ldb, &kZero, c.get(), t.c_type, t.ldc,
                            t.compute, HIPBLAS_GEMM_DEFAULT),
              t.want)
        << t.what;
  }
  // A null handle is refused with NOT_INITIALIZED and is not treated as an invalid value.
  EXPECT_EQ(hipblasGemmEx(nullptr, HIPBLAS_OP_N, HIPBLAS_OP_N, 4, 4, 4, &kOne, a.get(), HIP_R_32F,
                          4, b.get(), HIP_R_32F, 4, &kZero, c.get(), HIP_R_32F, 4,
                          HIPBLAS_COMPUTE_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_NOT_INITIALIZED);
}

TEST_F(BlasTest, InjectedStatusesReachTheCallerOnce) {
  DeviceBuffer<float> a(16), b(16), c(16);
  for (const char* name : {"hipblasGemmEx", "hipblasGemmStridedBatchedEx"}) {
    // Each injection belongs to one function name. The GemmEx failure is not used up by the
    // strided call, and the strided one is not used up by GemmEx.
    emu::inject_blas_failure(name, HIPBLAS_STATUS_ARCH_MISMATCH);
  }
  auto gemm = [&] {
    return hipblasGemmEx(blas_, HIPBLAS_OP_N, HIPBLAS_OP_N, 4, 4, 4, &kOne, a.get(), HIP_R_32F, 4,
                         b.get(), HIP_R_32F, 4, &kZero, c.get(), HIP_R_32F, 4, HIPBLAS_COMPUTE_32F,
                         HIPBLAS_GEMM_DEFAULT);
  };
  auto strided = [&] {
    // m = n = k = 2 with ld 2 and stride 4 over 4 batches reaches 3*4 + 2*2 = 16 floats, exactly
    // what the 16-float buffers hold.
    return hipblasGemmStridedBatchedEx(blas_, HIPBLAS_OP_N, HIPBLAS_OP_N, 2, 2, 2, &kOne, a.get(),
                                       HIP_R_32F, 2, 4, b.get(), HIP_R_32F, 2, 4, &kZero, c.get(),
                                       HIP_R_32F, 2, 4, 4, HIPBLAS_COMPUTE_32F,
                                       HIPBLAS_GEMM_DEFAULT);
  };
  // The injected status comes back on the first call only; the second call of the same function
  // succeeds.
  EXPECT_EQ(gemm(), HIPBLAS_STATUS_ARCH_MISMATCH);
  EXPECT_EQ(gemm(), HIPBLAS_STATUS_SUCCESS);
  EXPECT_EQ(strided(), HIPBLAS_STATUS_ARCH_MISMATCH);
  EXPECT_EQ(strided(), HIPBLAS_STATUS_SUCCESS);
  // The injection also reaches non-GEMM entry points such as binding a stream.
  emu::inject_blas_failure("hipblasSetStream", HIPBLAS_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(hipblasSetStream(blas_, stream_), HIPBLAS_STATUS_INTERNAL_ERROR);
}

// ---- hipBLASLt ----

class BlasLtTest : public EmulatedDeviceTest {
 protected:
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    ASSERT_EQ(hipblasLtCreate(&lt_), HIPBLAS_STATUS_SUCCESS);
  }
  // destroy_plan runs here too, so a test that stops partway through make_plan still releases
  // whatever it created.
  void TearDown() override {
    destroy_plan();
    EXPECT_EQ(hipblasLtDestroy(lt_), HIPBLAS_STATUS_SUCCESS);
    EmulatedDeviceTest::TearDown();
  }

  // Destroys only the objects that exist and nulls every member. This lets make_plan run again in
  // a loop and lets a later call here, including TearDown's, do nothing.
  void destroy_plan() {
    for (auto** layout : {&a_, &b_, &c_}) {
      if (*layout != nullptr) {
        EXPECT_EQ(hipblasLtMatrixLayoutDestroy(*layout), HIPBLAS_STATUS_SUCCESS);
      }
      *layout = nullptr;
    }
    if (desc_ != nullptr) {
      EXPECT_EQ(hipblasLtMatmulDescDestroy(desc_), HIPBLAS_STATUS_SUCCESS);
    }
    if (pref_ != nullptr) {
      EXPECT_EQ(hipblasLtMatmulPreferenceDestroy(pref_), HIPBLAS_STATUS_SUCCESS);
    }
    desc_ = nullptr;
    pref_ = nullptr;
  }

  // The projection plan: A F16 K x M (transposed), B F16 K x N, C = D F32 M x N.
  void make_plan(int m, int n, int k, uint64_t max_workspace) {
    ASSERT_EQ(hipblasLtMatmulDescCreate(&desc_, HIPBLAS_COMPUTE_32F, HIP_R_32F),
              HIPBLAS_STATUS_SUCCESS);
    const int32_t trans_a = HIPBLAS_OP_T, trans_b = HIPBLAS_OP_N;
    ASSERT_EQ(hipblasLtMatmulDescSetAttribute(desc_, HIPBLASLT_MATMUL_DESC_TRANSA, &trans_a,
                                              sizeof trans_a),
              HIPBLAS_STATUS_SUCCESS);
    ASSERT_EQ(hipblasLtMatmulDescSetAttribute(desc_, HIPBLASLT_MATMUL_DESC_TRANSB, &trans_b,
                                              sizeof trans_b),
              HIPBLAS_STATUS_SUCCESS);
    // Layouts are (type, rows, cols, ld). A is stored k x m and read transposed to m x k; c_
    // serves as both C and D.
    ASSERT_EQ(hipblasLtMatrixLayoutCreate(&a_, HIP_R_16F, k, m, k), HIPBLAS_STATUS_SUCCESS);
    ASSERT_EQ(hipblasLtMatrixLayoutCreate(&b_, HIP_R_16F, k, n, k), HIPBLAS_STATUS_SUCCESS);
    ASSERT_EQ(hipblasLtMatrixLayoutCreate(&c_, HIP_R_32F, m, n, m), HIPBLAS_STATUS_SUCCESS);
    ASSERT_EQ(hipblasLtMatmulPreferenceCreate(&pref_), HIPBLAS_STATUS_SUCCESS);
    ASSERT_EQ(
        hipblasLtMatmulPreferenceSetAttribute(pref_, HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                              &max_workspace, sizeof max_workspace),
        HIPBLAS_STATUS_SUCCESS);
  }

  // Asks for up to 16 candidates under pref_'s workspace limit. count starts at -1 and is clamped
  // at 0, so a call that fails, or leaves count unwritten, yields an empty vector.
  std::vector<hipblasLtMatmulHeuristicResult_t> heuristic(hipblasStatus_t want) {
    hipblasLtMatmulHeuristicResult_t results[16];
    int count = -1;
    EXPECT_EQ(
        hipblasLtMatmulAlgoGetHeuristic(lt_, desc_, a_, b_, c_, c_, pref_, 16, results, &count),
        want);
    return std::vector<hipblasLtMatmulHeuristicResult_t>(results, results + std::max(count, 0));
  }

  hipblasLtHandle_t lt_ = nullptr;
  hipblasLtMatmulDesc_t desc_ = nullptr;
  hipblasLtMatrixLayout_t a_ = nullptr, b_ = nullptr, c_ = nullptr;
  hipblasLtMatmulPreference_t pref_ = nullptr;
};

TEST_F(BlasLtTest, HeuristicOffersOnlyCandidatesWithinTheWorkspaceLimit) {
  constexpr int m = 24, n = 16, k = 64;
  // 24 * 16 * 4 = 1536 bytes, one f32 M x N tile.
  constexpr uint64_t split_bytes = uint64_t{m} * n * 4;  // one partial product
  struct Case {
    uint64_t limit;
    size_t want;
  };
  // Limit 0 leaves one candidate, so one needs no workspace. 3072 bytes allow two. 6143 still
  // allows only two, so the third needs at least four tiles. 12288 bytes and 64 MiB allow all
  // four.
  for (const Case& c : {Case{0, 1}, Case{2 * split_bytes, 2}, Case{4 * split_bytes - 1, 2},
                        Case{8 * split_bytes, 4}, Case{64u << 20, 4}}) {
    make_plan(m, n, k, c.limit);
    const auto results = heuristic(HIPBLAS_STATUS_SUCCESS);
    EXPECT_EQ(results.size(), c.want) << c.limit;
    for (const auto& r : results) {
      EXPECT_EQ(r.state, HIPBLAS_STATUS_SUCCESS);
      EXPECT_LE(r.workspaceSize, c.limit);
    }
    // The plan objects are rebuilt each round because make_plan creates new ones into the same
    // members.
    destroy_plan();
  }
}

TEST_F(BlasLtTest, EveryCandidateComputesTheSameProductAsNumpy) {
  constexpr int m = 40, n = 12, k = 96;
  std::mt19937 rng(5);
  make_plan(m, n, k, 64u << 20);
  // The 64 MiB limit admits all four candidates, which the ASSERT below relies on.
  const auto results = heuristic(HIPBLAS_STATUS_SUCCESS);
  ASSERT_EQ(results.size(), 4u);
  GemmCaseDump dump;
  const Operand a = random_operand(rng, size_t{k} * m, HIP_R_16F);
  const Operand b = random_operand(rng, size_t{k} * n, HIP_R_16F);
  const Operand c0 = random_operand(rng, size_t{m} * n, HIP_R_32F);
  // One 64 MiB workspace covers any candidate, since none was offered above that limit.
  DeviceBuffer<uint8_t> da(a.bytes), db(b.bytes), workspace(64u << 20);
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  for (size_t i = 0; i < results.size(); ++i) {
    // Beta alternates 0, 0.5, 0, 0.5 over the candidates. Every one then runs both with C ignored
    // and with C scaled in.
    const float beta = i % 2 == 0 ? 0.0f : 0.5f;
    // C and D are the same buffer, so the product is computed in place over c0's copy.
    const auto after = run_on_device(c0.bytes, [&](void* dc) {
      EXPECT_EQ(
          hipblasLtMatmul(lt_, desc_, &kOne, da.get(), a_, db.get(), b_, &beta, dc, c_, dc, c_,
                          &results[i].algo, workspace.get(), results[i].workspaceSize, stream),
          HIPBLAS_STATUS_SUCCESS);
      EXPECT_EQ(hipStreamSynchronize(stream), hipSuccess);
    });
    GemmCaseRecord c;
    c.name = "lt candidate " + std::to_string(i);
    c.trans_a = HIPBLAS_OP_T;
    // The record mirrors make_plan's layouts (A k x m transposed, lda = k, ldc = m) so the
    // reference computes the same product.
    c.m = m, c.n = n, c.k = k, c.lda = k, c.ldb = k, c.ldc = m;
    c.a_type = c.b_type = HIP_R_16F;
    c.beta = beta;
    dump.add(c, a.bytes, b.bytes, c0.bytes, after, a.source, b.source);
  }
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
  ASSERT_EQ(dump.check(), "");
}

TEST_F(BlasLtTest, MatmulRefusesLessWorkspaceThanItsAlgorithmNeeds) {
  constexpr int m = 8, n = 8, k = 64;
  make_plan(m, n, k, 64u << 20);
  const auto results = heuristic(HIPBLAS_STATUS_SUCCESS);
  ASSERT_FALSE(results.empty());
  // The refusal below only means something if the first candidate needs some workspace.
  ASSERT_GT(results[0].workspaceSize, 0u);
  DeviceBuffer<uint16_t> a(size_t{k} * m), b(size_t{k} * n);
  DeviceBuffer<float> d(size_t{m} * n);
  DeviceBuffer<uint8_t> workspace(results[0].workspaceSize);
  // One byte short of the candidate's workspaceSize is refused with INVALID_VALUE.
  EXPECT_EQ(
      hipblasLtMatmul(lt_, desc_, &kOne, a.get(), a_, b.get(), b_, &kZero, d.get(), c_, d.get(), c_,
                      &results[0].algo, workspace.get(), results[0].workspaceSize - 1, nullptr),
      HIPBLAS_STATUS_INVALID_VALUE);
  // A null workspace is refused even when the stated size is enough.
  EXPECT_EQ(
      hipblasLtMatmul(lt_, desc_, &kOne, a.get(), a_, b.get(), b_, &kZero, d.get(), c_, d.get(), c_,
                      &results[0].algo, nullptr, results[0].workspaceSize, nullptr),
      HIPBLAS_STATUS_INVALID_VALUE);
}

TEST_F(BlasLtTest, InjectedStatusesReachTheCaller) {
  make_plan(16, 16, 32, 1u << 20);
  emu::inject_blas_failure("hipblasLtMatmulAlgoGetHeuristic", HIPBLAS_STATUS_NOT_SUPPORTED);
  // The injected heuristic failure comes back once; the helper turns it into an empty list, and
  // the next call succeeds.
  EXPECT_TRUE(heuristic(HIPBLAS_STATUS_NOT_SUPPORTED).empty());
  const auto results = heuristic(HIPBLAS_STATUS_SUCCESS);
  ASSERT_FALSE(results.empty());
  // Sized for the plan's k = 32 and m = n = 16: 512 halves per input and 256 floats for D. The 1
  // MiB workspace matches the preference limit, so any offered candidate fits.
  DeviceBuffer<uint16_t> a(16 * 32), b(16 * 32);
  DeviceBuffer<float> d(16 * 16);
  DeviceBuffer<uint8_t> workspace(1u << 20);
  for (hipblasStatus_t status : {HIPBLAS_STATUS_NOT_SUPPORTED, HIPBLAS_STATUS_INVALID_VALUE,
                                 HIPBLAS_STATUS_EXECUTION_FAILED}) {
    // Each status is injected and then used up by the one call after it, so every loop pass sees
    // its own status.
    emu::inject_blas_failure("hipblasLtMatmul", status);
    EXPECT_EQ(hipblasLtMatmul(lt_, desc_, &kOne, a.get(), a_, b.get(), b_, &kZero, d.get(), c_,
                              d.get(), c_, &results[0].algo, workspace.get(), 1u << 20, nullptr),
              status);
  }
  for (const char* name : {"hipblasLtMatmulDescCreate", "hipblasLtMatrixLayoutCreate",
                           "hipblasLtMatmulPreferenceCreate"}) {
    emu::inject_blas_failure(name, HIPBLAS_STATUS_ALLOC_FAILED);
  }
  hipblasLtMatmulDesc_t desc = nullptr;
  hipblasLtMatrixLayout_t layout = nullptr;
  hipblasLtMatmulPreference_t pref = nullptr;
  EXPECT_EQ(hipblasLtMatmulDescCreate(&desc, HIPBLAS_COMPUTE_32F, HIP_R_32F),
            HIPBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(hipblasLtMatrixLayoutCreate(&layout, HIP_R_32F, 4, 4, 4), HIPBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(hipblasLtMatmulPreferenceCreate(&pref), HIPBLAS_STATUS_ALLOC_FAILED);
}

TEST_F(BlasLtTest, HeuristicRejectsMismatchedLayouts) {
  make_plan(16, 16, 32, 1u << 20);
  hipblasLtMatrixLayout_t wrong = nullptr;
  // The plan expects B as 32 x 16; a 31 x 16 B disagrees on k.
  ASSERT_EQ(hipblasLtMatrixLayoutCreate(&wrong, HIP_R_16F, 31, 16, 31), HIPBLAS_STATUS_SUCCESS);
  hipblasLtMatmulHeuristicResult_t results[4];
  int count = -1;
  EXPECT_EQ(
      hipblasLtMatmulAlgoGetHeuristic(lt_, desc_, a_, wrong, c_, c_, pref_, 4, results, &count),
      HIPBLAS_STATUS_INVALID_VALUE);
  // count starts at -1, so this checks that a refused call still writes count as 0.
  EXPECT_EQ(count, 0);
  // A leading dimension of 7 below 8 rows is refused when the layout is created.
  EXPECT_EQ(hipblasLtMatrixLayoutCreate(&wrong, HIP_R_32F, 8, 4, 7), HIPBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(hipblasLtMatrixLayoutDestroy(wrong), HIPBLAS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace parvelin::gpu::testing
