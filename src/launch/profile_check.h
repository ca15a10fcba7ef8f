// Proves before loading that the expert-frequency profile chosen for the backend was measured on
// the model being served, so the expert cache is never seeded with another model's experts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "storage/frequency_profile.h"

namespace parvelin::launch {

// The model's shape as the compatibility record states it (or, without a record, as the image's
// inspection found it).
struct ProfileShape {
  uint32_t moe_rows = 0;     // compact MoE rows of the expert store
  uint32_t block_count = 0;  // logical layers, dense ones included
  uint32_t experts = 0;
};

// A profile may be indexed by compact MoE row or by logical layer; one that fits neither, names
// another artifact, or names experts the model lacks is refused.
Expected<void> check_frequency_profile(const FrequencyProfile& profile, const ProfileShape& shape,
                                       const std::optional<ArtifactIdentity>& expected);

// Reads the profile file and checks it as above; read and parse failures name the file.
Expected<void> validate_frequency_profile(const std::filesystem::path& path,
                                          const ProfileShape& shape,
                                          const std::optional<ArtifactIdentity>& expected);

}  // namespace parvelin::launch
