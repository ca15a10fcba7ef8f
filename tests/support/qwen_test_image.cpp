#include "support/qwen_test_image.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "backends/qwen35moe/image_contract.h"
#include "gpu/float16_bits.h"
#include "model/model_family.h"
#include "storage/fp4_layout.h"
#include "support/fp4_encode.h"
#include "support/glm_image.h"
#include "support/synthetic_image.h"

namespace parvelin::testing {
namespace {

using qwen35moe::QwenShape;
using qwen35moe::QwenTensorSpec;

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each tensor draws from its own stream, so adding a tensor never changes another one's values.
std::mt19937 stream_for(uint32_t seed, const std::string& name) {
  return std::mt19937(seed ^ static_cast<uint32_t>(std::hash<std::string>{}(name)));
}

std::vector<float> uniform(std::mt19937& rng, uint64_t count, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

constexpr float kResidualGain = 0.3f;

bool is_residual_projection(const std::string& name) {
  return ends_with(name, ".ssm_out.weight") || ends_with(name, ".attn_output.weight") ||
         ends_with(name, ".ffn_down_shexp.weight");
}

// Values of a tensor chosen so that activations keep a unit scale from layer to layer: matrices
// scaled by their fan-in, norm weights near 1, decay parameters in the range the model uses.
std::vector<float> tensor_values(const QwenTensorSpec& spec, uint32_t seed) {
  std::mt19937 rng = stream_for(seed, spec.name);
  uint64_t count = 1;
  for (uint64_t d : spec.dims) count *= d;
  const float fan_in = static_cast<float>(spec.dims[0]);
  const std::string& n = spec.name;
  if (n == "token_embd.weight") return uniform(rng, count, -1.0f, 1.0f);
  if (ends_with(n, "norm.weight")) return uniform(rng, count, 0.8f, 1.2f);
  if (ends_with(n, ".ssm_a")) {
    std::vector<float> v = uniform(rng, count, -1.5f, 0.5f);
    for (float& x : v) x = -std::exp(x);
    return v;
  }
  if (ends_with(n, ".ssm_dt.bias")) return uniform(rng, count, -1.0f, 1.0f);
  if (ends_with(n, ".ssm_conv1d.weight")) return uniform(rng, count, -0.6f, 0.6f);
  // The router gets a wider spread so that the top-8 choice is mostly clear-cut; the projections
  // back into the residual stream a narrower one, so that the token's embedding stays a large
  // share of the hidden state and the greedy choice is not a near-tie.
  float gain = 1.0f;
  if (ends_with(n, ".ffn_gate_inp.weight")) gain = 2.5f;
  if (is_residual_projection(n)) gain = kResidualGain;
  const float a = gain * std::sqrt(3.0f / fan_in);
  return uniform(rng, count, -a, a);
}

std::vector<uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 2);
  for (float v : values) {
    const uint16_t h = float16::float_to_half_bits(v);
    out.push_back(static_cast<uint8_t>(h & 0xFF));
    out.push_back(static_cast<uint8_t>(h >> 8));
  }
  return out;
}

std::vector<uint8_t> tensor_bytes(const QwenTensorSpec& spec, uint32_t seed) {
  const std::vector<float> values = tensor_values(spec, seed);
  switch (spec.type) {
    case GgmlType::F16:
      return f16_bytes(values);
    case GgmlType::ROCmFP4:
      return encode_rocmfp4(values);
    case GgmlType::ROCmFP4_FAST:
      return encode_rocmfp4_fast(values);
    default:
      throw std::invalid_argument("no values for the type of " + spec.name);
  }
}

// One ROCmFP4_FAST matrix of rows x cols in the tile16 layout of the expert store.
std::vector<uint8_t> tiled_expert_matrix(std::mt19937& rng, uint32_t rows, uint32_t cols,
                                         float gain) {
  const float a = gain * std::sqrt(3.0f / static_cast<float>(cols));
  const std::vector<float> values = uniform(rng, uint64_t{rows} * cols, -a, a);
  return tile16_from_rows(encode_rocmfp4_fast(values), rows, cols / fp4::kBlockValues,
                          fp4::kRocmFp4FastBlockBytes);
}

// Every expert of a layer: gate, up, down, each tile16, at the store's stride.
std::vector<uint8_t> layer_experts(const QwenShape& s, uint32_t layer, uint32_t seed) {
  std::vector<uint8_t> out;
  out.reserve(s.experts * s.expert_stride());
  for (uint32_t e = 0; e < s.experts; ++e) {
    std::mt19937 rng =
        stream_for(seed, "expert." + std::to_string(layer) + "." + std::to_string(e));
    const struct {
      uint32_t rows, cols;
      float gain;
    } parts[] = {{s.expert_hidden, s.embedding, 1.0f},
                 {s.expert_hidden, s.embedding, 1.0f},
                 {s.embedding, s.expert_hidden, kResidualGain}};
    for (const auto& [rows, cols, gain] : parts) {
      const std::vector<uint8_t> part = tiled_expert_matrix(rng, rows, cols, gain);
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  return out;
}

// A byte-level vocabulary: the 256 byte tokens, the chat control tokens, then filler words.
void add_tokenizer(SyntheticImage& image, uint32_t vocab) {
  std::vector<std::string> tokens = glm_tiny_tokens(256);
  std::vector<int32_t> types(tokens.size(), 1);
  // The chat tokens first (their ids are fixed), then every other special token the family
  // requires, so that the programs accept the image.
  std::vector<std::string_view> controls = {"<|endoftext|>", "<|im_start|>", "<|im_end|>",
                                            "<think>", "</think>"};
  for (std::string_view t : model::qwen35moe_family().special_tokens()) {
    if (std::find(controls.begin(), controls.end(), t) == controls.end()) controls.push_back(t);
  }
  for (std::string_view control : controls) {
    tokens.emplace_back(control);
    types.push_back(3);
  }
  while (tokens.size() < vocab) {
    tokens.push_back("w" + std::to_string(tokens.size()));
    types.push_back(1);
  }
  tokens.resize(vocab);
  types.resize(vocab);
  image.add_string("tokenizer.ggml.model", "gpt2");
  image.add_string("tokenizer.ggml.pre", "qwen35");
  image.add_string_array("tokenizer.ggml.tokens", tokens);
  image.add_i32_array("tokenizer.ggml.token_type", types);
  image.add_string_array("tokenizer.ggml.merges", {});
  image.add_u32("tokenizer.ggml.bos_token_id", 256);
  image.add_u32("tokenizer.ggml.eos_token_id", 256);
  image.add_u32("tokenizer.ggml.padding_token_id", 256);
}

}  // namespace

std::string write_qwen_test_image(const std::string& dir, const QwenShape& s, uint32_t seed,
                                  const std::function<void(SyntheticImage&)>& extra) {
  SyntheticImage image;
  image.add_string("general.architecture", std::string(qwen35moe::kQwenArchitecture));
  image.add_string("parvelin.expert_store.quant_profile",
                   std::string(qwen35moe::kQwenQuantProfile));
  image.add_string("parvelin.expert_store.format", std::string(qwen35moe::kQwenStoreFormat));
  for (const qwen35moe::QwenU32Key& k : qwen35moe::qwen_u32_metadata(s)) {
    image.add_u32(std::string(k.key), k.expected);
  }
  add_tokenizer(image, s.vocab);
  if (extra) extra(image);

  std::vector<QwenTensorSpec> specs = qwen35moe::qwen_global_tensor_specs(s);
  for (uint32_t layer = 0; layer < s.layers; ++layer) {
    const auto layer_specs = qwen35moe::qwen_layer_tensor_specs(s, layer);
    specs.insert(specs.end(), layer_specs.begin(), layer_specs.end());
  }
  for (const QwenTensorSpec& spec : specs) {
    image.add_tensor(spec.name, spec.dims, spec.type, tensor_bytes(spec, seed));
  }

  constexpr auto kFast = static_cast<uint32_t>(GgmlType::ROCmFP4_FAST);
  ExpertStoreSpec store;
  store.header.version = qwen35moe::kQwenStoreVersion;
  store.header.n_experts = s.experts;
  store.header.quant_type = kFast;
  store.header.alignment = 4096;
  store.header.gate_bytes = store.header.up_bytes = store.header.down_bytes = s.expert_part_bytes();
  store.header.expert_stride = s.expert_stride();
  for (uint32_t layer = 0; layer < s.layers; ++layer) {
    SlabRow row;
    row.logical_layer = layer;
    row.n_experts = s.experts;
    row.expert_stride = s.expert_stride();
    row.aux_24 = row.aux_32 = row.aux_40 = s.expert_part_bytes();
    row.gate_type = row.up_type = row.down_type = kFast;
    row.layer_flags = kLayoutRocmFp4Tile16;
    store.rows.push_back({row, layer_experts(s, layer, seed)});
  }
  image.set_expert_store(std::move(store));
  return image.write(dir + "/model.parvelin.gguf");
}

}  // namespace parvelin::testing
