// hipBLASLt objects, the split-K heuristic and the matmul of the emulated device.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "gpu/emu/blas_gemm.h"
#include "gpu/emu/hipblaslt.h"

// Created with the compute and scale types only. Both transposes start as HIPBLAS_OP_N until set
// through hipblasLtMatmulDescSetAttribute, and check_problem accepts only 32F compute with an f32
// scale.
struct hipblasLtEmuMatmulDesc {
  hipblasComputeType_t compute_type;
  hipDataType scale_type;
  hipblasOperation_t trans_a = HIPBLAS_OP_N;
  hipblasOperation_t trans_b = HIPBLAS_OP_N;
};

// One matrix as stored, column-major: rows by cols elements of `type`, with consecutive columns ld
// elements apart. check_layout keeps ld at least rows and both sizes between 1 and INT32_MAX.
struct hipblasLtEmuMatrixLayout {
  hipDataType type;
  uint64_t rows;
  uint64_t cols;
  int64_t ld;
};

// With the default of zero bytes the heuristic lists only the unsplit product, whose workspace is
// zero.
struct hipblasLtEmuMatmulPreference {
  uint64_t max_workspace_bytes = 0;
};

namespace parvelin::emu::detail {
namespace {

// The handle is only a tag: live_lt accepts a pointer while the tag holds kAlive, and
// hipblasLtDestroy clears it before freeing.
struct LtHandle {
  static constexpr uint32_t kAlive = 0x424c544cu;
  std::atomic<uint32_t> magic{kAlive};
};

LtHandle* live_lt(hipblasLtHandle_t handle) {
  auto* h = static_cast<LtHandle*>(handle);
  if (h == nullptr || h->magic.load(std::memory_order_acquire) != LtHandle::kAlive) return nullptr;
  return h;
}

// The candidate splits of K, best first: more splits keep more of the device busy on the long
// reductions of projections, at the price of workspace.
constexpr int kSplits[] = {8, 4, 2, 1};

struct Shape {
  int64_t m, n, k;
};

// Bytes for one f32 m x n partial product per slice; the unsplit product sums in its own buffer
// and needs none. For m 64, n 32 and split 4: 4 * 2048 * 4 = 32768 bytes.
uint64_t split_workspace(int split, const Shape& s) {
  return split <= 1 ? 0 : static_cast<uint64_t>(split) * static_cast<uint64_t>(s.m * s.n) * 4u;
}

// Shared by the heuristic and the matmul, so both accept the same problems. On success it writes
// m, n and k (op(A) m x k times op(B) k x n) into *shape, and leaves it untouched otherwise.
hipblasStatus_t check_problem(const hipblasLtEmuMatmulDesc* desc, const hipblasLtEmuMatrixLayout* a,
                              const hipblasLtEmuMatrixLayout* b, const hipblasLtEmuMatrixLayout* c,
                              const hipblasLtEmuMatrixLayout* d, Shape* shape) {
  if (desc == nullptr || a == nullptr || b == nullptr || c == nullptr || d == nullptr) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  if (desc->compute_type != HIPBLAS_COMPUTE_32F || desc->scale_type != HIP_R_32F) {
    return HIPBLAS_STATUS_NOT_SUPPORTED;
  }
  // A and B share one input type, and C and D share one output type. f32 inputs need an f32
  // output, while 16-bit inputs may write f32, f16 or bf16.
  if (a->type != b->type || !gemm_input_type(a->type) || c->type != d->type ||
      !gemm_output_type(d->type) || (a->type == HIP_R_32F && d->type != HIP_R_32F)) {
    return HIPBLAS_STATUS_NOT_SUPPORTED;
  }
  const bool ta = desc->trans_a != HIPBLAS_OP_N;
  const bool tb = desc->trans_b != HIPBLAS_OP_N;
  // Layouts describe stored matrices, so a transpose swaps which side is m or k: A stored 128 x 64
  // with trans_a set gives m 64 and k 128.
  const auto m = static_cast<int64_t>(ta ? a->cols : a->rows);
  const auto k = static_cast<int64_t>(ta ? a->rows : a->cols);
  const auto kb = static_cast<int64_t>(tb ? b->cols : b->rows);
  const auto n = static_cast<int64_t>(tb ? b->rows : b->cols);
  // D must be m x n, C must match D, and the inner sizes of op(A) and op(B) must agree.
  if (k != kb || static_cast<int64_t>(d->rows) != m || static_cast<int64_t>(d->cols) != n ||
      c->rows != d->rows || c->cols != d->cols) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  *shape = Shape{m, n, k};
  return HIPBLAS_STATUS_SUCCESS;
}

// Checked at layout creation, so every layout reaching check_problem has non-zero sizes that fit
// int32 and an ld of at least rows.
hipblasStatus_t check_layout(hipDataType type, uint64_t rows, uint64_t cols, int64_t ld) {
  if (rows == 0 || cols == 0 || rows > INT32_MAX || cols > INT32_MAX) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  if (ld < static_cast<int64_t>(rows)) return HIPBLAS_STATUS_INVALID_VALUE;
  if (!gemm_input_type(type) && !gemm_output_type(type)) return HIPBLAS_STATUS_NOT_SUPPORTED;
  return HIPBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace parvelin::emu::detail

using namespace parvelin::emu::detail;

hipblasStatus_t hipblasLtCreate(hipblasLtHandle_t* handle) {
  PARVELIN_BLAS_ENTRY("hipblasLtCreate");
  if (handle == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  *handle = new (std::nothrow) LtHandle;
  // The nothrow new turns an allocation failure into a status instead of an exception.
  return *handle != nullptr ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}

hipblasStatus_t hipblasLtDestroy(const hipblasLtHandle_t handle) {
  PARVELIN_BLAS_ENTRY("hipblasLtDestroy");
  LtHandle* h = live_lt(handle);
  if (h == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  h->magic.store(0, std::memory_order_release);
  delete h;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasLtMatmulDescCreate(hipblasLtMatmulDesc_t* desc,
                                          hipblasComputeType_t compute_type,
                                          hipDataType scale_type) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmulDescCreate");
  if (desc == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  *desc = new (std::nothrow) hipblasLtEmuMatmulDesc{compute_type, scale_type};
  return *desc != nullptr ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}

hipblasStatus_t hipblasLtMatmulDescSetAttribute(hipblasLtMatmulDesc_t desc,
                                                hipblasLtMatmulDescAttributes_t attribute,
                                                const void* value, size_t bytes) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmulDescSetAttribute");
  if (desc == nullptr || value == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  switch (attribute) {
    case HIPBLASLT_MATMUL_DESC_TRANSA:
    case HIPBLASLT_MATMUL_DESC_TRANSB: {
      if (bytes != sizeof(int32_t)) return HIPBLAS_STATUS_INVALID_VALUE;
      int32_t op;
      // Copied out rather than dereferenced, so the caller's buffer needs no particular alignment.
      // Only N and T are accepted as operations.
      std::memcpy(&op, value, sizeof op);
      if (op != HIPBLAS_OP_N && op != HIPBLAS_OP_T) return HIPBLAS_STATUS_INVALID_VALUE;
      (attribute == HIPBLASLT_MATMUL_DESC_TRANSA ? desc->trans_a : desc->trans_b) =
          static_cast<hipblasOperation_t>(op);
      return HIPBLAS_STATUS_SUCCESS;
    }
    default:
      return HIPBLAS_STATUS_NOT_SUPPORTED;  // epilogues are not part of the emulated subset
  }
}

hipblasStatus_t hipblasLtMatmulDescDestroy(const hipblasLtMatmulDesc_t desc) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmulDescDestroy");
  if (desc == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  delete desc;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasLtMatrixLayoutCreate(hipblasLtMatrixLayout_t* layout, hipDataType type,
                                            uint64_t rows, uint64_t cols, int64_t ld) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatrixLayoutCreate");
  if (layout == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  if (const hipblasStatus_t status = check_layout(type, rows, cols, ld);
      status != HIPBLAS_STATUS_SUCCESS) {
    return status;
  }
  *layout = new (std::nothrow) hipblasLtEmuMatrixLayout{type, rows, cols, ld};
  return *layout != nullptr ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}

hipblasStatus_t hipblasLtMatrixLayoutDestroy(const hipblasLtMatrixLayout_t layout) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatrixLayoutDestroy");
  if (layout == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  delete layout;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasLtMatmulPreferenceCreate(hipblasLtMatmulPreference_t* preference) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmulPreferenceCreate");
  if (preference == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  *preference = new (std::nothrow) hipblasLtEmuMatmulPreference;
  return *preference != nullptr ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}

hipblasStatus_t hipblasLtMatmulPreferenceSetAttribute(
    hipblasLtMatmulPreference_t preference, hipblasLtMatmulPreferenceAttributes_t attribute,
    const void* value, size_t bytes) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmulPreferenceSetAttribute");
  if (preference == nullptr || value == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  switch (attribute) {
    case HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES:
      if (bytes != sizeof(uint64_t)) return HIPBLAS_STATUS_INVALID_VALUE;
      std::memcpy(&preference->max_workspace_bytes, value, sizeof(uint64_t));
      return HIPBLAS_STATUS_SUCCESS;
    case HIPBLASLT_MATMUL_PREF_SEARCH_MODE:
      return HIPBLAS_STATUS_SUCCESS;  // one search mode: every candidate is listed
    default:
      return HIPBLAS_STATUS_INVALID_VALUE;
  }
}

hipblasStatus_t hipblasLtMatmulPreferenceDestroy(const hipblasLtMatmulPreference_t preference) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmulPreferenceDestroy");
  if (preference == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  delete preference;
  return HIPBLAS_STATUS_SUCCESS;
}

// Lists up to requested_count candidates in kSplits order. Each carries its split count in
// algo.data[0] and its workspace in both size fields, which hipblasLtMatmul reads back.
hipblasStatus_t hipblasLtMatmulAlgoGetHeuristic(
    hipblasLtHandle_t handle, hipblasLtMatmulDesc_t desc, hipblasLtMatrixLayout_t a_desc,
    hipblasLtMatrixLayout_t b_desc, hipblasLtMatrixLayout_t c_desc, hipblasLtMatrixLayout_t d_desc,
    hipblasLtMatmulPreference_t preference, int requested_count,
    hipblasLtMatmulHeuristicResult_t results[], int* returned_count) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmulAlgoGetHeuristic");
  if (live_lt(handle) == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  if (preference == nullptr || results == nullptr || returned_count == nullptr ||
      requested_count <= 0) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  *returned_count = 0;
  Shape shape{};
  if (const hipblasStatus_t status = check_problem(desc, a_desc, b_desc, c_desc, d_desc, &shape);
      status != HIPBLAS_STATUS_SUCCESS) {
    return status;
  }
  int count = 0;
  for (int split : kSplits) {
    if (count == requested_count) break;
    // A split needs at least two K terms per slice: k = 10 skips 8 (which needs 16) but keeps 4, 2
    // and 1. Split 1 has no minimum and no workspace, so a valid problem always yields at least
    // one result.
    if (split > 1 && shape.k < 2 * split) continue;
    const uint64_t workspace = split_workspace(split, shape);
    // Candidates needing more workspace than the preference allows are skipped, not shrunk.
    if (workspace > preference->max_workspace_bytes) continue;
    hipblasLtMatmulHeuristicResult_t& result = results[count++];
    result = hipblasLtMatmulHeuristicResult_t{};
    result.algo.data[0] = static_cast<uint8_t>(split);
    result.algo.max_workspace_bytes = workspace;
    result.workspaceSize = workspace;
    result.state = HIPBLAS_STATUS_SUCCESS;
    result.wavesCount = 1.0f;
  }
  *returned_count = count;
  return count > 0 ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_NOT_SUPPORTED;
}

hipblasStatus_t hipblasLtMatmul(hipblasLtHandle_t handle, hipblasLtMatmulDesc_t desc,
                                const void* alpha, const void* a, hipblasLtMatrixLayout_t a_desc,
                                const void* b, hipblasLtMatrixLayout_t b_desc, const void* beta,
                                const void* c, hipblasLtMatrixLayout_t c_desc, void* d,
                                hipblasLtMatrixLayout_t d_desc, const hipblasLtMatmulAlgo_t* algo,
                                void* workspace, size_t workspace_bytes, hipStream_t stream) {
  PARVELIN_BLAS_ENTRY("hipblasLtMatmul");
  if (live_lt(handle) == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  Shape shape{};
  if (const hipblasStatus_t status = check_problem(desc, a_desc, b_desc, c_desc, d_desc, &shape);
      status != HIPBLAS_STATUS_SUCCESS) {
    return status;
  }
  if (alpha == nullptr || beta == nullptr || a == nullptr || b == nullptr || d == nullptr) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  // No algorithm, or a split byte of zero, means the unsplit product; any other value of data[0]
  // is used as the split count.
  const int split = algo == nullptr ? 1 : std::max(1, static_cast<int>(algo->data[0]));
  const uint64_t needed = split_workspace(split, shape);
  // The caller's workspace must hold every slice's partial product; the unsplit path never touches
  // it.
  if (needed > workspace_bytes || (needed > 0 && workspace == nullptr)) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  const float beta_value = *static_cast<const float*>(beta);
  // C is read only through beta, so it may be null when beta is zero.
  if (beta_value != 0.0f && c == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  // Held until return, so the stream's order stays taken through the products, the reduction and
  // the store into D. A stream that does not resolve fails before any output is written.
  StreamTurn turn(stream);
  if (!turn) return HIPBLAS_STATUS_EXECUTION_FAILED;
  const GemmOperand op_a{a, a_desc->type, a_desc->ld, desc->trans_a != HIPBLAS_OP_N};
  const GemmOperand op_b{b, b_desc->type, b_desc->ld, desc->trans_b != HIPBLAS_OP_N};
  const auto mn = static_cast<size_t>(shape.m * shape.n);
  std::vector<float> own;
  // Slice s occupies floats [s*mn, (s+1)*mn) of the workspace; the unsplit product uses a local
  // buffer instead.
  float* partials = static_cast<float*>(workspace);
  if (split == 1) {
    own.resize(mn);
    partials = own.data();
  }
  for (int s = 0; s < split; ++s) {
    // Integer division covers K exactly and evenly: k 10 with split 4 gives bounds 0, 2, 5, 7 and
    // 10.
    const int64_t begin = shape.k * s / split;
    const int64_t end = shape.k * (s + 1) / split;
    gemm_product(op_a, op_b, shape.m, shape.n, begin, end, partials + s * mn);
  }
  // Slices are added into slice 0 in order 1, 2 and so on, so the rounding of the result depends
  // on the split chosen.
  for (int s = 1; s < split; ++s) {
    for (size_t i = 0; i < mn; ++i) partials[i] += partials[s * mn + i];
  }
  // C and D may be one matrix; when they differ, C is copied into D first.
  if (beta_value != 0.0f && c != d) {
    // 16-bit output types take two bytes per element. Each column copies only rows elements, so
    // the gap between rows and ld in D is left as it was.
    const size_t bytes = d_desc->type == HIP_R_32F ? 4 : 2;
    for (uint64_t j = 0; j < d_desc->cols; ++j) {
      std::memcpy(static_cast<char*>(d) + j * static_cast<uint64_t>(d_desc->ld) * bytes,
                  static_cast<const char*>(c) + j * static_cast<uint64_t>(c_desc->ld) * bytes,
                  d_desc->rows * bytes);
    }
  }
  // When beta is non-zero D now holds C, so gemm_store reads its beta term from D in place.
  gemm_store(partials, shape.m, shape.n, *static_cast<const float*>(alpha), beta_value, d,
             d_desc->type, d_desc->ld);
  return HIPBLAS_STATUS_SUCCESS;
}
