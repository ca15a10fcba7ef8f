#include "server/scripted_model.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "engine/tokenizer_byte_level.h"
#include "model/model_family.h"
#include "storage/expert_store.h"
#include "storage/ggml_type.h"
#include "support/synthetic_image.h"

namespace parvelin::testing {
namespace {

constexpr uint32_t kBlocks = 2;
constexpr uint32_t kExperts = 4;
// Tokens of several bytes that end inside what the output assembler shows: text with the lead
// byte of a character, and a full stop with the line breaks it holds back.
constexpr std::string_view kMergedTokens[] = {" \xE4", ".\n\n"};

const std::vector<std::string_view>& family_markers() {
  return model::qwen35moe_family().special_tokens();
}

TokenId marker_id(std::string_view text) {
  const auto& markers = family_markers();
  const auto it = std::find(markers.begin(), markers.end(), text);
  return static_cast<TokenId>(256 + (it - markers.begin()));
}

}  // namespace

std::vector<std::string> scripted_vocabulary() {
  const auto& bytes = byte_level_tables().byte_chars;
  std::vector<std::string> tokens(bytes.begin(), bytes.end());
  for (std::string_view marker : family_markers()) tokens.emplace_back(marker);
  for (std::string_view merged : kMergedTokens) {
    std::string text;
    for (const char byte : merged) text += bytes[static_cast<unsigned char>(byte)];
    tokens.push_back(std::move(text));
  }
  return tokens;
}

uint64_t scripted_vocabulary_size() {
  return 256 + family_markers().size() + std::size(kMergedTokens);
}

BackendDescriptor scripted_descriptor() {
  return BackendDescriptor{
      .backend_id = "scripted-qwen35moe",
      .model_family = "qwen35moe",
      .architecture = "qwen35moe",
      .quantization_profile = "qwen35moe-rocmfp4-runtime-v1",
      .gguf_versions = {3},
      .pack_versions = {1},
      .asset_profile = "qwen35moe-rocmfp4-runtime-v1",
      .display_name = "scripted/qwen-test",
      .frequency_file = std::nullopt,
      .requires_compatibility_record = false,
  };
}

std::string write_scripted_image(const std::string& dir, const std::string& name) {
  SyntheticImage image;
  image.add_identity(
      {"qwen35moe", "qwen35moe-rocmfp4-runtime-v1", "dorv-v4-rocmfp4-tile16-embedded", 1});
  image.add_u32("qwen35moe.block_count", kBlocks);
  image.add_u32("qwen35moe.expert_count", kExperts);
  image.add_u32("qwen35moe.expert_used_count", 2);
  image.add_u32("qwen35moe.embedding_length", 64);
  const std::vector<std::string> tokens = scripted_vocabulary();
  std::vector<int32_t> types(tokens.size(), 1);
  std::fill(types.begin() + 256, types.begin() + 256 + family_markers().size(), 3);
  image.add_string("tokenizer.ggml.model", "gpt2");
  image.add_string("tokenizer.ggml.pre", "qwen35");
  image.add_string_array("tokenizer.ggml.tokens", tokens);
  image.add_i32_array("tokenizer.ggml.token_type", types);
  image.add_string_array("tokenizer.ggml.merges", {});
  image.add_u32("tokenizer.ggml.bos_token_id", marker_id("<|endoftext|>"));
  image.add_u32("tokenizer.ggml.eos_token_id", marker_id("<|endoftext|>"));
  image.add_u32("tokenizer.ggml.padding_token_id", marker_id("<|endoftext|>"));
  image.add_zero_tensor("token_embd.weight", {32}, GgmlType::F32);

  ExpertStoreSpec store;
  store.header.version = 4;
  store.header.n_experts = kExperts;
  store.header.quant_type = static_cast<uint32_t>(GgmlType::ROCmFP4_FAST);
  store.header.alignment = 4096;
  store.header.expert_stride = 64;
  store.data_alignment = 64;
  for (uint32_t layer = 0; layer < kBlocks; ++layer) {
    SlabRow row;
    row.logical_layer = layer;
    row.n_experts = kExperts;
    row.gate_type = row.up_type = row.down_type = store.header.quant_type;
    row.layer_flags = kLayoutRocmFp4Tile16;
    store.rows.push_back({row, {}});
  }
  image.set_expert_store(store);
  return image.write(dir + "/" + name);
}

TokenId scripted_next_token(const std::vector<TokenId>& held) {
  const TokenId turn = marker_id("<|im_start|>");
  const TokenId think_end = marker_id("</think>");
  const auto last_turn = std::find(held.rbegin(), held.rend(), turn);
  const bool closed = std::find(held.rbegin(), last_turn, think_end) != last_turn;
  return closed ? TokenId{'x'} : think_end;
}

}  // namespace parvelin::testing
