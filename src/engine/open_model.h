// The one way every program opens a model: the image is fingerprinted once and its backend
// selected from a registry; then the selection becomes a ready engine: the frequency profile is
// checked against the model and mapped onto its MoE rows, the backend loads and is cross-checked
// with its descriptor and the image's tokenizer, and the expert cache is seeded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/native_engine.h"

namespace parvelin {

// Fingerprints the image and selects the registry entry that loads it.
Expected<ResolvedBackend> select_model_backend(BackendRegistry registry,
                                               const std::filesystem::path& model_path);

// Runs on the thread that will drive the backend afterwards. The selection's identity stands for
// the image; it is not fingerprinted again.
EngineResult<NativeEngine> open_model(const std::string& model_path, BackendSelection selection,
                                      const LoadSettings& settings,
                                      const std::optional<FrequencyProfile>& profile,
                                      bool seed_without_profile);

Result<Tokenizer, std::string> load_tokenizer(const std::string& model_path);

// Re-indexes a profile onto the image's MoE rows (store rows sorted by layer), writing one line on
// standard error when logical layers were compacted.
Expected<FrequencyProfile> map_profile_to_image_rows(const FrequencyProfile& profile,
                                                     const std::string& model_path);

}  // namespace parvelin
