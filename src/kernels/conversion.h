// Conversion, quantisation and embedding operations: validators (checks in their fixed order)
// and launchers (geometry, submission, and the launch's own result).
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

// These catalog functions are what the flat C entries call. Each validates its arguments, returns
// an input error before anything is queued on the stream, and otherwise hands the same sizes to
// the matching launcher below.
KernelResult f16_to_f32(hipStream_t stream, float* out, const uint16_t* in, int32_t count);
KernelResult f32_to_f16(hipStream_t stream, uint16_t* out, const float* in, int32_t count);
// The count stays 64 bits wide from entry to launcher, so buffers longer than 2^31 - 1 elements
// can be converted in one call.
KernelResult f32_to_f16_i64(hipStream_t stream, uint16_t* out, const float* in, int64_t count);
// `vocab_size` reaches only this function, not the launcher. Any bound on `token` can therefore be
// applied only here.
KernelResult embedding_lookup_f16(hipStream_t stream, float* out, const uint16_t* table,
                                  int32_t token, int32_t dimension, int32_t vocab_size);
// Writes int8 values to `quants` and float scale factors to `scales`. The relation between their
// lengths is set by the quantisation format, not by this signature.
KernelResult quantize_f32_q8(hipStream_t stream, const float* in, int8_t* quants, float* scales,
                             int32_t count);
// The batch form takes `dimension` and `token_count` instead of one flat count.
KernelResult quantize_q8_batch(hipStream_t stream, const float* in, int8_t* quants, float* scales,
                               int32_t dimension, int32_t token_count);
// The output is untyped at this level, while the launcher takes it as bytes.
KernelResult q8k_quantize_rows(hipStream_t stream, void* out, const float* in, int32_t dimension,
                               int32_t row_count);
// `row_indices` holds `row_count` int32 entries that select which input rows are quantised.
KernelResult q8k_quantize_indexed(hipStream_t stream, void* out, const float* in,
                                  const int32_t* row_indices, int32_t dimension, int32_t row_count);
// The three dequantisers share one shape: raw weight bytes in, `rows` by `cols` values as 16-bit
// half-precision patterns out.
KernelResult q5k_dequant_to_f16(hipStream_t stream, uint16_t* out, const void* weights,
                                int32_t rows, int32_t cols);
KernelResult q6k_dequant_to_f16(hipStream_t stream, uint16_t* out, const void* weights,
                                int32_t rows, int32_t cols);
KernelResult q8_0_dequant_to_f16(hipStream_t stream, uint16_t* out, const void* weights,
                                 int32_t rows, int32_t cols);

}  // namespace catalog

// Launchers take sizes as plain int. The int32_t values checked above pass to them as the same
// values.
KernelResult launch_kernel_f16_to_f32(hipStream_t stream, float* out, const uint16_t* in,
                                      int count);
KernelResult launch_kernel_f32_to_f16(hipStream_t stream, uint16_t* out, const float* in,
                                      int count);
KernelResult launch_kernel_f32_to_f16_i64(hipStream_t stream, uint16_t* out, const float* in,
                                          int64_t count);
// Takes no vocabulary size, so `token` must already be within the table when this is called.
KernelResult launch_kernel_embedding_lookup_f16(hipStream_t stream, float* out,
                                                const uint16_t* table, int token, int dimension);
KernelResult launch_kernel_quantize_f32_q8(hipStream_t stream, const float* in, int8_t* quants,
                                           float* scales, int count);
KernelResult launch_kernel_quantize_q8_batch(hipStream_t stream, const float* in, int8_t* quants,
                                             float* scales, int dimension, int token_count);
// Takes the output as bytes, where the catalog function above takes void*.
KernelResult launch_kernel_q8k_quantize_rows(hipStream_t stream, uint8_t* out, const float* in,
                                             int dimension, int row_count);
// `row_indices` arrives as int here and as int32_t at the catalog level.
KernelResult launch_kernel_q8k_quantize_indexed(hipStream_t stream, uint8_t* out, const float* in,
                                                const int* row_indices, int dimension,
                                                int row_count);
// Weights arrive as bytes here, where the catalog functions take const void*.
KernelResult launch_kernel_q5k_dequant_to_f16(hipStream_t stream, uint16_t* out,
                                              const uint8_t* weights, int rows, int cols);
KernelResult launch_kernel_q6k_dequant_to_f16(hipStream_t stream, uint16_t* out,
                                              const uint8_t* weights, int rows, int cols);
KernelResult launch_kernel_q8_0_dequant_to_f16(hipStream_t stream, uint16_t* out,
                                               const uint8_t* weights, int rows, int cols);

}  // namespace parvelin::kernels
