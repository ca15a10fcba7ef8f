// Argument checks of the flash latent-attention operations, in their fixed order.
#include "kernels/mla_flash.h"

namespace parvelin::kernels {

KernelResult validate_flash_attention_dimensions(int32_t heads, int32_t head_dim) {
  if (heads <= 0) return input_error("attention head count must be positive");
  if (head_dim <= 0) return input_error("attention head dimension must be positive");
  if (head_dim > kFlashMaxHeadDim) {
    return input_error("attention head dimension must be at most 512");
  }
  return {};
}

namespace catalog {

namespace {

KernelResult check_sequence_length(int32_t sequence_length) {
  if (sequence_length <= 0) return input_error("attention sequence length must be positive");
  return {};
}

KernelResult check_window(int32_t window) {
  if (window < 0) return input_error("attention sliding window must be non-negative");
  return {};
}

bool is_batch_ratio(int32_t ratio) { return ratio == 0 || ratio == 4 || ratio == 128; }

}  // namespace

KernelResult mla_attn_flash(hipStream_t stream, float* output, const float* query,
                            const float* raw_kv, int32_t heads, int32_t sequence_length,
                            const float* sinks, int32_t head_dim, int32_t window) {
  if (auto checked = validate_flash_attention_dimensions(heads, head_dim); !checked) {
    return checked;
  }
  if (auto checked = check_sequence_length(sequence_length); !checked) return checked;
  if (auto checked = check_window(window); !checked) return checked;
  return launch_kernel_mla_attn_flash(stream, output, query, raw_kv, heads, sequence_length, sinks,
                                      head_dim, window);
}

KernelResult mla_attn_flash_mixed_dense(hipStream_t stream, float* output, const float* query,
                                        const float* raw_kv, const float* compressed_kv,
                                        int32_t heads, int32_t sequence_length,
                                        int32_t compressed_rows, const float* sinks,
                                        int32_t head_dim, int32_t window) {
  if (auto checked = validate_flash_attention_dimensions(heads, head_dim); !checked) {
    return checked;
  }
  if (auto checked = check_sequence_length(sequence_length); !checked) return checked;
  if (compressed_rows <= 0) return input_error("compressed attention row count must be positive");
  if (auto checked = check_window(window); !checked) return checked;
  return launch_kernel_mla_attn_flash_mixed_dense(stream, output, query, raw_kv, compressed_kv,
                                                  heads, sequence_length, compressed_rows, sinks,
                                                  head_dim, window);
}

KernelResult mla_attn_flash_mixed_indexed(hipStream_t stream, float* output, const float* query,
                                          const float* raw_kv, const float* compressed_kv,
                                          const int32_t* selected_rows, int32_t heads,
                                          int32_t sequence_length, int32_t selection_count,
                                          const float* sinks, int32_t head_dim, int32_t window) {
  if (auto checked = validate_flash_attention_dimensions(heads, head_dim); !checked) {
    return checked;
  }
  if (auto checked = check_sequence_length(sequence_length); !checked) return checked;
  if (selection_count <= 0) return input_error("selected attention row count must be positive");
  if (auto checked = check_window(window); !checked) return checked;
  return launch_kernel_mla_attn_flash_mixed_indexed(stream, output, query, raw_kv, compressed_kv,
                                                    selected_rows, heads, sequence_length,
                                                    selection_count, sinks, head_dim, window);
}

KernelResult mla_attn_flash_heads_batch_16(hipStream_t stream, float* output_rows,
                                           const float* query_rows, const float* raw_kv,
                                           const float* compressed_kv, int32_t start_position,
                                           int32_t token_count, int32_t ratio, const float* sinks,
                                           int32_t heads, int32_t head_dim, int32_t window,
                                           int32_t row_capacity) {
  if (auto checked = validate_flash_attention_dimensions(heads, head_dim); !checked) {
    return checked;
  }
  if (token_count <= 0) return input_error("token count must be positive");
  if (row_capacity <= 0) return input_error("attention row capacity must be positive");
  if (auto checked = check_window(window); !checked) return checked;
  if (start_position < 0 || heads % kFlashBatchHeads != 0 || !is_batch_ratio(ratio)) {
    return input_error("invalid batched flash-attention position, head count, or ratio");
  }
  return launch_kernel_mla_attn_flash_heads_batch_16(
      stream, output_rows, query_rows, raw_kv, compressed_kv, start_position, token_count, ratio,
      sinks, heads, head_dim, window, row_capacity);
}

KernelResult mla_attn_flash_indexed_heads_batch_16(
    hipStream_t stream, float* output_rows, const float* query_rows, const float* raw_kv,
    const float* compressed_kv, const int32_t* selected_rows, int32_t start_position,
    int32_t token_count, const float* sinks, int32_t heads, int32_t head_dim, int32_t window,
    int32_t top_k, int32_t row_capacity) {
  if (auto checked = validate_flash_attention_dimensions(heads, head_dim); !checked) {
    return checked;
  }
  if (token_count <= 0) return input_error("token count must be positive");
  if (top_k <= 0) return input_error("indexed attention top-k must be positive");
  if (row_capacity <= 0) return input_error("attention row capacity must be positive");
  if (auto checked = check_window(window); !checked) return checked;
  if (start_position < 0 || heads % kFlashBatchHeads != 0) {
    return input_error("invalid indexed batched-attention position or head count");
  }
  return launch_kernel_mla_attn_flash_indexed_heads_batch_16(
      stream, output_rows, query_rows, raw_kv, compressed_kv, selected_rows, start_position,
      token_count, sinks, heads, head_dim, window, top_k, row_capacity);
}

}  // namespace catalog

}  // namespace parvelin::kernels
