/*
 * Builds a small DeepSeek-4 model image for tests from a Ds4TinyShape. ds4_image_plan first lists
 * every dense tensor with its dims, stored type and value range, and a test may edit that list.
 * write then emits the prefixed metadata keys (skipping omitted ones, then the extra callback), a
 * tokenizer whose vocabulary holds the family's special tokens, each tensor's data and an expert
 * store with one row per layer. Every random generator is seeded from a tensor or layer name
 * together with shape.seed. Experts are packed either as K-quant parts or as MXFP4 matrices
 * reordered into tile16.
 */
#include "support/ds4_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "backends/deepseek4/swiglu_clamp.h"
#include "model/deepseek4_markers.h"
#include "model/model_family.h"
#include "storage/fp4_layout.h"
#include "support/fp4_encode.h"
#include "support/glm_image.h"
#include "support/seeded_tensor.h"
#include "synth/k_quant_matrix.h"

namespace parvelin::testing {
namespace {

// Each block holds 256 values, as expert_part_bytes divides by 256.
constexpr uint64_t kQ4kBlockBytes = 144;  // d, dmin (f16), 12 scale bytes, 128 code bytes
// Fixed indexer sizes, independent of Ds4TinyShape, used only on ratio-4 layers.
constexpr uint32_t kIndexerHeads = 64;
constexpr uint32_t kIndexerHeadDim = 128;

// One MXFP4 matrix (rows x cols) in the tile16 layout.
std::vector<uint8_t> mxfp4_matrix(SeededRng& rng, uint64_t rows, uint64_t cols, float spread) {
  // The rng is shared by the caller, so the order of calls decides each matrix's values.
  std::vector<float> v(rows * cols);
  for (float& x : v) x = static_cast<float>(spread * rng.uniform());
  const std::vector<uint8_t> row_major = encode_mxfp4(v);
  // cols must be a whole number of blocks, and tile16_from_rows throws unless rows is a multiple
  // of the tile height.
  return tile16_from_rows(row_major, rows, cols / fp4::kBlockValues, fp4::kMxfp4BlockBytes);
}

// Distinct expert ids per token for the hash layers' tables.
std::vector<uint8_t> hash_table(const Ds4TinyShape& s, uint32_t layer) {
  // Each hash layer gets its own generator, seeded from "tid2eid.<layer>" and the shape seed.
  SeededRng rng{seeded_name_hash("tid2eid." + std::to_string(layer), s.seed)};
  std::vector<uint8_t> out;
  for (uint32_t t = 0; t < s.vocab; ++t) {
    std::vector<int32_t> ids;
    // Draws until experts_used distinct ids are found, so experts_used must not exceed experts or
    // the loop never finishes.
    while (ids.size() < s.experts_used) {
      const auto id = static_cast<int32_t>(rng.next() % s.experts);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // Each id is written as 4 bytes in host byte order, giving vocab x experts_used I32 entries;
    // the defaults give 1000 * 4 * 4 = 16000 bytes.
    for (int32_t id : ids) {
      const auto* p = reinterpret_cast<const uint8_t*>(&id);
      out.insert(out.end(), p, p + 4);
    }
  }
  return out;
}

// The tiny GLM vocabulary (bytes first, ids unchanged) with every special token the DeepSeek-4
// family requires of a tokenizer placed on the first filler entries, so the programs accept the
// image. Returns the tokens and the ids of the placed specials.
struct Ds4Tokens {
  std::vector<std::string> tokens;
  std::vector<size_t> specials;
};

Ds4Tokens ds4_tiny_tokens(uint32_t vocab) {
  Ds4Tokens out{glm_tiny_tokens(vocab), {}};
  // Starting at 256 skips the byte tokens at the head of the vocabulary.
  size_t next = 256;
  for (std::string_view special : model::deepseek4_family().special_tokens()) {
    auto found = std::find(out.tokens.begin(), out.tokens.end(), special);
    // A special already present keeps its id and is not placed twice.
    if (found != out.tokens.end()) {
      out.specials.push_back(static_cast<size_t>(found - out.tokens.begin()));
      continue;
    }
    while (next < out.tokens.size() && out.tokens[next].front() != 'w') ++next;
    // Throws once the filler entries run out before every special is placed.
    if (next == out.tokens.size()) throw std::runtime_error("ds4 image: vocabulary too small");
    out.tokens[next] = std::string(special);
    out.specials.push_back(next++);
  }
  return out;
}

}  // namespace

uint64_t Ds4TinyShape::expert_part_bytes() const {
  // Example with the defaults: 256 * 256 = 65536 values, so Q4_K gives 65536 / 256 * 144 = 36864
  // bytes. Division truncates, so values is assumed to be a whole number of blocks.
  const uint64_t values = uint64_t{expert_ffn} * embedding;
  if (expert_format == Ds4Experts::Q4K) return values / 256 * kQ4kBlockBytes;
  return values / fp4::kBlockValues * fp4::kMxfp4BlockBytes;
}

uint64_t Ds4TinyShape::expert_stride() const {
  // Rounds three parts up to a multiple of 4096: 3 * 36864 = 110592 = 27 * 4096, so the defaults
  // need no padding. write computes its own stride from the per-part sizes instead.
  return (3 * expert_part_bytes() + 4095) / 4096 * 4096;
}

TensorPlan& Ds4ImagePlan::tensor(const std::string& name) {
  return synth::find_tensor(tensors, name, "ds4 image");
}

void Ds4ImagePlan::remove_tensor(const std::string& name) { synth::remove_tensor(tensors, name); }

// write puts this profile into the image's identity record.
std::string Ds4ImagePlan::quant_profile() const {
  return shape.expert_format == Ds4Experts::Q4K ? "deepseek4-q4-k-runtime-v1"
                                                : "deepseek4-mxfp4-tile16-runtime-v2";
}

Ds4ImagePlan ds4_image_plan(const Ds4TinyShape& s) {
  Ds4ImagePlan plan;
  plan.shape = s;
  const uint64_t ne = s.embedding, hd = s.head_dim;
  // With hc = 4 streams and ne = 256: hc_dim = 1024 and mix = 4 * 6 = 24.
  const uint64_t hc = 4, hc_dim = hc * ne, mix = hc * (hc + 2);
  TensorPlanBuilder t{plan.tensors};

  t.add("token_embd.weight", {ne, s.vocab}, GgmlType::F16, 0.0f, 1.0f);
  t.norm("output_norm.weight", ne);
  t.matrix("output.weight", s.vocab, ne, GgmlType::Q8_0, 2.0f);
  t.add("output_hc_fn.weight", {hc_dim, hc}, GgmlType::F32, 0.0f, 0.05f);
  t.add("output_hc_scale.weight", {1}, GgmlType::F32, 1.0f, 0.2f);
  t.add("output_hc_base.weight", {hc}, GgmlType::F32, 0.0f, 0.5f);
  // One set of tensors per entry of ratios, since layers() is ratios.size().
  for (uint32_t i = 0; i < s.layers(); ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    t.norm(p + "attn_norm.weight", ne);
    t.norm(p + "ffn_norm.weight", ne);
    // The attn and ffn halves each get hyper-connection tensors of the same shapes.
    for (const char* half : {"attn", "ffn"}) {
      const std::string h = p + "hc_" + half;
      t.add(h + "_fn.weight", {hc_dim, mix}, GgmlType::F32, 0.0f, 0.05f);
      t.add(h + "_scale.weight", {3}, GgmlType::F32, 1.0f, 0.3f);
      t.add(h + "_base.weight", {mix}, GgmlType::F32, 0.0f, 0.5f);
    }
    t.matrix(p + "attn_q_a.weight", s.q_lora, ne, GgmlType::Q8_0);
    t.norm(p + "attn_q_a_norm.weight", s.q_lora);
    t.matrix(p + "attn_q_b.weight", uint64_t{s.heads} * hd, s.q_lora, GgmlType::Q8_0);
    t.matrix(p + "attn_kv.weight", hd, ne, GgmlType::Q8_0);
    t.norm(p + "attn_kv_a_norm.weight", hd);
    t.add(p + "attn_sinks.weight", {s.heads}, GgmlType::F32, 0.0f, 1.0f);
    // Defaults: 16 / 4 * 64 = 256 columns per group and 4 * 64 = 256 low-rank rows. heads must
    // divide evenly by out_groups.
    const uint64_t group_width = uint64_t{s.heads} / s.out_groups * hd;
    const uint64_t low = uint64_t{s.out_groups} * s.out_lora;
    t.matrix(p + "attn_output_a.weight", low, group_width, GgmlType::Q8_0);
    t.matrix(p + "attn_output_b.weight", ne, low, GgmlType::Q8_0);
    const int32_t r = s.ratios[i];
    // Only ratios 4 and 128 get compressor tensors, and ratio-0 layers get none. Ratio 4 doubles
    // the width (c = 128 at hd = 64), and ape has r columns.
    if (r == 4 || r == 128) {
      const uint64_t c = r == 4 ? 2 * hd : hd;
      t.add(p + "attn_compressor_ape.weight", {c, uint64_t(r)}, GgmlType::F32, 0.0f, 0.5f);
      t.norm(p + "attn_compressor_norm.weight", hd);
      t.matrix(p + "attn_compressor_gate.weight", c, ne, GgmlType::F16);
      t.matrix(p + "attn_compressor_kv.weight", c, ne, GgmlType::F16);
    }
    // Indexer tensors exist only on ratio-4 layers, each 2 * 128 = 256 wide.
    if (r == 4) {
      const uint64_t iw = 2 * kIndexerHeadDim;
      t.add(p + "indexer_compressor_ape.weight", {iw, 4}, GgmlType::F32, 0.0f, 0.5f);
      t.norm(p + "indexer_compressor_norm.weight", kIndexerHeadDim);
      t.matrix(p + "indexer_compressor_gate.weight", iw, ne, GgmlType::F16);
      t.matrix(p + "indexer_compressor_kv.weight", iw, ne, GgmlType::F16);
      t.matrix(p + "indexer.proj.weight", kIndexerHeads, ne, GgmlType::F16);
      t.matrix(p + "indexer.attn_q_b.weight", uint64_t{kIndexerHeads} * kIndexerHeadDim, s.q_lora,
               GgmlType::F16);
    }
    t.matrix(p + "ffn_gate_inp.weight", s.experts, ne, GgmlType::F32, 2.0f);
    t.add(p + "exp_probs_b.bias", {s.experts}, GgmlType::F32, 0.0f, 0.15f);
    // The hash tables are I32 with no value range: write recognises that type and fills them with
    // hash_table instead of seeded values.
    if (i < s.hash_layers)
      t.add(p + "ffn_gate_tid2eid.weight", {s.experts_used, s.vocab}, GgmlType::I32, 0, 0);
    t.matrix(p + "ffn_gate_shexp.weight", s.expert_ffn, ne, GgmlType::Q8_0);
    t.matrix(p + "ffn_up_shexp.weight", s.expert_ffn, ne, GgmlType::Q8_0);
    t.matrix(p + "ffn_down_shexp.weight", ne, s.expert_ffn, GgmlType::Q8_0, 0.5f);
  }
  return plan;
}

std::string Ds4ImagePlan::write(const std::string& path) const {
  const Ds4TinyShape& s = shape;
  const bool mxfp4 = s.expert_format == Ds4Experts::Mxfp4;
  SyntheticImage image;
  // Omitted keys are compared in full, prefix included, e.g. "deepseek4.block_count".
  auto omitted = [&](const std::string& key) {
    return std::find(omitted_keys.begin(), omitted_keys.end(), key) != omitted_keys.end();
  };
  const std::string a = architecture + ".";
  // u32 and f32 prefix the key with the architecture and honour omitted_keys. Keys added straight
  // to image (identity, SwiGLU clamp, tokenizer) cannot be omitted.
  auto u32 = [&](const std::string& key, uint32_t v) {
    if (!omitted(a + key)) image.add_u32(a + key, v);
  };
  auto f32 = [&](const std::string& key, float v) {
    if (!omitted(a + key)) image.add_f32(a + key, v);
  };
  // The store form start-up's compatibility check expects of each DeepSeek-4 profile.
  image.add_identity({architecture, quant_profile(),
                      mxfp4 ? "dorv-v4-mxfp4-tile16-embedded" : "dorv-v3-embedded", 1});
  u32("block_count", s.layers());
  u32("context_length", s.context);
  u32("embedding_length", s.embedding);
  u32("attention.head_count", s.heads);
  u32("attention.head_count_kv", 1);
  u32("attention.key_length", s.head_dim);
  f32("rope.freq_base", s.rope_base);
  f32("attention.layer_norm_rms_epsilon", s.rms_epsilon);
  u32("expert_count", s.experts);
  u32("expert_used_count", s.experts_used);
  u32("expert_feed_forward_length", s.expert_ffn);
  u32("attention.q_lora_rank", s.q_lora);
  u32("attention.output_lora_rank", s.out_lora);
  u32("attention.output_group_count", s.out_groups);
  u32("rope.dimension_count", s.rope_dims);
  u32("hash_layer_count", s.hash_layers);
  u32("attention.sliding_window", s.window);
  f32("attention.compress_rope_freq_base", s.compress_rope_base);
  f32("rope.scaling.factor", s.rope_scaling);
  // The clamp is written only when nonzero, either as layers() copies of the one value or as a
  // single f32, under its own unprefixed key.
  if (swiglu_clamp != 0.0f && swiglu_clamp_per_layer) {
    image.add_f32_array(deepseek4::kSwigluClampKey, std::vector<float>(s.layers(), swiglu_clamp));
  } else if (swiglu_clamp != 0.0f) {
    image.add_f32(deepseek4::kSwigluClampKey, swiglu_clamp);
  }
  if (!omitted(a + "attention.compress_ratios")) {
    image.add_i32_array(a + "attention.compress_ratios", s.ratios);
  }
  // extra runs after the plan's own keys, so it can add keys the plan lacks.
  if (extra) extra(image);

  const Ds4Tokens vocabulary = ds4_tiny_tokens(s.vocab);
  const std::vector<std::string>& tokens = vocabulary.tokens;
  // Every token gets type 1 except the placed specials, which get 3.
  std::vector<int32_t> types(tokens.size(), 1);
  for (size_t id : vocabulary.specials) types[id] = 3;
  // Returns tokens.size() when the text is absent.
  const auto id_of = [&](std::string_view text) {
    return static_cast<uint32_t>(std::find(tokens.begin(), tokens.end(), text) - tokens.begin());
  };
  image.add_string("tokenizer.ggml.model", "gpt2");
  image.add_string("tokenizer.ggml.pre", "deepseek-v3");
  image.add_string_array("tokenizer.ggml.tokens", tokens);
  image.add_i32_array("tokenizer.ggml.token_type", types);
  image.add_string_array("tokenizer.ggml.merges", {});
  image.add_u32("tokenizer.ggml.bos_token_id", id_of(model::deepseek4::kBeginOfSentence));
  image.add_u32("tokenizer.ggml.eos_token_id", id_of(model::deepseek4::kEndOfSentence));
  image.add_u32("tokenizer.ggml.padding_token_id", id_of(model::deepseek4::kEndOfSentence));

  for (const TensorPlan& t : tensors) {
    if (t.type == GgmlType::I32) {
      // substr(4) skips "blk." and stoul reads the digits up to the next '.', e.g.
      // "blk.0.ffn_gate_tid2eid.weight" gives layer 0. stoul throws if an I32 tensor's name has no
      // number there.
      const uint32_t layer = static_cast<uint32_t>(std::stoul(t.name.substr(4)));
      image.add_tensor(t.name, t.dims, t.type, hash_table(s, layer));
      continue;
    }
    // Values are seeded from the name and encoded in the plan entry's own type, so editing a type
    // or dims in the plan changes the written bytes.
    image.add_tensor(t.name, t.dims, t.type,
                     encode_dense(t.type, seeded_values(t.name, s.seed, element_count(t.dims),
                                                        t.centre, t.spread)));
  }

  // Gate, up and down: their types, bytes and offsets in an expert.
  const std::array<GgmlType, 3> parts =
      mxfp4 ? std::array{GgmlType::MXFP4, GgmlType::MXFP4, GgmlType::MXFP4} : k_parts;
  // K-quant parts ask ggml_packed_byte_len for each type because k_parts may mix Q4_K, Q5_K and
  // Q6_K. The offsets pack the parts back to back: gate at 0, up at bytes[0], down at bytes[0] +
  // bytes[1].
  std::array<uint64_t, 3> bytes{}, offsets{};
  for (size_t m = 0; m < 3; ++m) {
    bytes[m] = mxfp4 ? s.expert_part_bytes()
                     : *ggml_packed_byte_len(parts[m], uint64_t{s.expert_ffn} * s.embedding);
    if (m > 0) offsets[m] = offsets[m - 1] + bytes[m - 1];
  }
  // Rounded up to 4096, the same alignment the header records.
  const uint64_t stride = (offsets[2] + bytes[2] + 4095) / 4096 * 4096;
  // The header's quant type is the gate part's type; each row records all three types.
  const uint32_t type = static_cast<uint32_t>(parts[0]);
  ExpertStoreSpec store;
  // A zero store_version and a negative layout_flags select the format's defaults, 3/0 for Q4_K
  // and 4/2 for MXFP4.
  store.header.version = store_version != 0 ? store_version : (mxfp4 ? 4 : 3);
  store.header.n_experts = s.experts;
  store.header.quant_type = type;
  store.header.alignment = 4096;
  store.header.gate_bytes = bytes[0];
  store.header.up_bytes = bytes[1];
  store.header.down_bytes = bytes[2];
  store.header.expert_stride = stride;
  const uint32_t flags = layout_flags >= 0 ? static_cast<uint32_t>(layout_flags) : (mxfp4 ? 2 : 0);
  for (uint32_t layer = 0; layer < s.layers(); ++layer) {
    StoreRowSpec row;
    row.row.logical_layer = layer;
    row.row.n_experts = s.experts;
    row.row.expert_stride = stride;
    row.row.aux_24 = bytes[0];
    row.row.aux_32 = bytes[1];
    row.row.aux_40 = bytes[2];
    row.row.gate_type = type;
    row.row.up_type = static_cast<uint32_t>(parts[1]);
    row.row.down_type = static_cast<uint32_t>(parts[2]);
    // Only the layer equal to row_down_override changes its recorded down type, and -1 matches no
    // layer. The data is still encoded in parts[2].
    if (static_cast<int32_t>(layer) == row_down_override) row.row.down_type = down_override_type;
    row.row.layer_flags = flags;
    // One generator per layer, consumed by experts in order and by gate, up, down within each
    // expert.
    SeededRng rng{seeded_name_hash("experts." + std::to_string(layer), s.seed)};
    // Zero-filled, so the padding after each expert's down part up to the stride stays zero.
    row.data.assign(uint64_t{s.experts} * stride, 0);
    const uint64_t ff = s.expert_ffn, ne = s.embedding;
    for (uint32_t e = 0; e < s.experts; ++e) {
      uint8_t* at = row.data.data() + e * stride;
      for (size_t m = 0; m < 3; ++m) {
        // Gate and up are ff x ne, and down is ne x ff.
        const uint64_t rows = m < 2 ? ff : ne, cols = m < 2 ? ne : ff;
        const std::vector<uint8_t> matrix =
            mxfp4 ? mxfp4_matrix(rng, rows, cols, static_cast<float>(2.0 / std::sqrt(cols)))
                  : k_quant_matrix(rng, parts[m], rows * cols);
        // Copies exactly bytes[m], which must equal the encoded matrix's size.
        std::memcpy(at + offsets[m], matrix.data(), bytes[m]);
      }
    }
    store.rows.push_back(std::move(row));
  }
  image.set_expert_store(std::move(store));
  return image.write(path);
}

}  // namespace parvelin::testing
