// Every validation check of the elementwise, normalisation, rotary, recurrent and attention
// operations: the first failing check decides the message, status 1, nothing launched.
#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.h"
#include "kernels/attention.h"
#include "kernels/rope.h"
#include "validation_cases.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// Passes null buffers and fixed trailing scalars, so only rows, head_dim and rope_dim change
// between the rotary cases. The passing rows (256/64, 64/64, 4096/2048) return status 0 with these
// null buffers, so validation reads sizes only, not pointers. From the failing rows, rope_dim must
// be even, no larger than head_dim and at most 2048 (66, 2050 and 63 are refused). A zero head_dim
// is reported before a zero rope_dim, and zero rows before both.
CatalogStatus rope_tail_call(KernelCatalogHandle h, int32_t rows, int32_t head_dim,
                             int32_t rope_dim) {
  return kernel_catalog_rope_tail(h, nullptr, nullptr, rows, head_dim, rope_dim, 0, 0, 10000.0f,
                                  1.0f, 0.0f, 1.0f, 32.0f, 1.0f, 0);
}

// Varies the GQA sizes around null buffers and a fixed scale of 0.0625. In the table, position
// plus tokens may reach the context but not pass it: 6+2=8 passes and 7+2=9 fails. The int-max row
// expects a refusal rather than a wrapped sum that slips under the context. A query head count of
// 10 over 4 KV heads is refused, and head dimension 257 is refused where 256 passes.
CatalogStatus gqa_call(KernelCatalogHandle h, int32_t q_heads, int32_t kv_heads, int32_t dim,
                       int32_t position, int32_t tokens, int32_t context) {
  return kernel_catalog_gqa_attention(h, nullptr, nullptr, nullptr, nullptr, nullptr, q_heads,
                                      kv_heads, dim, position, tokens, context, 0.0625f);
}

// The KV batch cases check width, then tokens, then context. After that, one combined message
// covers a range past the end (10+5 in 14), a negative start and an unknown type. 10+5 in exactly
// 15 with type 1 passes.
CatalogStatus kv_batch_call(KernelCatalogHandle h, int32_t start, int32_t tokens, int32_t context,
                            int32_t width, int32_t type) {
  return kernel_catalog_kv_write_batch(h, nullptr, nullptr, nullptr, start, tokens, context, width,
                                       type);
}

