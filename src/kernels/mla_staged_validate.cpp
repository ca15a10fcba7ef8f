// Argument checks of the staged absorbed-attention operations, in their fixed order.
#include "kernels/attention.h"
#include "kernels/mla_staged.h"
#include "kernels/quant_layout.h"

namespace parvelin::kernels::catalog {

namespace {

// Head-count test shared by every stage. A default KernelResult is the success value, which the
// callers' !checked tests let through to their next check.
KernelResult check_heads(int32_t heads) {
  if (heads <= 0) return input_error("attention head count must be positive");
  return {};
}

// Requires only a positive kv_latent_dim. The qabsorb, scores and olat stages use it; vabsorb
// applies the stricter whole_q8_blocks test instead.
KernelResult check_latent(int32_t kv_latent_dim) {
  if (kv_latent_dim <= 0) return input_error("KV latent dimension must be positive");
  return {};
}

// Used only by the scores and olat stages, the ones that take a rope_dim.
KernelResult check_rope(int32_t rope_dim) {
  if (rope_dim <= 0) return input_error("RoPE query dimension must be positive");
  return {};
}

// True for positive multiples of kQ8GroupSize. The dim > 0 test is needed because 0 % G and -G % G
// are both 0 in C++, so without it zero and negative multiples would pass.
bool whole_q8_blocks(int32_t dim) { return dim > 0 && dim % kQ8GroupSize == 0; }

}  // namespace

KernelResult mla_qabsorb_staged(hipStream_t stream, const void* key_weights, const float* query,
                                float* absorbed_query, int32_t heads, int32_t kv_latent_dim,
                                int32_t query_head_dim, int32_t nope_dim) {
  // Checks run in a fixed order and the first failure is returned. For example, heads = 0 together
  // with kv_latent_dim = 0 reports only the head message.
  if (auto checked = check_heads(heads); !checked) return checked;
  if (auto checked = check_latent(kv_latent_dim); !checked) return checked;
  if (query_head_dim <= 0) return input_error("query-head dimension must be positive");
  // In this stage nope_dim must be whole quantisation groups, while kv_latent_dim only has to be
  // positive.
  if (!whole_q8_blocks(nope_dim)) {
    return input_error("Q8 query dimension must be a positive multiple of 32");
  }
  // This test runs after the group test, so a nope_dim that is both unaligned and too large gets
  // the group message. A nope_dim equal to query_head_dim is accepted.
  if (nope_dim > query_head_dim) {
    return input_error("non-RoPE query dimension exceeds query-head dimension");
  }
  // Only the scalars are tested. The stream and buffer pointers reach the launcher as given, so
  // callers are responsible for their sizes.
  return launch_kernel_mla_qabsorb_staged(stream, key_weights, query, absorbed_query, heads,
                                          kv_latent_dim, query_head_dim, nope_dim);
}

KernelResult mla_scores_staged(hipStream_t stream, const float* absorbed_query, const float* query,
                               const float* kv_cache, float* scores, int32_t heads,
                               int32_t kv_latent_dim, int32_t rope_dim, int32_t query_head_dim,
                               int32_t nope_dim, int32_t position_count, int32_t context_length,
                               float scale) {
  if (auto checked = check_heads(heads); !checked) return checked;
  if (auto checked = check_latent(kv_latent_dim); !checked) return checked;
  // Unlike in qabsorb, nope_dim here only has to be positive, not group-aligned.
  if (auto checked = check_rope(rope_dim); !checked) return checked;
  if (query_head_dim <= 0) return input_error("query-head dimension must be positive");
  if (nope_dim <= 0) return input_error("non-RoPE query dimension must be positive");
  // The position pair is checked only after every dimension check has passed, so a bad dimension
  // is reported before a bad position.
  if (auto checked = validate_attention_positions(position_count, context_length); !checked) {
    return checked;
  }
  // The sum is widened to int64_t so it cannot overflow. With nope_dim = rope_dim = 2^30 the sum
  // is 2^31, which exceeds any int32 query_head_dim and is rejected. An exact fit such as 128 + 64
  // with a query_head_dim of 192 passes.
  if (static_cast<int64_t>(nope_dim) + rope_dim > query_head_dim) {
    return input_error("query components exceed the query-head dimension");
  }
  return launch_kernel_mla_scores_staged(stream, absorbed_query, query, kv_cache, scores, heads,
                                         kv_latent_dim, rope_dim, query_head_dim, nope_dim,
                                         position_count, context_length, scale);
}

KernelResult mla_softmax_staged(hipStream_t stream, float* scores, int32_t heads,
                                int32_t position_count, int32_t context_length) {
  // Softmax depends only on the head count and the position pair; no latent, rope or query size
  // enters it.
  if (auto checked = check_heads(heads); !checked) return checked;
  if (auto checked = validate_attention_positions(position_count, context_length); !checked) {
    return checked;
  }
  return launch_kernel_mla_softmax_staged(stream, scores, heads, position_count, context_length);
}

KernelResult mla_olat_staged(hipStream_t stream, const float* weights, const float* kv_cache,
                             float* latent_sum, int32_t heads, int32_t kv_latent_dim,
                             int32_t rope_dim, int32_t position_count, int32_t context_length) {
  if (auto checked = check_heads(heads); !checked) return checked;
  if (auto checked = check_latent(kv_latent_dim); !checked) return checked;
  // rope_dim must be positive here, but unlike in the scores stage it is not compared with any
  // other dimension.
  if (auto checked = check_rope(rope_dim); !checked) return checked;
  if (auto checked = validate_attention_positions(position_count, context_length); !checked) {
    return checked;
  }
  return launch_kernel_mla_olat_staged(stream, weights, kv_cache, latent_sum, heads, kv_latent_dim,
                                       rope_dim, position_count, context_length);
}

KernelResult mla_vabsorb_staged(hipStream_t stream, const void* value_weights,
                                const float* latent_sum, float* output, int32_t heads,
                                int32_t kv_latent_dim, int32_t value_head_dim) {
  if (auto checked = check_heads(heads); !checked) return checked;
  // Here the latent dimension must be whole quantisation groups, in place of the plain
  // check_latent test the other stages use.
  if (!whole_q8_blocks(kv_latent_dim)) {
    return input_error("Q8 KV latent dimension must be a positive multiple of 32");
  }
  // This is checked after the group test, so an unaligned kv_latent_dim is reported even when
  // value_head_dim is also bad.
  if (value_head_dim <= 0) return input_error("value-head dimension must be positive");
  return launch_kernel_mla_vabsorb_staged(stream, value_weights, latent_sum, output, heads,
                                          kv_latent_dim, value_head_dim);
}

}  // namespace parvelin::kernels::catalog
