// Proves, before any GPU work, that the model file is an image the selected backend can run: the
// file system's view, the image's metadata and expert store, the backend's expectations and the
// compatibility record (when there is one) must agree. The first disagreement ends the check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "launch/compatibility_record.h"
#include "launch/model_summary.h"
#include "storage/expert_store.h"

namespace parvelin::launch {

struct ModelInspection {
  std::string model_id;
  std::string path;
  std::string expert_dtype;
  std::string quant_profile;
  std::string template_source;
  std::optional<std::string> sha256;  // only when the digest was verified
  uint64_t file_size = 0;
  uint32_t gguf_version = 0;
  uint32_t slab_version = 0;
  uint32_t block_count = 0;
  uint32_t moe_layers = 0;
  uint32_t experts = 0;
  uint32_t experts_used = 0;
};

// "<label> mismatch: found <found>, expected <expected>".
Error compatibility_mismatch(std::string_view label, std::string_view found,
                             std::string_view expected);
Error compatibility_mismatch(std::string_view label, uint64_t found, uint64_t expected);

Expected<ModelInspection> check_model_compatibility(const std::string& model_path,
                                                    const ModelCompatibility* record,
                                                    const ModelSummary& summary,
                                                    bool verify_sha256);

Expected<ExpertStore> open_model_store_for_check(const std::string& path);

// SHA-256 of the whole file as 64 lower-case hex digits, streamed through one 8 MiB buffer.
Expected<std::string> file_sha256(const std::string& path);

}  // namespace parvelin::launch
