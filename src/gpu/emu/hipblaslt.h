// The hipBLASLt subset of the emulated device: matmul descriptors with transposes, matrix
// layouts, preferences with a workspace limit, the algorithm heuristic and the matmul itself,
// under the names and numeric values of the hipBLASLt interface of ROCm 6.x.
//
// The emulated heuristic offers split-K algorithms: split s computes s partial products in the
// workspace (s * m * n floats) and adds them, so an algorithm's workspace need is real and a
// matmul given less workspace than its algorithm needs is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/emu/hipblas.h"
#include "gpu/emu/types.h"

enum hipblasLtMatmulDescAttributes_t : int {
  HIPBLASLT_MATMUL_DESC_TRANSA = 0,
  HIPBLASLT_MATMUL_DESC_TRANSB = 1,
  HIPBLASLT_MATMUL_DESC_EPILOGUE = 2,
};

enum hipblasLtMatmulPreferenceAttributes_t : int {
  HIPBLASLT_MATMUL_PREF_SEARCH_MODE = 0,
  HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES = 1,
};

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

struct hipblasLtEmuMatmulDesc;
struct hipblasLtEmuMatrixLayout;
struct hipblasLtEmuMatmulPreference;
using hipblasLtHandle_t = void*;
using hipblasLtMatmulDesc_t = hipblasLtEmuMatmulDesc*;
using hipblasLtMatrixLayout_t = hipblasLtEmuMatrixLayout*;
using hipblasLtMatmulPreference_t = hipblasLtEmuMatmulPreference*;

hipblasStatus_t hipblasLtCreate(hipblasLtHandle_t* handle);
hipblasStatus_t hipblasLtDestroy(const hipblasLtHandle_t handle);

hipblasStatus_t hipblasLtMatmulDescCreate(hipblasLtMatmulDesc_t* desc,
                                          hipblasComputeType_t compute_type,
                                          hipDataType scale_type);
hipblasStatus_t hipblasLtMatmulDescSetAttribute(hipblasLtMatmulDesc_t desc,
                                                hipblasLtMatmulDescAttributes_t attribute,
                                                const void* value, size_t bytes);
hipblasStatus_t hipblasLtMatmulDescDestroy(const hipblasLtMatmulDesc_t desc);

// A rows x cols column-major matrix of `type` whose columns are `ld` elements apart.
hipblasStatus_t hipblasLtMatrixLayoutCreate(hipblasLtMatrixLayout_t* layout, hipDataType type,
                                            uint64_t rows, uint64_t cols, int64_t ld);
hipblasStatus_t hipblasLtMatrixLayoutDestroy(const hipblasLtMatrixLayout_t layout);

hipblasStatus_t hipblasLtMatmulPreferenceCreate(hipblasLtMatmulPreference_t* preference);
hipblasStatus_t hipblasLtMatmulPreferenceSetAttribute(
    hipblasLtMatmulPreference_t preference, hipblasLtMatmulPreferenceAttributes_t attribute,
    const void* value, size_t bytes);
hipblasStatus_t hipblasLtMatmulPreferenceDestroy(const hipblasLtMatmulPreference_t preference);

// Fills up to requested_count results, best first, each needing no more workspace than the
// preference allows; NOT_SUPPORTED (and a count of 0) when none does.
hipblasStatus_t hipblasLtMatmulAlgoGetHeuristic(
    hipblasLtHandle_t handle, hipblasLtMatmulDesc_t desc, hipblasLtMatrixLayout_t a_desc,
    hipblasLtMatrixLayout_t b_desc, hipblasLtMatrixLayout_t c_desc, hipblasLtMatrixLayout_t d_desc,
    hipblasLtMatmulPreference_t preference, int requested_count,
    hipblasLtMatmulHeuristicResult_t results[], int* returned_count);

// D = alpha * op(A) * op(B) + beta * C on `stream`; alpha and beta point at host floats.
hipblasStatus_t hipblasLtMatmul(hipblasLtHandle_t handle, hipblasLtMatmulDesc_t desc,
                                const void* alpha, const void* a, hipblasLtMatrixLayout_t a_desc,
                                const void* b, hipblasLtMatrixLayout_t b_desc, const void* beta,
                                const void* c, hipblasLtMatrixLayout_t c_desc, void* d,
                                hipblasLtMatrixLayout_t d_desc, const hipblasLtMatmulAlgo_t* algo,
                                void* workspace, size_t workspace_bytes, hipStream_t stream);
