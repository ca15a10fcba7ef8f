// The program carries all 55 Qwen kernels under their own names, as the device runtime binds
// them at start-up.
#include "gpu/emu/kernel_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Only registration is checked here; no kernel is launched. Each template instantiation is its own
// entry, with its arguments written inside the name. So every variant the dispatch can pick, such
// as the six matvec forms, must be registered separately, and a form missing from the registry
// fails here rather than at start-up.
TEST(Q35KernelRegistry, EveryQwenKernelIsRegisteredByName) {
  // Each name is looked up exactly as written, so the spelling of template arguments is part of
  // the key, down to `true`/`false` and the space after each comma. Adding a new instantiation to
  // the runtime means adding its string here in the same form.
  const std::vector<std::string> names = {"q35_kernel_rms_norm_quantize_q8",
                                          "q35_kernel_residual_rms_norm",
                                          "q35_kernel_residual3_rms_norm",
                                          "q35_kernel_rms_norm_quant_q8_batch",
                                          "q35_kernel_sigmoid_gate_quantize_q8",
                                          "q35_kernel_rms_silu_quantize_q8",
                                          "q35_kernel_shared_scale",
                                          "q35_kernel_embed_batch",
                                          "q35_kernel_deinterleave_q_gate",
                                          "q35_kernel_kv_write_batch_f16",
                                          "q35_kernel_moe_residual_pairs",
                                          "q35_kernel_rocmfp4_matvec<true, 1>",
                                          "q35_kernel_rocmfp4_matvec<true, 2>",
                                          "q35_kernel_rocmfp4_matvec<true, 4>",
                                          "q35_kernel_rocmfp4_matvec<false, 1>",
                                          "q35_kernel_rocmfp4_matvec<false, 2>",
                                          "q35_kernel_rocmfp4_matvec<false, 4>",
                                          "q35_kernel_rocmfp4_gate_up<true>",
                                          "q35_kernel_rocmfp4_matvec_batch<true>",
                                          "q35_kernel_rocmfp4_matvec_batch<false>",
                                          "q35_kernel_rocmfp4_matmul_batch_wmma<true>",
                                          "q35_kernel_rocmfp4_matmul_batch_wmma<false>",
                                          "q35_kernel_tile_resident_rocmfp4",
                                          "q35_kernel_router_topk_decode",
                                          "q35_kernel_router_affinities",
                                          "q35_kernel_router_softmax_batch",
                                          "q35_kernel_router_topk_batch",
                                          "q35_kernel_deltanet_params_decode",
                                          "q35_kernel_deltanet_params_prefill",
                                          "q35_kernel_deltanet_l2_norm",
                                          "q35_kernel_deltanet_l2_norm_packed",
                                          "q35_kernel_deltanet_wave8",
                                          "q35_kernel_deltanet_scan_packed",
                                          "q35_kernel_deltanet_norm_gate_packed",
                                          "q35_kernel_causal_conv_prefill",
                                          "q35_kernel_prepare_full_attention<true>",
                                          "q35_kernel_prepare_full_attention<false>",
                                          "q35_kernel_gqa_grouped_f16",
                                          "q35_kernel_gqa_split<4, true>",
                                          "q35_kernel_gqa_split<4, false>",
                                          "q35_kernel_gqa_split<8, true>",
                                          "q35_kernel_gqa_split<8, false>",
                                          "q35_kernel_gqa_split_reduce_f32",
                                          "q35_kernel_gqa_split_last_arriver<1, true>",
                                          "q35_kernel_gqa_split_last_arriver<1, false>",
                                          "q35_kernel_gqa_split_last_arriver<2, true>",
                                          "q35_kernel_gqa_split_last_arriver<2, false>",
                                          "q35_kernel_gqa_prefill_wave32_d256<true>",
                                          "q35_kernel_gqa_prefill_wave32_d256<false>",
                                          "q35_kernel_rocmfp4_expert_gate_up<true>",
                                          "q35_kernel_rocmfp4_expert_down<true>",
                                          "q35_kernel_rocmfp4_expert_gate_up_batch<true>",
                                          "q35_kernel_rocmfp4_expert_down_batch<true>",
                                          "q35_kernel_moe_gate_up_wmma<true>",
                                          "q35_kernel_moe_down_wmma<true>"};
  // This is a fatal check on the list itself. If an entry is added or dropped without changing 55,
  // the test stops here, before any lookup, so a miscounted list is not mistaken for a registry
  // fault.
  ASSERT_EQ(names.size(), 55u);
  for (const std::string& name : names) {
    // EXPECT rather than ASSERT lets the loop carry on after a miss, so one run reports every
    // unregistered name. Streaming the name puts the missing kernel in each failure message.
    EXPECT_TRUE(parvelin::emu::is_kernel_registered(name)) << name;
  }
}

}  // namespace
