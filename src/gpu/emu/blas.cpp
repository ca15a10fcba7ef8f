// hipBLAS handles and the extended GEMMs of the emulated device. A GEMM runs when it is
// submitted, in its stream's order, like every other operation of the emulator.
#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "gpu/emu/blas_gemm.h"
#include "gpu/emu/hipblas.h"
#include "gpu/emu/internal.h"

namespace parvelin::emu::detail {
namespace {

// live_handle accepts a pointer only while its magic holds kAlive; hipblasDestroy clears it before
// deleting. A new handle's stream is null.
struct BlasHandle {
  static constexpr uint32_t kAlive = 0x424c4153u;
  std::atomic<uint32_t> magic{kAlive};
  hipStream_t stream = nullptr;
};

BlasHandle* live_handle(hipblasHandle_t handle) {
  auto* h = static_cast<BlasHandle*>(handle);
  if (h == nullptr || h->magic.load(std::memory_order_acquire) != BlasHandle::kAlive) {
    return nullptr;
  }
  return h;
}

// HIPBLAS_OP_C is accepted and, when the operands are built, treated the same as HIPBLAS_OP_T.
bool valid_operation(hipblasOperation_t op) {
  return op == HIPBLAS_OP_N || op == HIPBLAS_OP_T || op == HIPBLAS_OP_C;
}

// One record for both GEMM entry points; hipblasGemmEx fills it with zero strides and a batch
// count of 1.
struct GemmCall {
  hipblasOperation_t trans_a, trans_b;
  int m, n, k;
  const void* alpha;
  const void* a;
  hipDataType a_type;
  int lda;
  int64_t stride_a;
  const void* b;
  hipDataType b_type;
  int ldb;
  int64_t stride_b;
  const void* beta;
  void* c;
  hipDataType c_type;
  int ldc;
  int64_t stride_c;
  int batch_count;
  hipblasComputeType_t compute_type;
  hipblasGemmAlgo_t algo;
};

// Only HIP_R_32F counts as 4 bytes; every other type is sized as 2.
size_t element_bytes(hipDataType type) { return type == HIP_R_32F ? 4 : 2; }

// Checks run in a fixed order, so the first failing rule decides the status. Matrices are
// column-major: with trans_a N, m = 4 and k = 3, A has 4 rows and lda must be at least 4; with T,
// at least 3. Pointers are checked only after empty shapes have already returned success.
hipblasStatus_t check(const GemmCall& g) {
  if (!valid_operation(g.trans_a) || !valid_operation(g.trans_b)) {
    return HIPBLAS_STATUS_INVALID_ENUM;
  }
  if (g.m < 0 || g.n < 0 || g.k < 0 || g.batch_count < 0) return HIPBLAS_STATUS_INVALID_VALUE;
  const int rows_a = g.trans_a == HIPBLAS_OP_N ? g.m : g.k;
  const int rows_b = g.trans_b == HIPBLAS_OP_N ? g.k : g.n;
  if (g.lda < std::max(1, rows_a) || g.ldb < std::max(1, rows_b) || g.ldc < std::max(1, g.m)) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  if (g.compute_type != HIPBLAS_COMPUTE_32F) return HIPBLAS_STATUS_NOT_SUPPORTED;
  if (g.algo != HIPBLAS_GEMM_DEFAULT) return HIPBLAS_STATUS_INVALID_VALUE;
  if (g.a_type != g.b_type || !gemm_input_type(g.a_type) || !gemm_output_type(g.c_type)) {
    return HIPBLAS_STATUS_NOT_SUPPORTED;
  }
  // f32 inputs may only write f32 output.
  if (g.a_type == HIP_R_32F && g.c_type != HIP_R_32F) return HIPBLAS_STATUS_NOT_SUPPORTED;
  if (g.m == 0 || g.n == 0 || g.batch_count == 0) return HIPBLAS_STATUS_SUCCESS;
  if (g.alpha == nullptr || g.beta == nullptr || g.c == nullptr) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  // With k zero, a and b may be null; they are then passed on as null operands.
  if (g.k > 0 && (g.a == nullptr || g.b == nullptr)) return HIPBLAS_STATUS_INVALID_VALUE;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t run_gemm(hipblasHandle_t handle, const GemmCall& g) {
  BlasHandle* h = live_handle(handle);
  if (h == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  if (const hipblasStatus_t status = check(g); status != HIPBLAS_STATUS_SUCCESS) return status;
  // check also reports success for empty shapes, so they return here without taking the stream's
  // turn.
  if (g.m == 0 || g.n == 0 || g.batch_count == 0) return HIPBLAS_STATUS_SUCCESS;
  StreamTurn turn(h->stream);
  // If the stream's turn cannot be had, the call fails before c is touched.
  if (!turn) return HIPBLAS_STATUS_EXECUTION_FAILED;
  // alpha and beta are always read as host floats, matching the only accepted compute type, 32F.
  const float alpha = *static_cast<const float*>(g.alpha);
  const float beta = *static_cast<const float*>(g.beta);
  // One m×n scratch product is reused for every batch.
  std::vector<float> product(static_cast<size_t>(g.m) * static_cast<size_t>(g.n));
  for (int batch = 0; batch < g.batch_count; ++batch) {
    const auto* a = static_cast<const char*>(g.a);
    const auto* b = static_cast<const char*>(g.b);
    // Strides count elements, so they are scaled by the element size; stride_a 1024 over a 2-byte
    // type at batch 3 starts 6144 bytes in.
    GemmOperand op_a{a == nullptr
                         ? nullptr
                         : a + batch * g.stride_a * static_cast<int64_t>(element_bytes(g.a_type)),
                     g.a_type, g.lda, g.trans_a != HIPBLAS_OP_N};
    GemmOperand op_b{b == nullptr
                         ? nullptr
                         : b + batch * g.stride_b * static_cast<int64_t>(element_bytes(g.b_type)),
                     g.b_type, g.ldb, g.trans_b != HIPBLAS_OP_N};
    gemm_product(op_a, op_b, g.m, g.n, 0, g.k, product.data());
    void* c = static_cast<char*>(g.c) +
              batch * g.stride_c * static_cast<int64_t>(element_bytes(g.c_type));
    // Writes this batch's m×n result into c at its own strided offset, with ldc, alpha and beta.
    gemm_store(product.data(), g.m, g.n, alpha, beta, c, g.c_type, g.ldc);
  }
  return HIPBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace parvelin::emu::detail

using namespace parvelin::emu::detail;

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle) {
  PARVELIN_BLAS_ENTRY("hipblasCreate");
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  *handle = new (std::nothrow) BlasHandle;
  return *handle != nullptr ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}

hipblasStatus_t hipblasDestroy(hipblasHandle_t handle) {
  PARVELIN_BLAS_ENTRY("hipblasDestroy");
  BlasHandle* h = live_handle(handle);
  if (h == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  // The release store pairs with the acquire load in live_handle.
  h->magic.store(0, std::memory_order_release);
  delete h;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream) {
  PARVELIN_BLAS_ENTRY("hipblasSetStream");
  BlasHandle* h = live_handle(handle);
  if (h == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  // A stream that resolve_stream does not know is refused, and the handle keeps its previous
  // stream.
  if (resolve_stream(stream) == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  h->stream = stream;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream) {
  PARVELIN_BLAS_ENTRY("hipblasGetStream");
  BlasHandle* h = live_handle(handle);
  if (h == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  if (stream == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  *stream = h->stream;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasGemmEx(hipblasHandle_t handle, hipblasOperation_t trans_a,
                              hipblasOperation_t trans_b, int m, int n, int k, const void* alpha,
                              const void* a, hipDataType a_type, int lda, const void* b,
                              hipDataType b_type, int ldb, const void* beta, void* c,
                              hipDataType c_type, int ldc, hipblasComputeType_t compute_type,
                              hipblasGemmAlgo_t algo) {
  PARVELIN_BLAS_ENTRY("hipblasGemmEx");
  // A single unbatched GEMM: the three strides are 0 and the batch count is 1.
  return run_gemm(
      handle,
      GemmCall{trans_a, trans_b, m,    n, k,      alpha, a, a_type, lda,          0,   b, b_type,
               ldb,     0,       beta, c, c_type, ldc,   0, 1,      compute_type, algo});
}

hipblasStatus_t hipblasGemmStridedBatchedEx(
    hipblasHandle_t handle, hipblasOperation_t trans_a, hipblasOperation_t trans_b, int m, int n,
    int k, const void* alpha, const void* a, hipDataType a_type, int lda, int64_t stride_a,
    const void* b, hipDataType b_type, int ldb, int64_t stride_b, const void* beta, void* c,
    hipDataType c_type, int ldc, int64_t stride_c, int batch_count,
    hipblasComputeType_t compute_type, hipblasGemmAlgo_t algo) {
  PARVELIN_BLAS_ENTRY("hipblasGemmStridedBatchedEx");
  // Arguments are passed through in the same order as GemmCall's fields, including the caller's
  // strides and batch count.
  return run_gemm(handle,
                  GemmCall{trans_a, trans_b, m,        n,   k,        alpha,       a,
                           a_type,  lda,     stride_a, b,   b_type,   ldb,         stride_b,
                           beta,    c,       c_type,   ldc, stride_c, batch_count, compute_type,
                           algo});
}
