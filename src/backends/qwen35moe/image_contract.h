// The fixed contract a Qwen3.5-MoE image must meet before anything reaches the GPU: identity and
// shape metadata, every resident tensor's name, dimensions and type, and the embedded expert
// store's geometry. The first failed check ends validation with its message; nothing is
// repaired or defaulted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backends/qwen35moe/shape.h"
#include "common/error.h"
#include "storage/expert_store.h"
#include "storage/ggml_type.h"
#include "storage/gguf_file.h"
#include "storage/mapped_gguf.h"

namespace parvelin::qwen35moe {

struct QwenTensorSpec {
  std::string name;
  std::vector<uint64_t> dims;  // file order: the first dimension is the row length
  GgmlType type = GgmlType::F16;
};

struct QwenImage {
  MappedGguf gguf;              // kept mapped for the uploads that follow
  uint64_t resident_bytes = 0;  // tensors that lie before the expert store
};

struct QwenU32Key {
  std::string_view key;
  uint32_t expected = 0;
};

// The tables in the order they are checked.
std::vector<QwenU32Key> qwen_u32_metadata(const QwenShape& shape);
std::vector<QwenTensorSpec> qwen_global_tensor_specs(const QwenShape& shape);
std::vector<QwenTensorSpec> qwen_layer_tensor_specs(const QwenShape& shape, uint32_t layer);

Expected<void> check_qwen_metadata(const GgufFile& file, const QwenShape& shape);
Expected<void> check_qwen_tensor(const GgufFile& file, const QwenTensorSpec& spec);
Expected<void> check_qwen_layer_tensors(const GgufFile& file, const QwenShape& shape,
                                        uint32_t layer);
Expected<void> check_qwen_expert_store(const ExpertStore& store, const QwenShape& shape);

// Sum of the byte lengths of the tensors whose absolute offset lies below the store offset.
Expected<uint64_t> qwen_resident_bytes(const GgufFile& file, uint64_t store_offset);

Expected<QwenImage> validate_qwen_gguf(const std::string& path,
                                       const QwenShape& shape = kQwenShape);

}  // namespace parvelin::qwen35moe
