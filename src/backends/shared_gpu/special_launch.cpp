// The wrappers that choose between kernels or libraries: typed matrix-vector dispatch, the
// hipBLAS half-precision GEMM, the fused F16 projection pair and the Q8_0-to-F16 copy.
#include <cstdio>

#include "backends/shared_gpu/launch.h"
#include "settings/setting_keys.h"

namespace parvelin::shared_gpu {
namespace {

enum GgmlType : int32_t {
  kF32 = 0,
  kF16 = 1,
  kQ8_0 = 8,
  kQ4_K = 12,
  kQ5_K = 13,
  kQ6_K = 14,
  kBF16 = 30,
};

bool single_row(Family family, int32_t type, int32_t rows) {
  if (rows < 8) return true;
  if (type == kF32) return setting_on(family, settings::kF32MatvecSingleKey);
  if (type == kQ4_K || type == kQ5_K || type == kQ6_K) {
    return setting_on(family, settings::kQkMatvecSingleKey);
  }
  return false;
}

}  // namespace

void matvec_dispatch(GpuContext* ctx, hipStream_t stream, const void* weights, int32_t weight_type,
                     const float* x, float* y, int32_t rows, int32_t cols) {
  const Family family = ctx != nullptr ? ctx->family : Family::Glm;
  const bool single = single_row(family, weight_type, rows);
  const auto* half = static_cast<const uint16_t*>(weights);
  switch (weight_type) {
    case kF32: {
      const auto* w = static_cast<const float*>(weights);
      if (single) {
        launch_entry(ctx, "f32_matvec", kernel_catalog_f32_matvec, stream, w, x, y, rows, cols);
      } else {
        launch_entry(ctx, "f32_matvec_coop", kernel_catalog_f32_matvec_coop, stream, w, x, y, rows,
                     cols);
      }
      return;
    }
    case kF16:
      if (single) {
        launch_entry(ctx, "f16_matvec", kernel_catalog_f16_matvec, stream, half, x, y, rows, cols);
      } else {
        launch_entry(ctx, "f16_matvec_coop", kernel_catalog_f16_matvec_coop, stream, half, x, y,
                     rows, cols);
      }
      return;
    case kQ8_0:
      launch_entry(ctx, "q8_0_matvec_coop", kernel_catalog_q8_0_matvec_coop, stream, weights, x, y,
                   rows, cols);
      return;
    case kQ4_K:
      if (single) {
        launch_entry(ctx, "q4k_matvec_single", kernel_catalog_q4k_matvec_single, stream, weights, x,
                     y, rows, cols);
      } else {
        launch_entry(ctx, "q4k_matvec_coop", kernel_catalog_q4k_matvec_coop, stream, weights, x, y,
                     rows, cols);
      }
      return;
    case kQ5_K:
      if (single) {
        launch_entry(ctx, "q5k_matvec_single", kernel_catalog_q5k_matvec_single, stream, weights, x,
                     y, rows, cols);
      } else {
        launch_entry(ctx, "q5k_matvec_coop", kernel_catalog_q5k_matvec_coop, stream, weights, x, y,
                     rows, cols);
      }
      return;
    case kQ6_K:
      if (single) {
        launch_entry(ctx, "q6k_matvec_single", kernel_catalog_q6k_matvec_single, stream, weights, x,
                     y, rows, cols);
      } else {
        launch_entry(ctx, "q6k_matvec_coop", kernel_catalog_q6k_matvec_coop, stream, weights, x, y,
                     rows, cols);
      }
      return;
    case kBF16:
      if (single) {
        launch_entry(ctx, "bf16_matvec", kernel_catalog_bf16_matvec, stream, half, x, y, rows,
                     cols);
      } else {
        launch_entry(ctx, "bf16_matvec_coop", kernel_catalog_bf16_matvec_coop, stream, half, x, y,
                     rows, cols);
      }
      return;
    default:
      return;  // no kernel for this type: nothing launched, nothing recorded
  }
}

void matvec_q8_dispatch(GpuContext* ctx, hipStream_t stream, const void* weights,
                        int32_t weight_type, const float* x, const int8_t* q8,
                        const float* q8_scales, float* y, int32_t rows, int32_t cols) {
  if (weight_type == kQ8_0 && rows >= 512) {
    launch_entry(ctx, "q8_0_matvec_dp4a_mw_4", kernel_catalog_q8_0_matvec_dp4a_mw_4, stream,
                 weights, q8, q8_scales, y, rows, cols);
  } else if (weight_type == kQ8_0 && rows >= 8) {
    launch_entry(ctx, "q8_0_matvec_dp4a", kernel_catalog_q8_0_matvec_dp4a, stream, weights, q8,
                 q8_scales, y, rows, cols);
  } else {
    matvec_dispatch(ctx, stream, weights, weight_type, x, y, rows, cols);
  }
}

bool f16_gemm(GpuContext* ctx, const uint16_t* weights, const float* x, float* y, int32_t rows,
              int32_t cols, int32_t batch) {
  if (ctx == nullptr || weights == nullptr || !ctx->blas_ready) return false;
  const int64_t values = static_cast<int64_t>(batch) * cols;
  if (rows <= 0 || cols <= 0 || batch <= 0 || ctx->d_prefill_f16 == nullptr ||
      static_cast<uint64_t>(values) > ctx->prefill_f16_capacity) {
    return false;
  }
  hipblasSetStream(ctx->blas, ctx->stream);
  launch_f32_to_f16_i64(ctx, ctx->stream, ctx->d_prefill_f16, x, values);
  const float alpha = 1.0f;
  const float beta = 0.0f;
  return hipblasGemmEx(ctx->blas, HIPBLAS_OP_T, HIPBLAS_OP_N, rows, batch, cols, &alpha, weights,
                       HIP_R_16F, cols, ctx->d_prefill_f16, HIP_R_16F, cols, &beta, y, HIP_R_32F,
                       rows, HIPBLAS_COMPUTE_32F, HIPBLAS_GEMM_DEFAULT) == HIPBLAS_STATUS_SUCCESS;
}

void launch_f16_matvec_batch(GpuContext* ctx, hipStream_t stream, const uint16_t* weights,
                             const float* x, float* y, int32_t rows, int32_t cols, int32_t batch) {
  if (ctx != nullptr && ctx->ds4_f16_hipblas && f16_gemm(ctx, weights, x, y, rows, cols, batch)) {
    return;
  }
  launch_entry(ctx, "f16_matvec_batch", kernel_catalog_f16_matvec_batch, stream, weights, x, y,
               rows, cols, batch);
}

void launch_f16_matvec_pair_coop(GpuContext* ctx, hipStream_t stream, const void* weights_1,
                                 int32_t type_1, float* y1, const void* weights_2, int32_t type_2,
                                 float* y2, const float* x, int32_t rows, int32_t cols) {
  const Family family = ctx != nullptr ? ctx->family : Family::Ds4;
  if (rows >= 8 && type_1 == kF16 && type_2 == kF16 &&
      !setting_off(family, settings::kDs4FuseCompProjKey)) {
    launch_entry(ctx, "f16_matvec_pair_coop", kernel_catalog_f16_matvec_pair_coop, stream,
                 static_cast<const uint16_t*>(weights_1), static_cast<const uint16_t*>(weights_2),
                 x, y1, y2, rows, cols);
    return;
  }
  matvec_dispatch(ctx, stream, weights_1, type_1, x, y1, rows, cols);
  matvec_dispatch(ctx, stream, weights_2, type_2, x, y2, rows, cols);
}

uint16_t* dequant_q8_0_to_new_f16(GpuContext* ctx, hipStream_t stream, const void* source,
                                  int32_t rows, int32_t cols) {
  if (source == nullptr || rows < 1 || cols < 1 || cols % 32 != 0) return nullptr;
  uint16_t* out = nullptr;
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(uint16_t);
  if (hipMalloc(&out, bytes) != hipSuccess || out == nullptr) return nullptr;
  launch_q8_0_dequant_to_f16(ctx, stream, out, source, rows, cols);
  return out;
}

}  // namespace parvelin::shared_gpu
