// The hipBLAS subset of the emulated device: handles bound to a stream and the extended GEMMs
// (column-major, OP_N/OP_T, leading dimensions and batch strides; F32, F16 or BF16 inputs with
// F32 compute), under the names and numeric values of the hipBLAS 2 interface (ROCm 6.x with
// HIPBLAS_V2, where data types are hipDataType and compute types hipblasComputeType_t).
#pragma once

#include <cstdint>

#include "gpu/emu/types.h"

enum hipblasStatus_t : int {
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

enum hipblasOperation_t : int {
  HIPBLAS_OP_N = 111,
  HIPBLAS_OP_T = 112,
  HIPBLAS_OP_C = 113,
};

// The HIP library data types (shared with hipBLASLt); only the real ones the GEMMs take are
// computed, the others are named so that a wrong choice is refused rather than misread.
enum hipDataType : int {
  HIP_R_32F = 0,
  HIP_R_64F = 1,
  HIP_R_16F = 2,
  HIP_R_8I = 3,
  HIP_C_32F = 4,
  HIP_C_64F = 5,
  HIP_C_16F = 6,
  HIP_C_8I = 7,
  HIP_R_8U = 8,
  HIP_C_8U = 9,
  HIP_R_32I = 10,
  HIP_C_32I = 11,
  HIP_R_32U = 12,
  HIP_C_32U = 13,
  HIP_R_16BF = 14,
  HIP_C_16BF = 15,
};

enum hipblasComputeType_t : int {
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

enum hipblasGemmAlgo_t : int {
  HIPBLAS_GEMM_DEFAULT = 160,
};

using hipblasHandle_t = void*;

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle);
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle);
hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream);
hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream);

// C = alpha * op(A) * op(B) + beta * C; op(A) is m x k, op(B) k x n, C m x n, all
// column-major. alpha and beta point at host floats (F32 compute).
hipblasStatus_t hipblasGemmEx(hipblasHandle_t handle, hipblasOperation_t trans_a,
                              hipblasOperation_t trans_b, int m, int n, int k, const void* alpha,
                              const void* a, hipDataType a_type, int lda, const void* b,
                              hipDataType b_type, int ldb, const void* beta, void* c,
                              hipDataType c_type, int ldc, hipblasComputeType_t compute_type,
                              hipblasGemmAlgo_t algo);

// The same product for batch_count matrices, matrix i of each operand starting stride_x
// elements after matrix i - 1.
hipblasStatus_t hipblasGemmStridedBatchedEx(
    hipblasHandle_t handle, hipblasOperation_t trans_a, hipblasOperation_t trans_b, int m, int n,
    int k, const void* alpha, const void* a, hipDataType a_type, int lda, int64_t stride_a,
    const void* b, hipDataType b_type, int ldb, int64_t stride_b, const void* beta, void* c,
    hipDataType c_type, int ldc, int64_t stride_c, int batch_count,
    hipblasComputeType_t compute_type, hipblasGemmAlgo_t algo);
