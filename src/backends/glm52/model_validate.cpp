#include "backends/glm52/model_validate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "backends/glm52/arch_keys.h"
#include "backends/glm52/prefill_routing.h"
#include "backends/glm52/tensor_fetch.h"
#include "common/format.h"

namespace parvelin::glm52 {
namespace {

using backends::kMaxWidth;
using backends::out_of_range;
using backends::Refusal;
using backends::TypeRule;

// Expert inputs and outputs are quantised in blocks of 256 values (Q8_K) before the Q2_K and
// K-quant expert kernels read them.
constexpr uint64_t kExpertBlock = 256;
constexpr uint32_t kQ2K = 10;

// What the dense matrix-vector kernels take.
const TypeRule kGlmProjection{{0, 1, 8, 12, 13, 14, 30},
                              "F32, F16, Q8_0, Q4_K, Q5_K, Q6_K or BF16"};
const TypeRule kGlmExpertParts{{10, 12, 13, 14}, "Q2_K, Q4_K, Q5_K or Q6_K"};

std::string key(const char* suffix) { return glm_meta_key(suffix); }

Refusal multiple_of(const char* suffix, uint64_t value, uint64_t block) {
  if (value % block == 0) return std::nullopt;
  return key(suffix) + " is " + std::to_string(value) + "; expected a multiple of " +
         std::to_string(block);
}

// A token's weights are its chosen scores times the scale over their sum, and that sum may be as
// small as the routing still scales by: the factor must stay finite for any prompt, or the expert
// outputs and then the next layer's router scores turn to NaN.
Refusal router_scale(float scale) {
  if (std::isfinite(scale / kPrefillRouteMinSum)) return std::nullopt;
  return key("expert_weights_scale") + " " + backends::shortest_float(scale) +
         " gives non-finite expert weights";
}

Refusal hyper_parameters(const backends::CommonShape& m, const GlmArchModel& a, uint32_t blocks) {
  // Counts first: everything after them loops or sizes by them. Only the decode layers' tensors
  // are read, never the trailing next-token blocks', so the decode layers must lie among the
  // blocks whose tensors the image holds.
  if (m.block_count == 0 || a.n_decode_layers > blocks) {
    const uint64_t nextn = a.nextn_predict_layers;
    return out_of_range(key("block_count"), m.block_count, 1,
                        nextn <= blocks ? blocks + nextn : blocks);
  }
  PARVELIN_REFUSE(
      out_of_range(key("leading_dense_block_count"), a.leading_dense_count, 0, a.n_decode_layers));
  PARVELIN_REFUSE(out_of_range(key("context_length"), m.ctx_len, 1, INT32_MAX));
  PARVELIN_REFUSE(out_of_range(key("embedding_length"), m.n_embd, kExpertBlock, kMaxWidth));
  PARVELIN_REFUSE(multiple_of("embedding_length", m.n_embd, kExpertBlock));
  PARVELIN_REFUSE(out_of_range(key("attention.head_count"), m.head_count, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("expert_count"), m.expert_count, 1, backends::kMaxLayerExperts));
  PARVELIN_REFUSE(out_of_range(key("expert_used_count"), m.expert_used_count, 1,
                               std::min(m.expert_count, backends::kMaxTokenExperts)));
  PARVELIN_REFUSE(backends::not_finite(key("attention.layer_norm_rms_epsilon"), m.rms_epsilon));
  PARVELIN_REFUSE(
      backends::below_minimum(key("attention.layer_norm_rms_epsilon"), m.rms_epsilon, 0));
  PARVELIN_REFUSE(backends::not_finite(key("rope.freq_base"), m.rope_freq_base));
  PARVELIN_REFUSE(out_of_range(key("attention.q_lora_rank"), a.glm_q_lora, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("attention.kv_lora_rank"), a.kvl, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("attention.key_length_mla"), a.qkh, 2, kMaxWidth));
  // The rotated part is rotated in pairs and leaves an unrotated part.
  PARVELIN_REFUSE(out_of_range(key("rope.dimension_count"), a.rope_dims, 2, a.qkh - 1));
  PARVELIN_REFUSE(multiple_of("rope.dimension_count", a.rope_dims, 2));
  PARVELIN_REFUSE(out_of_range(key("attention.value_length_mla"), a.vh, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("feed_forward_length"), a.dense_ffn, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("expert_feed_forward_length"), a.mi, kExpertBlock, kMaxWidth));
  PARVELIN_REFUSE(multiple_of("expert_feed_forward_length", a.mi, kExpertBlock));
  // 0: no shared expert.
  PARVELIN_REFUSE(
      out_of_range(key("expert_shared_count"), a.expert_shared_count, 0, kMaxWidth / a.mi));
  PARVELIN_REFUSE(out_of_range(key("attention.indexer.head_count"), a.ih, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("attention.indexer.key_length"), a.ik, 1, kMaxWidth));
  // 0: the indexer never selects, every layer attends densely.
  PARVELIN_REFUSE(out_of_range(key("attention.indexer.top_k"), a.glm_idx_topk, 0, kMaxWidth));
  PARVELIN_REFUSE(backends::not_finite(key("expert_weights_scale"), a.expert_weights_scale));
  return router_scale(a.expert_weights_scale);
}

// The rotation needs a base above 0; an absent base reads as 0, so it is named as missing.
Refusal rope_base(GgufContext* gguf, float base) {
  const std::string k = key("rope.freq_base");
  PARVELIN_REFUSE(backends::unread_f32(gguf, k));
  return backends::not_above(k, base, 0.0f);
}

struct Expect {
  const char* name;
  const TypeRule* rule;
  std::vector<int64_t> dims;
};

Refusal tensors(GgufContext* gguf, const backends::CommonShape& m, const GlmArchModel& a) {
  const int64_t ne = m.n_embd, nh = m.head_count, vocab = image_vocab_size(gguf, m.n_embd);
  const int64_t q_lora = a.glm_q_lora, kvl = a.kvl, qkh = a.qkh, vh = a.vh;
  const int64_t shared = int64_t{a.mi} * a.expert_shared_count;
  if (vocab == 0 && gguf_ctx_find_tensor(gguf, "token_embd.weight") >= 0) {
    return std::string(
               "vocabulary size is 0; expected tokenizer.ggml.tokens or a token_embd.weight "
               "with one dimension of ") +
           key("embedding_length") + " " + std::to_string(ne);
  }
  // Decoded to f32 on the host: the token embedding row by row as tokens come, the rest at load.
  const TypeRule* decoded = &backends::f32_decoded_types();
  PARVELIN_REFUSE(backends::vocab_rows_mismatch(gguf, "token_embd.weight", *decoded, ne, vocab));
  PARVELIN_REFUSE(backends::tensor_mismatch(gguf, "output_norm.weight", *decoded, {ne}));
  PARVELIN_REFUSE(backends::vocab_rows_mismatch(gguf, "output.weight", kGlmProjection, ne, vocab));
  for (uint32_t i = 0; i < a.n_decode_layers; ++i) {
    std::vector<Expect> layer{
        {"attn_norm.weight", decoded, {ne}},
        {"ffn_norm.weight", decoded, {ne}},
        {"attn_q_a.weight", &kGlmProjection, {ne, q_lora}},
        {"attn_q_a_norm.weight", decoded, {q_lora}},
        {"attn_q_b.weight", &kGlmProjection, {q_lora, nh * qkh}},
        {"attn_kv_a_mqa.weight", &kGlmProjection, {ne, kvl + a.rope_dims}},
        {"attn_kv_a_norm.weight", decoded, {kvl}},
        // Per head: the absorbed attention reads both as Q8_0.
        {"attn_k_b.weight", &backends::kQ8Only, {a.qk_nope, kvl, nh}},
        {"attn_v_b.weight", &backends::kQ8Only, {kvl, vh, nh}},
        {"attn_output.weight", &kGlmProjection, {nh * vh, ne}},
        {"indexer.attn_q_b.weight", &kGlmProjection, {q_lora, int64_t{a.ih} * a.ik}},
        {"indexer.attn_k.weight", &kGlmProjection, {ne, a.ik}},
        {"indexer.proj.weight", &kGlmProjection, {ne, a.ih}},
        {"indexer.k_norm.weight", decoded, {a.ik}},
        {"indexer.k_norm.bias", decoded, {a.ik}},
    };
    if (i < a.leading_dense_count) {
      layer.insert(layer.end(), {{"ffn_gate.weight", &kGlmProjection, {ne, a.dense_ffn}},
                                 {"ffn_up.weight", &kGlmProjection, {ne, a.dense_ffn}},
                                 {"ffn_down.weight", &kGlmProjection, {a.dense_ffn, ne}}});
    } else {
      layer.insert(layer.end(), {{"ffn_gate_inp.weight", decoded, {ne, m.expert_count}},
                                 {"exp_probs_b.bias", decoded, {m.expert_count}}});
      if (shared != 0) {
        layer.insert(layer.end(), {{"ffn_gate_shexp.weight", &kGlmProjection, {ne, shared}},
                                   {"ffn_up_shexp.weight", &kGlmProjection, {ne, shared}},
                                   {"ffn_down_shexp.weight", &kGlmProjection, {shared, ne}}});
      }
    }
    const std::string prefix = "blk." + std::to_string(i) + ".";
    for (const Expect& e : layer) {
      PARVELIN_REFUSE(backends::tensor_mismatch(gguf, prefix + e.name, *e.rule, e.dims));
    }
  }
  return std::nullopt;
}

// The rows hold the routed experts of the MoE layers, one row each: every MoE decode layer
// needs its row, and a next-token block may have one, which is never read.
Refusal store_layers(const ExpertStore& store, const backends::CommonShape& m,
                     const GlmArchModel& a) {
  using std::to_string;
  std::vector<int64_t> row_of(a.n_decode_layers, -1);
  for (uint32_t r = 0; r < store.rows.size(); ++r) {
    const uint32_t layer = store.rows[r].logical_layer;
    if (layer < a.leading_dense_count || layer >= m.block_count) {
      return "expert store row " + to_string(r) + " is for layer " + to_string(layer) +
             "; expected one of the MoE layers " + to_string(a.leading_dense_count) + " to " +
             to_string(m.block_count - 1);
    }
    if (layer >= a.n_decode_layers) continue;
    if (row_of[layer] >= 0) {
      return "expert store rows " + to_string(row_of[layer]) + " and " + to_string(r) +
             " are both for layer " + to_string(layer);
    }
    row_of[layer] = r;
  }
  for (uint32_t layer = a.leading_dense_count; layer < a.n_decode_layers; ++layer) {
    if (row_of[layer] < 0) return "expert store has no row for MoE layer " + to_string(layer);
  }
  return std::nullopt;
}

Refusal store_rows(const ExpertStore& store, const backends::CommonShape& m,
                   const GlmArchModel& a) {
  PARVELIN_REFUSE(store_layers(store, m, a));
  const backends::ExpertRowRule rule{m.expert_count, m.n_embd, a.mi, kGlmExpertParts};
  for (uint32_t r = 0; r < store.rows.size(); ++r) {
    const SlabRow& row = store.rows[r];
    const std::string at = "expert store row " + std::to_string(r);
    if (row.layer_flags != 0) {
      return at + " has layout flags " + hex32(row.layer_flags) + "; expected 0x00000000";
    }
    // The grouped Q2_K kernel runs all three parts, the K-quant kernels any mix of their own.
    const int q2k = (row.gate_type == kQ2K) + (row.up_type == kQ2K) + (row.down_type == kQ2K);
    if (q2k != 0 && q2k != 3) {
      return at + " mixes Q2_K with other part types; expected all three Q2_K or none";
    }
    PARVELIN_REFUSE(backends::expert_row_mismatch(store, r, rule));
    PARVELIN_REFUSE(backends::expert_row_differs(store, r));
  }
  return std::nullopt;
}

}  // namespace

Refusal glm_image_refusal(GgufContext* gguf, const std::string& path,
                          const backends::CommonShape& model, const GlmArchModel& arch) {
  auto image = open_gguf_mapped(path);
  if (!image) return image.error().message();
  PARVELIN_REFUSE(hyper_parameters(model, arch, backends::blocks_in_image(image->file)));
  PARVELIN_REFUSE(rope_base(gguf, model.rope_freq_base));
  PARVELIN_REFUSE(tensors(gguf, model, arch));
  const Expected<ExpertStore> store = backends::checked_store(*image);
  if (!store) return store.error().message();
  PARVELIN_REFUSE(store_rows(*store, model, arch));
  return std::nullopt;
}

}  // namespace parvelin::glm52
