// A complete Qwen3.5-MoE image of any shape, held as editable lists so that a test can break one
// thing (a key, a tensor, a store row) before writing it.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/qwen35moe/image_contract.h"
#include "backends/qwen35moe/shape.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {

// Narrow widths that keep every 4-bit row whole; layer 3 and 7 are full attention.
inline constexpr QwenShape kTinyShape{
    .layers = 8,
    .embedding = 64,
    .vocab = 96,
    .context = 128,
    .heads = 2,
    .kv_heads = 1,
    .key_length = 32,
    .value_length = 32,
    .experts = 4,
    .experts_used = 2,
    .expert_hidden = 32,
    .shared_hidden = 32,
    .full_attention_interval = 4,
    .rope_dims = 16,
    .conv_kernel = 4,
    .ssm_inner = 64,
    .ssm_state = 32,
    .ssm_dt_rank = 2,
    .ssm_groups = 1,
};

// Each metadata key, tensor and store row is kept in a plain vector, so a test can edit, drop or
// add one before writing; write copies them into a SyntheticImage in a fixed order: strings, u32
// keys, tensors, the extra callback, then the expert store. Because extra runs after the tensors,
// whatever it adds lands behind the contract's own tensors.
struct QwenImageParts {
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::pair<std::string, uint32_t>> u32s;
  std::vector<QwenTensorSpec> tensors;
  parvelin::testing::ExpertStoreSpec store;
  std::function<void(parvelin::testing::SyntheticImage&)> extra;  // more metadata or tensors
  // Tensor data and experts left as holes of a sparse file: a full-size image on no disk space.
  bool holes = false;

  // Removes every entry with this key, not only the first, so a duplicate that a test pushed is
  // removed as well.
  void erase_u32(const std::string& key) {
    std::erase_if(u32s, [&](const auto& kv) { return kv.first == key; });
  }
  void erase_string(const std::string& key) {
    std::erase_if(strings, [&](const auto& kv) { return kv.first == key; });
  }
  // Returns a reference into the vector so a test can change a tensor's dims or type in place; the
  // reference stops being valid if tensors later grows. An unknown name throws std::runtime_error
  // instead of returning a default.
  QwenTensorSpec& tensor(const std::string& name) {
    for (QwenTensorSpec& t : tensors) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no tensor " + name);
  }

  std::string write(const parvelin::testing::TempDir& dir) const {
    parvelin::testing::SyntheticImage image;
    for (const auto& [key, value] : strings) image.add_string(key, value);
    for (const auto& [key, value] : u32s) image.add_u32(key, value);
    for (const QwenTensorSpec& t : tensors) {
      if (holes) {
        image.add_hole_tensor(t.name, t.dims, t.type);
      } else {
        image.add_zero_tensor(t.name, t.dims, t.type);
      }
    }
    if (extra) extra(image);
    // Writes from a copy so write can stay const; hole_rows always follows holes, whatever the
    // test put into store.
    parvelin::testing::ExpertStoreSpec written = store;
    written.hole_rows = holes;
    image.set_expert_store(written);
    // The file is always named model.parvelin.gguf inside the directory, so two writes into one
    // TempDir replace each other.
    return image.write((dir.path() / "model.parvelin.gguf").string());
  }
};

// Builds parts that follow the image contract for shape s: three string keys, the u32 keys with
// their expected values, the global tensors followed by each layer's tensors in layer order, and a
// version-4 expert store holding one row per layer.
inline QwenImageParts qwen_image_parts(const QwenShape& s) {
  QwenImageParts parts;
  parts.strings = {{"general.architecture", std::string(kQwenArchitecture)},
                   {"parvelin.expert_store.quant_profile", std::string(kQwenQuantProfile)},
                   {"parvelin.expert_store.format", std::string(kQwenStoreFormat)}};
  for (const QwenU32Key& k : qwen_u32_metadata(s))
    parts.u32s.push_back({std::string(k.key), k.expected});
  parts.tensors = qwen_global_tensor_specs(s);
  for (uint32_t layer = 0; layer < s.layers; ++layer) {
    auto layer_specs = qwen_layer_tensor_specs(s, layer);
    parts.tensors.insert(parts.tensors.end(), layer_specs.begin(), layer_specs.end());
  }
  // Gate, up and down parts all use the fast 4-bit type, and the header, each row and the part
  // sizes agree on it.
  constexpr auto kFast = static_cast<uint32_t>(GgmlType::ROCmFP4_FAST);
  SlabHeader& h = parts.store.header;
  h.version = 4;
  h.n_experts = s.experts;
  h.quant_type = kFast;
  h.alignment = 4096;
  h.gate_bytes = h.up_bytes = h.down_bytes = s.expert_part_bytes();
  h.expert_stride = s.expert_stride();
  for (uint32_t layer = 0; layer < s.layers; ++layer) {
    SlabRow row;
    row.logical_layer = layer;
    row.n_experts = s.experts;
    row.expert_stride = s.expert_stride();
    // The three aux fields carry the byte sizes of gate, up and down; readers find up at aux_24
    // and down at aux_24 + aux_32.
    row.aux_24 = row.aux_32 = row.aux_40 = s.expert_part_bytes();
    row.gate_type = row.up_type = row.down_type = kFast;
    row.layer_flags = kLayoutRocmFp4Tile16;
    parts.store.rows.push_back({row, {}});
  }
  return parts;
}

}  // namespace parvelin::qwen35moe::testing
