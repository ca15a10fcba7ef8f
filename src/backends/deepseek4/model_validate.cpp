#include "backends/deepseek4/model_validate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backends/common/rotary_checks.h"
#include "backends/deepseek4/layer_rotation.h"
#include "backends/glm52/tensor_fetch.h"

namespace parvelin::deepseek4 {
namespace {

using backends::kMaxWidth;
using backends::out_of_range;
using backends::Refusal;
using backends::TypeRule;

// Expert inputs are quantised in blocks of 256 values (Q8_K) for the K-quant expert kernels.
constexpr uint64_t kExpertBlock = 256;

// The token embedding is read on the host by the decode step, which knows these types.
const TypeRule kDs4Embedding{{0, 1, 8, 12}, "F32, F16, Q8_0 or Q4_K"};
// The decode step runs routed experts of three MXFP4 parts, or of Q4_K, Q5_K and Q6_K parts in any
// mix; the prompts of a mix the batched prefill does not run go through the decode step. Q2_K
// experts get no device buffers in this backend.
constexpr uint32_t kMxfp4 = 39;
const TypeRule kDs4KQuantParts{{12, 13, 14}, "Q4_K, Q5_K or Q6_K"};
const TypeRule kDs4ExpertParts{{12, 13, 14, 39}, "Q4_K, Q5_K, Q6_K or MXFP4"};

bool parts_run(const SlabRow& row) {
  if (row.gate_type == kMxfp4) return row.up_type == kMxfp4 && row.down_type == kMxfp4;
  return kDs4KQuantParts.allows(static_cast<int32_t>(row.gate_type)) &&
         kDs4KQuantParts.allows(static_cast<int32_t>(row.up_type)) &&
         kDs4KQuantParts.allows(static_cast<int32_t>(row.down_type));
}

// Both sets of numbers under their own names.
struct Shape : backends::CommonShape, Ds4HyperParameters {};

std::string key(const char* suffix) { return std::string("deepseek4.") + suffix; }

Refusal multiple_of(const char* suffix, uint64_t value, uint64_t block) {
  if (value % block == 0) return std::nullopt;
  return key(suffix) + " is " + std::to_string(value) + "; expected a multiple of " +
         std::to_string(block);
}

// Bases and a factor in range can still give rotary angles or magnitudes that are not finite. The
// YaRN layers' base is checked on its own first, so that the factor is named only when it is the
// scaling that overflows.
Refusal rotations(const Shape& m) {
  const auto rotation = [&](int32_t layer) {
    return ds4_layer_rotation(layer, m.rope_freq_base, m.compress_rope_freq_base,
                              m.rope_scaling_factor);
  };
  const auto check = [&](const char* suffix, float value, const backends::Rotation& r) {
    return backends::rotation_not_finite(key(suffix), value, r, m.n_rot, m.ctx_len);
  };
  PARVELIN_REFUSE(check("rope.freq_base", m.rope_freq_base, rotation(0)));
  if (m.block_count <= kDs4PlainRopeLayers) return std::nullopt;
  const backends::Rotation yarn = rotation(kDs4PlainRopeLayers);
  backends::Rotation unscaled = yarn;
  unscaled.freq_scale = 1.0f;
  unscaled.mag_factor = 1.0f;
  PARVELIN_REFUSE(check("attention.compress_rope_freq_base", m.compress_rope_freq_base, unscaled));
  return check("rope.scaling.factor", m.rope_scaling_factor, yarn);
}

Refusal hyper_parameters(GgufContext* gguf, const Shape& m, uint32_t blocks) {
  // Counts first: everything after them loops or sizes by them.
  PARVELIN_REFUSE(out_of_range(key("block_count"), m.block_count, 1, blocks));
  PARVELIN_REFUSE(out_of_range(key("context_length"), m.ctx_len, 1, INT32_MAX));
  PARVELIN_REFUSE(out_of_range(key("embedding_length"), m.n_embd, kExpertBlock, kMaxWidth));
  PARVELIN_REFUSE(multiple_of("embedding_length", m.n_embd, kExpertBlock));
  PARVELIN_REFUSE(out_of_range(key("attention.head_count"), m.head_count, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("attention.key_length"), m.head_dim, 2, kMaxWidth));
  // Rotated in pairs, inside the head.
  PARVELIN_REFUSE(out_of_range(key("rope.dimension_count"), m.n_rot, 2, m.head_dim));
  PARVELIN_REFUSE(multiple_of("rope.dimension_count", m.n_rot, 2));
  PARVELIN_REFUSE(out_of_range(key("attention.q_lora_rank"), m.n_lora_q, 1, kMaxWidth));
  PARVELIN_REFUSE(out_of_range(key("attention.output_lora_rank"), m.n_lora_o, 1, kMaxWidth));
  // The output projection takes the heads in equal groups.
  PARVELIN_REFUSE(
      out_of_range(key("attention.output_group_count"), m.n_out_group, 1, m.head_count));
  if (m.head_count % m.n_out_group != 0) {
    return key("attention.output_group_count") + " is " + std::to_string(m.n_out_group) +
           "; expected a divisor of " + key("attention.head_count") + " " +
           std::to_string(m.head_count);
  }
  PARVELIN_REFUSE(out_of_range(key("expert_count"), m.expert_count, 1, backends::kMaxLayerExperts));
  PARVELIN_REFUSE(out_of_range(key("expert_used_count"), m.expert_used_count, 1,
                               std::min(m.expert_count, backends::kMaxTokenExperts)));
  PARVELIN_REFUSE(
      out_of_range(key("expert_feed_forward_length"), m.n_ff_expert, kExpertBlock, kMaxWidth));
  PARVELIN_REFUSE(multiple_of("expert_feed_forward_length", m.n_ff_expert, kExpertBlock));
  PARVELIN_REFUSE(backends::not_finite(key("attention.layer_norm_rms_epsilon"), m.rms_epsilon));
  PARVELIN_REFUSE(
      backends::below_minimum(key("attention.layer_norm_rms_epsilon"), m.rms_epsilon, 0.0f));
  // Rope angles are powers of the bases, scaled by one over the factor.
  PARVELIN_REFUSE(backends::unread_f32(gguf, key("rope.freq_base")));
  PARVELIN_REFUSE(backends::not_finite(key("rope.freq_base"), m.rope_freq_base));
  PARVELIN_REFUSE(backends::not_above(key("rope.freq_base"), m.rope_freq_base, 0.0f));
  PARVELIN_REFUSE(
      backends::not_finite(key("attention.compress_rope_freq_base"), m.compress_rope_freq_base));
  PARVELIN_REFUSE(backends::not_above(key("attention.compress_rope_freq_base"),
                                      m.compress_rope_freq_base, 0.0f));
  PARVELIN_REFUSE(backends::not_finite(key("rope.scaling.factor"), m.rope_scaling_factor));
  PARVELIN_REFUSE(backends::not_above(key("rope.scaling.factor"), m.rope_scaling_factor, 0.0f));
  return rotations(m);
}

Refusal global_tensors(GgufContext* gguf, const Shape& m) {
  const int64_t ne = m.n_embd, hc = m.hc_mult;
  const int64_t vocab = glm52::image_vocab_size(gguf, m.n_embd);
  if (vocab == 0 && gguf_ctx_find_tensor(gguf, "token_embd.weight") >= 0) {
    return "vocabulary size is 0; expected tokenizer.ggml.tokens or a token_embd.weight with one "
           "dimension of " +
           key("embedding_length") + " " + std::to_string(ne);
  }
  PARVELIN_REFUSE(
      backends::vocab_rows_mismatch(gguf, "token_embd.weight", kDs4Embedding, ne, vocab));
  const TypeRule& decoded = backends::f32_decoded_types();
  PARVELIN_REFUSE(backends::tensor_mismatch(gguf, "output_norm.weight", decoded, {ne}));
  PARVELIN_REFUSE(
      backends::vocab_rows_mismatch(gguf, "output.weight", backends::kProjectionTypes, ne, vocab));
  PARVELIN_REFUSE(backends::tensor_mismatch(gguf, "output_hc_fn.weight", decoded, {hc * ne, hc}));
  PARVELIN_REFUSE(backends::tensor_mismatch(gguf, "output_hc_scale.weight", decoded, {1}));
  PARVELIN_REFUSE(backends::tensor_mismatch(gguf, "output_hc_base.weight", decoded, {hc}));
  return std::nullopt;
}

// A hash layer routes token t to the experts of the table's row t, without a look at the router:
// an id outside the layer's experts would index past the router scores and the expert rows.
Refusal hash_tables(GgufContext* gguf, const MappedGguf& image, const Shape& m) {
  const int64_t vocab = glm52::image_vocab_size(gguf, m.n_embd);
  for (uint32_t l = 0; l < std::min(m.n_hash_layers, m.block_count); ++l) {
    const std::string name = "blk." + std::to_string(l) + ".ffn_gate_tid2eid.weight";
    if (gguf_ctx_find_tensor(gguf, name.c_str()) < 0) continue;  // routed by top-k instead
    PARVELIN_REFUSE(
        backends::tensor_mismatch(gguf, name, backends::kI32Only, {m.expert_used_count, vocab}));
    auto bytes = image.tensor_bytes(name);
    if (!bytes) return bytes.error().message();
    for (uint64_t i = 0; i < bytes->size() / sizeof(int32_t); ++i) {
      int32_t id = 0;
      std::memcpy(&id, bytes->data() + i * sizeof id, sizeof id);
      if (id >= 0 && static_cast<uint32_t>(id) < m.expert_count) continue;
      return "tensor " + name + " holds expert id " + std::to_string(id) + " for token " +
             std::to_string(i / m.expert_used_count) + "; expected 0 to " +
             std::to_string(m.expert_count - 1);
    }
  }
  return std::nullopt;
}

Refusal store_rows(const ExpertStore& store, const Shape& m) {
  const backends::ExpertRowRule rule{m.expert_count, m.n_embd, m.n_ff_expert, kDs4ExpertParts};
  std::vector<bool> layer_has_row(m.block_count, false);
  for (uint32_t r = 0; r < store.rows.size(); ++r) {
    const SlabRow& row = store.rows[r];
    if (!parts_run(row)) {
      return "expert store row " + std::to_string(r) + " gate/up/down parts are " +
             backends::part_types_text(row.gate_type, row.up_type, row.down_type) +
             "; expected all three MXFP4, or each Q4_K, Q5_K or Q6_K";
    }
    // Rows whose types differ from the first row's are the load's own inconsistency line.
    PARVELIN_REFUSE(backends::expert_row_mismatch(store, r, rule));
    // A row past the last layer is the load's own range line.
    if (row.logical_layer < m.block_count) layer_has_row[row.logical_layer] = true;
  }
  // Every layer routes its tokens to experts.
  for (uint32_t l = 0; l < m.block_count; ++l) {
    if (layer_has_row[l]) continue;
    return "expert store has no row for layer " + std::to_string(l) + "; every layer below " +
           key("block_count") + " " + std::to_string(m.block_count) + " needs one";
  }
  return std::nullopt;
}

}  // namespace

Refusal ds4_image_refusal(GgufContext* gguf, const std::string& path,
                          const backends::CommonShape& c, const Ds4HyperParameters& h) {
  const Shape m{c, h};
  auto image = open_gguf_mapped(path);
  if (!image) return image.error().message();
  PARVELIN_REFUSE(hyper_parameters(gguf, m, backends::blocks_in_image(image->file)));
  PARVELIN_REFUSE(global_tensors(gguf, m));
  PARVELIN_REFUSE(hash_tables(gguf, *image, m));
  const Expected<ExpertStore> store = backends::checked_store(*image);
  if (!store) return store.error().message();
  PARVELIN_REFUSE(store_rows(*store, m));
  return std::nullopt;
}

}  // namespace parvelin::deepseek4
