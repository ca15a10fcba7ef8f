// Statuses of the latent-attention operations (absorbed, flash and staged): every validation
// check (the first failing one decides the message, status 1, nothing launched), and a launch the
// device refuses (status 2 naming the kernel).
#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.h"
#include "validation_cases.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// Fused decode dimensions: heads, non-RoPE, RoPE, query head, latent, value head, positions.
struct Dims {
  int32_t heads = 64, nope = 192, rope = 64, query_head = 256, latent = 512, value_head = 256,
          positions = 100;
};

CatalogStatus absorbed(KernelCatalogHandle h, Dims d, int32_t diagnostic = 0) {
  return kernel_catalog_mla_attn_absorbed(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          d.heads, d.nope, d.rope, d.query_head, d.latent,
                                          d.value_head, d.positions, diagnostic, 0.1f);
}

CatalogStatus absorbed_fast(KernelCatalogHandle h, Dims d) {
  return kernel_catalog_mla_attn_absorbed_fast(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, d.heads, d.nope, d.rope, d.query_head,
                                               d.latent, d.value_head, d.positions, 0.1f);
}

CatalogStatus absorbed_indexed(KernelCatalogHandle h, Dims d, int32_t selection,
                               int32_t diagnostic = 0) {
  return kernel_catalog_mla_attn_absorbed_indexed(
      h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, d.heads, d.nope, d.rope,
      d.query_head, d.latent, d.value_head, d.positions, selection, diagnostic, 0.1f);
}

// Batched core: heads, RoPE, query head, non-RoPE, latent, tokens, start.
CatalogStatus core(KernelCatalogHandle h, int32_t heads, int32_t rope, int32_t query_head,
                   int32_t nope, int32_t latent, int32_t tokens, int32_t start) {
  return kernel_catalog_mla_attn_absorbed_core_batch(h, nullptr, nullptr, nullptr, nullptr, heads,
                                                     rope, query_head, nope, latent, tokens, start,
                                                     0.1f);
}

CatalogStatus indexed_core(KernelCatalogHandle h, int32_t heads, int32_t rope, int32_t query_head,
                           int32_t nope, int32_t latent, int32_t tokens, int32_t start,
                           int32_t selection) {
  return kernel_catalog_mla_attn_absorbed_indexed_core_batch(
      h, nullptr, nullptr, nullptr, nullptr, nullptr, heads, rope, query_head, nope, latent, tokens,
      start, selection, 0.1f);
}

CatalogStatus absorb(KernelCatalogHandle h, int32_t heads, int32_t stride, int32_t offset,
                     int32_t in_dim, int32_t out_dim, int32_t tokens) {
  return kernel_catalog_mla_absorb_batch_8(h, nullptr, nullptr, nullptr, nullptr, heads, stride,
                                           offset, in_dim, out_dim, tokens);
}

CatalogStatus flash(KernelCatalogHandle h, int32_t heads, int32_t length, int32_t head_dim,
                    int32_t window) {
  return kernel_catalog_mla_attn_flash(h, nullptr, nullptr, nullptr, nullptr, heads, length,
                                       nullptr, head_dim, window);
}

CatalogStatus flash_dense(KernelCatalogHandle h, int32_t heads, int32_t length, int32_t rows,
                          int32_t head_dim, int32_t window) {
  return kernel_catalog_mla_attn_flash_mixed_dense(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   heads, length, rows, nullptr, head_dim, window);
}

CatalogStatus flash_indexed(KernelCatalogHandle h, int32_t heads, int32_t length, int32_t selection,
                            int32_t head_dim, int32_t window) {
  return kernel_catalog_mla_attn_flash_mixed_indexed(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, heads, length, selection, nullptr,
                                                     head_dim, window);
}

CatalogStatus flash_batch(KernelCatalogHandle h, int32_t start, int32_t tokens, int32_t ratio,
                          int32_t heads, int32_t head_dim, int32_t window, int32_t capacity) {
  return kernel_catalog_mla_attn_flash_heads_batch_16(h, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, start, tokens, ratio, nullptr, heads,
                                                      head_dim, window, capacity);
}

CatalogStatus flash_indexed_batch(KernelCatalogHandle h, int32_t start, int32_t tokens,
                                  int32_t heads, int32_t head_dim, int32_t window, int32_t top_k,
                                  int32_t capacity) {
  return kernel_catalog_mla_attn_flash_indexed_heads_batch_16(
      h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, start, tokens, nullptr, heads,
      head_dim, window, top_k, capacity);
}

