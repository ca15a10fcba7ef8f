// Argument checks of the conversion, quantisation and embedding operations, in their fixed order.
#include "kernels/conversion.h"
#include "kernels/quant_layout.h"

namespace parvelin::kernels::catalog {

namespace {

auto bytes(void* p) { return static_cast<uint8_t*>(p); }
auto bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Shared by both Q8_K quantisers. The dimension is tested before the row count, so a call with
// both wrong reports the dimension. Example: dimension 300 leaves 300 % 256 = 44 and fails;
// dimension 512 with row_count 0 passes here and fails on the rows.
KernelResult check_q8k(int32_t dimension, int32_t row_count) {
  // A negative multiple such as -256 would pass the modulo test alone, so the sign is tested as
  // well.
  if (dimension <= 0 || dimension % kSuperBlock != 0) {
    return input_error("Q8_K dimension must be a positive multiple of 256");
  }
  if (row_count <= 0) return input_error("row count must be positive");
  // An empty result is success: callers return early only when !checked.
  return {};
}

// block is the element count of one weight block: kSuperBlock for Q5_K and Q6_K, kQ8GroupSize for
// Q8_0. Rows are checked before columns.
KernelResult check_dequant(int32_t rows, int32_t cols, int32_t block) {
  if (rows <= 0) return input_error("dequant row count must be positive");
  // Example with block 32: cols 4096 passes as 128 blocks a row, while cols 100 leaves 4 and
  // fails.
  if (cols <= 0 || cols % block != 0) {
    return input_error("dequant dimension must be a positive block multiple");
  }
  return {};
}

}  // namespace

// Zero and negative counts are rejected here and never reach a launch.
KernelResult f16_to_f32(hipStream_t stream, float* out, const uint16_t* in, int32_t count) {
  if (count <= 0) return input_error("f16_to_f32 element count must be positive");
  return launch_kernel_f16_to_f32(stream, out, in, count);
}

KernelResult f32_to_f16(hipStream_t stream, uint16_t* out, const float* in, int32_t count) {
  if (count <= 0) return input_error("f32_to_f16 element count must be positive");
  return launch_kernel_f32_to_f16(stream, out, in, count);
}

// 64-bit count for buffers longer than an int32 can express. In everything else it matches
// f32_to_f16, including the error text.
KernelResult f32_to_f16_i64(hipStream_t stream, uint16_t* out, const float* in, int64_t count) {
  if (count <= 0) return input_error("f32_to_f16 element count must be positive");
  return launch_kernel_f32_to_f16_i64(stream, out, in, count);
}

// The checks run in a fixed order: dimension, vocabulary size, token sign, then token bound. The
// first one that fails is the one reported.
KernelResult embedding_lookup_f16(hipStream_t stream, float* out, const uint16_t* table,
                                  int32_t token, int32_t dimension, int32_t vocab_size) {
  if (dimension <= 0) return input_error("embedding dimension must be positive");
  if (vocab_size <= 0) return input_error("embedding vocabulary size must be positive");
  if (token < 0) return input_error("embedding token must be non-negative");
  // The launcher is not given vocab_size, so this is the only bound on token before it indexes the
  // table. Example: vocab_size 32000 accepts tokens 0 to 31999, and 32000 fails here.
  if (token >= vocab_size) return input_error("embedding token is out of range");
  return launch_kernel_embedding_lookup_f16(stream, out, table, token, dimension);
}

KernelResult quantize_f32_q8(hipStream_t stream, const float* in, int8_t* quants, float* scales,
                             int32_t count) {
  // count must split into whole groups of kQ8GroupSize, which the error text gives as 32. For
  // example, 4096 gives 128 groups and 100 fails.
  if (count <= 0 || count % kQ8GroupSize != 0) {
    return input_error("Q8 dimension must be a positive multiple of 32");
  }
  return launch_kernel_quantize_f32_q8(stream, in, quants, scales, count);
}

KernelResult quantize_q8_batch(hipStream_t stream, const float* in, int8_t* quants, float* scales,
                               int32_t dimension, int32_t token_count) {
  // The width is checked before token_count, so a bad width is reported even when token_count is
  // also invalid.
  if (dimension <= 0 || dimension % kQ8GroupSize != 0) {
    return input_error("Q8 dimension must be a positive multiple of 32");
  }
  if (token_count <= 0) return input_error("token count must be positive");
  return launch_kernel_quantize_q8_batch(stream, in, quants, scales, dimension, token_count);
}

KernelResult q8k_quantize_rows(hipStream_t stream, void* out, const float* in, int32_t dimension,
                               int32_t row_count) {
  // The if-initialiser keeps checked scoped to this line. A failing result is returned unchanged,
  // and out is only cast to bytes once the shape has passed.
  if (auto checked = check_q8k(dimension, row_count); !checked) return checked;
  return launch_kernel_q8k_quantize_rows(stream, bytes(out), in, dimension, row_count);
}

KernelResult q8k_quantize_indexed(hipStream_t stream, void* out, const float* in,
                                  const int32_t* row_indices, int32_t dimension,
                                  int32_t row_count) {
  // row_indices is passed through as given; only dimension and row_count are validated.
  if (auto checked = check_q8k(dimension, row_count); !checked) return checked;
  return launch_kernel_q8k_quantize_indexed(stream, bytes(out), in, row_indices, dimension,
                                            row_count);
}

KernelResult q5k_dequant_to_f16(hipStream_t stream, uint16_t* out, const void* weights,
                                int32_t rows, int32_t cols) {
  // Q5_K and Q6_K rows must hold whole superblocks of kSuperBlock columns.
  if (auto checked = check_dequant(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q5k_dequant_to_f16(stream, out, bytes(weights), rows, cols);
}

KernelResult q6k_dequant_to_f16(hipStream_t stream, uint16_t* out, const void* weights,
                                int32_t rows, int32_t cols) {
  if (auto checked = check_dequant(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q6k_dequant_to_f16(stream, out, bytes(weights), rows, cols);
}

KernelResult q8_0_dequant_to_f16(hipStream_t stream, uint16_t* out, const void* weights,
                                 int32_t rows, int32_t cols) {
  // Q8_0 rows only need whole kQ8GroupSize groups, a finer unit than the K-quant superblock used
  // above.
  if (auto checked = check_dequant(rows, cols, kQ8GroupSize); !checked) return checked;
  return launch_kernel_q8_0_dequant_to_f16(stream, out, bytes(weights), rows, cols);
}

}  // namespace parvelin::kernels::catalog
