// Turns a model image and its selected backend into a ready engine: checks the frequency profile
// against the model, loads the backend, cross-checks it with its descriptor and the image's
// tokenizer, and seeds the expert cache. The server's worker and the measuring programs share it.
#pragma once

#include <optional>
#include <string>

#include "engine/native_engine.h"

namespace parvelin {

// Runs on the thread that will drive the backend afterwards.
EngineResult<NativeEngine> load_model_session(const std::string& model_path,
                                              BackendSelection selection,
                                              const LoadSettings& settings,
                                              const std::optional<FrequencyProfile>& profile,
                                              bool seed_without_profile);

Result<Tokenizer, std::string> load_tokenizer(const std::string& model_path);

// Re-indexes a profile onto the image's MoE rows (store rows sorted by layer), writing one line on
// standard error when logical layers were compacted.
Expected<FrequencyProfile> map_profile_to_image_rows(const FrequencyProfile& profile,
                                                     const std::string& model_path);

}  // namespace parvelin
