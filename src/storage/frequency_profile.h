// Expert-frequency profiles ("DERF" files): how often each routed expert of each MoE layer of
// one model artifact was selected, most frequent first, and the cache seed plan built from them.
// Profiles are produced elsewhere; this code only reads and checks them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace parvelin {

// Every failure here is one fixed text; callers prefix it with their own context.
using FrequencyProfileError = Error;

inline constexpr uint32_t kFrequencyProfileMagic = 0x46524544;  // "DERF" read little-endian
inline constexpr uint32_t kFrequencyProfileMaxCount = 65536;

struct FrequencyEntry {
  uint16_t layer = 0;
  uint16_t expert = 0;
  float frequency = 0.0f;

  friend bool operator==(const FrequencyEntry&, const FrequencyEntry&) = default;
};

// Which artifact a profile was measured on. For a loaded model the expected identity is the
// backend's asset profile, the GGUF architecture, the quantization profile (empty when the model
// has none) and the 64-hex-digit model fingerprint.
struct ArtifactIdentity {
  std::string backend;
  std::string architecture;
  std::string quantization;
  std::string fingerprint;

  friend bool operator==(const ArtifactIdentity&, const ArtifactIdentity&) = default;
};

// The experts of row r are expert_ids[layer_offsets[r] .. layer_offsets[r + 1]).
struct FrequencySeedPlan {
  std::vector<uint32_t> layer_offsets;
  std::vector<uint16_t> expert_ids;
};

struct FrequencyProfile {
  std::vector<FrequencyEntry> entries;  // file order: descending frequency
  std::optional<ArtifactIdentity> identity;
  std::optional<uint32_t> expert_count;
  uint32_t layer_count = 0;

  // Parses a whole file (version 1 or 2), checking every count against the bytes present
  // before reserving memory.
  static Expected<FrequencyProfile> parse(std::span<const uint8_t> bytes);

  Expected<void> check_identity(const ArtifactIdentity& expected) const;
  Expected<void> check_expert_count(uint64_t model_experts) const;

  // moe_layers[i] is the logical layer number of the model's i-th MoE row. A profile with as
  // many layers as the model has MoE rows is already in row numbering and comes back unchanged;
  // otherwise its logical layer numbers are renumbered to rows.
  Expected<FrequencyProfile> map_to_moe_rows(std::span<const uint32_t> moe_layers) const;

  // Per row, the profile's experts in profile order (so most frequent first).
  Expected<FrequencySeedPlan> seed_plan() const;
};

}  // namespace parvelin