// Within one entry, several arguments are often invalid together, so the expected message shows
// which check runs first. Batch and multi-row forms report the shared "kernel dimension" and
// "token count" texts, while single-vector forms name their own operation.
const MessageCase kCases[] = {
    // Elementwise.
    {"silu_mul n 0",
     [](auto h) { return kernel_catalog_silu_mul(h, nullptr, nullptr, nullptr, 0); },
     "silu_mul dimension must be positive"},
    {"silu_mul_batch n checked first",
     [](auto h) { return kernel_catalog_silu_mul_batch(h, nullptr, nullptr, nullptr, 0, 0); },
     "kernel dimension must be positive"},
    {"silu_mul_batch tokens -1",
     [](auto h) { return kernel_catalog_silu_mul_batch(h, nullptr, nullptr, nullptr, 8, -1); },
     "token count must be positive"},
    {"vec_add n -5",
     [](auto h) { return kernel_catalog_vec_add(h, nullptr, nullptr, nullptr, nullptr, -5); },
     "vec_add dimension must be positive"},
    {"vec_add_batch tokens 0",
     [](auto h) {
       // The dimension 4 is valid, so only the zero token count can fail here.
       return kernel_catalog_vec_add_batch(h, nullptr, nullptr, nullptr, nullptr, 4, 0);
     },
     "token count must be positive"},
    {"vec_add_batch_flat n 0",
     [](auto h) {
       // n is 0 while the row count of 3 is valid, so the flat form reports the shared
       // kernel-dimension text.
       return kernel_catalog_vec_add_batch_flat(h, nullptr, nullptr, nullptr, nullptr, 0, 3);
     },
     "kernel dimension must be positive"},
    {"scaled add n 0",
     [](auto h) {
       // The scale 1.0 is valid, so only n is tested.
       return kernel_catalog_vec_scaled_add_inplace(h, nullptr, nullptr, nullptr, 1.0f, 0);
     },
     "scaled-add dimension must be positive"},
    {"weighted_sum n 0",
     [](auto h) {
       // Both n and the expert count are 0, and the dimension message wins, so the dimension is
       // checked before the count.
       return kernel_catalog_weighted_sum(h, nullptr, nullptr, nullptr, nullptr, 0, 0);
     },
     "weighted-sum dimension must be positive"},
    {"weighted_sum count 0",
     [](auto h) {
       // With a valid dimension of 4096, the zero expert count is reached and reported.
       return kernel_catalog_weighted_sum(h, nullptr, nullptr, nullptr, nullptr, 4096, 0);
     },
     "expert count must be positive"},
    {"sigmoid n 0", [](auto h) { return kernel_catalog_sigmoid(h, nullptr, nullptr, 0); },
     "sigmoid dimension must be positive"},
    {"sigmoid_mul n 0",
     [](auto h) { return kernel_catalog_sigmoid_mul(h, nullptr, nullptr, nullptr, 0); },
     "sigmoid_mul dimension must be positive"},
    // Normalisation.
    {"rms_norm n 0",
     [](auto h) {
       // The epsilon is valid throughout these cases; only the size is wrong.
       return kernel_catalog_rms_norm(h, nullptr, nullptr, nullptr, nullptr, 0, 1e-6f);
     },
     "rms_norm dimension must be positive"},
    {"rms_norm_batch rows 0",
     [](auto h) {
       // With n 8 valid, the zero row count reports the shared token-count text rather than a name
       // specific to rms_norm.
       return kernel_catalog_rms_norm_batch(h, nullptr, nullptr, nullptr, nullptr, 8, 0, 1e-6f);
     },
     "token count must be positive"},
    {"rms_norm_w_batch n 0",
     [](auto h) {
       // Both sizes are 0, and the dimension message comes first.
       return kernel_catalog_rms_norm_w_batch(h, nullptr, nullptr, nullptr, nullptr, 0, 0, 1e-6f);
     },
     "kernel dimension must be positive"},
    {"rms_norm_nw n 0",
     [](auto h) { return kernel_catalog_rms_norm_nw(h, nullptr, nullptr, nullptr, 0, 1e-6f); },
     "rms_norm_nw dimension must be positive"},
    {"rms_norm_nw_batch rows -1",
     [](auto h) {
       // A negative row count fails the same "must be positive" check as zero.
       return kernel_catalog_rms_norm_nw_batch(h, nullptr, nullptr, nullptr, 16, -1, 1e-6f);
     },
     "token count must be positive"},
    {"rms_prefix n 0 before stride",
     [](auto h) {
       // The stride of -1 is also invalid, but n 0 is reported, so the dimension check precedes
       // the stride check.
       return kernel_catalog_rms_prefix_batch(h, nullptr, nullptr, -1, nullptr, 0, 3, 1e-6f);
     },
     "kernel dimension must be positive"},
    {"rms_prefix stride 511 n 512",
     [](auto h) {
       // A stride one short of n fails, while the next case shows that a stride equal to n passes.
       // The prefix may fill the whole row.
       return kernel_catalog_rms_prefix_batch(h, nullptr, nullptr, 511, nullptr, 512, 3, 1e-6f);
     },
     "RMS prefix exceeds row stride"},
    {"rms_prefix stride equal n",
     [](auto h) {
       // This is the boundary case of stride equal to n; it is accepted and launches once.
       return kernel_catalog_rms_prefix_batch(h, nullptr, nullptr, 512, nullptr, 512, 3, 1e-6f);
     },
     nullptr},
    {"layer_norm n 0",
     [](auto h) {
       // Only n is zero; the pointers are null throughout.
       return kernel_catalog_layer_norm(h, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1e-5f);
     },
     "layer_norm dimension must be positive"},
    {"layer_norm_batch rows 0",
     [](auto h) {
       // With width 128 valid, the zero row count gives the shared token-count text.
       return kernel_catalog_layer_norm_batch(h, nullptr, nullptr, nullptr, nullptr, 128, 0, 1e-5f);
     },
     "token count must be positive"},
    {"per_head heads 0 dim 0",
     [](auto h) { return kernel_catalog_per_head_rms_nw(h, nullptr, nullptr, 0, 0, 1e-6f); },
     "kernel dimension must be positive"},
    {"per_head dim 0",
     [](auto h) { return kernel_catalog_per_head_rms_nw(h, nullptr, nullptr, 64, 0, 1e-6f); },
     "token count must be positive"},
    {"per_head_batch tokens 0",
     [](auto h) {
       // The batch form with 64 heads and dimension 512 fails only on the zero token count.
       return kernel_catalog_per_head_rms_nw_batch(h, nullptr, nullptr, 64, 512, 0, 1e-6f);
     },
     "token count must be positive"},
    // Rotary embedding: the shared dimension check first.
    {"rope dims 256/64", [](auto h) { return rope_tail_call(h, 1, 256, 64); }, nullptr},
    {"rope dims 64/64", [](auto h) { return rope_tail_call(h, 1, 64, 64); }, nullptr},
    {"rope dims 64/66", [](auto h) { return rope_tail_call(h, 1, 64, 66); },
     "RoPE dimension must be even, no larger than the vector, and at most 2048"},
    {"rope dims 4096/2050", [](auto h) { return rope_tail_call(h, 1, 4096, 2050); },
     "RoPE dimension must be even, no larger than the vector, and at most 2048"},
    {"rope dims 4096/2048", [](auto h) { return rope_tail_call(h, 1, 4096, 2048); }, nullptr},
    {"rope dims 4096/63", [](auto h) { return rope_tail_call(h, 1, 4096, 63); },
     "RoPE dimension must be even, no larger than the vector, and at most 2048"},
    {"rope dims 0/0", [](auto h) { return rope_tail_call(h, 1, 0, 0); },
     "RoPE head dimension must be positive"},
    {"rope dims 8/0", [](auto h) { return rope_tail_call(h, 1, 8, 0); },
     "RoPE dimension must be positive"},
    {"rope_tail rows 0", [](auto h) { return rope_tail_call(h, 0, 0, 0); },
     "RoPE row count must be positive"},
    {"rope_neox offset 192 fits",
     [](auto h) {
       // With stride 256, offset 192 is the largest that passes; the next case shows that 193
       // fails.
       return kernel_catalog_rope_neox(h, nullptr, nullptr, 1, 256, 192, 64, 3, 1e4f, 1);
     },
     nullptr},
    {"rope_neox offset 193",
     [](auto h) {
       // One past the accepted offset is refused with the stride message.
       return kernel_catalog_rope_neox(h, nullptr, nullptr, 1, 256, 193, 64, 3, 1e4f, 1);
     },
     "RoPE offset exceeds vector stride"},
    {"rope_neox offset -1",
     [](auto h) {
       // A negative offset gives the same stride message, so the offset check covers both ends.
       return kernel_catalog_rope_neox(h, nullptr, nullptr, 1, 256, -1, 64, 3, 1e4f, 1);
     },
     "RoPE offset exceeds vector stride"},
    {"rope_neox count 0 before dims",
     [](auto h) {
       // The count is 0 and the dimension 63 is odd, yet the count message is reported, so the
       // count check runs before the dimension check.
       return kernel_catalog_rope_neox(h, nullptr, nullptr, 0, 256, 0, 63, 3, 1e4f, 1);
     },
     "RoPE vector count must be positive"},
    {"rope_neox_batch stride 0 first",
     [](auto h) {
       // Every size is zero or negative, and the row stride is reported first.
       return kernel_catalog_rope_neox_batch(h, nullptr, nullptr, 0, 0, 0, -1, 0, 0, 0, 1e4f, 0);
     },
     "RoPE row stride must be positive"},
    {"rope_neox_batch count 0",
     [](auto h) {
       // Stride and dimensions are valid here, leaving only the zero vector count.
       return kernel_catalog_rope_neox_batch(h, nullptr, nullptr, 4096, 0, 256, 0, 64, 0, 4, 1e4f,
                                             0);
     },
     "RoPE vector count must be positive"},
    {"rope_neox_batch tokens 0",
     [](auto h) {
       // The count of 16 is valid now, so the zero token count is what fails.
       return kernel_catalog_rope_neox_batch(h, nullptr, nullptr, 4096, 16, 256, 0, 64, 0, 0, 1e4f,
                                             0);
     },
     "token count must be positive"},
    {"rope_tail_batch tokens 0",
     [](auto h) {
       // All sizes except the token count are valid, so the shared token-count text results.
       return kernel_catalog_rope_tail_batch(h, nullptr, nullptr, 4, 64, 64, 0, 0, 0, 1e4f, 1.0f,
                                             0.0f, 1.0f, 32.0f, 1.0f, 0);
     },
     "token count must be positive"},
    {"rope_tail_batch_stride heads 0",
     [](auto h) {
       // The leading head count of 0 fails before any other size is looked at.
       return kernel_catalog_rope_tail_batch_stride(h, nullptr, nullptr, 0, 64, 64, 0, 4, 0, 0,
                                                    1e4f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, 0);
     },
     "RoPE head count must be positive"},
    // Recurrent convolution.
    {"conv channels 0 first",
     [](auto h) {
       // Channels, width and tokens are all 0, and the channel count is reported first.
       return kernel_catalog_causal_depthwise_conv1d_silu(h, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, 0, 0, 0);
     },
     "kernel dimension must be positive"},
    {"conv width 0",
     [](auto h) {
       // A zero width is reported with the shared token-count text, not a width-specific one.
       return kernel_catalog_causal_depthwise_conv1d_silu(h, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, 8192, 0, 1);
     },
     "token count must be positive"},
    {"conv tokens 0",
     [](auto h) {
       // Channels 8192 and width 4 are valid, so the zero token count fails.
       return kernel_catalog_causal_depthwise_conv1d_silu(h, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, 8192, 4, 0);
     },
     "token count must be positive"},
    // Attention.
    {"gqa query heads 0", [](auto h) { return gqa_call(h, 0, 0, 0, -1, 0, 0); },
     "query head count must be positive"},
    {"gqa kv heads 0", [](auto h) { return gqa_call(h, 16, 0, 256, 0, 1, 8); },
     "KV head count must be positive"},
    {"gqa head dim 0", [](auto h) { return gqa_call(h, 16, 2, 0, 0, 1, 8); },
     "GQA head dimension must be positive"},
    {"gqa tokens before position", [](auto h) { return gqa_call(h, 16, 2, 256, -1, 0, 8); },
     "token count must be positive"},
    {"gqa context 0", [](auto h) { return gqa_call(h, 16, 2, 256, 0, 1, 0); },
     "context size must be positive"},
    {"gqa position -1", [](auto h) { return gqa_call(h, 16, 2, 256, -1, 1, 8); },
     "GQA position must be non-negative"},
    {"gqa 10 over 4 heads", [](auto h) { return gqa_call(h, 10, 4, 128, 0, 1, 8); },
     "invalid GQA dimensions"},
    {"gqa head dim 257", [](auto h) { return gqa_call(h, 16, 2, 257, 0, 1, 8); },
     "invalid GQA dimensions"},
    {"gqa end at context", [](auto h) { return gqa_call(h, 16, 2, 256, 6, 2, 8); }, nullptr},
    {"gqa end past context", [](auto h) { return gqa_call(h, 16, 2, 256, 7, 2, 8); },
     "invalid GQA dimensions"},
    {"gqa no overflow near int max",
     [](auto h) { return gqa_call(h, 16, 2, 256, 2147483647, 1, 2147483647); },
     "invalid GQA dimensions"},
    {"kv_cache_write width 0 first",
     [](auto h) { return kernel_catalog_kv_cache_write(h, nullptr, nullptr, nullptr, -1, 0); },
     "KV head dimension must be positive"},
    {"kv_cache_write position -1",
     [](auto h) { return kernel_catalog_kv_cache_write(h, nullptr, nullptr, nullptr, -1, 512); },
     "KV cache position must be non-negative"},
    {"kv_cache_write_batch width 0",
     [](auto h) {
       // Width 0 is the last argument; the zero token count and negative start are also invalid,
       // but width is reported first.
       return kernel_catalog_kv_cache_write_batch(h, nullptr, nullptr, nullptr, -1, 0, 0);
     },
     "kernel dimension must be positive"},
    {"kv_cache_write_batch tokens 0",
     [](auto h) {
       // With width 64 valid, tokens 0 is reached before the negative start.
       return kernel_catalog_kv_cache_write_batch(h, nullptr, nullptr, nullptr, -1, 0, 64);
     },
     "token count must be positive"},
    {"kv_cache_write_batch start -1",
     [](auto h) {
       // Only the start of -1 is left invalid, and it is reported as a non-negative-position
       // failure.
       return kernel_catalog_kv_cache_write_batch(h, nullptr, nullptr, nullptr, -1, 2, 64);
     },
     "KV cache position must be non-negative"},
    {"kv_write_batch width 0", [](auto h) { return kv_batch_call(h, 0, 0, 0, 0, 5); },
     "kernel dimension must be positive"},
    {"kv_write_batch tokens 0", [](auto h) { return kv_batch_call(h, 0, 0, 0, 64, 1); },
     "token count must be positive"},
    {"kv_write_batch context 0", [](auto h) { return kv_batch_call(h, 0, 5, 0, 64, 1); },
     "KV context length must be positive"},
    {"kv_write_batch 10+5 in 15", [](auto h) { return kv_batch_call(h, 10, 5, 15, 64, 1); },
     nullptr},
    {"kv_write_batch 10+5 in 14", [](auto h) { return kv_batch_call(h, 10, 5, 14, 64, 1); },
     "invalid KV batch range or cache type"},
    {"kv_write_batch start -1", [](auto h) { return kv_batch_call(h, -1, 5, 14, 64, 1); },
     "invalid KV batch range or cache type"},
    {"kv_write_batch type 2", [](auto h) { return kv_batch_call(h, 10, 5, 15, 64, 2); },
     "invalid KV batch range or cache type"},
};

