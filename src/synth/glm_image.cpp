/*
 * Builds a small glm-dsa model file from a GlmTinyShape. glm_image_plan lists every dense tensor
 * with its dims, stored type and value spread, and a test may edit that list before calling
 * GlmImagePlan::write. write adds the architecture metadata, leaving out any key named in
 * omitted_keys. It then adds a byte-level tokenizer from glm_tiny_tokens, each planned tensor
 * filled by seeded_values and encode_dense, and an expert store with one row per MoE block holding
 * random Q2_K or K-quant routed experts. Every weight byte follows from the shape's seed and a
 * tensor or layer name.
 */
#include "synth/glm_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "model/model_family.h"
#include "synth/k_quant_matrix.h"
#include "synth/seeded_tensor.h"

namespace parvelin::synth {
namespace {

constexpr uint64_t kQ2kBlockBytes = 84;  // scales[16], qs[64], d, dmin (f16 each)

// A planned tensor's values come from its own name and the shape's seed, so renaming it changes
// its values, while reordering or removing other tensors does not.
std::vector<float> values_of(const TensorPlan& t, uint64_t seed, uint64_t count) {
  return seeded_values(t.name, seed, count, t.centre, t.spread);
}

// One Q2_K matrix with random codes and scales: values d * sc * q - dmin * m.
std::vector<uint8_t> q2k_matrix(SeededRng& rng, uint64_t values, float d, float dmin) {
  std::vector<uint8_t> out;
  out.reserve(values / 256 * kQ2kBlockBytes);
  for (uint64_t b = 0; b < values / 256; ++b) {
    // Each 16-value group's min is about the mean of its codes, so the values centre on zero.
    for (int i = 0; i < 16; ++i) {
      const auto scale = static_cast<uint32_t>(1 + rng.next() % 15);
      // Q2_K codes run 0 to 3 with mean 1.5, so m near 1.5 * d * sc / dmin puts the mean code's
      // value near zero: with d 0.01, dmin 0.02 and sc 8, m is about 6, and 0.01 * 8 * 1.5 - 0.02
      // * 6 = 0.
      const double centred = 1.5 * d * scale / dmin + 0.75 * rng.uniform();
      const auto min = static_cast<uint32_t>(std::clamp(std::lround(centred), 0l, 15l));
      out.push_back(static_cast<uint8_t>(scale | (min << 4)));
    }
    for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint8_t>(rng.next()));
    // uniform() lies in [-1, 1), so the stored d is the given d times a factor from 0.75 to 1.25,
    // varying the scale from block to block.
    put_f16(out, d * static_cast<float>(0.75 + 0.5 * (rng.uniform() + 1.0) / 2.0));
    put_f16(out, dmin);
  }
  return out;
}

// GPT-2 byte-level characters: printable bytes stand for themselves, the rest are shifted to
// U+0100 and up in byte order.
std::string byte_char(unsigned b) {
  const bool printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || b >= 0xae;
  unsigned cp = b;
  if (!printable) {
    unsigned n = 0;
    // n counts the non-printable bytes below b, so they take code points 256, 257 and so on in
    // byte order: byte 0 becomes U+0100, and space (0x20, after 32 such bytes) becomes U+0120.
    for (unsigned c = 0; c < b; ++c) {
      if (!((c >= 0x21 && c <= 0x7e) || (c >= 0xa1 && c <= 0xac) || c >= 0xae)) ++n;
    }
    cp = 256 + n;
  }
  std::string s;
  // There are 68 non-printable bytes, so cp is at most 323 and the two-byte UTF-8 form always
  // suffices; U+0100 encodes as 0xC4 0x80.
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

}  // namespace

TensorPlan& GlmImagePlan::tensor(const std::string& name) {
  return find_tensor(tensors, name, "glm image");
}

void GlmImagePlan::remove_tensor(const std::string& name) { synth::remove_tensor(tensors, name); }

void GlmImagePlan::remove_block(uint32_t block) {
  // The trailing dot keeps block 1 from matching blk.10.* and the like.
  const std::string prefix = "blk." + std::to_string(block) + ".";
  std::erase_if(tensors, [&](const TensorPlan& t) { return t.name.starts_with(prefix); });
}

std::vector<std::string> glm_tiny_tokens(uint32_t vocab) {
  std::vector<std::string> tokens;
  // Ids 0 to 255 are the byte tokens in byte order, the special tokens follow from id 256, and
  // filler texts w<id> come after them; a vocab of 256 or less holds byte tokens only. The
  // token-type loop in write depends on this order.
  for (unsigned b = 0; b < 256 && tokens.size() < vocab; ++b) tokens.push_back(byte_char(b));
  // Every special token the family requires of a tokenizer, so that the programs accept the image.
  for (std::string_view c : model::glm52_family().special_tokens()) {
    if (tokens.size() < vocab) tokens.emplace_back(c);
  }
  while (tokens.size() < vocab) tokens.push_back("w" + std::to_string(tokens.size()));
  return tokens;
}

GlmImagePlan glm_image_plan(const GlmTinyShape& s) {
  GlmImagePlan plan;
  plan.shape = s;
  const uint64_t ne = s.embedding;
  const uint64_t kdim = s.kv_lora + s.rope_dims;
  // With the default shape, kdim is 64 + 32 = 96 and nope is 96 - 32 = 64.
  const uint64_t nope = s.key_length - s.rope_dims;
  TensorPlanBuilder t{plan.tensors};

  t.add("token_embd.weight", {ne, s.vocab}, GgmlType::F16, 0.0f, 1.0f);
  t.norm("output_norm.weight", ne);
  t.matrix("output.weight", s.vocab, ne, GgmlType::F32, 2.0f);
  // block_count includes the next-token blocks. With the defaults, blocks 0 to 2 are dense, 3 and
  // 4 are MoE, and block 5, also past leading_dense, gets the same attention and MoE tensors.
  // Routed experts are not tensors here; write puts them in the expert store.
  for (uint32_t i = 0; i < s.block_count(); ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    const bool dense = i < s.leading_dense;
    t.norm(p + "attn_norm.weight", ne);
    t.norm(p + "ffn_norm.weight", ne);
    t.matrix(p + "attn_q_a.weight", s.q_lora, ne, GgmlType::F32);
    t.norm(p + "attn_q_a_norm.weight", s.q_lora);
    t.matrix(p + "attn_q_b.weight", uint64_t{s.heads} * s.key_length, s.q_lora, GgmlType::F32);
    t.matrix(p + "attn_kv_a_mqa.weight", kdim, ne, GgmlType::F32);
    t.norm(p + "attn_kv_a_norm.weight", s.kv_lora);
    // Per head: kv_lora rows of the unrotated width, and value_length rows of kv_lora.
    t.add(p + "attn_k_b.weight", {nope, s.kv_lora, s.heads}, GgmlType::Q8_0, 0.0f,
          matrix_spread(nope) * 1.5f);
    t.add(p + "attn_v_b.weight", {s.kv_lora, s.value_length, s.heads}, GgmlType::Q8_0, 0.0f,
          matrix_spread(s.kv_lora));
    t.matrix(p + "attn_output.weight", ne, uint64_t{s.heads} * s.value_length, GgmlType::Q8_0);
    // Indexer tensors go only on the block numbers listed in indexer_layers, which are blocks 0
    // and 3 by default.
    if (std::find(s.indexer_layers.begin(), s.indexer_layers.end(), i) != s.indexer_layers.end()) {
      t.matrix(p + "indexer.attn_q_b.weight", uint64_t{s.indexer_heads} * s.indexer_key, s.q_lora,
               GgmlType::F32);
      t.matrix(p + "indexer.attn_k.weight", s.indexer_key, ne, GgmlType::F32);
      t.matrix(p + "indexer.proj.weight", s.indexer_heads, ne, GgmlType::F32);
      t.norm(p + "indexer.k_norm.weight", s.indexer_key);
      t.add(p + "indexer.k_norm.bias", {s.indexer_key}, GgmlType::F32, 0.0f, 0.2f);
    }
    if (dense) {
      t.matrix(p + "ffn_gate.weight", s.dense_ffn, ne, GgmlType::F16);
      t.matrix(p + "ffn_up.weight", s.dense_ffn, ne, GgmlType::F16);
      t.matrix(p + "ffn_down.weight", ne, s.dense_ffn, GgmlType::F16, 0.5f);
    } else {
      // The shared experts form one matrix of expert_ffn times shared_experts rows: 256 rows with
      // the defaults.
      const uint64_t shared = uint64_t{s.expert_ffn} * s.shared_experts;
      t.matrix(p + "ffn_gate_inp.weight", s.experts, ne, GgmlType::F32, 0.7f);
      t.add(p + "exp_probs_b.bias", {s.experts}, GgmlType::F32, 0.0f, 0.15f);
      if (shared != 0) {  // a model may have no shared expert
        t.matrix(p + "ffn_gate_shexp.weight", shared, ne, GgmlType::Q8_0);
        t.matrix(p + "ffn_up_shexp.weight", shared, ne, GgmlType::Q8_0);
        t.matrix(p + "ffn_down_shexp.weight", ne, shared, GgmlType::Q8_0, 0.5f);
      }
    }
  }
  const std::string last = "blk." + std::to_string(s.block_count() - 1) + ".";
  if (s.nextn_layers > 0) {
    // Next-token-prediction extras; the decode never reads them.
    t.matrix(last + "nextn.eh_proj.weight", ne, 2 * ne, GgmlType::F16);
    t.norm(last + "nextn.enorm.weight", ne);
    t.norm(last + "nextn.hnorm.weight", ne);
  }
  return plan;
}

std::string GlmImagePlan::write(const std::string& path) const {
  const GlmTinyShape& s = shape;
  SyntheticImage image;
  // Entries of omitted_keys are whole keys with the architecture prefix included
  // (glm-dsa.block_count, not block_count); the u32 and f32 helpers add that prefix before
  // checking.
  auto omitted = [&](const std::string& key) {
    return std::find(omitted_keys.begin(), omitted_keys.end(), key) != omitted_keys.end();
  };
  const std::string a = architecture + ".";
  auto u32 = [&](const std::string& key, uint32_t v) {
    if (!omitted(a + key)) image.add_u32(a + key, v);
  };
  auto f32 = [&](const std::string& key, float v) {
    if (!omitted(a + key)) image.add_f32(a + key, v);
  };
  image.add_identity({architecture, quant_profile, "dorv-v3-embedded", 1});
  u32("block_count", s.block_count());
  u32("context_length", s.context);
  u32("embedding_length", s.embedding);
  u32("feed_forward_length", s.dense_ffn);
  u32("attention.head_count", s.heads);
  u32("attention.head_count_kv", 1);
  f32("rope.freq_base", s.rope_base);
  f32("attention.layer_norm_rms_epsilon", s.rms_epsilon);
  u32("expert_count", s.experts);
  u32("expert_used_count", s.experts_used);
  u32("attention.q_lora_rank", s.q_lora);
  u32("attention.kv_lora_rank", s.kv_lora);
  u32("attention.key_length_mla", s.key_length);
  u32("attention.value_length_mla", s.value_length);
  u32("rope.dimension_count", s.rope_dims);
  u32("expert_feed_forward_length", s.expert_ffn);
  u32("expert_shared_count", s.shared_experts);
  u32("leading_dense_block_count", s.leading_dense);
  u32("nextn_predict_layers", s.nextn_layers);
  u32("attention.indexer.head_count", s.indexer_heads);
  u32("attention.indexer.key_length", s.indexer_key);
  u32("attention.indexer.top_k", s.indexer_top_k);
  u32("expert_gating_func", 2);
  if (!omitted(a + "expert_weights_norm"))
    image.add_bool(a + "expert_weights_norm", s.weights_norm);
  f32("expert_weights_scale", s.weights_scale);
  if (extra) extra(image);

  const std::vector<std::string> tokens = glm_tiny_tokens(s.vocab);
  std::vector<int32_t> types(tokens.size(), 1);
  const size_t controls = model::glm52_family().special_tokens().size();
  // Ids 256 up to 256 plus the number of special tokens get type 3; every other id, fillers
  // included, stays type 1, and no id is marked when vocab is 256 or less.
  for (size_t i = 256; i < std::min<size_t>(tokens.size(), 256 + controls); ++i) types[i] = 3;
  // A text missing from the tokens gives tokens.size(), one past the last id.
  const auto id_of = [&](const std::string& text) {
    return static_cast<uint32_t>(std::find(tokens.begin(), tokens.end(), text) - tokens.begin());
  };
  image.add_string("tokenizer.ggml.model", "gpt2");
  image.add_string("tokenizer.ggml.pre", "glm4");
  image.add_string_array("tokenizer.ggml.tokens", tokens);
  image.add_i32_array("tokenizer.ggml.token_type", types);
  image.add_string_array("tokenizer.ggml.merges", {});
  const auto id = [&](const std::string& key, const std::string& text) {
    if (!omitted(key)) image.add_u32(key, id_of(text));
  };
  id("tokenizer.ggml.bos_token_id", "[gMASK]");
  id("tokenizer.ggml.eos_token_id", "<|endoftext|>");
  id("tokenizer.ggml.padding_token_id", "<|endoftext|>");

  // encode_dense handles only F32, F16, BF16, Q8_0 and Q4_K and throws on any other type, so a
  // plan edit to another stored type fails here.
  for (const TensorPlan& t : tensors) {
    image.add_tensor(t.name, t.dims, t.type,
                     encode_dense(t.type, values_of(t, s.seed, element_count(t.dims))));
  }

  // Expert store: one row per MoE block, next-token blocks included as published images do
  // (unless the plan leaves their rows out).
  // Gate, up and down: their bytes and offsets in an expert.
  std::array<uint64_t, 3> bytes{}, offsets{};
  const uint64_t values = uint64_t{s.expert_ffn} * s.embedding;
  for (size_t m = 0; m < 3; ++m) {
    bytes[m] = *ggml_packed_byte_len(expert_parts[m], values);
    // Gate, up and down lie back to back in each expert: with the defaults each Q2_K part of 256 x
    // 256 values is 21504 bytes, at offsets 0, 21504 and 43008.
    if (m > 0) offsets[m] = offsets[m - 1] + bytes[m - 1];
  }
  // The stride rounds the three parts up to a multiple of 4096: 64512 bytes become 65536.
  const uint64_t stride = (offsets[2] + bytes[2] + 4095) / 4096 * 4096;
  ExpertStoreSpec store;
  store.header.version = 3;
  store.header.n_experts = s.experts;
  store.header.quant_type = static_cast<uint32_t>(expert_parts[0]);
  store.header.alignment = 4096;
  store.header.gate_bytes = bytes[0];
  store.header.up_bytes = bytes[1];
  store.header.down_bytes = bytes[2];
  store.header.expert_stride = stride;
  // With the defaults, rows are made for layers 3, 4 and 5, or for 3 and 4 when nextn_store_rows
  // is false; dense layers never get a row.
  const uint32_t stored = nextn_store_rows ? s.block_count() : s.decode_layers();
  for (uint32_t layer = s.leading_dense; layer < stored; ++layer) {
    StoreRowSpec row;
    row.row.logical_layer = layer;
    row.row.n_experts = s.experts;
    row.row.expert_stride = stride;
    row.row.aux_24 = bytes[0];
    row.row.aux_32 = bytes[1];
    row.row.aux_40 = bytes[2];
    row.row.gate_type = static_cast<uint32_t>(expert_parts[0]);
    row.row.up_type = static_cast<uint32_t>(expert_parts[1]);
    row.row.down_type = static_cast<uint32_t>(expert_parts[2]);
    // Each layer gets its own stream, keyed by layer number and seed, so its bytes do not depend
    // on which other rows are stored. Within a layer, parts draw in order (expert 0 gate, up,
    // down, then expert 1), so changing one part's type changes every later part.
    SeededRng rng{seeded_name_hash("experts." + std::to_string(layer), s.seed)};
    // Zero fill leaves the gap between the down part's end and the stride at zero, 1024 bytes per
    // expert with the defaults.
    row.data.assign(uint64_t{s.experts} * stride, 0);
    for (uint32_t e = 0; e < s.experts; ++e) {
      uint8_t* at = row.data.data() + e * stride;
      for (size_t m = 0; m < 3; ++m) {
        const std::vector<uint8_t> matrix =
            expert_parts[m] == GgmlType::Q2_K ? q2k_matrix(rng, values, 0.01f, 0.02f)
                                              : k_quant_matrix(rng, expert_parts[m], values);
        std::memcpy(at + offsets[m], matrix.data(), bytes[m]);
      }
    }
    store.rows.push_back(std::move(row));
  }
  image.set_expert_store(std::move(store));
  return image.write(path);
}

}  // namespace parvelin::synth
