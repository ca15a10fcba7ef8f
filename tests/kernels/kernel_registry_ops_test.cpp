// The kernel library carries every kernel of its code object under the kernel's own name, as the
// device runtime binds them when a program starts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gpu/emu/kernel_registry.h"

namespace {

// The 132 kernels the catalog's operations launch and the 27 it only registers.
const std::set<std::string>& catalog_kernel_names() {
  // The set is built once, on first call, and shared by every later call. Because std::set drops
  // repeated entries, a name written twice would leave 158 entries and trip the size check in the
  // test.
  static const std::set<std::string> names = {
      "kernel_bf16_matvec", "kernel_bf16_matvec_coop", "kernel_causal_depthwise_conv1d_silu",
      "kernel_comp_pool_emit", "kernel_comp_prefill_pool_batch", "kernel_comp_shift_ratio4",
      "kernel_comp_state_from_batch", "kernel_comp_store_one", "kernel_embedding_lookup_f16",
      "kernel_f16_matvec", "kernel_f16_matvec_batch", "kernel_f16_matvec_coop",
      "kernel_f16_matvec_pair_coop", "kernel_f16_to_f32", "kernel_f32_matvec",
      "kernel_f32_matvec_batch", "kernel_f32_matvec_coop", "kernel_f32_to_f16",
      "kernel_f32_to_f16_i64", "kernel_gated_delta_parameters", "kernel_gated_delta_rule",
      "kernel_gated_delta_rule_wave32_k128", "kernel_gather_indexed_pointers",
      "kernel_glm_mla_heads_batch_4", "kernel_glm_mla_indexed_heads_batch_4",
      "kernel_gqa_attention", "kernel_gqa_attention_grouped_wave32_d256", "kernel_hc_init",
      "kernel_hc_init_batch", "kernel_hc_post", "kernel_hc_post_batch", "kernel_hc_pre_fused",
      "kernel_hc_pre_fused_batch", "kernel_hc_wsum", "kernel_indexer_hadamard_fp4",
      "kernel_indexer_scores_batch", "kernel_indexer_scores_dsa",
      "kernel_indexer_scores_dsa_batch", "kernel_indexer_scores_one",
      "kernel_indexer_topk_batch_1024", "kernel_indexer_topk_batch_2048",
      "kernel_indexer_topk_batch_4096", "kernel_indexer_topk_dsa_batch_1024",
      "kernel_indexer_topk_dsa_batch_2048", "kernel_indexer_topk_dsa_batch_4096",
      "kernel_indexer_topk_dsa_batch_chunked", "kernel_indexer_topk_pow2_1024",
      "kernel_indexer_topk_pow2_2048", "kernel_indexer_topk_pow2_4096",
      "kernel_indexer_topk_simple", "kernel_kv_cache_write", "kernel_kv_cache_write_batch",
      "kernel_kv_write_batch", "kernel_kv_write_batch_f32", "kernel_layer_norm",
      "kernel_layer_norm_batch", "kernel_mla_absorb_batch_8", "kernel_mla_absorb_one",
      "kernel_mla_attn_absorbed", "kernel_mla_attn_absorbed_core_batch",
      "kernel_mla_attn_absorbed_fast", "kernel_mla_attn_absorbed_indexed",
      "kernel_mla_attn_absorbed_indexed_core_batch", "kernel_mla_attn_flash",
      "kernel_mla_attn_flash_heads_batch_1", "kernel_mla_attn_flash_heads_batch_16",
      "kernel_mla_attn_flash_heads_batch_2", "kernel_mla_attn_flash_heads_batch_4",
      "kernel_mla_attn_flash_heads_batch_8", "kernel_mla_attn_flash_indexed_heads_batch_1",
      "kernel_mla_attn_flash_indexed_heads_batch_16",
      "kernel_mla_attn_flash_indexed_heads_batch_2", "kernel_mla_attn_flash_indexed_heads_batch_4",
      "kernel_mla_attn_flash_indexed_heads_batch_8", "kernel_mla_attn_flash_mixed_dense",
      "kernel_mla_attn_flash_mixed_indexed", "kernel_mla_olat_staged", "kernel_mla_qabsorb_staged",
      "kernel_mla_scores_staged", "kernel_mla_softmax_staged", "kernel_mla_vabsorb_staged",
      "kernel_moe_build_tiles", "kernel_moe_count_pairs", "kernel_moe_down_tile8_q4k_atomic",
      "kernel_moe_down_tile8_q4k_k2_atomic", "kernel_moe_gate_tile8_q4k",
      "kernel_moe_gate_up_tile8_q4k", "kernel_moe_prefix_pairs", "kernel_moe_scatter_down",
      "kernel_moe_scatter_pairs", "kernel_moe_up_silu_tile8_q4k",
      "kernel_output_hc_weights_parallel", "kernel_output_hc_weights_serial",
      "kernel_per_head_rms_nw", "kernel_per_head_rms_nw_batch", "kernel_q2k_batch_contig_8",
      "kernel_q2k_batch_indexed_8", "kernel_q2k_matvec_dp4a_experts",
      "kernel_q2k_matvec_dp4a_grouped_8", "kernel_q4k_fused_gate_up_silu",
      "kernel_q4k_matvec_coop", "kernel_q4k_matvec_per_expert", "kernel_q4k_matvec_shared",
      "kernel_q4k_matvec_single", "kernel_q4k_q8k_down_sum_experts",
      "kernel_q4k_q8k_gate_up_silu_experts", "kernel_q4k_q8k_matvec_dp4a",
      "kernel_q5k_dequant_to_f16", "kernel_q5k_matvec_coop", "kernel_q5k_matvec_per_expert",
      "kernel_q5k_matvec_single", "kernel_q6k_dequant_to_f16", "kernel_q6k_fused_gate_up_silu",
      "kernel_q6k_matvec_coop", "kernel_q6k_matvec_per_expert", "kernel_q6k_matvec_shared",
      "kernel_q6k_matvec_single", "kernel_q6k_q8k_matvec_dp4a", "kernel_q8_0_dequant_to_f16",
      "kernel_q8_0_dual_matvec_gated_delta", "kernel_q8_0_gate_up_silu_dp4a_mw_2",
      "kernel_q8_0_gate_up_silu_dp4a_mw_4", "kernel_q8_0_grouped_matvec_coop",
      "kernel_q8_0_matvec_coop", "kernel_q8_0_matvec_dp4a", "kernel_q8_0_matvec_dp4a_mw_2",
      "kernel_q8_0_matvec_dp4a_mw_2_conv4_silu", "kernel_q8_0_matvec_dp4a_mw_4",
      "kernel_q8_0_matvec_pair_dp4a_mw_2", "kernel_q8_matvec_batch", "kernel_q8k_quantize_indexed",
      "kernel_q8k_quantize_rows", "kernel_quantize_f32_q8", "kernel_quantize_q8_batch",
      "kernel_rms_norm", "kernel_rms_norm_batch", "kernel_rms_norm_nw", "kernel_rms_norm_nw_batch",
      "kernel_rms_norm_silu_gate", "kernel_rms_norm_w_batch", "kernel_rms_prefix_batch",
      "kernel_rope_neox", "kernel_rope_neox_batch", "kernel_rope_tail", "kernel_rope_tail_batch",
      "kernel_rope_tail_batch_stride", "kernel_router_act", "kernel_router_act_batch",
      "kernel_sigmoid", "kernel_sigmoid_mul", "kernel_sigmoid_scalar_mul", "kernel_silu_mul",
      "kernel_silu_mul_batch", "kernel_softmax_topk", "kernel_vec_add", "kernel_vec_add_batch",
      "kernel_vec_add_batch_flat", "kernel_vec_scaled_add_inplace", "kernel_weighted_sum"};
  return names;
}

// Checks both directions: every catalog name must be registered, and every registered name with
// the "kernel_" prefix must be in the catalog.
TEST(KernelRegistry, SharedLibraryRegistersExactlyTheCatalogKernels) {
  // RTLD_NOW resolves every symbol while loading, so a broken library fails here rather than at a
  // later call. RTLD_LOCAL keeps its symbols out of the global lookup scope. The registry is read
  // only after this call, so the test counts on the load to have registered the kernels.
  void* library = dlopen(PARVELIN_KERNELS_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  // On failure, dlerror() supplies the loader's reason for the message.
  ASSERT_NE(library, nullptr) << dlerror();
  // One snapshot of the registry serves both loops. It is also copied into a set so that each
  // membership test is a lookup rather than a scan.
  const std::vector<std::string> registered = parvelin::emu::registered_kernel_names();
  const std::set<std::string> registered_set(registered.begin(), registered.end());
  // Guards the expected list itself, so a lost or duplicated literal cannot hide behind a matching
  // registry.
  ASSERT_EQ(catalog_kernel_names().size(), 159u);
  for (const auto& name : catalog_kernel_names()) {
    EXPECT_TRUE(registered_set.count(name)) << name << " is not registered";
  }
  // rfind(prefix, 0) matches only at position 0, so this is a prefix test. Registered names
  // without "kernel_" are not held to the catalog.
  for (const auto& name : registered) {
    if (name.rfind("kernel_", 0) == 0) {
      EXPECT_TRUE(catalog_kernel_names().count(name)) << name << " is not a catalog kernel";
    }
  }
  // Spot-checks the single-name query with one known name and one absent name, apart from the list
  // returned by registered_kernel_names.
  EXPECT_TRUE(parvelin::emu::is_kernel_registered("kernel_silu_mul"));
  EXPECT_FALSE(parvelin::emu::is_kernel_registered("kernel_no_such_kernel"));
  // Closed only after every registry query, since the queries above come after the load.
  dlclose(library);
}

}  // namespace