CatalogStatus qabsorb(KernelCatalogHandle h, int32_t heads, int32_t latent, int32_t query_head,
                      int32_t nope) {
  return kernel_catalog_mla_qabsorb_staged(h, nullptr, nullptr, nullptr, nullptr, heads, latent,
                                           query_head, nope);
}

CatalogStatus scores(KernelCatalogHandle h, int32_t heads, int32_t latent, int32_t rope,
                     int32_t query_head, int32_t nope, int32_t positions, int32_t context) {
  return kernel_catalog_mla_scores_staged(h, nullptr, nullptr, nullptr, nullptr, nullptr, heads,
                                          latent, rope, query_head, nope, positions, context, 0.1f);
}

CatalogStatus olat(KernelCatalogHandle h, int32_t heads, int32_t latent, int32_t rope,
                   int32_t positions, int32_t context) {
  return kernel_catalog_mla_olat_staged(h, nullptr, nullptr, nullptr, nullptr, heads, latent, rope,
                                        positions, context);
}

CatalogStatus vabsorb(KernelCatalogHandle h, int32_t heads, int32_t latent, int32_t value_head) {
  return kernel_catalog_mla_vabsorb_staged(h, nullptr, nullptr, nullptr, nullptr, heads, latent,
                                           value_head);
}

Dims with(int32_t Dims::*field, int32_t value) {
  Dims d;
  d.*field = value;
  return d;
}