// Runs every kCases row through the shared helper. Each row sits under its own trace, so a failure
// names its "what" string.
TEST(ValidationMessages, FirstFailingCheckDecidesStatusAndTextAndNothingLaunches) {
  expect_validation_messages(kCases);
}

// validate_attention_positions returns a KernelResult directly instead of a status code, so no
// launch is recorded here.
TEST(ValidationMessages, AttentionPositionsAgainstContextLength) {
  const struct {
    int32_t count, context;
    const char* message;
  } cases[] = {
      {5, 5, nullptr},
      {6, 5, "attention position count exceeds context length"},
      {0, 0, "attention position count must be positive"},
      {3, 0, "attention context length must be positive"},
  };
  // The rows show that a count equal to the context passes (5 in 5). With both values 0, the count
  // message wins over the context message.
  for (const auto& c : cases) {
    KernelResult result = validate_attention_positions(c.count, c.context);
    if (c.message == nullptr) {
      EXPECT_TRUE(result);
    } else {
      // The assertion stops this row before error() is read on an unexpected success.
      ASSERT_FALSE(result);
      // A missing detail becomes "", which fails the comparison against any expected text.
      EXPECT_EQ(result.error().detail.value_or(""), c.message);
    }
  }
}

}  // namespace
}  // namespace parvelin::kernels
