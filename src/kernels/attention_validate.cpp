// Argument checks of the attention and KV-cache operations, in their fixed order.
#include "kernels/attention.h"

namespace parvelin::kernels {

// Runs the checks in order: count, then context length, then count against context length. For
// example, count 5 with context length 4 passes the first two and fails the third. A default
// KernelResult means success.
KernelResult validate_attention_positions(int32_t count, int32_t context_length) {
  if (count <= 0) return input_error("attention position count must be positive");
  if (context_length <= 0) return input_error("attention context length must be positive");
  if (count > context_length) return input_error("attention position count exceeds context length");
  return {};
}

namespace catalog {

namespace {

// Each positive-value check has its own message. The remaining three conditions share one generic
// message, so a caller cannot tell from the text which of them failed.
KernelResult check_gqa(int32_t query_heads, int32_t kv_heads, int32_t head_dim, int32_t position,
                       int32_t token_count, int32_t context_size) {
  if (query_heads <= 0) return input_error("query head count must be positive");
  if (kv_heads <= 0) return input_error("KV head count must be positive");
  if (head_dim <= 0) return input_error("GQA head dimension must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  if (context_size <= 0) return input_error("context size must be positive");
  if (position < 0) return input_error("GQA position must be non-negative");
  // The sum is widened to 64 bits so that a position near INT32_MAX plus a token count cannot wrap
  // round to a small value and pass the range check.
  const int64_t end = static_cast<int64_t>(position) + token_count;
  // The query head count must be a multiple of the KV head count (32 over 8 passes, 30 over 8
  // fails), and head_dim may be at most 256. The written tokens must also fit: position 10 with 4
  // tokens needs context_size of at least 14.
  if (query_heads % kv_heads != 0 || head_dim > 256 || end > context_size) {
    return input_error("invalid GQA dimensions");
  }
  return {};
}

}  // namespace

// A failed check returns before the launcher is called, so nothing is queued on the stream for
// rejected arguments.
KernelResult gqa_attention(hipStream_t stream, float* output, const float* query,
                           const float* key_cache, const float* value_cache, int32_t query_heads,
                           int32_t kv_heads, int32_t head_dim, int32_t position,
                           int32_t token_count, int32_t context_size, float scale) {
  if (auto checked =
          check_gqa(query_heads, kv_heads, head_dim, position, token_count, context_size);
      !checked) {
    return checked;
  }
  // One launcher serves every accepted head dimension, from 1 up to 256.
  return launch_kernel_gqa_attention_grouped_wave32_d256(
      stream, output, query, key_cache, value_cache, query_heads, kv_heads, head_dim, position,
      token_count, context_size, scale);
}

KernelResult kv_cache_write(hipStream_t stream, float* cache, const float* row, int32_t position,
                            int32_t width) {
  // Only width and position are checked. The pointers and the cache size are not.
  if (width <= 0) return input_error("KV head dimension must be positive");
  if (position < 0) return input_error("KV cache position must be non-negative");
  return launch_kernel_kv_cache_write(stream, cache, row, position, width);
}

KernelResult kv_cache_write_batch(hipStream_t stream, float* cache, const float* rows,
                                  int32_t start_position, int32_t token_count, int32_t width) {
  // Checks run in order: width, then token count, then start position. The first failure decides
  // the message.
  if (width <= 0) return input_error("kernel dimension must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  if (start_position < 0) return input_error("KV cache position must be non-negative");
  return launch_kernel_kv_cache_write_batch(stream, cache, rows, start_position, token_count,
                                            width);
}

KernelResult kv_write_batch(hipStream_t stream, void* cache, const float* rows,
                            int32_t start_position, int32_t token_count, int32_t context_length,
                            int32_t width, int32_t cache_type) {
  if (width <= 0) return input_error("kernel dimension must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  if (context_length <= 0) return input_error("KV context length must be positive");
  // Widened to 64 bits for the same reason as in check_gqa. For example, start 100 with 28 tokens
  // ends at 128 and fits a context of 128, while 29 tokens does not.
  const int64_t end = static_cast<int64_t>(start_position) + token_count;
  // A negative start, an overrun of the context and an unknown cache type all share one message.
  // Only kKvCacheF16 and kKvCacheF32 are accepted.
  if (start_position < 0 || end > context_length ||
      (cache_type != kKvCacheF16 && cache_type != kKvCacheF32)) {
    return input_error("invalid KV batch range or cache type");
  }
  return launch_kernel_kv_write_batch(stream, cache, rows, start_position, token_count,
                                      context_length, width, cache_type);
}

}  // namespace catalog

}  // namespace parvelin::kernels
