/*
 * Loads the DeepSeek-4 output hyper-connection tensors and each layer's host tensors, checking
 * every stored type and shape against the hyper-parameters before anything is copied. LayerFetch
 * joins the "blk.{layer}." name, the check and the fetch. load_layer then takes the groups in a
 * fixed order (norms, hyper-connection weights, attention, compression, indexer, router, shared
 * expert) and stops at the first group that fails, printing one line for it. free_ds4_layers
 * releases what the load fetched, and ds4_row_bytes gives the stored size of one row for the types
 * it knows.
 */
#include "backends/deepseek4/layer_tensors.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "backends/common/image_checks.h"
#include "backends/deepseek4/hyper_parameters.h"
#include "backends/glm52/tensor_fetch.h"
#include "storage/gguf_ctx_metadata.h"
#include "storage/metadata_read.h"

namespace parvelin::deepseek4 {
namespace {

constexpr int32_t kQ8_0 = 8, kQ4_K = 12, kQ5_K = 13, kQ6_K = 14;
constexpr uint32_t kIndexerHeads = 64;
constexpr uint32_t kIndexerHeadDim = 128;

using backends::TypeRule;

// True when the tensor is absent (the fetch reports that) or has the expected type and shape;
// otherwise one line naming the layer and the tensor, and false.
bool well_formed(GgufContext* gguf, uint32_t layer, const std::string& name, const TypeRule& rule,
                 std::initializer_list<int64_t> expected) {
  // The check returns a refusal only on a mismatch, so an absent tensor passes here and is caught
  // later by the empty or present test of the caller.
  const backends::Refusal refusal = backends::tensor_mismatch(gguf, name, rule, expected);
  if (!refusal) return true;
  std::fprintf(stderr, "model: DSv4 layer %u %s\n", layer, refusal->c_str());
  return false;
}

// A short-lived view for one layer, holding only the image handle and the layer index.
struct LayerFetch {
  GgufContext* gguf;
  uint32_t layer;

