// The two interfaces every model backend implements: a factory per backend variant and one loaded
// model. Exactly one thread drives a Backend at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/native_engine_error.h"
#include "engine/runtime_info.h"
#include "engine/token.h"
#include "settings/artifact_selector.h"
#include "settings/load_settings.h"
#include "settings/model_identity.h"

namespace parvelin {

using settings::ArtifactSelector;
using settings::GgufIdentity;
using settings::LoadSettings;

struct BackendDescriptor {
  std::string backend_id;
  std::string model_family;
  std::string architecture;
  std::string quantization_profile;
  std::vector<uint32_t> gguf_versions;
  std::vector<uint32_t> pack_versions;
  // Name of the runtime-asset directory, and the backend a frequency profile must name.
  std::string asset_profile;
  std::string display_name;
  std::optional<std::string> frequency_file;
  // Start-up refuses to run the model without its compatibility record.
  bool requires_compatibility_record = false;

  ArtifactSelector selector() const {
    return ArtifactSelector{architecture, quantization_profile, gguf_versions, pack_versions};
  }
  bool supports(const GgufIdentity& identity) const { return selector().matches(identity); }
};

struct BackendBuildInfo {
  std::string backend_id;
  std::string model_family;
  std::string gpu_arch;
  std::string rocm_build;
  uint32_t abi_version = 4;
};

struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t car_substitutions = 0;
  uint64_t car_nvme_avoided = 0;
};

// Flags another thread may set to stop a running prefill: the request's own cancel flag and the
// server's shutting-down flag.
struct CancelFlags {
  const std::atomic<bool>* cancelled = nullptr;
  const std::atomic<bool>* shutting_down = nullptr;

  bool any_set() const {
    return (cancelled && cancelled->load(std::memory_order_relaxed)) ||
           (shutting_down && shutting_down->load(std::memory_order_relaxed));
  }
};

// A batched prefill either yields the logits of the last token or is declined (no logits, no
// error): the caller then runs forward once per token.
using PrefillLogits = std::optional<std::vector<float>>;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual const BackendDescriptor& descriptor() const = 0;
  virtual uint64_t vocab_size() const = 0;
  virtual uint64_t context_size() const = 0;
  virtual EngineResult<void> reset() = 0;
  virtual EngineResult<uint64_t> restore_prefix(uint64_t keep) = 0;
  virtual EngineResult<void> checkpoint_prefix() = 0;
  // Called with both sequences (a seed plan) or with neither (the backend's own rule).
  virtual EngineResult<uint64_t> seed_cache(const std::vector<uint16_t>* expert_ids,
                                            const std::vector<uint32_t>* layer_offsets) = 0;
  virtual EngineResult<void> set_prompt_length(uint64_t length) = 0;
  virtual EngineResult<PrefillLogits> prefill(const std::vector<TokenId>& tokens,
                                              int32_t start_position,
                                              std::optional<CancelFlags> cancel) = 0;
  virtual EngineResult<std::vector<float>> forward(TokenId token, int32_t position) = 0;
  virtual CacheStats cache_stats() const = 0;
  virtual EngineResult<void> enable_expert_frequency() = 0;
  virtual EngineResult<std::pair<uint32_t, uint32_t>> expert_frequency_shape() const = 0;
  virtual EngineResult<std::vector<uint32_t>> expert_frequency() const = 0;
};

class BackendFactory {
 public:
  virtual ~BackendFactory() = default;

  virtual const BackendDescriptor& descriptor() const = 0;
  virtual EngineResult<BackendBuildInfo> build_info() const = 0;
  virtual EngineResult<RuntimeProbe> probe(int32_t device_index) const = 0;
  virtual EngineResult<std::unique_ptr<Backend>> load(const std::string& model_path,
                                                      const LoadSettings& settings) const = 0;
};

}  // namespace parvelin
