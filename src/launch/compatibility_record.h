// Model compatibility records: models/<display name>.toml in the backend's runtime-assets
// directory states exactly which image a backend was reviewed with. A display name with a slash
// names a subdirectory ("Qwen/Qwen3.6-35B-A3B" -> models/Qwen/Qwen3.6-35B-A3B.toml).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "launch/strict_toml.h"

namespace parvelin::launch {

struct ModelCompatibility {
  uint32_t version = 0;
  std::string model_id;
  std::string filename;
  uint64_t size = 0;
  std::string sha256;
  std::string architecture;
  uint32_t gguf_version = 0;
  uint32_t block_count = 0;
  uint32_t moe_layers = 0;
  uint32_t experts = 0;
  uint32_t experts_used = 0;
  uint32_t embedding_length = 0;
  uint32_t pack_version = 0;
  uint32_t slab_version = 0;
  std::string quant_profile;
  std::string expert_dtype;
  uint64_t tokenizer_tokens = 0;
  std::string template_source;
  uint64_t minimum_memory_mb = 0;
};

// Every one of the nineteen keys is required; no other key is accepted.
TomlResult<ModelCompatibility> parse_compatibility_toml(std::string_view text);

std::filesystem::path compatibility_record_path(const std::filesystem::path& assets_dir,
                                                std::string_view display_name);

// No record when the file does not exist; a file that exists must read, parse and be accepted.
Expected<std::optional<ModelCompatibility>> load_compatibility_record(
    const std::filesystem::path& assets_dir, std::string_view display_name);
Expected<ModelCompatibility> require_compatibility_record(const std::filesystem::path& assets_dir,
                                                          std::string_view display_name);

}  // namespace parvelin::launch