  F32Tensor f32(const char* suffix, const TypeRule& rule,
                std::initializer_list<int64_t> dims) const {
    const std::string name = ds4_layer_tensor_name(layer, suffix);
    // A mismatch gives an empty tensor after its line, so the caller's empty test refuses it just
    // as it would an absent one.
    if (!well_formed(gguf, layer, name, rule, dims)) return {};
    return glm52::load_tensor_f32(gguf, name);
  }
  RawTensor raw(const char* suffix, const TypeRule& rule,
                std::initializer_list<int64_t> dims) const {
    const std::string name = ds4_layer_tensor_name(layer, suffix);
    if (!well_formed(gguf, layer, name, rule, dims)) return {};
    return glm52::load_tensor_raw(gguf, name);
  }
  // Lets optional tensors be skipped without a mismatch line. A non-negative index means the
  // tensor is found.
  bool exists(const char* suffix) const {
    return gguf_ctx_find_tensor(gguf, ds4_layer_tensor_name(layer, suffix).c_str()) >= 0;
  }
};

// Loads one layer in the order its failure lines name; -1 after the line.
int load_layer(Ds4NativeModel& m, GgufContext* gguf, uint32_t i,
               const std::vector<int32_t>& ratios) {
  Ds4Layer& l = m.layers[i];
  const LayerFetch f{gguf, i};
  const int64_t ne = m.n_embd;
  // Widths of the stream mix: with hc_mult 4 and n_embd 4096, hc_dim is 16384 and mix is 4 * (4 +
  // 2) = 24.
  const int64_t hc_dim = int64_t{m.hc_mult} * ne;
  const int64_t mix = int64_t{m.hc_mult} * (m.hc_mult + 2);
  const int64_t hd = m.head_dim;
  const int64_t heads = m.head_count;
  // Integer division: 64 heads in 8 groups of head_dim 512 give a group width of 8 * 512 = 4096. A
  // group count of 0 gives a width of 0 instead of dividing by zero.
  const int64_t group_width = m.n_out_group == 0 ? 0 : heads / m.n_out_group * hd;
  // The low-rank output width over all groups, for example 8 groups * 1024 = 8192.
  const int64_t low = int64_t{m.n_out_group} * m.n_lora_o;
  // Everything fetched as f32 is decoded on the host, from any type the decoding knows.
  const TypeRule& decoded = backends::f32_decoded_types();

  // A layer past the end of the ratio list gets ratio 0.
  l.compress_ratio = i < ratios.size() ? ratios[i] : 0;
  l.attn_norm = f.f32("attn_norm.weight", decoded, {ne});
  l.ffn_norm = f.f32("ffn_norm.weight", decoded, {ne});
  // Each group is tested only after all its fetches, so one layer prints at most one failure line
  // for a group, on top of any shape lines.
  if (l.attn_norm.empty() || l.ffn_norm.empty()) {
    std::fprintf(stderr, "model: failed loading norms for DSv4 layer %u\n", i);
    return -1;
  }
  l.hc_attn_fn = f.f32("hc_attn_fn.weight", decoded, {hc_dim, mix});
  l.hc_attn_scale = f.f32("hc_attn_scale.weight", decoded, {3});
  l.hc_attn_base = f.f32("hc_attn_base.weight", decoded, {mix});
  l.hc_ffn_fn = f.f32("hc_ffn_fn.weight", decoded, {hc_dim, mix});
  l.hc_ffn_scale = f.f32("hc_ffn_scale.weight", decoded, {3});
  l.hc_ffn_base = f.f32("hc_ffn_base.weight", decoded, {mix});
  if (l.hc_attn_fn.empty() || l.hc_attn_scale.empty() || l.hc_attn_base.empty() ||
      l.hc_ffn_fn.empty() || l.hc_ffn_scale.empty() || l.hc_ffn_base.empty()) {
    std::fprintf(stderr, "model: failed loading HC weights for DSv4 layer %u\n", i);
    return -1;
  }
  // The attention projections run as Q8_0 on the device: any other type is refused here.
  l.attn_q_a = f.raw("attn_q_a.weight", backends::kQ8Only, {ne, m.n_lora_q});
  l.attn_q_a_norm = f.f32("attn_q_a_norm.weight", decoded, {m.n_lora_q});
  l.attn_q_b = f.raw("attn_q_b.weight", backends::kQ8Only, {m.n_lora_q, heads * hd});
  l.attn_kv = f.raw("attn_kv.weight", backends::kQ8Only, {ne, hd});
  l.attn_kv_a_norm = f.f32("attn_kv_a_norm.weight", decoded, {hd});
  l.attn_sinks = f.f32("attn_sinks.weight", decoded, {heads});
  l.attn_output_a = f.raw("attn_output_a.weight", backends::kQ8Only, {group_width, low});
  l.attn_output_b = f.raw("attn_output_b.weight", backends::kQ8Only, {low, ne});
  if (!l.attn_q_a.present() || l.attn_q_a_norm.empty() || !l.attn_q_b.present() ||
      !l.attn_kv.present() || l.attn_kv_a_norm.empty() || l.attn_sinks.empty() ||
      !l.attn_output_a.present() || !l.attn_output_b.present()) {
    std::fprintf(stderr, "model: failed loading MLA weights for DSv4 layer %u\n", i);
    return -1;
  }
  // Only a ratio of kRatio4 or kRatio128 loads a compressor. kRatio4 doubles its width, so a
  // head_dim of 512 gives c = 1024 under kRatio4 and 512 under kRatio128.
  const int32_t r = l.compress_ratio;
  if (r == kRatio4 || r == kRatio128) {
    const int64_t c = r == kRatio4 ? 2 * hd : hd;
    l.attn_compressor_ape = f.f32("attn_compressor_ape.weight", decoded, {c, r});
    l.attn_compressor_norm = f.f32("attn_compressor_norm.weight", decoded, {hd});
    l.attn_compressor_gate =
        f.raw("attn_compressor_gate.weight", backends::kProjectionTypes, {ne, c});
    l.attn_compressor_kv = f.raw("attn_compressor_kv.weight", backends::kProjectionTypes, {ne, c});
    if (l.attn_compressor_ape.empty() || l.attn_compressor_norm.empty() ||
        !l.attn_compressor_gate.present() || !l.attn_compressor_kv.present()) {
      std::fprintf(stderr, "model: failed loading compressed attention for DSv4 layer %u\n", i);
      return -1;
    }
  }
  // The indexer is loaded only at kRatio4. Its head count and head width are fixed constants here,
  // not hyper-parameters.
  if (r == kRatio4) {
    const int64_t iw = 2 * kIndexerHeadDim;
    l.indexer_compressor_ape = f.f32("indexer_compressor_ape.weight", decoded, {iw, kRatio4});
    l.indexer_compressor_norm = f.f32("indexer_compressor_norm.weight", decoded, {kIndexerHeadDim});
    l.indexer_compressor_gate =
        f.raw("indexer_compressor_gate.weight", backends::kProjectionTypes, {ne, iw});
    l.indexer_compressor_kv =
        f.raw("indexer_compressor_kv.weight", backends::kProjectionTypes, {ne, iw});
    l.indexer_proj = f.raw("indexer.proj.weight", backends::kProjectionTypes, {ne, kIndexerHeads});
    l.indexer_attn_q_b = f.raw("indexer.attn_q_b.weight", backends::kProjectionTypes,
                               {m.n_lora_q, int64_t{kIndexerHeads} * kIndexerHeadDim});
    if (l.indexer_compressor_ape.empty() || l.indexer_compressor_norm.empty() ||
        !l.indexer_compressor_gate.present() || !l.indexer_compressor_kv.present() ||
        !l.indexer_proj.present() || !l.indexer_attn_q_b.present()) {
      std::fprintf(stderr, "model: failed loading DSv4 indexer for layer %u\n", i);
      return -1;
    }
  } else if (r != kNoCompression && r != kRatio128) {
    std::fprintf(stderr, "model: unsupported DSv4 compress ratio %d on layer %u\n", r, i);
    return -1;
  }
  l.ffn_gate_inp = f.f32("ffn_gate_inp.weight", decoded, {ne, m.expert_count});
  if (l.ffn_gate_inp.empty()) {
    std::fprintf(stderr, "model: failed loading router for DSv4 layer %u\n", i);
    return -1;
  }
  // The router bias is optional. A bias that is present but malformed still fails the layer.
  if (f.exists("exp_probs_b.bias")) {
    l.exp_probs_b = f.f32("exp_probs_b.bias", decoded, {m.expert_count});
    if (l.exp_probs_b.empty()) {
      std::fprintf(stderr, "model: failed loading router for DSv4 layer %u\n", i);
      return -1;
    }
  }
  // The token-to-expert table is read only on the first n_hash_layers layers, and only when the
  // image has it. It is shaped expert_used_count by vocab_size.
  if (i < m.n_hash_layers && f.exists("ffn_gate_tid2eid.weight")) {
    l.ffn_gate_tid2eid =
        f.raw("ffn_gate_tid2eid.weight", backends::kI32Only, {m.expert_used_count, m.vocab_size});
    if (!l.ffn_gate_tid2eid.present()) {
      std::fprintf(stderr, "model: failed loading router for DSv4 layer %u\n", i);
      return -1;
    }
  }
  const int64_t ns = m.n_shared;
  // The decode step runs the shared expert through the dense matrix-vector kernels; the batched
  // prefill only a Q8_0 one, and leaves prompts of any other to the decode step.
  if (f.exists("ffn_gate_shexp.weight")) {
    l.ffn_gate_shexp = f.raw("ffn_gate_shexp.weight", backends::kProjectionTypes, {ne, ns});
  }
  if (f.exists("ffn_up_shexp.weight")) {
    l.ffn_up_shexp = f.raw("ffn_up_shexp.weight", backends::kProjectionTypes, {ne, ns});
  }
  if (f.exists("ffn_down_shexp.weight")) {
    l.ffn_down_shexp = f.raw("ffn_down_shexp.weight", backends::kProjectionTypes, {ns, ne});
  }
  // A missing shared-expert tensor was never fetched, so it stays not present and fails this test.
  if (!l.ffn_gate_shexp.present() || !l.ffn_up_shexp.present() || !l.ffn_down_shexp.present()) {
    std::fprintf(stderr, "model: failed loading shared expert for DSv4 layer %u\n", i);
    return -1;
  }
  return 0;
}

// Swaps the tensor with a default-constructed one, which is destroyed at the end of the statement
// and takes the old contents with it.
void release(F32Tensor& t) { F32Tensor().swap(t); }

// The per-layer ratios, of any integer element kind; layers past the list's end, or all of them
// without the key, compress nothing.
Expected<std::vector<int32_t>> compress_ratios(GgufContext* gguf) {
  const char* key = "deepseek4.attention.compress_ratios";
  const MetadataValue* value = gguf_ctx_metadata(gguf, key);
  // Without the key, the empty list makes every layer take ratio 0 through load_layer.
  if (value == nullptr) return std::vector<int32_t>();
  // Element kinds the list reader refuses reach the caller as an error, not as an empty list.
  return metadata_i32_list(key, *value);
}

}  // namespace

std::string ds4_layer_tensor_name(uint32_t layer, const char* suffix) {
  return "blk." + std::to_string(layer) + "." + suffix;
}

// Sizes follow each format's block: Q8_0 stores 34 bytes per 32 values, so k = 4096 gives 4352
// bytes. The K formats store 144, 176 or 210 bytes per 256 values.
uint64_t ds4_row_bytes(int32_t type, uint64_t k) {
  switch (type) {
    // Types 1 and 30 are both taken as two bytes per value.
    case 1:
    case 30:
      return 2 * k;
    case kQ8_0:
      return 34 * k / 32;
    case kQ4_K:
      return 144 * k / 256;
    case kQ5_K:
      return 176 * k / 256;
    case kQ6_K:
      return 210 * k / 256;
    // Any type not listed is sized as four bytes per value.
    default:
      return 4 * k;
  }
}

int load_ds4_layers(Ds4NativeModel* model, GgufContext* gguf) {
  if (model == nullptr || gguf == nullptr) return -1;
  Ds4NativeModel& m = *model;
  // Fills the model's DeepSeek-4 hyper-parameters first, since hc_mult and the widths below depend
  // on them.
  read_ds4_hyper_parameters(m, gguf);
  m.output_hc_fn = glm52::load_tensor_f32(gguf, "output_hc_fn.weight");
  m.output_hc_scale = glm52::load_tensor_f32(gguf, "output_hc_scale.weight");
  m.output_hc_base = glm52::load_tensor_f32(gguf, "output_hc_base.weight");
  if (m.output_hc_fn.empty() || m.output_hc_scale.empty() || m.output_hc_base.empty()) {
    std::fprintf(stderr, "model: failed to load output HC weights\n");
    return -1;
  }
  const uint64_t hc_dim = uint64_t{m.hc_mult} * m.n_embd;
  // The output mix must be hc_mult by hc_dim, for example 4 * 16384 = 65536 values, with one base
  // value per stream.
  if (m.output_hc_fn.size() != m.hc_mult * hc_dim || m.output_hc_base.size() != m.hc_mult) {
    std::fprintf(stderr, "model: output HC weights do not match %u streams of %u\n", m.hc_mult,
                 m.n_embd);
    return -1;
  }
  auto ratios = compress_ratios(gguf);
  if (!ratios) {
    std::fprintf(stderr, "model: %s\n", ratios.error().message().c_str());
    return -1;
  }
  // Bounded by both the layer count and the table size, so a table smaller than block_count leaves
  // the later layers unread.
  for (uint32_t i = 0; i < m.block_count && i < m.layers.size(); ++i) {
    if (load_layer(m, gguf, i, *ratios) != 0) return -1;
  }
  return 0;
}

void free_ds4_layers(Ds4NativeModel* model) {
  if (model == nullptr) return;
  release(model->output_hc_fn);
  release(model->output_hc_scale);
  release(model->output_hc_base);
  for (Ds4Layer& l : model->layers) {
    // The norms and shared-expert tensors are left out of these lists, so they are not released
    // here.
    for (F32Tensor* t :
         {&l.hc_attn_fn, &l.hc_attn_scale, &l.hc_attn_base, &l.hc_ffn_fn, &l.hc_ffn_scale,
          &l.hc_ffn_base, &l.attn_q_a_norm, &l.attn_kv_a_norm, &l.attn_sinks,
          &l.attn_compressor_ape, &l.attn_compressor_norm, &l.indexer_compressor_ape,
          &l.indexer_compressor_norm, &l.ffn_gate_inp, &l.exp_probs_b}) {
      release(*t);
    }
    for (RawTensor* t :
         {&l.attn_q_a, &l.attn_q_b, &l.attn_kv, &l.attn_output_a, &l.attn_output_b,
          &l.attn_compressor_gate, &l.attn_compressor_kv, &l.indexer_compressor_gate,
          &l.indexer_compressor_kv, &l.indexer_proj, &l.indexer_attn_q_b, &l.ffn_gate_tid2eid}) {
      t->release();
    }
  }
}

}  // namespace parvelin::deepseek4
