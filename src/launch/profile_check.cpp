/*
 * Checks a frequency profile against the served model's shape before the cache is seeded.
 * validate_frequency_profile reads and parses the file, then hands the profile to
 * check_frequency_profile, which tests identity, then layer count, then expert count, and stops at
 * the first failure.
 */
#include "launch/profile_check.h"

#include <string>

#include "launch/preflight_files.h"

namespace parvelin::launch {

Expected<void> check_frequency_profile(const FrequencyProfile& profile, const ProfileShape& shape,
                                       const std::optional<ArtifactIdentity>& expected) {
  if (expected) {
    if (auto ok = profile.check_identity(*expected); !ok) return ok;
  }
  // Either indexing passes: for a model with 48 logical layers of which 46 are MoE, a profile of
  // 46 or 48 layers is accepted and 47 is refused.
  if (profile.layer_count != shape.moe_rows && profile.layer_count != shape.block_count) {
    return fail("frequency profile has " + std::to_string(profile.layer_count) +
                " layers; expected " + std::to_string(shape.moe_rows) + " compact MoE rows or " +
                std::to_string(shape.block_count) + " logical layers");
  }
  return profile.check_expert_count(shape.experts);
}

Expected<void> validate_frequency_profile(const std::filesystem::path& path,
                                          const ProfileShape& shape,
                                          const std::optional<ArtifactIdentity>& expected) {
  auto profile = read_frequency_profile_file(path.string());
  if (!profile) return unexpected(std::move(profile).error());
  return check_frequency_profile(*profile, shape, expected);
}

}  // namespace parvelin::launch