const MessageCase kCases[] = {
    // Shared dimension check of the fused decode operations, in order.
    {"valid", [](auto h) { return absorbed(h, Dims{}); }, nullptr},
    {"heads 0 before everything",
     [](auto h) {
       return absorbed(h, Dims{0, 0, 0, 0, 0, 0, 0});
     },
     "attention head count must be positive"},
    {"non-RoPE 0",
     [](auto h) {
       return absorbed(h, Dims{64, 0, 0, 0, 0, 0, 0});
     },
     "non-RoPE query dimension must be positive"},
    {"RoPE 0", [](auto h) { return absorbed(h, with(&Dims::rope, 0)); },
     "RoPE query dimension must be positive"},
    {"query head 0", [](auto h) { return absorbed(h, with(&Dims::query_head, 0)); },
     "query-head dimension must be positive"},
    {"latent 0", [](auto h) { return absorbed(h, with(&Dims::latent, 0)); },
     "KV latent dimension must be positive"},
    {"value head 0", [](auto h) { return absorbed(h, with(&Dims::value_head, 0)); },
     "value-head dimension must be positive"},
    {"positions 0", [](auto h) { return absorbed(h, with(&Dims::positions, 0)); },
     "attention position count must be positive"},
    {"query head 255", [](auto h) { return absorbed(h, with(&Dims::query_head, 255)); },
     "query components exceed the query-head dimension"},
    {"overflowing component sum",
     [](auto h) {
       return absorbed(h, Dims{1, INT32_MAX, 1, INT32_MAX, 1, 1, 1});
     },
     "query components exceed the query-head dimension"},
    {"debug flag 2", [](auto h) { return absorbed(h, Dims{}, 2); },
     "attention debug flag must be 0 or 1"},
    {"fast: shared check", [](auto h) { return absorbed_fast(h, with(&Dims::value_head, -1)); },
     "value-head dimension must be positive"},
    {"fast: valid", [](auto h) { return absorbed_fast(h, Dims{}); }, nullptr},
    {"indexed: selection = positions", [](auto h) { return absorbed_indexed(h, Dims{}, 100); },
     nullptr},
    {"indexed: selection > positions", [](auto h) { return absorbed_indexed(h, Dims{}, 101); },
     "invalid indexed attention selection count or debug flag"},
    {"indexed: selection 0", [](auto h) { return absorbed_indexed(h, Dims{}, 0); },
     "invalid indexed attention selection count or debug flag"},
    {"indexed: debug flag -1", [](auto h) { return absorbed_indexed(h, Dims{}, 5, -1); },
     "invalid indexed attention selection count or debug flag"},
    {"indexed: shared check first",
     [](auto h) { return absorbed_indexed(h, with(&Dims::positions, 0), 0); },
     "attention position count must be positive"},
    // Batched cores.
    {"core: valid", [](auto h) { return core(h, 64, 64, 256, 192, 512, 8, 0); }, nullptr},
    {"core: heads 0", [](auto h) { return core(h, 0, 0, 0, 0, 0, 0, -1); },
     "attention head count must be positive"},
    {"core: RoPE before query head", [](auto h) { return core(h, 64, 0, 0, 0, 0, 0, -1); },
     "RoPE query dimension must be positive"},
    {"core: query head", [](auto h) { return core(h, 64, 64, 0, 0, 0, 0, -1); },
     "query-head dimension must be positive"},
    {"core: non-RoPE", [](auto h) { return core(h, 64, 64, 256, 0, 0, 0, -1); },
     "non-RoPE query dimension must be positive"},
    {"core: latent", [](auto h) { return core(h, 64, 64, 256, 192, 0, 0, -1); },
     "KV latent dimension must be positive"},
    {"core: token count 0 with start -1",
     [](auto h) { return core(h, 64, 64, 256, 192, 512, 0, -1); }, "token count must be positive"},
    {"core: start -1", [](auto h) { return core(h, 64, 64, 256, 192, 512, 1, -1); },
     "invalid absorbed-attention batch position or query dimensions"},
    {"core: components exceed", [](auto h) { return core(h, 64, 64, 255, 192, 512, 1, 0); },
     "invalid absorbed-attention batch position or query dimensions"},
    {"indexed core: valid",
     [](auto h) { return indexed_core(h, 64, 64, 256, 192, 512, 4, 0, 2048); }, nullptr},
    {"indexed core: tokens 0",
     [](auto h) { return indexed_core(h, 64, 64, 256, 192, 512, 0, 0, 0); },
     "token count must be positive"},
    {"indexed core: selection 0 before start",
     [](auto h) { return indexed_core(h, 64, 64, 256, 192, 512, 4, -1, 0); },
     "DSA selection count must be positive"},
    {"indexed core: start -1",
     [](auto h) { return indexed_core(h, 64, 64, 256, 192, 512, 4, -1, 8); },
     "invalid indexed absorbed-attention batch dimensions"},
    {"indexed core: components exceed",
     [](auto h) { return indexed_core(h, 64, 64, 255, 192, 512, 4, 0, 8); },
     "invalid indexed absorbed-attention batch dimensions"},
    // Absorption projection.
    {"absorb: offset 64 of 256", [](auto h) { return absorb(h, 64, 256, 64, 192, 512, 1); },
     nullptr},
    {"absorb: offset 65 of 256", [](auto h) { return absorb(h, 64, 256, 65, 192, 512, 1); },
     "attention input slice exceeds its head stride"},
    {"absorb: offset -1", [](auto h) { return absorb(h, 64, 256, -1, 192, 512, 1); },
     "attention input slice exceeds its head stride"},
    {"absorb: heads 0", [](auto h) { return absorb(h, 0, 0, 0, 0, 0, 0); },
     "attention head count must be positive"},
    {"absorb: stride 0", [](auto h) { return absorb(h, 64, 0, 0, 0, 0, 0); },
     "attention input stride must be positive"},
    {"absorb: input dim 0", [](auto h) { return absorb(h, 64, 256, 0, 0, 0, 0); },
     "attention input dimension must be positive"},
    {"absorb: output dim 0", [](auto h) { return absorb(h, 64, 256, 0, 192, 0, 0); },
     "attention output dimension must be positive"},
    {"absorb: tokens 0", [](auto h) { return absorb(h, 64, 256, 300, 192, 512, 0); },
     "token count must be positive"},
    // Flash attention: shared check, then each operation's own checks.
    {"flash: head dim 512", [](auto h) { return flash(h, 64, 10, 512, 0); }, nullptr},
    {"flash: head dim 513", [](auto h) { return flash(h, 64, 10, 513, 0); },
     "attention head dimension must be at most 512"},
    {"flash: heads 0 before head dim", [](auto h) { return flash(h, 0, 10, 513, 0); },
     "attention head count must be positive"},
    {"flash: head dim 0", [](auto h) { return flash(h, 64, 0, 0, -1); },
     "attention head dimension must be positive"},
    {"flash: length 0", [](auto h) { return flash(h, 64, 0, 512, -1); },
     "attention sequence length must be positive"},
    {"flash: window -1", [](auto h) { return flash(h, 64, 10, 512, -1); },
     "attention sliding window must be non-negative"},
    {"dense: length before rows", [](auto h) { return flash_dense(h, 64, 0, 0, 512, -1); },
     "attention sequence length must be positive"},
    {"dense: rows 0", [](auto h) { return flash_dense(h, 64, 10, 0, 512, -1); },
     "compressed attention row count must be positive"},
    {"dense: window -1", [](auto h) { return flash_dense(h, 64, 10, 3, 512, -1); },
     "attention sliding window must be non-negative"},
    {"dense: head dim 600", [](auto h) { return flash_dense(h, 64, 0, 0, 600, 0); },
     "attention head dimension must be at most 512"},
    {"indexed: selection 0", [](auto h) { return flash_indexed(h, 64, 10, 0, 512, -1); },
     "selected attention row count must be positive"},
    {"indexed: window -1", [](auto h) { return flash_indexed(h, 64, 10, 4, 512, -1); },
     "attention sliding window must be non-negative"},
    {"indexed: length 0", [](auto h) { return flash_indexed(h, 64, 0, 0, 512, 0); },
     "attention sequence length must be positive"},
    {"batch: valid", [](auto h) { return flash_batch(h, 0, 2048, 4, 64, 512, 128, 640); }, nullptr},
    {"batch: tokens 0", [](auto h) { return flash_batch(h, -1, 0, 8, 72, 512, -1, 0); },
     "token count must be positive"},
    {"batch: capacity 0", [](auto h) { return flash_batch(h, -1, 1, 8, 72, 512, -1, 0); },
     "attention row capacity must be positive"},
    {"batch: window -1", [](auto h) { return flash_batch(h, -1, 1, 8, 72, 512, -1, 1); },
     "attention sliding window must be non-negative"},
    {"batch: 72 heads", [](auto h) { return flash_batch(h, 0, 1, 4, 72, 512, 0, 1); },
     "invalid batched flash-attention position, head count, or ratio"},
    {"batch: ratio 8", [](auto h) { return flash_batch(h, 0, 1, 8, 64, 512, 0, 1); },
     "invalid batched flash-attention position, head count, or ratio"},
    {"batch: start -1", [](auto h) { return flash_batch(h, -1, 1, 0, 64, 512, 0, 1); },
     "invalid batched flash-attention position, head count, or ratio"},
    {"batch: ratio 128", [](auto h) { return flash_batch(h, 0, 1, 128, 16, 64, 0, 1); }, nullptr},
    {"indexed batch: valid",
     [](auto h) { return flash_indexed_batch(h, 0, 4, 64, 512, 0, 512, 640); }, nullptr},
    {"indexed batch: top-k 0 before capacity",
     [](auto h) { return flash_indexed_batch(h, 0, 4, 64, 512, 0, 0, 0); },
     "indexed attention top-k must be positive"},
    {"indexed batch: tokens 0",
     [](auto h) { return flash_indexed_batch(h, 0, 0, 64, 512, 0, 0, 0); },
     "token count must be positive"},
    {"indexed batch: capacity 0",
     [](auto h) { return flash_indexed_batch(h, 0, 4, 64, 512, -1, 512, 0); },
     "attention row capacity must be positive"},
    {"indexed batch: window -1",
     [](auto h) { return flash_indexed_batch(h, -1, 4, 72, 512, -1, 512, 1); },
     "attention sliding window must be non-negative"},
    {"indexed batch: 72 heads",
     [](auto h) { return flash_indexed_batch(h, 0, 4, 72, 512, 0, 512, 1); },
     "invalid indexed batched-attention position or head count"},
    {"indexed batch: start -1",
     [](auto h) { return flash_indexed_batch(h, -1, 4, 64, 512, 0, 512, 1); },
     "invalid indexed batched-attention position or head count"},
    // Staged stages.
    {"qabsorb: non-RoPE 192 of 256", [](auto h) { return qabsorb(h, 64, 512, 256, 192); }, nullptr},
    {"qabsorb: non-RoPE 200", [](auto h) { return qabsorb(h, 64, 512, 256, 200); },
     "Q8 query dimension must be a positive multiple of 32"},
    {"qabsorb: non-RoPE 0", [](auto h) { return qabsorb(h, 64, 512, 256, 0); },
     "Q8 query dimension must be a positive multiple of 32"},
    {"qabsorb: non-RoPE 288 of 256", [](auto h) { return qabsorb(h, 64, 512, 256, 288); },
     "non-RoPE query dimension exceeds query-head dimension"},
    {"qabsorb: heads 0", [](auto h) { return qabsorb(h, 0, 0, 0, 0); },
     "attention head count must be positive"},
    {"qabsorb: latent 0", [](auto h) { return qabsorb(h, 64, 0, 0, 0); },
     "KV latent dimension must be positive"},
    {"qabsorb: query head 0", [](auto h) { return qabsorb(h, 64, 512, 0, 0); },
     "query-head dimension must be positive"},
    {"scores: valid", [](auto h) { return scores(h, 64, 512, 64, 256, 192, 1000, 4096); }, nullptr},
    {"scores: heads 0", [](auto h) { return scores(h, 0, 0, 0, 0, 0, 0, 0); },
     "attention head count must be positive"},
    {"scores: latent 0", [](auto h) { return scores(h, 64, 0, 0, 0, 0, 0, 0); },
     "KV latent dimension must be positive"},
    {"scores: RoPE 0", [](auto h) { return scores(h, 64, 512, 0, 0, 0, 0, 0); },
     "RoPE query dimension must be positive"},
    {"scores: query head 0", [](auto h) { return scores(h, 64, 512, 64, 0, 0, 0, 0); },
     "query-head dimension must be positive"},
    {"scores: non-RoPE 0", [](auto h) { return scores(h, 64, 512, 64, 256, 0, 0, 0); },
     "non-RoPE query dimension must be positive"},
    {"scores: positions 0", [](auto h) { return scores(h, 64, 512, 64, 255, 192, 0, 0); },
     "attention position count must be positive"},
    {"scores: context 0", [](auto h) { return scores(h, 64, 512, 64, 255, 192, 4, 0); },
     "attention context length must be positive"},
    {"scores: 4097 of 4096", [](auto h) { return scores(h, 64, 512, 64, 256, 192, 4097, 4096); },
     "attention position count exceeds context length"},
    {"scores: components after positions",
     [](auto h) { return scores(h, 64, 512, 64, 255, 192, 4, 4); },
     "query components exceed the query-head dimension"},
    {"softmax: 1 of 1",
     [](auto h) { return kernel_catalog_mla_softmax_staged(h, nullptr, nullptr, 64, 1, 1); },
     nullptr},
    {"softmax: heads 0",
     [](auto h) { return kernel_catalog_mla_softmax_staged(h, nullptr, nullptr, 0, 0, 0); },
     "attention head count must be positive"},
    {"softmax: 4097 of 4096",
     [](auto h) { return kernel_catalog_mla_softmax_staged(h, nullptr, nullptr, 64, 4097, 4096); },
     "attention position count exceeds context length"},
    {"olat: valid", [](auto h) { return olat(h, 64, 512, 64, 1, 1); }, nullptr},
    {"olat: heads 0", [](auto h) { return olat(h, 0, 0, 0, 0, 0); },
     "attention head count must be positive"},
    {"olat: latent 0", [](auto h) { return olat(h, 64, 0, 0, 0, 0); },
     "KV latent dimension must be positive"},
    {"olat: RoPE 0", [](auto h) { return olat(h, 64, 512, 0, 0, 0); },
     "RoPE query dimension must be positive"},
    {"olat: 4097 of 4096", [](auto h) { return olat(h, 64, 512, 64, 4097, 4096); },
     "attention position count exceeds context length"},
    {"vabsorb: latent 512", [](auto h) { return vabsorb(h, 64, 512, 256); }, nullptr},
    {"vabsorb: latent 500", [](auto h) { return vabsorb(h, 64, 500, 0); },
     "Q8 KV latent dimension must be a positive multiple of 32"},
    {"vabsorb: heads 0", [](auto h) { return vabsorb(h, 0, 500, 0); },
     "attention head count must be positive"},
    {"vabsorb: value head 0", [](auto h) { return vabsorb(h, 64, 512, 0); },
     "value-head dimension must be positive"},
};

