// The hipBLAS and hipBLASLt declarations the ROCm flavour's host code uses, written from the
// published API references of hipBLAS 2.2 (built with HIPBLAS_V2) and hipBLASLt 0.8, both of
// ROCm 6.2: names, enumerator values and parameter types as documented there, only the subset
// this code calls.
//
// They stand in for the real headers where ROCm's BLAS libraries are not installed, so that the
// host code can still be checked against the real HIP runtime headers (scripts/check-hip-host
// defines PARVELIN_GPU_BLAS_DECLARATIONS). A real ROCm build never uses them: hipBLAS 2.x
// exports the hipDataType GEMMs under other symbols (its header renames them when HIPBLAS_V2
// is set), so only its own header links the right functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hip/hip_runtime.h>
#include <hip/library_types.h>  // hipDataType

extern "C" {

// --- shared by hipBLAS and hipBLASLt ---

enum hipblasStatus_t {
  HIPBLAS_STATUS_SUCCESS = 0,
  HIPBLAS_STATUS_NOT_INITIALIZED = 1,
  HIPBLAS_STATUS_ALLOC_FAILED = 2,
  HIPBLAS_STATUS_INVALID_VALUE = 3,
  HIPBLAS_STATUS_MAPPING_ERROR = 4,
  HIPBLAS_STATUS_EXECUTION_FAILED = 5,
  HIPBLAS_STATUS_INTERNAL_ERROR = 6,
  HIPBLAS_STATUS_NOT_SUPPORTED = 7,
  HIPBLAS_STATUS_ARCH_MISMATCH = 8,
  HIPBLAS_STATUS_HANDLE_IS_NULLPTR = 9,
  HIPBLAS_STATUS_INVALID_ENUM = 10,
  HIPBLAS_STATUS_UNKNOWN = 11,
};

enum hipblasOperation_t {
  HIPBLAS_OP_N = 111,
  HIPBLAS_OP_T = 112,
  HIPBLAS_OP_C = 113,
};

enum hipblasComputeType_t {
  HIPBLAS_COMPUTE_16F = 0,
  HIPBLAS_COMPUTE_16F_PEDANTIC = 1,
  HIPBLAS_COMPUTE_32F = 2,
  HIPBLAS_COMPUTE_32F_PEDANTIC = 3,
  HIPBLAS_COMPUTE_32F_FAST_16F = 4,
  HIPBLAS_COMPUTE_32F_FAST_16BF = 5,
  HIPBLAS_COMPUTE_32F_FAST_TF32 = 6,
  HIPBLAS_COMPUTE_64F = 7,
  HIPBLAS_COMPUTE_64F_PEDANTIC = 8,
  HIPBLAS_COMPUTE_32I = 9,
  HIPBLAS_COMPUTE_32I_PEDANTIC = 10,
};

// --- hipBLAS ---

enum hipblasGemmAlgo_t {
  HIPBLAS_GEMM_DEFAULT = 160,
};

typedef void* hipblasHandle_t;
typedef int64_t hipblasStride;

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle);
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle);
hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream);
hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream);

hipblasStatus_t hipblasGemmEx(hipblasHandle_t handle, hipblasOperation_t trans_a,
                              hipblasOperation_t trans_b, int m, int n, int k, const void* alpha,
                              const void* a, hipDataType a_type, int lda, const void* b,
                              hipDataType b_type, int ldb, const void* beta, void* c,
                              hipDataType c_type, int ldc, hipblasComputeType_t compute_type,
                              hipblasGemmAlgo_t algo);

hipblasStatus_t hipblasGemmStridedBatchedEx(
    hipblasHandle_t handle, hipblasOperation_t trans_a, hipblasOperation_t trans_b, int m, int n,
    int k, const void* alpha, const void* a, hipDataType a_type, int lda, hipblasStride stride_a,
    const void* b, hipDataType b_type, int ldb, hipblasStride stride_b, const void* beta, void* c,
    hipDataType c_type, int ldc, hipblasStride stride_c, int batch_count,
    hipblasComputeType_t compute_type, hipblasGemmAlgo_t algo);

// --- hipBLASLt ---