TEST(MlaValidationMessages, FirstFailingCheckDecidesStatusAndTextAndNothingLaunches) {
  expect_validation_messages(kCases);
}

// Shared memory that grows with the positions is not bounded by the validators; beyond the
// device's 64 KiB the launch is refused and the caller must not compute with stale output.
TEST(MlaLaunchStatus, RefusedLaunchIsStatusTwoNamingTheKernel) {
  const struct {
    const char* kernel;
    std::function<CatalogStatus(KernelCatalogHandle)> call;
  } cases[] = {
      {"kernel_mla_attn_absorbed_fast",
       [](auto h) { return absorbed_fast(h, with(&Dims::positions, 20000)); }},
      {"kernel_mla_attn_absorbed_core_batch",
       [](auto h) { return core(h, 64, 64, 256, 192, 512, 4, 20000); }},
      // Without a window the decode kernel keeps a score for every position.
      {"kernel_mla_attn_flash", [](auto h) { return flash(h, 64, 20000, 512, 0); }},
      {"kernel_mla_attn_flash_heads_batch_16",
       [](auto h) { return flash_batch(h, 0, 4, 0, 64, 512, 0, 1100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    RecordOnly record;
    EXPECT_EQ(c.call(catalog_handle()), 2);
    const std::string text = last_error_text();
    EXPECT_EQ(text.rfind("hipLaunchKernel failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(std::string("[") + c.kernel + "]"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace parvelin::kernels