enum hipblasLtMatmulDescAttributes_t {
  HIPBLASLT_MATMUL_DESC_TRANSA = 0,
  HIPBLASLT_MATMUL_DESC_TRANSB = 1,
  HIPBLASLT_MATMUL_DESC_EPILOGUE = 2,
};

enum hipblasLtMatmulPreferenceAttributes_t {
  HIPBLASLT_MATMUL_PREF_SEARCH_MODE = 0,
  HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES = 1,
};

// The descriptors are opaque to callers: only their pointers cross the interface.
struct hipblasLtMatmulDescOpaque_t;
struct hipblasLtMatrixLayoutOpaque_t;
struct hipblasLtMatmulPreferenceOpaque_t;
typedef void* hipblasLtHandle_t;
typedef hipblasLtMatmulDescOpaque_t* hipblasLtMatmulDesc_t;
typedef hipblasLtMatrixLayoutOpaque_t* hipblasLtMatrixLayout_t;
typedef hipblasLtMatmulPreferenceOpaque_t* hipblasLtMatmulPreference_t;

struct hipblasLtMatmulAlgo_t {
  uint8_t data[16];
  size_t max_workspace_bytes;
};

struct hipblasLtMatmulHeuristicResult_t {
  hipblasLtMatmulAlgo_t algo;
  size_t workspaceSize;
  hipblasStatus_t state;
  float wavesCount;
  int reserved[4];
};

hipblasStatus_t hipblasLtCreate(hipblasLtHandle_t* handle);
hipblasStatus_t hipblasLtDestroy(const hipblasLtHandle_t handle);

hipblasStatus_t hipblasLtMatmulDescCreate(hipblasLtMatmulDesc_t* matmul_desc,
                                          hipblasComputeType_t compute_type,
                                          hipDataType scale_type);
hipblasStatus_t hipblasLtMatmulDescSetAttribute(hipblasLtMatmulDesc_t matmul_desc,
                                                hipblasLtMatmulDescAttributes_t attribute,
                                                const void* buffer, size_t size_in_bytes);
hipblasStatus_t hipblasLtMatmulDescDestroy(const hipblasLtMatmulDesc_t matmul_desc);

hipblasStatus_t hipblasLtMatrixLayoutCreate(hipblasLtMatrixLayout_t* layout, hipDataType type,
                                            uint64_t rows, uint64_t cols, int64_t ld);
hipblasStatus_t hipblasLtMatrixLayoutDestroy(const hipblasLtMatrixLayout_t layout);

hipblasStatus_t hipblasLtMatmulPreferenceCreate(hipblasLtMatmulPreference_t* preference);
hipblasStatus_t hipblasLtMatmulPreferenceSetAttribute(
    hipblasLtMatmulPreference_t preference, hipblasLtMatmulPreferenceAttributes_t attribute,
    const void* buffer, size_t size_in_bytes);
hipblasStatus_t hipblasLtMatmulPreferenceDestroy(const hipblasLtMatmulPreference_t preference);

hipblasStatus_t hipblasLtMatmulAlgoGetHeuristic(
    hipblasLtHandle_t handle, hipblasLtMatmulDesc_t matmul_desc, hipblasLtMatrixLayout_t a_desc,
    hipblasLtMatrixLayout_t b_desc, hipblasLtMatrixLayout_t c_desc, hipblasLtMatrixLayout_t d_desc,
    hipblasLtMatmulPreference_t preference, int requested_algo_count,
    hipblasLtMatmulHeuristicResult_t heuristic_results[], int* returned_algo_count);

hipblasStatus_t hipblasLtMatmul(hipblasLtHandle_t handle, hipblasLtMatmulDesc_t matmul_desc,
                                const void* alpha, const void* a, hipblasLtMatrixLayout_t a_desc,
                                const void* b, hipblasLtMatrixLayout_t b_desc, const void* beta,
                                const void* c, hipblasLtMatrixLayout_t c_desc, void* d,
                                hipblasLtMatrixLayout_t d_desc, const hipblasLtMatmulAlgo_t* algo,
                                void* workspace, size_t workspace_size_in_bytes,
                                hipStream_t stream);

}  // extern "C"
